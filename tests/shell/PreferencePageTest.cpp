// The preferences page, its callbacks and the preferences it stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "PluginFixture.h"
#include "ScopedSetting.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/PreferencePage.h"
#include "shell/QIPCPlgApp.h"
#include "win32/dialog_user.h"
#include "win32/dialog.h"
#include "win32/gdi.h"
#include "win32/diagnostics.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/window.h"

namespace {

// Exercises the preferences page through the callback table a host would use: tests plant user
// preferences, administrator values or settings, call create, read or drive the controls by their
// numeric ids, and check what apply leaves in the registry. The fixture builds the translator, a
// parent window and the table before a test, and clears the stored values before and after it.
// Page and title live in the table's client data, which links one callback to the next. Values
// have to be planted before create where the page is to show them, and after it where a test
// proves that apply left them alone.
constexpr WCHAR kOpenSettingKey[] =
    u"Software\\AppDataLow\\Software\\Quelt Software\\Quelt PDF Vavuzo\\plugins\\RMS\\OpenSetting";
// Where the host stand-in keeps the application's preferences of "RMS\Setting".
constexpr WCHAR kSettingKey[] = u"Software\\Quelt\\Quelt PDF Vavuzo\\Preferences\\RMS\\Setting";
// The narrow form that HostAppSetPrefInt takes. It names the same place as the end of kSettingKey,
// so a preference set through the host can be read back from the registry by Stored.
constexpr char kSection[] = "RMS\\Setting";
// The exact entry texts of list 1070. The tests compare whole strings, so a reworded entry has to
// be changed here too.
constexpr char16_t kInHost[] = u"In Quelt PDF Vavuzo";
constexpr char16_t kInBrowser[] = u"In the Browser";

// Fixture that gives a test empty stored preferences, a visible parent window and a fresh callback
// table. The parameterised suites below derive from it, so their cases run through the same
// preparation.
class PreferencePageTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    ASSERT_NE(g_resourceProvider, nullptr);
    ClearStored();
    // Loaded after the clearing, so that theApp holds no administrator values from an earlier
    // test.
    ASSERT_TRUE(theApp.LoadAdminPreferences());
    ASSERT_TRUE(parent_.CreateEx(0, nullptr, u"Preferences", WS_OVERLAPPED | WS_VISIBLE, 100, 50, 640, 480, nullptr,
                                 nullptr));
    table_ = NewPreferencePageCallbacks();
    ASSERT_NE(table_, nullptr);
  }
  void TearDown() override {
    // The table goes first, while the parent window and the translator still exist: several tests
    // end with their page still open.
    FreePreferencePageCallbacks(table_);
    parent_.DestroyWindow();
    ClearStored();
    // theApp outlives the fixture. Without this reload, values that SetAdmin loaded would stay in
    // it after their registry key is gone.
    theApp.LoadAdminPreferences();
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    qtest::PluginTest::TearDown();
  }

  // Results are ignored on purpose: most tests never write some of these places, and a missing key
  // or file is already the wanted state.
  static void ClearStored() {
    RegDeleteTreeW(HKEY_CURRENT_USER, kOpenSettingKey);
    RegDeleteTreeW(HKEY_CURRENT_USER, kSettingKey);
    // Stays in force until the function returns, so it covers the removal of the administrator's
    // key under HKEY_LOCAL_MACHINE.
    qtest::ScopedSetting writable("MACHINE_WRITABLE", "1");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, qhost::Host::kManagedRegistryRoot);
    // With an error code, remove reports a failure through ec instead of throwing out of SetUp or
    // TearDown.
    std::error_code ec;
    std::filesystem::remove(qhost::Host::ManagedSettingsXmlNative(), ec);
  }
  // An administrator value under "RMS\Preferences"; reloaded into the application object.
  static void SetAdmin(const WCHAR* name, DWORD value) {
    {
      // The inner braces end this setting before the application object reloads its values.
      qtest::ScopedSetting writable("MACHINE_WRITABLE", "1");
      const std::u16string key = std::u16string(qhost::Host::kManagedRegistryRoot) + u"\\RMS\\Preferences";
      HKEY handle = nullptr;
      // Opens the key when it already exists, so a second call adds its value beside the first. A
      // failed assertion leaves SetAdmin only; the calling test goes on.
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle,
                                nullptr),
                ERROR_SUCCESS);
      RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
      RegCloseKey(handle);
    }
    ASSERT_TRUE(theApp.LoadAdminPreferences());
  }
  // The stored preference, or nothing when the page never wrote it.
  static std::optional<int32_t> Stored(const WCHAR* name) {
    HKEY key = nullptr;
    // A missing key counts the same as a missing value. The optional keeps "never written" apart
    // from a stored 0, which apply writes for an unchecked box.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD data = 0, size = sizeof data, type = 0;
    const LONG result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    // Closed before the result is looked at, so both ways out release the key.
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) return std::nullopt;
    return static_cast<int32_t>(data);
  }
  // A missing value reads as an empty text, which tests use as the sign that apply wrote nothing.
  static std::u16string OpenType() { return ReadRegistryString(HKEY_CURRENT_USER, kOpenSettingKey, u"IEOpenType"); }

  // Number of live host objects of the kind "WStr", 0 when that kind has no entry. Comparing it
  // before and after a page's life shows whether the title string was released.
  static int64_t LiveWideStrings() {
    // A copy of the map, so the iterator below refers to storage that lives to the end of the
    // function.
    const auto live = host().Handles().live;
    const auto it = live.find("WStr");
    return it == live.end() ? 0 : it->second;
  }

  // The same block the callbacks receive as their argument; tests read the page and its title from
  // here.
  PreferencePageClientData* Data() const { return static_cast<PreferencePageClientData*>(table_->clientData); }
  // The page as the host creates it; null when no page was made.
  CRMSPreferSetting* Create() {
    // The callback's outcome is read from the client data: the page pointer stays null when
    // nothing was made.
    table_->create(table_->clientData, parent_.m_hWnd);
    return Data()->page;
  }

  CWnd parent_;
  // Made in SetUp by NewPreferencePageCallbacks and released in TearDown; tests must not free it.
  PreferencePageCallbacks* table_ = nullptr;
};

