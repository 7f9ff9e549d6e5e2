// Init and Unload of the plug-in in the host: what they create, register and
// take down, and how a failed Init leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "ScopedSetting.h"
#include "extpolicy/ServiceClient.h"
#include "rms/TemplateLists.h"
#include "shell/CallbackTables.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/PluginEntry.h"
#include "shell/PreferencePage.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/text.h"
#include "win32/window.h"

namespace {

namespace fs = std::filesystem;

// The window's name in 8-bit text, used only as the message of a failed check. The search itself
// uses the 16-bit literal.
constexpr char kMessageWindowName8[] = "MessageWnd";

std::string Utf8(const std::u16string& text) { return qw::WideToUtf8(text); }

// EXPECT is used because ASSERT needs a function that returns nothing. A path that cannot be
// converted is reported, and the test goes on with whatever the conversion left in the string.
fs::path Native(const std::u16string& winPath) {
  std::string native;
  EXPECT_TRUE(qw::WinPathToNative(winPath, &native)) << Utf8(winPath);
  return native;
}

// Calls PluginInit and PluginUnload directly and watches the result through the host's list of
// registrations and its journal. Each test starts without a setting file, and Unload runs at the
// end even if the test failed halfway.
class PluginInitTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    RemoveSettingFile();
    // Marks where this test's registrations begin. Active() skips everything before it.
    registrationsBefore_ = host().Registrations().size();
  }
  void TearDown() override {
    // Runs even if the test has already unloaded the plug-in, which is allowed. The flags are
    // reset separately below because a worker stop flag that is set outlives Unload.
    PluginUnload();
    // Other tests of this program make service calls and start workers.
    ClearServiceCallCancellation();
    theApp.ClearWorkerStop();
    RemoveSettingFile();
    qtest::PluginTest::TearDown();
  }

  static void RemoveSettingFile() {
    // With an error code passed in, remove does not throw, and a file that is not there is no
    // problem.
    std::error_code ignored;
    fs::remove(Native(GetRMSSettingXmlPath()), ignored);
  }

  // The registrations of this test still in force. Init is called directly
  // here, not through the host, which withdraws a plug-in's tables only when
  // it unloads the plug-in itself.
  std::vector<qhost::TableRegistration> Active() {
    std::vector<qhost::TableRegistration> active;
    const auto all = host().Registrations();
    // Keeps the order of registration, which the table test relies on when it compares entry by
    // entry.
    for (size_t i = registrationsBefore_; i < all.size(); ++i)
      if (all[i].active) active.push_back(all[i]);
    return active;
  }
  size_t registrationsBefore_ = 0;

  // The journal's registration lines, in order.
  std::vector<std::string> RegistrationJournal() {
    std::vector<std::string> lines;
    // The comparison at position 0 is a prefix test. "unregister" does not begin with "register",
    // so it needs a test of its own.
    for (const std::string& line : host().Journal())
      if (line.rfind("register", 0) == 0 || line.rfind("unregister", 0) == 0) lines.push_back(line);
    return lines;
  }

  // Nothing of a plug-in that is not running is left: no window, no arrays,
  // no translator, no table the host could still call.
  void ExpectNothingRunning() {
    // Holds after Unload, after a failed Init and when Init never ran. A new member that Init
    // fills and Unload must take down belongs in this list.
    EXPECT_EQ(FindWindowW(nullptr, u"MessageWnd"), nullptr) << kMessageWindowName8;
    EXPECT_EQ(theApp.m_messageWindow, nullptr);
    EXPECT_EQ(theApp.m_fileRecords, nullptr);
    EXPECT_EQ(theApp.m_docContexts, nullptr);
    EXPECT_EQ(theApp.m_contentViews, nullptr);
    EXPECT_EQ(theApp.m_logServerProbeThreads, nullptr);
    EXPECT_EQ(theApp.m_cancelEvents, nullptr);
    EXPECT_EQ(theApp.m_translator, nullptr);
    EXPECT_EQ(g_resourceProvider, nullptr);
    EXPECT_EQ(theApp.m_configStore, nullptr);
    EXPECT_EQ(theApp.m_auditLogger, nullptr);
    EXPECT_EQ(theApp.m_webServiceLibrary, nullptr);
    EXPECT_EQ(theApp.GetLogServerCheckTimer(), kTimerNotRunning);
    EXPECT_EQ(theApp.m_pendingServiceError, nullptr);
    EXPECT_EQ(theApp.m_securityHandlerCallbacks, nullptr);
    // Only these two kinds are withdrawn by Unload. Tables of the other kinds stay registered
    // after it and are emptied instead, so they may still appear as active.
    for (const auto& r : Active())
      EXPECT_TRUE(r.kind != "SecurityHandler" && r.kind != "CommandGate") << r.kind << " still registered";
  }
};

