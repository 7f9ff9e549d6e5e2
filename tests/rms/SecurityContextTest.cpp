// The security context of an open protected document against the real RMS
// client stand-in and the real extended-policy service: the key acquisition
// and its messages, the rights turned into host permission bits, and the
// extended checks (opens, IP range, revocation) answered by the service.
//
// The client, once loaded, stays in its process; every case that loads it
// runs in a forked child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ExtServiceTestSupport.h"
#include "FreshProcess.h"
#include "LiveService.h"
#include "MsipcInstall.h"
#include "ProtectTestSupport.h"
#include "PluginFixture.h"
#include "StateDir.h"
#include "rms/CQSDataProcess.h"
#include "rms/DocumentRecords.h"
#include "rms/EncryptionDict.h"
#include "rms/LicenceAppData.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "rms/RmsSecurityContext.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/CallbackTables.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/module.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

using qtest::RunChild;

// The icon bits expected in a message box's flags; ExpectOneBox masks the flags down to them
// before comparing.
constexpr UINT kErrorIcon = 0x10;
constexpr UINT kInformationIcon = 0x40;
// The bits a context holds before any right is counted. The OR leaves the value at 0xFFFFF0C0, and
// none of the bits the rights add (0xF3C in all) is in it, so a case can state just what it adds.
constexpr uint32_t kBase = 0xFFFFF0C0u | 0x10000000u;
const char16_t* const kAuthor = u"author@example.com";
const char16_t* const kReader = u"reader@example.com";

// One bundle of services for the whole suite. The four references below are other names for its
// members, so Start and Stop on the bundle also change what they show.
rmstest::Services g_services;
std::string& g_rmsDir = g_services.rmsDir;
std::unique_ptr<itest::LiveService>& g_service = g_services.live;
exttest::TestDirs& g_serviceDirs = g_services.dirs;
std::u16string& g_licensingUrl = g_services.licensingUrl;

// The client's administration command, beside the test program.
std::string AdminProgram() {
  // The link is resolved to the running program's own path, so the command is found whatever the
  // working directory is.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "msipcadmin").string();
}