TEST_F(PreferencePageTest, TableHasItsSizeClientBlockAndFourSlots) {
  // With 8-byte pointers, 48 bytes are six slots: the header and the client data take the first
  // two, the four functions the slots 2 to 5.
  EXPECT_EQ(table_->header.size, 48u);
  EXPECT_EQ(table_->header.reserved, 0u);
  ASSERT_NE(Data(), nullptr);
  EXPECT_EQ(Data()->title, nullptr);
  EXPECT_EQ(Data()->page, nullptr);
  // Read as a plain array of pointers, so the check is on positions. Swapping two members would
  // still compile by name but would fail here.
  void* const* slots = reinterpret_cast<void* const*>(table_);
  EXPECT_EQ(slots[2], reinterpret_cast<void*>(&CreatePreferencePage));
  EXPECT_EQ(slots[3], reinterpret_cast<void*>(&DestroyPreferencePage));
  EXPECT_EQ(slots[4], reinterpret_cast<void*>(&ApplyPreferencePage));
  EXPECT_EQ(slots[5], reinterpret_cast<void*>(&GetPreferencePageTitle));
}

TEST_F(PreferencePageTest, CreateShowsThePageUnderItsTitleAndDestroyFreesIt) {
  // Both counts are taken before the page exists and compared again after destroy. The fixture's
  // own window is already in them, so only the difference matters.
  const int64_t stringsBefore = LiveWideStrings();
  const size_t windowsBefore = qw::WindowCount();
  CRMSPreferSetting* page = Create();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(std::u16string(HostWideStringGetBuffer(Data()->title)), u"MIP Settings");
  EXPECT_EQ(GetParent(page->m_hWnd), parent_.m_hWnd);
  EXPECT_TRUE(page->GetStyle() & WS_CHILD);
  EXPECT_TRUE(page->IsWindowVisible());
  const auto journal = host().Journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "app.AddPreferencePage MIP Settings"), journal.end());

  {
    // Starts with another text to show that getTitle replaces it. The braces release this string
    // before the live strings are counted again below.
    CHostWideString title(u"unchanged", -1);
    table_->getTitle(table_->clientData, title);
    EXPECT_EQ(std::u16string(title.Text()), u"MIP Settings");
  }

  // Destroy empties the client block but leaves the block itself in place, so the callbacks can
  // still be called afterwards.
  table_->destroy(table_->clientData);
  EXPECT_EQ(Data()->title, nullptr);
  EXPECT_EQ(Data()->page, nullptr);
  EXPECT_EQ(qw::WindowCount(), windowsBefore);
  EXPECT_EQ(LiveWideStrings(), stringsBefore);
  table_->apply(table_->clientData);  // no page: nothing is written
  EXPECT_FALSE(Stored(u"SaveAsCopyName"));
  EXPECT_EQ(OpenType(), u"");
}