TEST_F(PluginInitTest, InitRegistersTheTablesInItsOrderAndUnloadWithdrawsWhatCanBe) {
  ASSERT_EQ(PluginInit(), 1);
  // The order is compared as well as the set. FileHandler appears twice because two separate
  // tables are registered, while the two SecurityHandler lines share one table.
  EXPECT_EQ(RegistrationJournal(), (std::vector<std::string>{
                                       "register CommandGate",
                                       "register AppEventHandler",
                                       "register DocEventHandler",
                                       "register FileHandler",
                                       "register FileHandler",
                                       "register PreferencePage",
                                       "register SecurityMethod",
                                       "register SecurityHandler QueltRMS",
                                       "register SecurityHandler MicrosoftIRMServices",
                                       "register PrintEventHandler",
                                       "register SaveAsType",
                                   }));
  EXPECT_NE(theApp.m_commandGateHandle, nullptr);
  // One table serves both filter names.
  EXPECT_EQ(host().CallableTable("SecurityHandler", "QueltRMS"),
            host().CallableTable("SecurityHandler", "MicrosoftIRMServices"));

  host().ClearJournal();
  ASSERT_EQ(PluginUnload(), 1);
  // Of the eleven registrations only three are taken back, the two filter names first and the
  // command gate last.
  EXPECT_EQ(RegistrationJournal(), (std::vector<std::string>{
                                       "unregister SecurityHandler QueltRMS",
                                       "unregister SecurityHandler MicrosoftIRMServices",
                                       "unregister CommandGate",
                                   }));
  ExpectNothingRunning();
}

TEST_F(PluginInitTest, EveryTableHasItsSizeAndOnlyTheSlotsOfBuiltHandlers) {
  ASSERT_EQ(PluginInit(), 1);
  // Slots are pointer-sized fields counted from the start of the table. Slot 0 holds the size and
  // slot 1 the client data, so the list of filled slots begins at 2.
  struct Expected {
    std::string kind;
    std::string filter;
    uint32_t size;
    std::vector<int> filledSlots;
    bool clientData;
  };
  // Handlers not built yet leave their slots null.
  const std::vector<Expected> expected = {
      {"CommandGate", "", 48, {2}, false},
      {"AppEventHandler", "", 456, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, false},
      {"DocEventHandler", "", 784, {2,  3,  4,  5,  6,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                    20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 45}, false},
      {"FileHandler", "", 232, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 21, 22, 26}, false},
      {"FileHandler", "", 232, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 21, 22, 26}, true},
      {"PreferencePage", "", 48, {2, 3, 4, 5}, true},
      {"SecurityMethod", "", 144, {2, 3, 4, 5, 6, 7, 8, 9, 10, 13}, true},
      {"SecurityHandler", "QueltRMS", 80, {2, 3, 4, 5, 6, 7, 8, 9}, false},
      {"SecurityHandler", "MicrosoftIRMServices", 80, {2, 3, 4, 5, 6, 7, 8, 9}, false},
      {"PrintEventHandler", "", 96, {2, 8, 9, 10, 11}, false},
      {"SaveAsType", "", 256, {6, 7, 8, 9, 10, 14, 15}, false},
  };
  const auto active = Active();
  // Stops here on a mismatch, because the loop uses the same index for both lists and would read
  // past the end of the shorter one.
  ASSERT_EQ(active.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    const qhost::TableRegistration& r = active[i];
    SCOPED_TRACE(e.kind + " " + e.filter);
    EXPECT_EQ(r.kind, e.kind);
    EXPECT_EQ(r.filterName, e.filter);
    EXPECT_EQ(r.size, e.size);
    // Reads the table as a plain array of pointers, so one loop can check every kind without
    // knowing its structure.
    auto* fields = static_cast<void* const*>(r.table);
    // The size is a 32-bit value in a pointer-sized field. The cast keeps the low 32 bits, so
    // whatever stands above them does not affect the check.
    EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fields[0])), e.size) << "field 0 holds the size";
    EXPECT_EQ(fields[1] != nullptr, e.clientData);
    std::vector<int> filled;
    // The bound follows from the size: 48 bytes with 8-byte pointers make 6 fields, so the slots 2
    // to 5 are looked at.
    for (int slot = 2; slot < static_cast<int>(e.size / sizeof(void*)); ++slot)
      if (fields[slot]) filled.push_back(slot);
    EXPECT_EQ(filled, e.filledSlots);
  }
  // The ".ppdf" handler's client data is its taken flag, clear.
  EXPECT_EQ(*static_cast<int32_t*>(theApp.m_ppdfFileHandler->clientData), 0);
  // Both file handlers have the same size and the same filled slots, but only one carries client
  // data, so they must not be one shared table.
  EXPECT_NE(theApp.m_protectedPdfFileHandler, theApp.m_ppdfFileHandler);
  // The security method's client record starts with its title.
  auto* method = static_cast<SecurityMethodClientData*>(theApp.m_securityMethodCallbacks->clientData);
  EXPECT_EQ(Utf8(HostWideStringGetBuffer(method->title)), "RMS Protection");
  // The crypt handler is not registered: the security handler hands it out.
  ASSERT_NE(theApp.m_cryptHandlerCallbacks, nullptr);
  EXPECT_EQ(theApp.m_cryptHandlerCallbacks->header.size, 104u);
  // A size of 104 bytes makes 13 pointer-sized fields, so 2 to 12 are all the slots after the size
  // and the client data, and each of them must be filled.
  for (int slot = 2; slot <= 12; ++slot) EXPECT_NE(CallbackSlot(theApp.m_cryptHandlerCallbacks, slot), nullptr) << slot;
}