// Runs the administration command on the state directory of the running service, which is how a
// test changes the service's answers between two opens. The arguments are taken by value because
// the directory is appended to them. A failed ASSERT leaves this helper only; the calling test
// goes on.
void ServiceAdmin(std::vector<std::string> args) {
  args.push_back("--state");
  args.push_back(g_serviceDirs.state);
  const exttest::ToolRun run = exttest::RunTool(args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
}

// The principal is a setting of the whole process and stays until the next call, so it has to be
// set before a key is asked for in that user's name.
void SetUser(const char16_t* principal) { qw::SetSetting("USER_PRINCIPAL", qw::WideToUtf8(principal)); }

// A null handle and a null buffer both give an empty text, so the checks can compare without
// testing first. The result is a copy and may outlive the host string.
std::u16string Text(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? buffer : u"";
}

// Expected messages are looked up by their resource number, so the tests check which message is
// shown and do not depend on its wording.
std::u16string ResString(UINT id) {
  CHostWideString text;
  LoadResString(id, text);
  return Text(text);
}

// The RightInfo document of a licence's extended policy, as its
// application data carries it.
std::u16string ExtensionValue(const std::u16string& rightInfoBody) {
  // The body goes in between the tags as it is, without escaping, so callers must pass well-formed
  // elements.
  const std::u16string text = u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><QXRMSRightExt version=\"1.0\"><RightInfo>" +
                              rightInfoBody + u"</RightInfo></QXRMSRightExt>";
  CHostWideString value;
  // The length is counted in bytes, not characters: a text of 10 characters is passed as 20. The
  // terminating null is not included.
  CQSDataProcess::EncodeDataW(text.data(), static_cast<uint32_t>(text.size() * sizeof(char16_t)), value);
  return Text(value);
}

// A wide text as the licence's application data carries it.
std::u16string EncodedText(const std::u16string& text) {
  CHostWideString value;
  CQSDataProcess::EncodeDataW(text.data(), static_cast<uint32_t>(text.size() * sizeof(char16_t)), value);
  return Text(value);
}

// A signed licence the author made for the reader, and its content ID.
using rmstest::Licence;

// `rightInfo`: the body of the licence's extended policy; none when empty.
// `more` sets whatever else the case needs before the licence is signed.
void MakeLicence(const std::vector<std::u16string>& readerRights, const std::u16string& rightInfo, Licence& licence,
                 int32_t intervalDays = -1, const std::function<void(RightsPolicy&)>& more = {}) {
  // The author stays the current user after this function returns. Whoever then opens the licence
  // as someone else must call SetUser again, as OpenAs does.
  SetUser(kAuthor);
  // The issuer only points into g_licensingUrl, so that string must not change while the issuer is
  // in use.
  IPC_TEMPLATE_ISSUER issuer{{g_licensingUrl.c_str(), nullptr}, u"Live"};
  RightsPolicy* made = nullptr;
  ASSERT_EQ(CreateRightsPolicyFromScratch(&made, &issuer), S_OK);
  // Takes over the raw pointer at once, so the policy is freed even when one of the ASSERTs below
  // returns early.
  std::unique_ptr<RightsPolicy> policy(made);
  ASSERT_EQ(policy->SetOwner(kUserTypeEmail, kAuthor), 0);
  // An empty list of rights would leave the reader without any grant; the author's access comes
  // from SetOwner, not from this loop.
  for (const auto& right : readerRights) ASSERT_EQ(policy->GrantUserRight(kReader, right.c_str()), 0);
  policy->AddDescriptor(1033, u"Board papers", u"Board only", u"Live");
  // Only a negative value means that no interval is set. A 0 is passed on to the policy as a real
  // interval.
  if (intervalDays >= 0) policy->SetIntervalTime(intervalDays);
  if (!rightInfo.empty()) policy->AddAppData(kExtendedPolicyName, ExtensionValue(rightInfo).c_str(), 0);
  // Runs before Serialize, because only what the policy holds by then becomes part of the signed
  // licence.
  if (more) more(*policy);
  IPC_KEY_HANDLE authorKey = nullptr;
  // Signing yields two things: the licence bytes, which the caller keeps, and the author's key,
  // which is needed once more to read the content ID and is closed at the end.
  ASSERT_EQ(policy->Serialize(&licence.bytes, &authorKey), S_OK);
  ASSERT_NE(licence.bytes, nullptr);
  CHostWideString id;
  ASSERT_EQ(policy->ReadContentId(licence.bytes, authorKey, id), S_OK);
  licence.contentId = Text(id);
  rmsclient::IpcCloseHandle(authorKey);
}

// Asks the client for the key directly instead of through AcquireKeyWithUi. The silent flag keeps
// the client from prompting, so the boxes a test counts come from the checks it runs afterwards.
HRESULT SilentKey(BStr bytes, IPC_KEY_HANDLE* key) {
  // The buffer borrows the licence's bytes and copies nothing, so they must stay alive during the
  // call. The cast is there because the structure's field is not const.
  IPC_BUFFER buffer{const_cast<char*>(HostByteStringGetCStr(bytes)), static_cast<DWORD>(HostByteStringGetLength(bytes))};
  IPC_PROMPT_CONTEXT prompt{sizeof(IPC_PROMPT_CONTEXT), IPC_PROMPT_FLAG_SILENT, nullptr, nullptr, nullptr, nullptr};
  return rmsclient::IpcGetKey(&buffer, 0, &prompt, nullptr, key);
}

// The user's context of the licence, as a copy context around the user's key
// (which the holder closes).
struct UserContext {
  // The context is reset by hand because it was built around the key. Members are destroyed only
  // after this body has run, so without the reset the key would be closed while the context still
  // held it.
  ~UserContext() {
    context.reset();
    if (key) rmsclient::IpcCloseHandle(key);
  }
  // Stays null when the key is refused, which is why the destructor tests it before closing.
  IPC_KEY_HANDLE key = nullptr;
  std::unique_ptr<RmsSecurityContext> context;
};

// Opens the licence in three steps that depend on each other: set the user, get that user's key,
// then build a context on it and turn the rights into permission bits. It does not run the
// extended checks; tests call EnforceExtendedPolicy themselves.
void OpenAs(const char16_t* user, const Licence& licence, UserContext& out) {
  SetUser(user);
  ASSERT_EQ(SilentKey(licence.bytes, &out.key), S_OK);
  // The argument 1 makes a copy context, which has no crypt handler table.
  out.context = std::make_unique<RmsSecurityContext>(1);
  out.context->InitFromLicense(licence.bytes, out.key, nullptr);
  // InitFromLicense alone is not relied on for the bits; the permission getters are read only
  // after this step.
  out.context->RecomputePermissions();
}

// Runs the body in a child process with the client loaded. What the body changes in memory, such
// as settings, records and hooks, ends with the child, and the parent sees nothing but the exit
// code.
void WithClient(const std::function<void()>& body) {
  EXPECT_EXIT(RunChild([&] {
                // A failed ASSERT returns from this lambda, so the body never runs without the
                // client.
                ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
                body();
              }),
              ::testing::ExitedWithCode(0), "");
}

// Fixture for all cases: the services are started once for the suite, while the translator and the
// host name are set up for each test. The static helpers are meant for the child, where the boxes
// and file records under test are made.
class SecurityContextTest : public qtest::PluginTest {
 protected:
  // The same service serves every test of the suite, so its log grows from one to the next. Tests
  // therefore compare a count taken before a step with one taken after it.
  static void SetUpTestSuite() {
    ASSERT_TRUE(g_services.Start("security_context", AdminProgram())) << (g_service ? g_service->ReadyLine() : "");
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }
  static void TearDownTestSuite() { g_services.Stop(); }

  void SetUp() override {
    qtest::PluginTest::SetUp();
    // A forked child inherits what its parent has loaded, so a client in this process would be
    // carried into every later case.
    ASSERT_EQ(GetModuleHandleW(u"MSIPC.dll"), nullptr) << "the client must only ever be loaded in child processes";
    // ResString and the messages under test take their texts from this translator, so it has to
    // exist before a test body runs.
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    ASSERT_NE(g_resourceProvider, nullptr);
    qw::SetSetting("HOST_NAME", "localhost");
  }
  // Undoes SetUp in reverse: the translator goes first, and its global pointer is cleared so that
  // nothing uses it afterwards, then the base class cleans up.
  void TearDown() override {
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    qtest::PluginTest::TearDown();
  }

  // In the child: the transport and a file record for the document being
  // opened, as the file handler leaves them.
  static void PrepareOpen() {
    ASSERT_TRUE(theApp.LoadWebServiceLibrary());
    // The list is created only when there is none, so records already added are kept.
    if (!theApp.m_fileRecords) theApp.m_fileRecords = HostPtrArrayNew();
    // The record is handed to theApp and not deleted here; AddFileRecord returns 0 when it has
    // taken it.
    auto* record = new ProtectedFileRecord;
    // The last part of this path, report.pdf, is the name that the message about revoked content
    // is expected to show.
    record->document = host().OpenDocumentForTest(u"Z:\\docs\\report.pdf");
    ASSERT_NE(record->document, nullptr);
    ASSERT_EQ(theApp.AddFileRecord(record), 0);
  }

  // Every box shown since the last call.
  static std::vector<qhost::MessageBoxRecord> TakeBoxes() {
    // The list is copied before it is cleared, so each box is reported once and cannot be counted
    // again by a later check.
    auto boxes = host().MessageBoxes();
    host().ClearMessageBoxes();
    return boxes;
  }
  // Answers must be queued before the code that shows the boxes runs, one for each box expected.
  static void AnswerBoxes(int count) {
    for (int i = 0; i < count; ++i) host().QueueMessageBoxAnswer({1, false});
  }
  // Takes the boxes as well as checking them, so the next case starts with an empty list. A
  // second, unexpected box fails the size check.
  static void ExpectOneBox(const std::u16string& text, UINT icon) {
    const auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, text);
    // Compares the icon bits alone: flags of 0x41, for example, count as 0x40, whatever buttons
    // the box has.
    EXPECT_EQ(boxes[0].flags & 0xF0, icon);
  }
  // Counts how often the name occurs in the service's log, going on after each match. It is a
  // plain text search over the whole log, so only the difference between two calls tells what one
  // step has sent.
  static size_t Requests(const std::string& method) {
    const std::string log = g_service->Log();
    size_t count = 0;
    for (size_t at = log.find(method); at != std::string::npos; at = log.find(method, at + method.size())) ++count;
    return count;
  }
};

// ---- Paths of the opened file (no client)