TEST_F(PreferencePageTest, NothingIsMadeWithoutTheInteractiveInterfaceOrClientData) {
  const size_t windowsBefore = qw::WindowCount();
  {
    // Without the interactive interface create makes neither page nor title, and getTitle then
    // leaves the caller's text as it was.
    qtest::ScopedSetting noUi("HOST_NO_UI", "1");
    EXPECT_EQ(Create(), nullptr);
    EXPECT_EQ(Data()->title, nullptr);
    CHostWideString title(u"unchanged", -1);
    table_->getTitle(table_->clientData, title);
    EXPECT_EQ(std::u16string(title.Text()), u"unchanged");
  }
  // Null client data is a valid argument for these three callbacks: they return without effect,
  // and the window count shows that no page appeared under the parent.
  table_->create(nullptr, parent_.m_hWnd);
  table_->destroy(nullptr);
  table_->apply(nullptr);
  EXPECT_EQ(qw::WindowCount(), windowsBefore);
}

// Administrator values against the user's own preferences: a forced value
// checks or unchecks its box and disables it, and Apply leaves the stored
// preference alone.
struct OverrideCase {
  const char* name;
  int saveAdmin;     // -1: not set
  int encryptAdmin;  // -1: not set
  int saveUser;
  int encryptUser;
  // Expected state of box 1006; the next line holds that of box 1025.
  bool saveChecked, saveEnabled;
  bool encryptChecked, encryptEnabled;
};

class PreferencePageOverrides : public PreferencePageTest, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(PreferencePageOverrides, ForcedValuesShowAndAreNotWritten) {
  const OverrideCase& c = GetParam();
  // -1 leaves the value out of the registry altogether. That differs from 0, which is a value and
  // forces the box off.
  if (c.saveAdmin >= 0) SetAdmin(u"SaveAsCopyName", static_cast<DWORD>(c.saveAdmin));
  if (c.encryptAdmin >= 0) SetAdmin(u"EncryptMetadata", static_cast<DWORD>(c.encryptAdmin));
  HostAppSetPrefInt(kSection, "SaveAsCopyName", c.saveUser);
  HostAppSetPrefInt(kSection, "EncryptMetadata", c.encryptUser);

  CRMSPreferSetting* page = Create();
  ASSERT_NE(page, nullptr);
  qw::DialogUser user(page->m_hWnd);
  EXPECT_EQ(user.IsChecked(1006), c.saveChecked);
  EXPECT_EQ(user.IsEnabled(1006), c.saveEnabled);
  EXPECT_EQ(user.IsChecked(1025), c.encryptChecked);
  EXPECT_EQ(user.IsEnabled(1025), c.encryptEnabled);
  // Control 1085 is hidden, unchecked and disabled in every case, and 1005 is hidden, whatever the
  // administrator or the user has set.
  EXPECT_FALSE(user.IsChecked(1085));
  EXPECT_FALSE(user.IsEnabled(1085));
  EXPECT_FALSE(user.IsVisible(1085));
  EXPECT_FALSE(user.IsVisible(1005));