TEST_F(PluginInitTest, TablesTheHostKeepsAreEmptiedAtUnloadNotFreed) {
  ASSERT_EQ(PluginInit(), 1);
  // The address is fetched while the table is registered and used again after Unload, just as the
  // host may still use it.
  const void* page = host().CallableTable("PreferencePage");
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(PluginUnload(), 1);
  // The memory the host still points at is readable and holds no operation
  // (ASan would report a freed table).
  auto* fields = static_cast<void* const*>(page);
  EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fields[0])), 48u);
  // 48 bytes make 6 fields. The loop begins at 1 because the client data pointer must be cleared
  // too, while the size in field 0 stays.
  for (int slot = 1; slot < 6; ++slot) EXPECT_EQ(fields[slot], nullptr) << slot;
}

TEST_F(PluginInitTest, EachFailurePointReturnsZeroAndLeavesNothingRunning) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    bool badConfiguration;
  };
  // The list of disabled plug-ins has another name in front, so the match must get past the comma
  // and the space. The last case needs no setting: its failure comes from the file written in the
  // loop.
  const std::vector<Case> cases = {
      {"Windows XP", {{"OS_MAJOR", "5"}, {"OS_MINOR", "1"}}, false},
      {"Windows Server 2003", {{"OS_MAJOR", "5"}, {"OS_MINOR", "2"}}, false},
      {"disabled by the host", {{"HOST_DISABLED_PLUGINS", "Other, queltinnerpluginqueltrms_v2"}}, false},
      {"configuration that cannot be loaded", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<qtest::ScopedSetting>> settings;
    // The objects live until the end of the loop turn, so the settings of one case do not reach
    // the next or the final Init.
    for (const auto& [name, value] : c.settings) settings.push_back(std::make_unique<qtest::ScopedSetting>(name, value));
    if (c.badConfiguration) {
      // An enabled server entry without its signature fails its check.
      const std::u16string text =
          u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><QXRMSSetting version=\"1\"><RMSServer Name=\"S\" "
          u"URL=\"https://rms.example/_wmcs/licensing/QXRMSService.asmx\" Status=\"1\"><DynamicRevocation "
          u"Status=\"1\"/></RMSServer></QXRMSSetting>";
      std::string bytes = "\xFF\xFE";
      for (char16_t ch : text) {
        // Each character is written low byte first, to match the byte-order mark in front: '<'
        // becomes 3C 00.
        bytes += static_cast<char>(ch & 0xFF);
        bytes += static_cast<char>(ch >> 8);
      }
      const fs::path path = Native(GetRMSSettingXmlPath());
      fs::create_directories(path.parent_path());
      // The temporary stream is closed at the end of the statement, so Init finds the whole file.
      std::ofstream(path, std::ios::binary) << bytes;
    }
    host().ClearJournal();
    EXPECT_EQ(PluginInit(), 0);
    // An empty journal is stricter than having no active table: Init has to fail before it
    // registers anything, not register and then withdraw.
    EXPECT_TRUE(RegistrationJournal().empty() ||
                RegistrationJournal() == (std::vector<std::string>{}));
    EXPECT_TRUE(Active().empty());
    ExpectNothingRunning();
    // Without this the bad file would also make the Init after the loop fail.
    RemoveSettingFile();
  }
  // None of them showed a message.
  EXPECT_TRUE(host().MessageBoxes().empty());
  // And a later Init works.
  EXPECT_EQ(PluginInit(), 1);
}