TEST_F(SecurityContextTest, TemporaryAndNumberedCopiesAreRecognisedByTheirPaths) {
  struct Case {
    const char16_t* path;
    bool temp;
    bool numbered;
  };
  // The temporary folder is matched with exact case. A numbered copy needs a folder before the
  // name, an extension, and two numbers joined by an underscore. Reading is lenient: a leading
  // blank, a plus sign and a further "_4" are accepted. Zero, a negative number and 10000001 are
  // refused, while 10000000 still passes.
  const Case cases[] = {
      {u"C:\\users\\u\\AppData\\Local\\Temp\\a.pdf", true, false},
      {u"C:\\users\\u\\appdata\\local\\temp\\a.pdf", false, false},
      {u"Z:\\docs\\12_3.pdf", false, true},
      {u"Z:\\docs\\5_2.pdf", false, true},
      {u"Z:\\docs\\report_3.pdf", false, false},
      {u"Z:\\docs\\12_3_4.pdf", false, true},
      {u"Z:\\docs\\0_3.pdf", false, false},
      {u"Z:\\docs\\3_10000001.pdf", false, false},
      {u"Z:\\docs\\ +7_-2.pdf", false, false},
      {u"Z:\\docs\\ +7_10000000.pdf", false, true},
      {u"Z:\\docs\\12_3", false, false},
      {u"12_3.pdf", false, false},
  };
  // Both questions are asked of each path, so a case also shows that a path of one kind is not
  // taken for the other.
  for (const Case& c : cases) {
    SCOPED_TRACE(qw::WideToUtf8(c.path));
    EXPECT_EQ(RmsSecurityContext::IsTempFolderPath(c.path), c.temp);
    EXPECT_EQ(RmsSecurityContext::IsNumberedCopyName(c.path), c.numbered);
  }
  EXPECT_FALSE(RmsSecurityContext::IsNumberedCopyName(nullptr));
}

TEST_F(SecurityContextTest, ANewContextHoldsNoKeyAndOnlyTheBasePermissions) {
  // A context made without an argument is one for opening a document; unlike the copy context
  // below, it builds its crypt handler table at once.
  RmsSecurityContext context;
  EXPECT_EQ(context.GetKeyHandle(), nullptr);
  EXPECT_EQ(context.GetPermissions(nullptr), 0xFFFFF0C0u);
  uint32_t p = 0xFFFFF0C0u;
  // The value is both input and output: rights add their bits to what the caller passes in, so
  // without a key it comes back unchanged.
  context.ComputePermissions(&p);
  EXPECT_EQ(p, 0xFFFFF0C0u) << "without a key nothing is granted";
  // Open returns 0 for success, while EnforceExtendedPolicy returns 1 when the user is admitted.
  // The two results must not be read the same way.
  EXPECT_EQ(context.Open(), 1) << "nothing to open without a dictionary";
  EXPECT_EQ(context.EnforceExtendedPolicy(), 0) << "no key: refused";
  EXPECT_EQ(context.GetRevocationCheckInterval(), kDefaultRevocationCheckInterval);
  ASSERT_NE(context.GetCryptHandlerTable(), nullptr);
  EXPECT_EQ(context.GetCryptHandlerTable()->header.size, 104u);
  EXPECT_EQ(context.GetCryptHandlerTable()->clientData, nullptr);
  // Each callback slot from 2 to 12 has to be filled; the slot number is printed for the one that
  // is not.
  for (int slot = 2; slot <= 12; ++slot) EXPECT_NE(CallbackSlot(context.GetCryptHandlerTable(), slot), nullptr) << slot;

  RmsSecurityContext copy(1);
  EXPECT_EQ(copy.GetCryptHandlerTable(), nullptr) << "a copy context makes no table";
}

// ---- Rights to permission bits

TEST_F(SecurityContextTest, GrantedRightsBecomeTheHostsPermissionBits) {
  WithClient([] {
    struct Case {
      std::vector<std::u16string> rights;
      uint32_t added;
      int32_t canModify;
      int32_t javaScript;
    };
    // The added bits are those on top of kBase, and several rights are ORed: PRINTLOW 0x4,
    // EXTRACTACCESS 0x200 and COMMENT 0x120 make 0x324. LIMITEDEDIT takes back all that EDIT or
    // DOCEDIT would give. The two script rights set their flag and no bit.
    const Case cases[] = {
        {{u"VIEW"}, 0, 0, 0},
        {{u"EDIT"}, 0x528, 1, 0},
        {{u"EDIT", u"LIMITEDEDIT"}, 0, 0, 0},
        {{u"DOCEDIT"}, 0x528, 1, 0},
        {{u"DOCEDIT", u"LIMITEDEDIT"}, 0, 0, 0},
        {{u"PRINT"}, 0x804, 0, 0},
        {{u"PRINTHIGH"}, 0x804, 0, 0},
        {{u"PRINTLOW"}, 0x4, 0, 0},
        {{u"FILLFORM"}, 0x100, 1, 0},
        {{u"ANNOTATE"}, 0x120, 1, 0},
        {{u"COMMENT"}, 0x120, 1, 0},
        {{u"ASSEMBLE"}, 0x400, 1, 0},
        {{u"MODIFY"}, 0x508, 1, 0},
        {{u"EXTRACT"}, 0x210, 0, 0},
        {{u"EXPORT"}, 0x210, 0, 0},
        {{u"EXTRACTACCESS"}, 0x200, 0, 0},
        {{u"RUNJAVASCRIPT"}, 0, 0, 1},
        {{u"OBJMODEL"}, 0, 0, 1},
        {{u"PRINTLOW", u"EXTRACTACCESS", u"COMMENT"}, 0x324, 1, 0},
    };
    for (const Case& c : cases) {
      std::u16string names;
      for (const auto& r : c.rights) names += r + u" ";
      SCOPED_TRACE(qw::WideToUtf8(names));
      // The rights are part of the signed licence, so each case needs a licence of its own.
      Licence licence;
      MakeLicence(c.rights, u"", licence);
      UserContext reader;
      OpenAs(kReader, licence, reader);
      EXPECT_EQ(reader.context->GetPermissions(nullptr), kBase | c.added);
      EXPECT_EQ(reader.context->CanModify(), c.canModify);
      EXPECT_EQ(reader.context->AllowsJavaScript(), c.javaScript);
      EXPECT_EQ(reader.context->IsOwner(), 0);
      // Copying depends on bit 0x10 alone: EXTRACT (0x210) allows it, EXTRACTACCESS (0x200) does
      // not.
      EXPECT_EQ(reader.context->AllowsCopy(), (c.added & 0x10) != 0);
    }

    // The owner holds every bit and every flag; the bits only grow.
    Licence licence;
    MakeLicence({u"VIEW"}, u"", licence);
    UserContext owner;
    OpenAs(kAuthor, licence, owner);
    // 0xF3C is the union of all bits in the table above: 0x528 for editing, 0x804 for printing and
    // 0x210 for extraction. The licence names no right for the author, so they come from being the
    // owner.
    EXPECT_EQ(owner.context->GetPermissions(nullptr), kBase | 0xF3C);
    EXPECT_EQ(owner.context->IsOwner(), 1);
    EXPECT_EQ(owner.context->HasOwnerRight(), 1);
    EXPECT_EQ(owner.context->CanModify(), 1);
    EXPECT_EQ(owner.context->AllowsJavaScript(), 1);
    EXPECT_TRUE(owner.context->IsCurrentUserLicenseOwner());
    // Computing again from the same key must give the same bits, since they are ORed in and not
    // added up.
    owner.context->RecomputePermissions();
    EXPECT_EQ(owner.context->GetPermissions(nullptr), kBase | 0xF3C);

    // The host's mask withdraws and restores the right to change.
    owner.context->SetPermissionFilter(0xFFFFFFF4u);
    EXPECT_EQ(owner.context->CanModify(), 0);
    owner.context->SetPermissionFilter(0);
    EXPECT_EQ(owner.context->CanModify(), 0) << "a zero mask changes nothing";
    owner.context->SetPermissionFilter(0xFFFFFFFCu);
    EXPECT_EQ(owner.context->CanModify(), 1);

    UserContext reader;
    OpenAs(kReader, licence, reader);
    EXPECT_FALSE(reader.context->IsCurrentUserLicenseOwner());
    // The same mask that restored the owner's right is used here; this reader has VIEW only, so
    // there is nothing to restore.
    reader.context->SetPermissionFilter(0xFFFFFFFCu);
    EXPECT_EQ(reader.context->CanModify(), 0) << "the mask cannot grant what the rights do not";
  });
}