  // Planted after the page has read its values. No case makes the page write 42, so a 42 that
  // survives apply proves that the preference was skipped.
  HostAppSetPrefInt(kSection, "SaveAsCopyName", 42);
  HostAppSetPrefInt(kSection, "EncryptMetadata", 42);
  table_->apply(table_->clientData);
  // The two boxes differ for an unusual stored value. In UserOtherValue both preferences are 3 and
  // both boxes show unchecked: apply writes SaveAsCopyName back as 3, but EncryptMetadata as 0.
  // The dereference relies on the 42 planted above, which makes both values exist.
  EXPECT_EQ(*Stored(u"SaveAsCopyName"), c.saveAdmin >= 0 ? 42 : (c.saveChecked ? 1 : c.saveUser));
  EXPECT_EQ(*Stored(u"EncryptMetadata"), c.encryptAdmin >= 0 ? 42 : (c.encryptChecked ? 1 : 0));
}

// A row gives the name, the two administrator values, the two user values, then checked and
// enabled for each box. SaveForcedOff (0, -1, 1, 0) shows the save box off and disabled against
// the user's 1, while the encryption box stays enabled: forcing one leaves the other free. A user
// value of 3 does not check a box, whereas an administrator's 7 does.
INSTANTIATE_TEST_SUITE_P(
    Preferences, PreferencePageOverrides,
    ::testing::Values(OverrideCase{"UserOn", -1, -1, 1, 1, true, true, true, true},
                      OverrideCase{"UserOff", -1, -1, 0, 0, false, true, false, true},
                      OverrideCase{"UserOtherValue", -1, -1, 3, 3, false, true, false, true},
                      OverrideCase{"SaveForcedOff", 0, -1, 1, 0, false, false, false, true},
                      OverrideCase{"SaveForcedOn", 1, -1, 0, 0, true, false, false, true},
                      OverrideCase{"EncryptForcedOff", -1, 0, 0, 1, false, true, false, false},
                      OverrideCase{"EncryptForcedOnAnyValue", -1, 7, 0, 0, false, true, true, false}),
    [](const ::testing::TestParamInfo<OverrideCase>& info) { return std::string(info.param.name); });

TEST_F(PreferencePageTest, TheInformationIconIsSixteenPixelsTimesTheScreensScale) {
  // The expected edge is 16 * dpi / 96: 16 at 96 and 24 at 144. The setting comes before Create,
  // because the icon is fetched for the page being made.
  for (const auto& [dpi, size] : {std::pair<const char*, int>{"96", 16}, {"144", 24}}) {
    qtest::ScopedSetting screen("SCREEN_DPI", dpi);
    CRMSPreferSetting* page = Create();
    ASSERT_NE(page, nullptr);
    qw::DialogUser user(page->m_hWnd);
    // Asks the static control for the icon it holds, so the size checked is that of the icon in
    // use.
    auto icon = reinterpret_cast<HICON>(SendMessageW(user.Item(1167), STM_GETICON, 0, 0));
    ASSERT_NE(icon, nullptr) << dpi;
    int width = 0, height = 0;
    const std::vector<uint32_t> pixels = qw::PixelsOf(icon, &width, &height);
    EXPECT_EQ(width, size) << dpi;
    EXPECT_EQ(height, size) << dpi;
    // The picture drawn in the static: the blue disc of the information sign.
    const qw::Capture shot = qw::CaptureWindow(user.Item(1167));
    // Samples two pixels in from the left edge at half height, (2, 8) or (2, 12), so the same spot
    // of the disc is tested at both sizes.
    EXPECT_EQ(shot.Color(2, size / 2), RGB(0x1C, 0x5C, 0xB8)) << dpi;
    // Removed inside the round, so the next scale starts with a new page.
    table_->destroy(table_->clientData);
  }
}