TEST_F(PluginInitTest, InitAndUnloadBalanceTheHostsHandles) {
  const qhost::HandleStats before = host().Handles();
  ASSERT_EQ(PluginInit(), 1);
  ASSERT_EQ(PluginUnload(), 1);
  const qhost::HandleStats after = host().Handles();
  for (const auto& [kind, count] : after.live) {
    const auto was = before.live.find(kind);
    // A kind the host had not handed out before counts as 0, so Init and Unload must release every
    // handle of a new kind.
    EXPECT_EQ(count, was == before.live.end() ? 0 : was->second) << kind;
  }
  EXPECT_EQ(after.errors, before.errors);
}

TEST_F(PluginInitTest, UnloadWithoutInitAndTwiceIsHarmless) {
  EXPECT_EQ(PluginUnload(), 1);
  ExpectNothingRunning();
  ASSERT_EQ(PluginInit(), 1);
  EXPECT_EQ(PluginUnload(), 1);
  // The second Unload in a row finds nothing to take down and must still return 1, as the one
  // before any Init does.
  EXPECT_EQ(PluginUnload(), 1);
  ExpectNothingRunning();
}

TEST_F(PluginInitTest, WithoutTheInteractiveInterfaceThereIsNoMessageWindowAndNoWorker) {
  {
    // Unload is called inside this block too, so the plug-in runs its whole life without the
    // interface. The same checks after the block show that the nulls come from the setting.
    qtest::ScopedSetting noUi("HOST_NO_UI", "1");
    ASSERT_EQ(PluginInit(), 1);
    EXPECT_EQ(theApp.m_messageWindow, nullptr);
    EXPECT_EQ(FindWindowW(nullptr, u"MessageWnd"), nullptr);
    // The two pointers tell whether the workers were started: each is set only when its worker
    // runs, and Unload sets it back to null.
    EXPECT_EQ(g_templateRefreshDone.load(), nullptr) << "no template loader";
    EXPECT_EQ(g_extensionConfigDone.load(), nullptr) << "no refresher";
    // The tables do not depend on the interface: all eleven are registered as usual.
    EXPECT_EQ(Active().size(), 11u);
    ASSERT_EQ(PluginUnload(), 1);
  }
  ASSERT_EQ(PluginInit(), 1);
  EXPECT_NE(theApp.m_messageWindow, nullptr);
  EXPECT_NE(FindWindowW(nullptr, u"MessageWnd"), nullptr);
  EXPECT_NE(g_templateRefreshDone.load(), nullptr);
  EXPECT_NE(g_extensionConfigDone.load(), nullptr);
  ASSERT_EQ(PluginUnload(), 1);
  EXPECT_EQ(g_templateRefreshDone.load(), nullptr) << "Unload closes the events";
  EXPECT_EQ(g_extensionConfigDone.load(), nullptr);
}

TEST_F(PluginInitTest, ReadOnlyModeRegistersEveryTableAndStartsOnlyTheRefresher) {
  // Unlike in the test above, the setting ends with the test body, so the Unload in TearDown runs
  // without it.
  qtest::ScopedSetting readOnly("HOST_READ_ONLY", "1");
  ASSERT_EQ(PluginInit(), 1);
  EXPECT_EQ(Active().size(), 11u);
  EXPECT_NE(theApp.m_messageWindow, nullptr);
  EXPECT_EQ(g_templateRefreshDone.load(), nullptr) << "no template loader";
  EXPECT_NE(g_extensionConfigDone.load(), nullptr);
}

TEST_F(PluginInitTest, TheTranslatorFollowsTheUiLanguageAndIsForgottenAtUnload) {
  ASSERT_EQ(PluginInit(), 1);
  ASSERT_NE(theApp.m_translator, nullptr);
  // Both pointers refer to one translator, so Unload has to clear both. Leaving one set would
  // leave it pointing at a destroyed object.
  EXPECT_EQ(g_resourceProvider, theApp.m_translator);
  CHostWideString text;
  EXPECT_TRUE(LoadResString(1011, text));
  EXPECT_EQ(Utf8(text.Text()), "RMS Protection");
  ASSERT_EQ(PluginUnload(), 1);
  // Strings loaded after Unload fail cleanly instead of using a freed translator.
  CHostWideString after;
  EXPECT_FALSE(LoadResString(1011, after));
}