// ---- Key acquisition

TEST_F(SecurityContextTest, KeyAcquisitionShowsWhatEachClientResultAsks) {
  WithClient([] {
    // The hook captures nothing, so its count and the flag it saw are kept in static variables
    // that both the lambda and the loop can reach.
    static int requests = 0;
    static int32_t redactionSeen = -1;
    // Takes the place of the step that asks for permission. It records the call and, for a
    // redacted document, sets the cover mark, which lets the loop check that the caller's pointer
    // is passed through.
    SetRequestPermissionHook([](BStr, BOOL redaction, int32_t* coverMark) {
      ++requests;
      redactionSeen = redaction;
      if (redaction && coverMark) *coverMark = 1;
    });

    struct Case {
      const char* name;
      const char16_t* user;
      const char* setting;
      const char* value;
      bool damage;
      HRESULT expected;
      std::u16string box;  // "client" for the client's own text
      int requests;
    };
    // Each failure has its own outcome: missing rights lead to a permission request without a box,
    // an unreachable server shows a message of the plug-in, a cancelled prompt stays silent, and a
    // damaged licence shows the client's own text.
    const Case cases[] = {
        {"granted", kReader, nullptr, nullptr, false, S_OK, u"", 0},
        {"no rights", u"stranger@example.com", nullptr, nullptr, false, IPC_E_NO_RIGHTS, u"", 1},
        {"unreachable", kReader, "MSIPC_UNREACHABLE", "1", false, IPC_E_SERVER_UNREACHABLE, ResString(1037), 0},
        {"cancelled", kReader, "MSIPC_CONSENT", "cancel", false, IPC_E_CANCELLED, u"", 0},
        {"damaged", kReader, nullptr, nullptr, true, static_cast<HRESULT>(0x8007000Du), u"client", 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Licence licence;
      MakeLicence({u"VIEW"}, u"", licence, 0);
      if (c.damage) {
        // One bit in the middle is flipped and the length kept, so the licence differs in content
        // only. The length is passed explicitly because the bytes may contain zeros.
        const int32_t length = HostByteStringGetLength(licence.bytes);
        std::string bytes(HostByteStringGetCStr(licence.bytes), static_cast<size_t>(length));
        bytes[static_cast<size_t>(length) / 2] ^= 0x01;
        HostByteStringSetBytes(licence.bytes, reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<uint32_t>(bytes.size()));
      }
      // MakeLicence has left the author as the current user, so the case's user is set only now.
      SetUser(c.user);
      // Set after the licence is made, so that the simulated failure hits the key acquisition and
      // not the author's signing.
      if (c.setting) qw::SetSetting(c.setting, c.value);
      requests = 0;
      if (!c.box.empty()) AnswerBoxes(1);
      IPC_KEY_HANDLE key = nullptr;
      int32_t coverMark = 0;
      const HRESULT hr = AcquireKeyWithUi(licence.bytes, &key, TRUE, &coverMark);
      // Cleared before the checks, so the next case can make its licence undisturbed.
      if (c.setting) qw::SetSetting(c.setting, "");
      EXPECT_EQ(hr, c.expected);
      // A key is handed out on success only; on every failure the pointer keeps its null.
      EXPECT_EQ(key != nullptr, c.expected == S_OK);
      if (key) rmsclient::IpcCloseHandle(key);
      EXPECT_EQ(requests, c.requests);
      if (c.requests) {
        EXPECT_EQ(redactionSeen, 1) << "the redaction flag goes to the request";
        EXPECT_EQ(coverMark, 1);
      }
      if (c.box.empty()) {
        EXPECT_TRUE(TakeBoxes().empty());
      } else if (c.box == u"client") {
        LPWSTR text = nullptr;
        // The expected text is asked from the client with the same error code. The client
        // allocates it, so it goes back through IpcFreeMemory.
        ASSERT_EQ(rmsclient::IpcGetErrorMessageText(c.expected, 0, &text), S_OK);
        ExpectOneBox(text, kErrorIcon);
        rmsclient::IpcFreeMemory(text);
      } else {
        ExpectOneBox(c.box, kErrorIcon);
      }
    }
    SetRequestPermissionHook(nullptr);
  });
}

// ---- Extended checks

TEST_F(SecurityContextTest, ALicenceWithoutExtendedPolicyIsNotCheckedAtTheService) {
  WithClient([] {
    PrepareOpen();
    // Measured before the licence is made, so the comparison below also covers signing and key
    // acquisition, not just the check itself.
    const size_t before = g_service->Log().size();
    Licence licence;
    MakeLicence({u"VIEW"}, u"", licence);
    UserContext reader;
    OpenAs(kReader, licence, reader);
    EXPECT_EQ(reader.context->EnforceExtendedPolicy(), 1);
    EXPECT_EQ(g_service->Log().size(), before) << "no web-service call";
    // With no extended policy the context also prepares nothing for later: revocation is off and
    // its request text is empty.
    EXPECT_EQ(reader.context->IsDynamicRevocationEnabled(), 0);
    EXPECT_TRUE(reader.context->GetContentRevokedRequest().empty());
    EXPECT_TRUE(TakeBoxes().empty());
  });
}

// The licence's extended policy is signed with it: one that does not read
// (not the encoded form, or not a policy once decoded) is not ignored but
// refuses the open, and says so.
TEST_F(SecurityContextTest, ASignedExtendedPolicyThatDoesNotReadRefusesTheOpenWithAMessage) {
  WithClient([] {
    PrepareOpen();
    // The text breaks off inside a tag. It is encoded correctly, so decoding works and the failure
    // comes from reading the XML; the other value in the loop already fails at decoding.
    const std::u16string broken = u"<?xml version=\"1.0\"?><QXRMSRightExt version=\"1.0\"><RightInfo><OpenTimes";
    CHostWideString encodedBroken;
    CQSDataProcess::EncodeDataW(broken.data(), static_cast<uint32_t>(broken.size() * sizeof(char16_t)), encodedBroken);
    for (const std::u16string& value : {std::u16string(u"not an encoded policy"), Text(encodedBroken)}) {
      SCOPED_TRACE(qw::WideToUtf8(value));
      Licence licence;
      // The rightInfo argument is empty, so MakeLicence adds no policy entry of its own, and the
      // unreadable value is the only one under that name.
      MakeLicence({u"VIEW"}, u"", licence, -1,
                  [&](RightsPolicy& policy) { policy.AddAppData(kExtendedPolicyName, value.c_str(), 0); });
      AnswerBoxes(1);
      UserContext reader;
      OpenAs(kReader, licence, reader);
      EXPECT_EQ(reader.context->EnforceExtendedPolicy(), 0);
      ExpectOneBox(ResString(1401), kInformationIcon);
    }
  });
}

// Follows the open count through the service: the check asks how many opens are left, refuses at
// 0, and otherwise sends one decrease. The service is asked again at the next open, so the number
// in the licence does not decide.
TEST_F(SecurityContextTest, RemainingOpensAreAskedAndDecreasedAtTheService) {
  WithClient([] {
    PrepareOpen();
    struct Case {
      int32_t left;
      int32_t expected;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}}) {
      SCOPED_TRACE(c.left);
      Licence licence;
      // The licence and the document's entry both say 5 opens. The count set for this user below
      // takes precedence, as the case with 0 left shows.
      MakeLicence({u"VIEW", u"PRINT"}, uR"(<OpenTimes Times="5"/><PrintTimes Times="2"/>)", licence);
      const std::string id = qw::WideToUtf8(licence.contentId);
      ServiceAdmin({"document", "--id", id, "--open", "5", "--print", "2", "--creator", "author@example.com"});
      ServiceAdmin({"user-counts", "--id", id, "--user", "reader@example.com", "--open", std::to_string(c.left)});

      // Taken anew for each case, because the log still holds the requests of the case before.
      const size_t decreases = Requests("DecreaseOpenTimes");
      if (!c.expected) AnswerBoxes(1);
      UserContext reader;
      OpenAs(kReader, licence, reader);
      EXPECT_EQ(reader.context->EnforceExtendedPolicy(), c.expected);
      // This is the number the service gave before the decrease: with 1 left the context still
      // reports 1, although the service is then at 0.
      EXPECT_EQ(reader.context->GetRemainingOpens(), c.left);
      if (!c.expected) {
        ExpectOneBox(ResString(1231), kInformationIcon);
        EXPECT_EQ(Requests("DecreaseOpenTimes"), decreases) << "a refused open is not counted";
        EXPECT_TRUE(reader.context->GetDecreasePrintTimesRequest().empty());
        continue;
      }
      EXPECT_TRUE(TakeBoxes().empty());
      EXPECT_EQ(Requests("DecreaseOpenTimes"), decreases + 1);
      // For an admitted reader the request texts for print counting are ready in the context; only
      // their content is checked here.
      EXPECT_NE(reader.context->GetPrintTimesRequest().find(u"GetDocPrintTimes"), std::u16string::npos);
      EXPECT_NE(reader.context->GetDecreasePrintTimesRequest().find(u"DecreasePrintTimes"), std::u16string::npos);

      // The service now has none left for the reader: the next open is refused.
      AnswerBoxes(1);
      // A fresh context on the same licence, so the refusal can come only from the count the
      // service now holds.
      UserContext again;
      OpenAs(kReader, licence, again);
      EXPECT_EQ(again.context->EnforceExtendedPolicy(), 0);
      EXPECT_EQ(again.context->GetRemainingOpens(), 0);
      ExpectOneBox(ResString(1231), kInformationIcon);
    }
  });
}