TEST_F(PreferencePageTest, ApplyWritesWhatTheUserChose) {
  CRMSPreferSetting* page = Create();
  ASSERT_NE(page, nullptr);
  qw::DialogUser user(page->m_hWnd);
  EXPECT_EQ(user.Items(1070), (std::vector<std::u16string>{kInBrowser, kInHost}));
  EXPECT_EQ(user.SelectedText(1070), kInHost);  // nothing stored: the host application
  EXPECT_EQ(user.Items(1166), (std::vector<std::u16string>{u"Microsoft Azure Commercial Cloud",
                                                           u"Microsoft Azure China Cloud (Operated by 21Vianet)",
                                                           u"Microsoft Azure Government GCC High"}));
  EXPECT_EQ(user.Selection(1166), 0);  // nothing stored reads as 0, the commercial cloud
  EXPECT_EQ(user.ToolTip(1167),
            u"Changes will take effect after restarting the application and signing in to Microsoft Information "
            u"Protection.");

  // The simulated user reports whether a control took the action; Refused below must stay empty
  // for the whole sequence.
  EXPECT_TRUE(user.SetChecked(1006, true));
  EXPECT_TRUE(user.SetChecked(1025, true));
  EXPECT_TRUE(user.Choose(1070, kInBrowser));
  // Chosen by the entry's data rather than its position. Data 2 belongs to the GCC High entry, and
  // it is this number that apply stores.
  EXPECT_TRUE(user.ChooseData(1166, 2));
  EXPECT_TRUE(user.Refused().empty());
  table_->apply(table_->clientData);
  EXPECT_EQ(Stored(u"SaveAsCopyName"), 1);
  EXPECT_EQ(Stored(u"EncryptMetadata"), 1);
  EXPECT_EQ(Stored(u"AzureAreaType"), 2);
  EXPECT_EQ(OpenType(), u"OpenInBrowser");
  // Apply clears the change mark but keeps the selection. The second half of the test depends on
  // that.
  EXPECT_EQ(page->m_cloudChanged, 0);
  EXPECT_EQ(page->m_cloudSelection, 2);

  // Unchecking must store a 0, not remove the value or leave the earlier 1.
  EXPECT_TRUE(user.SetChecked(1006, false));
  EXPECT_TRUE(user.Choose(1070, kInHost));
  // Changed behind the page's back after the first apply. A second apply that wrote the cloud
  // again would put 2 here.
  HostAppSetPrefInt(kSection, "AzureAreaType", 9);
  table_->apply(table_->clientData);
  EXPECT_EQ(Stored(u"SaveAsCopyName"), 0);
  EXPECT_EQ(OpenType(), u"OpenInLocal");
  EXPECT_EQ(Stored(u"AzureAreaType"), 9);  // the cloud choice did not change again
}

struct OpenTypeCase {
  const char* name;
  const char16_t* stored;  // null: no value
  const char16_t* shown;
};

class PreferencePageOpenType : public PreferencePageTest, public ::testing::WithParamInterface<OpenTypeCase> {};

TEST_P(PreferencePageOpenType, StoredValueSelectsTheEntry) {
  const OpenTypeCase& c = GetParam();
  if (c.stored) {
    // Written before Create, since the page reads the value when it is made. A null case skips
    // this and leaves the value missing.
    ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kOpenSettingKey, u"IEOpenType", c.stored));
  }
  CRMSPreferSetting* page = Create();
  ASSERT_NE(page, nullptr);
  qw::DialogUser user(page->m_hWnd);
  EXPECT_EQ(user.SelectedText(1070), c.shown);
  // Nothing was chosen, yet apply writes the shown entry in its standard spelling: "OPENINBROWSER"
  // becomes "OpenInBrowser", and the unknown "Browser" becomes "OpenInLocal".
  table_->apply(table_->clientData);
  EXPECT_EQ(OpenType(), std::u16string(c.shown) == kInBrowser ? u"OpenInBrowser" : u"OpenInLocal");
}

// Capitals do not matter, but the whole value has to match: "Browser" alone falls back to the host
// application, as a missing value does.
INSTANTIATE_TEST_SUITE_P(Preferences, PreferencePageOpenType,
                         ::testing::Values(OpenTypeCase{"Missing", nullptr, kInHost},
                                           OpenTypeCase{"Browser", u"OpenInBrowser", kInBrowser},
                                           OpenTypeCase{"BrowserInCapitals", u"OPENINBROWSER", kInBrowser},
                                           OpenTypeCase{"Local", u"OpenInLocal", kInHost},
                                           OpenTypeCase{"Unknown", u"Browser", kInHost}),
                         [](const ::testing::TestParamInfo<OpenTypeCase>& info) { return std::string(info.param.name); });