TEST_F(PluginInitTest, TheFrameSlotsKeepTheFrameMap) {
  ASSERT_EQ(PluginInit(), 1);
  // Init registered the ribbon items of the main window's frame.
  ASSERT_EQ(theApp.m_frames.size(), 1u);
  EXPECT_EQ(theApp.m_frames.count(HostAppGetMainWindow()), 1u);
  int frame = 0;
  // The address of a local int stands in for a frame. It is entered in the map first, so
  // OnFrameCreated takes it as known and must not use it as a real frame.
  theApp.m_frames[&frame] = 1;
  OnFrameCreated(&frame);  // known frames register nothing again
  EXPECT_EQ(theApp.m_frames.size(), 2u);
  // Removes only the entry of this frame: the count goes from 2 back to 1, which leaves the main
  // window's frame.
  OnFrameDestroyed(&frame);
  EXPECT_EQ(theApp.m_frames.size(), 1u);
  // A null frame must be accepted. The map is not checked again afterwards.
  OnFrameDestroyed(nullptr);
}

TEST_F(PluginInitTest, StoppingTheWorkersKeepsTheFlagSetUntilTheNextInit) {
  ASSERT_EQ(PluginInit(), 1);
  EXPECT_FALSE(theApp.WorkersStopping());
  // Only sets the flag. Unload leaves it as it is, and the next Init clears it, without which the
  // workers of a second run would be told to stop at once.
  OnAppStopWorkers();
  EXPECT_TRUE(theApp.WorkersStopping());
  ASSERT_EQ(PluginUnload(), 1);
  EXPECT_TRUE(theApp.WorkersStopping());
  ASSERT_EQ(PluginInit(), 1);
  EXPECT_FALSE(theApp.WorkersStopping());
}

// ---- the default watermark profile

class WatermarkTemplateTest : public PluginInitTest {
 protected:
  static fs::path Folder() {
    CHostWideString base;
    HostAppGetUserDataFolder(base);
    // Nothing is put between the two parts, so the user data folder has to end with its own
    // separator.
    return Native(std::u16string(base.Text()) + u"RMS\\Watermark");
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads raw bytes with nothing skipped or converted. A file that cannot be opened gives an
    // empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void SetUp() override {
    PluginInitTest::SetUp();
    std::error_code ignored;
    fs::remove_all(Folder(), ignored);
  }
};

TEST_F(WatermarkTemplateTest, WrittenOnceFromTheResourceAndNeverOverwritten) {
  ASSERT_EQ(PluginInit(), 1);
  const fs::path file = Folder() / "Watermark Template.xml";
  ASSERT_TRUE(fs::exists(file));
  const std::string bytes = Read(file);
  // Stops here on a short file, so that the mark is compared with two bytes that are really there.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  // Byte for byte the resource: no second byte-order mark in front.
  HRSRC found = FindResourceW(GetPluginInstanceHandle(), MAKEINTRESOURCEW(1090), u"WATERMARK");
  ASSERT_NE(found, nullptr);
  const auto* resource = static_cast<const char*>(LockResource(LoadResource(GetPluginInstanceHandle(), found)));
  // The length comes from the resource itself. Its UTF-16 text contains zero bytes, so building
  // the string from the pointer alone would end at the first of them.
  EXPECT_EQ(bytes, std::string(resource, SizeofResource(GetPluginInstanceHandle(), found)));

  ASSERT_EQ(PluginUnload(), 1);
  // The replacement is not even a valid profile, which shows that the second Init goes by the
  // file's presence and does not judge its content.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "the user's own profile";
  ASSERT_EQ(PluginInit(), 1);
  EXPECT_EQ(Read(file), "the user's own profile");
}

TEST_F(WatermarkTemplateTest, AFolderThatCannotBeMadeDoesNotFailInit) {
  // A file where the "RMS" folder should be.
  CHostWideString base;
  HostAppGetUserDataFolder(base);
  const fs::path rms = Native(std::u16string(base.Text()) + u"RMS");
  std::error_code ignored;
  // A folder under this name would keep the file below from being created, so it is removed with
  // its content first.
  fs::remove_all(rms, ignored);
  fs::create_directories(rms.parent_path());
  std::ofstream(rms) << "not a folder";
  CHostWideString folder;
  EXPECT_TRUE(FAILED(theApp.GetWatermarkFolder(folder)));
  // A missing watermark folder is not a reason for Init to fail. The direct call below shows that
  // the step itself reports 0.
  EXPECT_EQ(PluginInit(), 1);
  EXPECT_EQ(theApp.InstallWatermarkTemplate(), 0);
  // SetUp removes only the watermark folder, so a file left under this name would keep later tests
  // from creating it.
  fs::remove(rms, ignored);
}

}  // namespace