// Each case signs one range and opens from one local address. The owner is tried at the end with a
// range that would refuse a reader.
TEST_F(SecurityContextTest, TheIpRangeAdmitsAddressesBetweenItsBoundsAndRefusesWhatDoesNotRead) {
  WithClient([] {
    PrepareOpen();
    struct Case {
      const char* name;
      const char* hostName;
      std::u16string from;
      std::u16string to;
      bool admitted;
      std::u16string shownAddress;
    };
    // Both bounds are included, and reversed bounds are put in order. A bound that does not read
    // refuses the open even if the other would admit it: "127.0.0" has only three parts. The
    // all-ones address has its own case because inet_addr returns that same value for a failure,
    // yet here it must count as a readable bound.
    const Case cases[] = {
        {"inside", "localhost", u"127.0.0.0", u"127.0.0.255", true, u""},
        {"equal to the lower bound", "localhost", u"127.0.0.1", u"127.0.0.9", true, u""},
        {"equal to the upper bound", "localhost", u"10.0.0.1", u"127.0.0.1", true, u""},
        {"bounds reversed", "localhost", u"127.0.0.200", u"127.0.0.1", true, u""},
        {"outside", "localhost", u"192.168.0.1", u"192.168.0.200", false, u"127.0.0.1"},
        {"lower bound unreadable", "localhost", u"127.0.0", u"127.0.0.255", false, u"127.0.0.1"},
        {"upper bound unreadable", "localhost", u"0.0.0.0", u"all", false, u"127.0.0.1"},
        {"broadcast bound", "localhost", u"255.255.255.255", u"0.0.0.0", true, u""},
        {"no local address", "no-such-host.invalid", u"0.0.0.0", u"255.255.255.255", false, u""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The last case uses a name that does not resolve. There is then no address to compare, so
      // even the widest range refuses, and the message shows an empty address.
      qw::SetSetting("HOST_NAME", c.hostName);
      Licence licence;
      MakeLicence({u"VIEW"}, u"<RestrictIPRange From=\"" + c.from + u"\" To=\"" + c.to + u"\"/>", licence);
      if (!c.admitted) AnswerBoxes(1);
      UserContext reader;
      OpenAs(kReader, licence, reader);
      EXPECT_EQ(reader.context->EnforceExtendedPolicy(), c.admitted ? 1 : 0);
      if (c.admitted) {
        EXPECT_TRUE(TakeBoxes().empty());
      } else {
        ExpectOneBox(qw::FormatWide(ResString(1235).c_str(), c.shownAddress.c_str()), kInformationIcon);
      }
    }
    // The body goes on in the same process, so the name is put back before the owner's check.
    qw::SetSetting("HOST_NAME", "localhost");

    // The owner is not held to the range.
    Licence licence;
    MakeLicence({u"VIEW"}, uR"(<RestrictIPRange From="192.168.0.1" To="192.168.0.2"/>)", licence);
    UserContext owner;
    OpenAs(kAuthor, licence, owner);
    EXPECT_EQ(owner.context->EnforceExtendedPolicy(), 1);
    EXPECT_TRUE(TakeBoxes().empty());
  });
}

// One licence is used for all the steps while the service's state changes between them. The order
// matters: revocations are not taken back, so the opens that should pass come first.
TEST_F(SecurityContextTest, RevokedContentAndUsersAreRefusedAndTheIntervalComesFromTheService) {
  WithClient([] {
    PrepareOpen();
    // The context reports this interval multiplied by 1000, so 600 here is read back as 600000.
    ServiceAdmin({"interval", "600"});
    const std::u16string revocation = uR"(<OpenTimes Times="3"/><DynamicRevocation Status="1"/>)";

    // Not revoked: the checks pass, the interval and the timer's requests are kept.
    Licence licence;
    MakeLicence({u"VIEW"}, revocation, licence);
    const std::string id = qw::WideToUtf8(licence.contentId);
    ServiceAdmin({"document", "--id", id, "--open", "3", "--creator", "author@example.com"});
    {
      UserContext reader;
      OpenAs(kReader, licence, reader);
      EXPECT_EQ(reader.context->EnforceExtendedPolicy(), 1);
      EXPECT_TRUE(TakeBoxes().empty());
      EXPECT_EQ(reader.context->IsDynamicRevocationEnabled(), 1);
      EXPECT_EQ(reader.context->GetRevocationCheckInterval(), 600000u);
      // The address and the request texts stay in the context after the open, so the revocation
      // check can be repeated without building them again.
      EXPECT_EQ(reader.context->GetServiceUrl(), g_service->Url());
      EXPECT_NE(reader.context->GetContentRevokedRequest().find(u"IsContentRevoked"), std::u16string::npos);
      EXPECT_NE(reader.context->GetUserRevokedRequest().find(u"IsUserRevoked"), std::u16string::npos);
      EXPECT_NE(reader.context->GetContentRevokedRequest().find(licence.contentId), std::u16string::npos);
    }

    // The owner is checked for revocation, but not counted.
    {
      // Counts taken before the owner opens: afterwards the revocation query must have gone up by
      // exactly one and the open-count query not at all.
      const size_t openQueries = Requests("GetDocOpenTimes");
      const size_t contentQueries = Requests("IsContentRevoked");
      UserContext owner;
      OpenAs(kAuthor, licence, owner);
      EXPECT_EQ(owner.context->EnforceExtendedPolicy(), 1);
      EXPECT_EQ(Requests("IsContentRevoked"), contentQueries + 1);
      EXPECT_EQ(Requests("GetDocOpenTimes"), openQueries);
      EXPECT_TRUE(owner.context->GetPrintTimesRequest().empty());
      EXPECT_TRUE(owner.context->GetDecreasePrintTimesRequest().empty());
    }

    // A revoked user.
    ServiceAdmin({"revoke", "--user", "reader@example.com"});
    {
      AnswerBoxes(1);
      UserContext reader;
      OpenAs(kReader, licence, reader);
      EXPECT_EQ(reader.context->EnforceExtendedPolicy(), 0);
      ExpectOneBox(ResString(1234), kInformationIcon);
    }

    // Revoked content, reported with the document's file name.
    ServiceAdmin({"revoke", "--content", id});
    {
      AnswerBoxes(1);
      UserContext reader;
      OpenAs(kReader, licence, reader);
      EXPECT_EQ(reader.context->EnforceExtendedPolicy(), 0);
      // The reader is still revoked from the step before, yet the message is the one about
      // content, so revoked content is reported ahead of a revoked user. Only the file name is
      // shown, without its folder.
      ExpectOneBox(qw::FormatWide(ResString(1233).c_str(), u"report.pdf"), kInformationIcon);
    }
  });
}

// Allowed pages are carried out through a watermark profile: the licence's page list is written
// into a built-in profile that covers the other pages with a notice.
TEST_F(SecurityContextTest, AllowedPagesBecomeTheHiddenPageProfilesRange) {
  WithClient([] {
    PrepareOpen();
    Licence licence;
    MakeLicence({u"VIEW"}, uR"(<RestrictPageRange Pages="1-3, 5"/>)", licence);
    UserContext reader;
    OpenAs(kReader, licence, reader);
    // A page range does not refuse the open; the reader is admitted and the restriction shows in
    // the profile only.
    ASSERT_EQ(reader.context->EnforceExtendedPolicy(), 1);
    EXPECT_TRUE(reader.context->IsPageRangeRestricted());
    EXPECT_EQ(reader.context->GetHiddenPageRangeType(), kPageRangeList);

    const WatermarkRenderData* values = reader.context->GetPageRangeWatermarkValues();
    ASSERT_NE(values, nullptr);
    ASSERT_NE(values->texts, nullptr);
    ASSERT_EQ(HostWideStringArrayGetSize(values->texts), 1);
    const std::u16string profile = Text(HostWideStringArrayGetAt(values->texts, 0));
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // profile begins with the given text.
    EXPECT_EQ(profile.rfind(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><WatermarkSettings", 0), 0u) << qw::WideToUtf8(profile);
    EXPECT_NE(profile.find(u"You do not have permission to view this page."), std::u16string::npos);
    // The page list is taken over as written, blank included, and the from and to fields are left
    // at 0 because the list form does not use them.
    EXPECT_NE(profile.find(u"<PageRange type=\"2\" pages=\"1-3, 5\" subtype=\"0\" from=\"0\" to=\"0\"/>"),
              std::u16string::npos)
        << qw::WideToUtf8(profile);
    EXPECT_EQ(profile.find(u"from=\"1\""), std::u16string::npos) << "the built-in range is replaced";
    EXPECT_EQ(Text(values->author), kAuthor);
    EXPECT_EQ(Text(values->contentId), licence.contentId);
    // The second call must return the same pointer: the context keeps the values, and callers only
    // borrow them.
    EXPECT_EQ(reader.context->GetPageRangeWatermarkValues(), values) << "built once";

    UserContext owner;
    OpenAs(kAuthor, licence, owner);
    ASSERT_EQ(owner.context->EnforceExtendedPolicy(), 1);
    // The owner opens the same licence without any page being hidden.
    EXPECT_FALSE(owner.context->IsPageRangeRestricted());
  });
}

TEST_F(SecurityContextTest, DynamicWatermarksComeFromTheLicenceInListOrder) {
  WithClient([] {
    const std::u16string first = u"<WatermarkSettings version=\"1\"><TextMarkup name=\"a\">A</TextMarkup></WatermarkSettings>";
    const std::u16string second = u"<WatermarkSettings version=\"1\"><TextMarkup name=\"b\">B</TextMarkup></WatermarkSettings>";
    Licence licence;
    // The entry "Other" stands between the two watermarks and must be left out. Only names that
    // begin with QXRMSDWM- count, so two texts are expected from three entries.
    MakeLicence({u"VIEW"}, u"", licence, -1, [&](RightsPolicy& policy) {
      policy.AddAppData(u"QXRMSDWM-First", EncodedText(first).c_str(), 0);
      policy.AddAppData(u"Other", EncodedText(u"x").c_str(), 0);
      policy.AddAppData(u"QXRMSDWM-Second", EncodedText(second).c_str(), 0);
    });
    UserContext reader;
    OpenAs(kReader, licence, reader);
    // Set by hand, since OpenAs does not go through Open, where the user's name is otherwise
    // filled in.
    HostWideStringSetText(reader.context->GetUserName(), kReader);
    const WatermarkRenderData* values = reader.context->GetDynamicWatermarkValues();
    ASSERT_NE(values->texts, nullptr);
    // The licence's watermark entries, in the order the policy lists them.
    RightsPolicy read(licence.bytes, reader.key, FALSE);
    read.ReadAppData(licence.bytes, reader.key);
    std::vector<std::u16string> expected;
    int32_t count = 0;
    read.GetAppDataCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      AppDataEntry* entry = nullptr;
      ASSERT_EQ(read.GetAppDataAt(i, &entry), 0);
      const std::u16string name = Text(entry->name);
      if (name == u"QXRMSDWM-First") expected.push_back(first);
      if (name == u"QXRMSDWM-Second") expected.push_back(second);
    }
    ASSERT_EQ(expected.size(), 2u);
    ASSERT_EQ(HostWideStringArrayGetSize(values->texts), 2);
    EXPECT_EQ(Text(HostWideStringArrayGetAt(values->texts, 0)), expected[0]);
    EXPECT_EQ(Text(HostWideStringArrayGetAt(values->texts, 1)), expected[1]);
    EXPECT_EQ(Text(values->author), kAuthor);
    EXPECT_EQ(Text(values->currentUser), kReader);
    EXPECT_EQ(Text(values->contentId), licence.contentId);
    ASSERT_NE(values->time, nullptr);
    // The time is taken when the values are built, so the year has only a lower bound.
    EXPECT_GE(values->time->wYear, 2026);
    EXPECT_FALSE(Text(values->dateText).empty());
    EXPECT_FALSE(Text(values->timeText).empty());
    // A second call must neither build new values nor append the texts again, which would make
    // four of them.
    EXPECT_EQ(reader.context->GetDynamicWatermarkValues(), values);
    EXPECT_EQ(HostWideStringArrayGetSize(values->texts), 2) << "built once";
  });
}

// ---- Opening from the encryption dictionary

// The document's dictionary as the protect flow writes it for the licence.
PdfDict WriteDictionary(const Licence& licence, bool redaction, const char* extension = nullptr) {
  RmsSecurityData data;
  data.SetLicense(licence.bytes);
  data.SetV(5);
  data.SetIrmVersion(2);
  PdfDict dict = HostPdfDictNew();
  // The redaction mode is a global of the application, so it is set just for this write and reset
  // right after; otherwise it would carry over into the opens that follow.
  theApp.m_redactionMode = redaction ? 1 : 0;
  // EXPECT is used because this function returns a value, and gtest's ASSERT macros need a void
  // function.
  EXPECT_EQ(data.WriteEncryptDict(&dict, 1, extension), 0);
  theApp.m_redactionMode = 0;
  return dict;
}

// The file record of the file being opened, at a path of the test's choice.
HostDocument AddFileRecordAt(const std::u16string& path) {
  // Both lists are created if missing: file records for the document being opened, and content
  // views because opening a redacted document as owner adds a record there.
  if (!theApp.m_fileRecords) theApp.m_fileRecords = HostPtrArrayNew();
  if (!theApp.m_contentViews) theApp.m_contentViews = HostPtrArrayNew();
  auto* record = new ProtectedFileRecord;
  record->document = qhost::Host::Instance().OpenDocumentForTest(path);
  EXPECT_EQ(theApp.AddFileRecord(record), 0);
  return record->document;
}

// Takes the whole way of an open: the dictionary is loaded first, then Open gets the licence's
// key, enforces the policy and fills in permissions, user name and service address. The second
// half repeats it for a user without rights.
TEST_F(SecurityContextTest, OpeningAcquiresTheKeyAndDerivesThePermissions) {
  WithClient([] {
    ASSERT_TRUE(theApp.LoadWebServiceLibrary());
    Licence licence;
    MakeLicence({u"VIEW", u"PRINT"}, u"", licence);
    // The path is neither in the temporary folder nor a numbered name, so both copy flags are
    // expected to be 0 after the open.
    AddFileRecordAt(u"Z:\\docs\\plain.pdf");

    SetUser(kReader);
    RmsSecurityContext reader;
    ASSERT_EQ(reader.LoadSecurityData(nullptr, WriteDictionary(licence, false)), 0);
    EXPECT_EQ(reader.Open(), 0);
    ASSERT_NE(reader.GetKeyHandle(), nullptr);
    // PRINT adds 0x804, so the full value is 0xFFFFF8C4.
    EXPECT_EQ(reader.GetPermissions(nullptr), kBase | 0x804);
    EXPECT_EQ(Text(reader.GetUserName()), kReader);
    EXPECT_EQ(reader.IsMakerFilter(), 1);
    EXPECT_EQ(reader.GetServiceUrl(), g_service->Url());
    EXPECT_EQ(g_openedTempCopy, 0);
    EXPECT_EQ(g_openedNumberedCopy, 0);
    EXPECT_NE(reader.decryptState.key, nullptr) << "the crypt handler's state holds the key";

    // Without any right the key is refused; the user is the Windows principal.
    SetUser(u"stranger@example.com");
    RmsSecurityContext stranger;
    ASSERT_EQ(stranger.LoadSecurityData(nullptr, WriteDictionary(licence, false)), 0);
    // A refused open keeps the base permissions and no key, but the user's name is filled in all
    // the same.
    EXPECT_EQ(stranger.Open(), 1);
    EXPECT_EQ(stranger.GetKeyHandle(), nullptr);
    EXPECT_EQ(stranger.GetPermissions(nullptr), 0xFFFFF0C0u);
    EXPECT_EQ(Text(stranger.GetUserName()), u"stranger@example.com");
    EXPECT_TRUE(TakeBoxes().empty());
  });
}

TEST_F(SecurityContextTest, TheLicencesExtendedPolicyIsEnforcedWhateverTheDictionarySays) {
  WithClient([] {
    ASSERT_TRUE(theApp.LoadWebServiceLibrary());
    Licence licence;
    // The range does not contain 127.0.0.1. The reader has VIEW and would get a key, so the
    // refusal can come only from the policy in the licence.
    MakeLicence({u"VIEW"}, uR"(<RestrictIPRange From="192.168.0.1" To="192.168.0.2"/>)", licence);
    AddFileRecordAt(u"Z:\\docs\\restricted.pdf");

    // The dictionary carries no extension (nor a format version of its own).
    SetUser(kReader);
    AnswerBoxes(1);
    RmsSecurityContext reader;
    ASSERT_EQ(reader.LoadSecurityData(nullptr, WriteDictionary(licence, false)), 0);
    EXPECT_EQ(reader.Open(), 1);
    ExpectOneBox(qw::FormatWide(ResString(1235).c_str(), u"127.0.0.1"), kInformationIcon);
  });
}

// For the owner of a redacted document, Open returning 1 with a content view record means that the
// cover is shown first. The record then lets the next open of the same path go through to the
// content.
TEST_F(SecurityContextTest, TheOwnerOfARedactedDocumentSeesItsCoverFirstUnlessItIsACopy) {
  WithClient([] {
    ASSERT_TRUE(theApp.LoadWebServiceLibrary());
    Licence licence;
    MakeLicence({u"VIEW"}, u"", licence);
    SetUser(kAuthor);

    struct Case {
      const char16_t* path;
      int32_t expected;
    };
    // The first path is an ordinary one and stops at the cover. The other two are a temporary and
    // a numbered copy, which open directly and leave no record.
    for (const Case c : {Case{u"Z:\\docs\\redacted.pdf", 1},
                         Case{u"C:\\users\\u\\AppData\\Local\\Temp\\redacted.pdf", 0}, Case{u"Z:\\docs\\5_2.pdf", 0}}) {
      SCOPED_TRACE(qw::WideToUtf8(c.path));
      HostDocument document = AddFileRecordAt(c.path);
      RmsSecurityContext owner;
      ASSERT_EQ(owner.LoadSecurityData(nullptr, WriteDictionary(licence, true)), 0);
      ASSERT_TRUE(owner.IsRedactionProtected());
      EXPECT_EQ(owner.Open(), c.expected);
      ContentViewRecord* view = nullptr;
      // The lookup is made by the document, so a record left by an earlier case does not count for
      // this one.
      const bool recorded = theApp.FindContentViewRecordByDoc(document, &view) && view;
      EXPECT_EQ(recorded, c.expected == 1);
      if (recorded) {
        // The record says that the cover is on show, that the content may be seen, and that the
        // document is to be opened again; the path ties it to that later open.
        EXPECT_EQ(view->cover, 1);
        EXPECT_EQ(view->contentAllowed, 1);
        EXPECT_EQ(view->reopen, 1);
        EXPECT_EQ(view->path, c.path);
        // Once the record exists, the next open of the path shows the content.
        RmsSecurityContext again;
        ASSERT_EQ(again.LoadSecurityData(nullptr, WriteDictionary(licence, true)), 0);
        EXPECT_EQ(again.Open(), 0);
      }
    }
    EXPECT_TRUE(TakeBoxes().empty());
  });
}

// ---- Policy texts

TEST_F(SecurityContextTest, PolicyTextsAreReadFromTheLicenceOnDemand) {
  WithClient([] {
    Licence licence;
    // The interval of 5 comes back as the text "5" below; the other licence in this test leaves it
    // out to show the alternative.
    MakeLicence({u"VIEW"}, u"", licence, 5);
    UserContext reader;
    OpenAs(kReader, licence, reader);
    EXPECT_EQ(Text(reader.context->GetPolicyName()), u"Board papers");
    EXPECT_EQ(Text(reader.context->GetIssuerDisplayName()), u"Live");
    // The caption joins the policy's name and description with " - ".
    EXPECT_EQ(Text(reader.context->GetPolicyCaption()), u"Board papers - Board only");
    EXPECT_EQ(reader.context->GetPolicyLcid(), 1033);
    EXPECT_EQ(reader.context->IsFromTemplate(), 0);
    EXPECT_EQ(reader.context->DiffersFromRestrictedAccess(), 1);
    EXPECT_EQ(Text(reader.context->GetLicenseIntervalText()), u"5");
    // Without a validity range the same resource text appears that stands for a missing interval
    // further down.
    EXPECT_EQ(Text(reader.context->GetContentExpirationText()), ResString(1027));
    // The array has the licensing address first and null in the second place, just as the issuer
    // was given when the licence was made.
    const WCHAR* const* connection = reader.context->GetConnectionInfo();
    ASSERT_NE(connection[0], nullptr);
    EXPECT_EQ(std::u16string(connection[0]), g_licensingUrl);
    EXPECT_EQ(connection[1], nullptr);

    // A licence with a term: its end in the user's local date and time.
    qw::SetSetting("UTC_OFFSET_MINUTES", "150");
    const SYSTEMTIME from{2026, 1, 4, 1, 0, 0, 0, 0};
    // SYSTEMTIME lists the day of the week before the day, so this is 2 March 2035 at 09:30, a
    // Friday.
    const SYSTEMTIME to{2035, 3, 5, 2, 9, 30, 0, 0};
    Licence limited;
    MakeLicence({u"VIEW"}, u"", limited, -1, [&](RightsPolicy& policy) {
      ASSERT_EQ(policy.SetValidityRange(&from, &to), 0);
    });
    UserContext bounded;
    OpenAs(kReader, limited, bounded);
    // The expected text goes through the same conversion and formatting functions, so the
    // comparison holds whatever date format is in use.
    SYSTEMTIME localEnd{};
    ASSERT_TRUE(SystemTimeToLocal(&to, &localEnd));
    CHostWideString date, time;
    ASSERT_TRUE(FormatDate(&localEnd, date));
    ASSERT_TRUE(FormatTime(&localEnd, time));
    EXPECT_EQ(Text(bounded.context->GetContentExpirationText()), Text(date) + u" " + Text(time));
    EXPECT_EQ(Text(bounded.context->GetLicenseIntervalText()), ResString(1027));
  });
}

}  // namespace