struct CloudCase {
  const char* name;
  const char* edition;
  int stored;
  // Number of entries in list 1166, followed by the expected index in it; -1 means that nothing is
  // selected.
  int entries;
  int selection;
};

class PreferencePageCloud : public PreferencePageTest, public ::testing::WithParamInterface<CloudCase> {};

TEST_P(PreferencePageCloud, StoredAreaSelectsItsEntryAndAnUnchangedChoiceIsNotWritten) {
  const CloudCase& c = GetParam();
  qtest::ScopedSetting edition("HOST_REGIONAL_EDITION", c.edition);
  HostAppSetPrefInt(kSection, "AzureAreaType", c.stored);
  CRMSPreferSetting* page = Create();
  ASSERT_NE(page, nullptr);
  qw::DialogUser user(page->m_hWnd);
  EXPECT_EQ(static_cast<int>(user.Items(1166).size()), c.entries);
  EXPECT_EQ(user.Selection(1166), c.selection);
  // Index and stored number can differ, so the entry's data is compared too. With no selection
  // there is no data to read.
  if (c.selection >= 0) {
    EXPECT_EQ(user.SelectedData(1166), c.stored);
  }
  // Deleted once the page has read it, so the value can exist afterwards only if apply wrote it.
  RegDeleteTreeW(HKEY_CURRENT_USER, kSettingKey);
  table_->apply(table_->clientData);
  EXPECT_FALSE(Stored(u"AzureAreaType"));
}

// The regional edition has no China entry. Two entries remain, a stored 1 finds no match, and a
// stored 2 moves from index 2 to index 1. Numbers without an entry, such as 5 and 8, select
// nothing.
INSTANTIATE_TEST_SUITE_P(Preferences, PreferencePageCloud,
                         ::testing::Values(CloudCase{"Commercial", "0", 0, 3, 0}, CloudCase{"China", "0", 1, 3, 1},
                                           CloudCase{"GccHigh", "0", 2, 3, 2},
                                           CloudCase{"RegionalChinaSelectsNothing", "1", 1, 2, -1},
                                           CloudCase{"RegionalGccHigh", "1", 2, 2, 1},
                                           CloudCase{"UnknownBelowEight", "0", 5, 3, -1},
                                           CloudCase{"EightAndAbove", "0", 8, 3, -1}),
                         [](const ::testing::TestParamInfo<CloudCase>& info) { return std::string(info.param.name); });

TEST_F(PreferencePageTest, SyncAuthenticationAppHidesTheCloudChoice) {
  const std::string path = qhost::Host::ManagedSettingsXmlNative();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // page is made. ClearStored removes it in TearDown.
  std::ofstream(path) << "<ManagedSettings><Preferences><AIPSyncAuthApp Mode=\"1\"/></Preferences></ManagedSettings>";
  CRMSPreferSetting* page = Create();
  ASSERT_NE(page, nullptr);
  qw::DialogUser user(page->m_hWnd);
  EXPECT_FALSE(user.IsVisible(1165));
  EXPECT_FALSE(user.IsVisible(1166));
  EXPECT_FALSE(user.IsVisible(1167));
  // Shows that the page itself is visible and that just the label, list and icon of the cloud
  // choice are hidden.
  EXPECT_TRUE(user.IsVisible(1070));
}

TEST_F(PreferencePageTest, TranslationTakesTheTextsOfTheTemplate) {
  CRMSPreferSetting* page = Create();
  ASSERT_NE(page, nullptr);
  qw::DialogUser user(page->m_hWnd);
  EXPECT_EQ(user.Text(1006), u"&Save encrypted file as a copy named 'filename(protected)'");
  EXPECT_EQ(user.Text(1159), u"When opening the link within MIP-protected PDF, directly open:");
  // Overwritten first, so that finding the template's text again proves the translation set it.
  SetDlgItemTextW(page->m_hWnd, 1006, u"changed");
  SetDlgItemTextW(page->m_hWnd, 1165, u"changed");
  HostLangSetTranslatorLanguage(g_resourceProvider, 1031);  // no German template: English serves
  HostLangTranslateDialog(g_resourceProvider, page->m_hWnd, 1032);
  HostLangSetTranslatorLanguage(g_resourceProvider, 1033);
  EXPECT_EQ(user.Text(1006), u"&Save encrypted file as a copy named 'filename(protected)'");
  EXPECT_EQ(user.Text(1165), u"Azure Cloud Environment:");
  EXPECT_EQ(user.SelectedText(1070), kInHost);  // controls without a text keep their state

  // Overwritten again: an unknown template id and a null translator must both leave the controls
  // as they are.
  SetDlgItemTextW(page->m_hWnd, 1006, u"changed");
  HostLangTranslateDialog(g_resourceProvider, page->m_hWnd, 4242);  // no such template
  HostLangTranslateDialog(nullptr, page->m_hWnd, 1032);
  EXPECT_EQ(user.Text(1006), u"changed");
}

TEST_F(PreferencePageTest, EnterAndEscapeDoNotCloseThePage) {
  CRMSPreferSetting* page = Create();
  ASSERT_NE(page, nullptr);
  qw::DialogUser user(page->m_hWnd);
  // The page takes both keys itself and neither ends it.
  EXPECT_TRUE(user.PressKey(VK_RETURN));
  EXPECT_TRUE(user.PressKey(VK_ESCAPE));
  EXPECT_FALSE(user.Ended());
  EXPECT_TRUE(page->IsWindowVisible());
}

// The host's preferences dialog (here a modal dialog of the same shape) ends
// on Enter and Escape; a key pressed on the page never reaches it.
INT_PTR HostPreferencesProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  // The dialog manager turns Enter into IDOK and Escape into IDCANCEL. The id becomes the dialog's
  // result, which tells the test which key ended it.
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(dialog, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

TEST_F(PreferencePageTest, EnterOnThePageDoesNotCloseTheHostsDialog) {
  // Drops the records of earlier tests, so the loop at the end judges this dialog's records.
  qw::ClearDialogRecords();
  // Starts as true so that the test fails if the script never runs.
  bool endedByEnter = true;
  // Queued now and run while DialogBoxParamW below is in its modal loop. Capturing by reference
  // works because that call returns before the locals go out of scope.
  qw::QueueDialogScript(1032, [&](qw::DialogUser& hostDialog) {
    table_->create(table_->clientData, hostDialog.Dialog());
    ASSERT_NE(Data()->page, nullptr);
    // Posted rather than sent, so the key passes through the message loop, where dialog keys are
    // interpreted before a window sees them.
    PostMessageW(Data()->page->GetDlgItem(1006)->m_hWnd, WM_KEYDOWN, VK_RETURN, 1);
    hostDialog.Pump();
    endedByEnter = hostDialog.Ended();
    hostDialog.PressKey(VK_ESCAPE);  // the host's own dialog still takes its keys
    EXPECT_TRUE(hostDialog.Ended());
  });
  // IDCANCEL comes from the Escape at the end of the script; an Enter that got through would have
  // given IDOK.
  EXPECT_EQ(DialogBoxParamW(GetPluginInstanceHandle(), MAKEINTRESOURCEW(1032), parent_.m_hWnd, &HostPreferencesProc, 0),
            IDCANCEL);
  EXPECT_FALSE(endedByEnter);
  EXPECT_EQ(qw::PendingDialogScripts(), 0u);
  for (const auto& record : qw::DialogRecords()) {
    EXPECT_FALSE(record.unexpected);
    EXPECT_FALSE(record.leftOpen);
  }
  table_->destroy(table_->clientData);  // the page's window went with the host's dialog
  EXPECT_EQ(Data()->page, nullptr);
}

TEST_F(PreferencePageTest, RightToLeftLanguageLaysThePageOutRightToLeft) {
  host().SetUiLanguage(1037);  // Hebrew
  CRMSPreferSetting* page = Create();
  // Put back before the assertion, so a failure cannot leave Hebrew set for later tests.
  host().SetUiLanguage(1033);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->GetExStyle() & WS_EX_LAYOUTRTL);
  table_->destroy(table_->clientData);
  // The same table makes a second page under the restored language: the layout is decided for each
  // page and not kept in the client data.
  EXPECT_FALSE(Create()->GetExStyle() & WS_EX_LAYOUTRTL);
}

}  // namespace
