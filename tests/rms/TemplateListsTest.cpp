// The shared issuer and template lists, the template loader and the
// extended-configuration refresher, against the built RMS client and a
// licensing service set up with its admin command.
//
// The client never leaves a process once loaded, so every case runs in a
// forked child and this process never loads it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "FreshProcess.h"
#include "MsipcInstall.h"
#include "StateDir.h"
#include "commands/RibbonManager.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "msipc/diagnostics.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "rms/TemplateLists.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/sync.h"
#include "win32/text.h"
#include "win32/window.h"

#ifndef MSIPCADMIN_BIN
// The build puts programs in bin/ beside the client's install folder.
#define MSIPCADMIN_BIN MSIPC_INSTALL_DIR "/../bin/msipcadmin"
#endif

namespace {

using qtest::InFreshProcess;
using qtest::RunChild;

constexpr char16_t kAlpha[] = u"Alpha Licensing";
constexpr char16_t kAlphaIntranet[] = u"https://rms.alpha.test/_wmcs/licensing";
constexpr char16_t kAlphaExtranet[] = u"https://ext.alpha.test/_wmcs/licensing";
constexpr char16_t kBeta[] = u"Beta Licensing";
constexpr char16_t kBetaIntranet[] = u"https://rms.beta.test/_wmcs/licensing";
constexpr char16_t kUnreachableText[] =
    u"The rights management server cannot be reached. Check your network connection and try again.";

// ---- the licensing service

std::string g_serviceDir;

void Admin(const std::string& args) {
  const std::string cmd = std::string(MSIPCADMIN_BIN) + " --dir '" + g_serviceDir + "' " + args + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << cmd;
  std::string out;
  char buffer[1024];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << cmd << "\n" << out;
}

void AddTemplate(const std::string& issuer, const std::string& name) {
  Admin("add-template '" + issuer + "' '" + name + "' --grant ANYONE=VIEW");
}

// Machine values are read-only for the plug-in; the test writes them as an
// installer would.
void RegisterBuiltClient() { qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR); }

// ---- reading the lists

std::vector<std::u16string> TemplateNames() {
  std::vector<std::u16string> names;
  RmsTemplateList* list = GetSharedTemplateList();
  int32_t count = 0;
  if (!list || list->GetCount(&count) != 0) return names;
  for (int32_t i = 0; i < count; ++i) {
    const IPC_TEMPLATE_INFO* info = nullptr;
    EXPECT_EQ(list->GetTemplate(i, &info), 0);
    if (info) names.push_back(info->name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::u16string> kAlphaTemplates = {u"Alpha Confidential", u"Alpha Internal"};
const std::vector<std::u16string> kBetaTemplates = {u"Beta Project"};

const IPC_TEMPLATE_ISSUER* SharedIssuer(int32_t index) {
  const IPC_TEMPLATE_ISSUER* issuer = nullptr;
  RmsTemplateIssuerList* list = GetSharedIssuerList();
  EXPECT_NE(list, nullptr);
  if (list) {
    EXPECT_EQ(list->GetIssuer(index, &issuer), 0);
  }
  return issuer;
}

DWORD OutstandingBuffers() {
  auto query = reinterpret_cast<PFN_MsipcGetOutstanding>(
      GetProcAddress(GetModuleHandleW(u"MSIPC.dll"), "MsipcGetOutstanding"));
  DWORD buffers = 0;
  DWORD handles = 0;
  EXPECT_NE(query, nullptr);
  if (query) {
    EXPECT_EQ(query(&buffers, &handles), S_OK);
  }
  return buffers;
}

DWORD PromptCount() {
  auto query =
      reinterpret_cast<PFN_MsipcGetPromptCount>(GetProcAddress(GetModuleHandleW(u"MSIPC.dll"), "MsipcGetPromptCount"));
  DWORD prompts = 0;
  EXPECT_NE(query, nullptr);
  if (query) {
    EXPECT_EQ(query(&prompts), S_OK);
  }
  return prompts;
}

bool IsSignalled(HANDLE event) { return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// ---- host entries played by the tests

BOOL ShowsRibbon() { return TRUE; }
std::atomic<int> g_ribbonQueries{0};
BOOL ShowsClassicToolBar() {
  ++g_ribbonQueries;
  return FALSE;
}

// Holds the template loader at its first fetch (the first time it asks for
// the host's main window), until the test lets it go; optionally sets the
// stop flag there instead.
struct LoaderGate {
  DWORD testThread = 0;
  HANDLE inside = nullptr;
  HANDLE go = nullptr;
  bool stopInstead = false;
  std::atomic<int> loaderCalls{0};
};
LoaderGate g_gate;

HWND GatedMainWindow() {
  if (GetCurrentThreadId() != g_gate.testThread && g_gate.loaderCalls++ == 0) {
    if (g_gate.stopInstead) {
      theApp.StopWorkers();
    } else {
      SetEvent(g_gate.inside);
      WaitForSingleObject(g_gate.go, INFINITE);
    }
  }
  return nullptr;
}

// The extended configuration's web-service call, recorded.
struct ConfigCall {
  std::u16string serviceUrl;
  bool cancelIsRefresherEvent = false;
  bool loaderDone = false;
};
std::vector<ConfigCall> g_configCalls;

int32_t RecordConfigCall(const WCHAR*, const WCHAR* serviceUrl, BOOL, HANDLE* cancelEvent, WStr) {
  g_configCalls.push_back({serviceUrl, cancelEvent && *cancelEvent && *cancelEvent == g_extensionConfigDone.load(),
                           IsSignalled(g_templateRefreshDone.load())});
  return 0;  // answered, with nothing the store takes
}

// ---- running a case

class TemplateListsTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    ASSERT_EQ(GetModuleHandleW(u"MSIPC.dll"), nullptr) << "the client must only ever be loaded in child processes";
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    ASSERT_NE(g_resourceProvider, nullptr);
    RegisterBuiltClient();
    static int service = 0;
    g_serviceDir = qtest::MakeScratchDir("msipc-service-" + std::to_string(++service));
    qw::SetSetting("MSIPC_SERVICE_DIR", g_serviceDir);
    qw::ClearSetting("MSIPC_UNREACHABLE");
    qw::ClearSetting("MSIPC_CONSENT");
    Admin("init");
    Admin("add-issuer '" + qw::WideToUtf8(kAlpha) + "' " + qw::WideToUtf8(kAlphaIntranet) + " " +
          qw::WideToUtf8(kAlphaExtranet));
    Admin("add-issuer '" + qw::WideToUtf8(kBeta) + "' " + qw::WideToUtf8(kBetaIntranet));
    AddTemplate("Alpha Licensing", "Alpha Confidential");
    AddTemplate("Alpha Licensing", "Alpha Internal");
    AddTemplate("Beta Licensing", "Beta Project");
    g_gate.testThread = GetCurrentThreadId();
  }
  void TearDown() override {
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    qw::ClearSetting("MSIPC_SERVICE_DIR");
    qtest::PluginTest::TearDown();
  }

  // The template loader works only for a host with a ribbon and once the
  // ribbon manager exists; the manager itself is never reached by it.
  static void PlayRibbonHost() {
    host().DefineRaw(20, 60, reinterpret_cast<void*>(&ShowsRibbon));
    // The menus the commands fill are those of the host's ribbon.
    theApp.m_ribbonManager = new RibbonManager;
  }
  static void GateLoader(bool stopInstead) {
    g_gate.inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_gate.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_gate.stopInstead = stopInstead;
    host().DefineRaw(20, 36, reinterpret_cast<void*>(&GatedMainWindow));
  }
  static ExtensionConfigStore* RecordingConfigStore() {
    g_configCalls.clear();
    theApp.m_configStore = new ExtensionConfigStore;
    theApp.m_configStore->SetExConfigurationCall(&RecordConfigCall);
    return theApp.m_configStore;
  }
  // What Unload does with this Part's objects, in its order.
  static void UnloadWorkers() {
    theApp.StopWorkers();
    JoinTemplateLoaderThread();
    StopExtensionConfigThread();
    CloseTemplateEvents();
    DeleteTemplateLists();
  }
};

TEST_F(TemplateListsTest, ListsHoldWhatTheClientReturnedAndRefuseBadIndexes) {
  InFreshProcess([] {
    RmsTemplateIssuerList empty;
    int32_t count = -1;
    const IPC_TEMPLATE_ISSUER* none = nullptr;
    EXPECT_EQ(empty.GetCount(&count), 1);
    EXPECT_EQ(empty.GetIssuer(0, &none), 1);
    EXPECT_EQ(GetTemplateIssuerCount(), 0);
    EXPECT_EQ(GetTemplateCount(), 0);

    ASSERT_EQ(LoadTemplateIssuerList(nullptr), S_OK);
    ASSERT_EQ(GetTemplateIssuerCount(), 2);
    const IPC_TEMPLATE_ISSUER* alpha = SharedIssuer(0);
    const IPC_TEMPLATE_ISSUER* beta = SharedIssuer(1);
    ASSERT_TRUE(alpha && beta);
    EXPECT_EQ(std::u16string(alpha->displayName), kAlpha);
    EXPECT_EQ(std::u16string(alpha->connectionInfo.intranetUrl), kAlphaIntranet);
    EXPECT_EQ(std::u16string(alpha->connectionInfo.extranetUrl), kAlphaExtranet);
    EXPECT_EQ(std::u16string(beta->displayName), kBeta);
    for (int32_t bad : {2, -1}) EXPECT_EQ(GetSharedIssuerList()->GetIssuer(bad, &none), 1) << bad;

    RmsTemplateList* templates = EnsureSharedTemplateList();
    ASSERT_EQ(templates->FetchForServer(&beta->connectionInfo), S_OK);
    EXPECT_EQ(TemplateNames(), kBetaTemplates);
    ASSERT_EQ(templates->FetchForServer(&alpha->connectionInfo), S_OK);
    EXPECT_EQ(TemplateNames(), kAlphaTemplates);
    const IPC_TEMPLATE_INFO* info = nullptr;
    ASSERT_EQ(templates->GetTemplate(0, &info), 0);
    EXPECT_EQ(std::u16string(info->issuerDisplayName), kAlpha);
    EXPECT_EQ(templates->GetTemplate(2, &info), 1);
    // Without connection information nothing is asked and the list stays.
    EXPECT_EQ(templates->FetchForServer(nullptr), 1);
    EXPECT_EQ(TemplateNames(), kAlphaTemplates);
    EXPECT_EQ(GetTemplateCount(), 2);

    DeleteTemplateLists();
    EXPECT_EQ(GetSharedIssuerList(), nullptr);
    EXPECT_EQ(OutstandingBuffers(), 0u);
  });
}

TEST_F(TemplateListsTest, SilentQueriesNeverPromptOrReportAndFailedQueriesLeaveNoList) {
  InFreshProcess([] {
    qw::SetSetting("MSIPC_CONSENT", "cancel");  // a prompt would fail the call
    ASSERT_EQ(VerifyMsipcClientWithoutPrompt(), S_OK);
    const IPC_CONNECTION_INFO alpha{kAlphaIntranet, kAlphaExtranet};
    RmsTemplateIssuerList* issuers = EnsureSharedIssuerList();
    RmsTemplateList* templates = EnsureSharedTemplateList();
    int32_t count = 0;

    EXPECT_EQ(issuers->ReloadSilent(), S_OK);
    EXPECT_EQ(templates->FetchForServer(&alpha), S_OK);
    EXPECT_EQ(templates->FetchDefault(), S_OK);
    EXPECT_EQ(PromptCount(), 0u);
    EXPECT_EQ(issuers->ReloadDefault(nullptr), IPC_E_CANCELLED);
    EXPECT_EQ(issuers->GetCount(&count), 1);
    EXPECT_EQ(templates->DownloadFromServer(&alpha, nullptr), IPC_E_CANCELLED);
    EXPECT_EQ(templates->GetCount(&count), 1);
    EXPECT_EQ(PromptCount(), 2u);
    qw::ClearSetting("MSIPC_CONSENT");

    // A server that cannot be reached: the silent ones fail quietly.
    qw::SetSetting("MSIPC_UNREACHABLE", "1");
    const IPC_CONNECTION_INFO beta{kBetaIntranet, nullptr};  // never fetched, so not cached
    EXPECT_EQ(issuers->ReloadSilent(), IPC_E_SERVER_UNREACHABLE);
    EXPECT_EQ(issuers->GetCount(&count), 1);
    EXPECT_EQ(templates->FetchForServer(&beta), IPC_E_SERVER_UNREACHABLE);
    EXPECT_EQ(templates->GetCount(&count), 1);
    PlayRibbonHost();
    EXPECT_EQ(RefreshOfficialTemplates(), IPC_E_SERVER_UNREACHABLE);
    // No issuer came back, and the pass still counts as done.
    EXPECT_EQ(GetTemplateIssuerCount(), 0);
    EXPECT_TRUE(AreTemplatesLoaded());
    EXPECT_TRUE(host().MessageBoxes().empty());

    // The user's own reload shows the client's text.
    host().QueueMessageBoxAnswer({1, false});
    EXPECT_EQ(LoadTemplateIssuerList(nullptr), IPC_E_SERVER_UNREACHABLE);
    const auto boxes = host().MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kUnreachableText);
    EXPECT_EQ(boxes[0].flags & 0xF0u, 0x10u);
    DeleteTemplateLists();
    EXPECT_EQ(OutstandingBuffers(), 0u);
  });
}

TEST_F(TemplateListsTest, FetchesReadTheClientsCacheAndDownloadsRenewIt) {
  InFreshProcess([] {
    ASSERT_EQ(LoadTemplateIssuerList(nullptr), S_OK);
    const IPC_TEMPLATE_ISSUER* alpha = SharedIssuer(0);
    ASSERT_NE(alpha, nullptr);
    RmsTemplateList* templates = EnsureSharedTemplateList();
    ASSERT_EQ(templates->FetchForServer(&alpha->connectionInfo), S_OK);
    EXPECT_EQ(TemplateNames(), kAlphaTemplates);

    AddTemplate("Alpha Licensing", "Alpha Draft");
    const std::vector<std::u16string> renewed = {u"Alpha Confidential", u"Alpha Draft", u"Alpha Internal"};
    ASSERT_EQ(templates->FetchForServer(&alpha->connectionInfo), S_OK);
    EXPECT_EQ(TemplateNames(), kAlphaTemplates) << "a fetch answers from the cache";
    ASSERT_EQ(LoadIssuerTemplatesIntoMenus(alpha, nullptr), S_OK);
    EXPECT_EQ(TemplateNames(), renewed);

    // The cached list outlives the server; a download then fails and leaves no list.
    qw::SetSetting("MSIPC_UNREACHABLE", "1");
    ASSERT_EQ(templates->FetchForServer(&alpha->connectionInfo), S_OK);
    EXPECT_EQ(TemplateNames(), renewed);
    EXPECT_EQ(templates->DownloadFromServer(&alpha->connectionInfo, nullptr), IPC_E_SERVER_UNREACHABLE);
    EXPECT_TRUE(TemplateNames().empty());
    EXPECT_EQ(LoadIssuerTemplatesIntoMenus(nullptr, nullptr), 1);
    EXPECT_EQ(LoadIssuerTemplates(nullptr, nullptr), 1);
    DeleteTemplateLists();
  });
}

TEST_F(TemplateListsTest, AnIssuerQueryDisablesItsOwnerAndRestoresItsState) {
  InFreshProcess([] {
    ASSERT_EQ(VerifyMsipcClientWithoutPrompt(), S_OK);
    HWND owner = CreateWindowExW(0, u"Static", u"owner", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    RmsTemplateIssuerList* issuers = EnsureSharedIssuerList();
    const struct {
      bool enabledBefore;
      bool reachable;
    } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    for (const auto& c : cases) {
      if (c.reachable) {
        qw::ClearSetting("MSIPC_UNREACHABLE");
      } else {
        qw::SetSetting("MSIPC_UNREACHABLE", "1");
      }
      EnableWindow(owner, c.enabledBefore ? TRUE : FALSE);
      const HRESULT result = issuers->ReloadDefault(owner);
      EXPECT_EQ(result, c.reachable ? S_OK : IPC_E_SERVER_UNREACHABLE);
      EXPECT_EQ(IsWindowEnabled(owner) != FALSE, c.enabledBefore) << c.enabledBefore << c.reachable;
      const IPC_CONNECTION_INFO beta{kBetaIntranet, nullptr};
      issuers->ReloadFromServer(&beta, owner);
      EXPECT_EQ(IsWindowEnabled(owner) != FALSE, c.enabledBefore) << c.enabledBefore << c.reachable;
    }
    DestroyWindow(owner);
    DeleteTemplateLists();
  });
}

TEST_F(TemplateListsTest, TheLoaderFillsTheListsOnceAndSignalsItsEnd) {
  InFreshProcess([] {
    PlayRibbonHost();
    EXPECT_FALSE(AreTemplatesLoaded());
    ASSERT_EQ(StartTemplateRefreshThread(), 0);
    ASSERT_NE(g_templateRefreshDone.load(), nullptr);
    WaitForTemplateLoader();
    EXPECT_EQ(GetTemplateIssuerCount(), 2);
    // Every issuer was fetched; the list keeps the last one's templates.
    EXPECT_EQ(TemplateNames(), kBetaTemplates);
    EXPECT_TRUE(AreTemplatesLoaded());
    // Once per process: a second start, after the end, starts nothing.
    HANDLE done = g_templateRefreshDone.load();
    EXPECT_EQ(StartTemplateRefreshThread(), 0);
    EXPECT_TRUE(IsSignalled(done));
    UnloadWorkers();
    EXPECT_EQ(g_templateRefreshDone.load(), nullptr);
    EXPECT_EQ(OutstandingBuffers(), 0u);
  });
}

TEST_F(TemplateListsTest, WithoutARibbonTheLoaderEndsAtOnceAndLoadsNothing) {
  InFreshProcess([] {
    // The classic tool bar, with and without the ribbon manager.
    host().DefineRaw(20, 60, reinterpret_cast<void*>(&ShowsClassicToolBar));
    theApp.m_ribbonManager = new RibbonManager;
    ASSERT_EQ(StartTemplateRefreshThread(), 0);
    WaitForTemplateLoader();
    EXPECT_EQ(StartTemplateRefreshThread(), 0);
    JoinTemplateLoaderThread();
    EXPECT_EQ(g_ribbonQueries.load(), 1) << "a second loader ran";
    EXPECT_EQ(GetSharedIssuerList(), nullptr);
    EXPECT_FALSE(AreTemplatesLoaded());

    delete theApp.m_ribbonManager;
    theApp.m_ribbonManager = nullptr;
    host().DefineRaw(20, 60, reinterpret_cast<void*>(&ShowsRibbon));
    EXPECT_EQ(RefreshOfficialTemplates(), 1);
    EXPECT_EQ(RefreshAllTemplates(), 1);
    EXPECT_EQ(GetSharedIssuerList(), nullptr);
    EXPECT_FALSE(AreTemplatesLoaded());
    // Nothing started: the wait of the host's stop returns at once.
    CloseTemplateEvents();
    WaitForTemplateLoader();
  });
}

TEST_F(TemplateListsTest, TheStopFlagEndsTheLoaderBetweenIssuers) {
  InFreshProcess([] {
    PlayRibbonHost();
    GateLoader(/*stopInstead=*/true);
    ASSERT_EQ(StartTemplateRefreshThread(), 0);
    // As the host's stop of the workers: the flag, then the wait.
    WaitForTemplateLoader();
    EXPECT_EQ(g_gate.loaderCalls.load(), 1) << "the second issuer was fetched after the stop";
    EXPECT_EQ(TemplateNames(), kAlphaTemplates);
    EXPECT_TRUE(AreTemplatesLoaded()) << "the stop came after the first issuer";
    UnloadWorkers();
  });
  InFreshProcess([] {
    PlayRibbonHost();
    theApp.StopWorkers();
    ASSERT_EQ(StartTemplateRefreshThread(), 0);
    WaitForTemplateLoader();
    EXPECT_EQ(GetTemplateCount(), 0);
    EXPECT_FALSE(AreTemplatesLoaded()) << "stopped before the first issuer";
    UnloadWorkers();
  });
}

TEST_F(TemplateListsTest, ReloadingWhileTheLoaderRunsKeepsEveryRecordValid) {
  InFreshProcess([] {
    PlayRibbonHost();
    GateLoader(/*stopInstead=*/false);
    ASSERT_EQ(StartTemplateRefreshThread(), 0);
    // The loader has its issuers and waits at its first fetch. A reader
    // holds the lists it reads records of.
    WaitForSingleObject(g_gate.inside, INFINITE);
    std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> heldIssuers = GetSharedIssuerList()->GetList();
    ASSERT_NE(heldIssuers, nullptr);
    const IPC_TEMPLATE_ISSUER* held = &heldIssuers->entries[0];

    // The user's reloads replace both lists under the loader's feet.
    ASSERT_EQ(LoadTemplateIssuerList(nullptr), S_OK);
    const IPC_TEMPLATE_ISSUER* fresh = SharedIssuer(0);
    EXPECT_NE(fresh, held);
    RmsTemplateList* templates = EnsureSharedTemplateList();
    ASSERT_EQ(templates->FetchForServer(&fresh->connectionInfo), S_OK);
    std::shared_ptr<const IPC_TEMPLATE_LIST> heldTemplates = templates->GetList();
    ASSERT_NE(heldTemplates, nullptr);
    const IPC_TEMPLATE_INFO* heldTemplate = &heldTemplates->entries[0];
    const std::u16string heldName = heldTemplate->name;
    EXPECT_EQ(GetSharedIssuerList()->ReloadSilent(), S_OK);
    qw::SetSetting("MSIPC_UNREACHABLE", "1");
    EXPECT_EQ(GetSharedIssuerList()->ReloadSilent(), IPC_E_SERVER_UNREACHABLE);
    qw::ClearSetting("MSIPC_UNREACHABLE");

    SetEvent(g_gate.go);
    WaitForTemplateLoader();
    // The loader walked the issuers it started with, now replaced twice.
    EXPECT_EQ(TemplateNames(), kBetaTemplates);
    EXPECT_TRUE(AreTemplatesLoaded());
    EXPECT_EQ(std::u16string(held->displayName), kAlpha);
    EXPECT_EQ(std::u16string(held->connectionInfo.intranetUrl), kAlphaIntranet);
    EXPECT_EQ(std::u16string(heldTemplate->name), heldName);
    EXPECT_EQ(GetTemplateIssuerCount(), 0) << "the last reload failed";

    // Every list the client returned is released once nobody holds it.
    heldIssuers.reset();
    heldTemplates.reset();
    UnloadWorkers();
    EXPECT_EQ(OutstandingBuffers(), 0u);
  });
}

// A replaced list goes as soon as no reader holds it, not at Unload: lists
// reloaded again and again do not pile up.
TEST_F(TemplateListsTest, AReplacedListGoesOnceNoReaderHoldsIt) {
  InFreshProcess([] {
    ASSERT_EQ(LoadTemplateIssuerList(nullptr), S_OK);
    RmsTemplateList* templates = EnsureSharedTemplateList();
    ASSERT_EQ(templates->FetchForServer(&SharedIssuer(0)->connectionInfo), S_OK);
    const DWORD loaded = OutstandingBuffers();
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(GetSharedIssuerList()->ReloadSilent(), S_OK);
      ASSERT_EQ(templates->FetchForServer(&SharedIssuer(0)->connectionInfo), S_OK);
    }
    EXPECT_EQ(OutstandingBuffers(), loaded);

    std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> reading = GetSharedIssuerList()->GetList();
    ASSERT_EQ(GetSharedIssuerList()->ReloadSilent(), S_OK);
    EXPECT_EQ(OutstandingBuffers(), loaded + 1) << "the reader's list stays while it reads";
    EXPECT_EQ(std::u16string(reading->entries[0].displayName), kAlpha);
    reading.reset();
    EXPECT_EQ(OutstandingBuffers(), loaded);
    DeleteTemplateLists();
    EXPECT_EQ(OutstandingBuffers(), 0u);
  });
}

TEST_F(TemplateListsTest, TheRefresherWaitsForTheLoaderThenAsksEveryIssuer) {
  InFreshProcess([] {
    PlayRibbonHost();
    RecordingConfigStore();
    GateLoader(/*stopInstead=*/false);
    ASSERT_EQ(StartTemplateRefreshThread(), 0);
    WaitForSingleObject(g_gate.inside, INFINITE);
    ASSERT_EQ(StartExtensionConfigThread(), 0);
    SetEvent(g_gate.go);
    WaitForSingleObject(g_extensionConfigDone.load(), INFINITE);
    ASSERT_EQ(g_configCalls.size(), 2u);
    EXPECT_NE(g_configCalls[0].serviceUrl.find(u"rms.alpha.test"), std::u16string::npos);
    EXPECT_NE(g_configCalls[1].serviceUrl.find(u"rms.beta.test"), std::u16string::npos);
    for (const ConfigCall& call : g_configCalls) {
      EXPECT_TRUE(call.loaderDone);
      EXPECT_TRUE(call.cancelIsRefresherEvent);
    }
    UnloadWorkers();
    delete theApp.m_configStore;
    theApp.m_configStore = nullptr;
  });
  InFreshProcess([] {
    // Without a loader there are no issuers; once stopping, none is asked.
    RecordingConfigStore();
    ASSERT_EQ(StartExtensionConfigThread(), 0);
    WaitForSingleObject(g_extensionConfigDone.load(), INFINITE);
    StopExtensionConfigThread();
    ASSERT_EQ(LoadTemplateIssuerList(nullptr), S_OK);
    theApp.StopWorkers();
    ASSERT_EQ(StartExtensionConfigThread(), 0);
    StopExtensionConfigThread();
    EXPECT_TRUE(g_configCalls.empty());
    UnloadWorkers();
    delete theApp.m_configStore;
    theApp.m_configStore = nullptr;
  });
}

TEST_F(TemplateListsTest, RibbonCommandsFetchEveryIssuerInTurn) {
  InFreshProcess([] {
    EXPECT_EQ(ReloadTemplateMenus(), 1) << "no issuer list";
    PlayRibbonHost();
    RecordingConfigStore();
    ASSERT_EQ(RefreshAllTemplates(), S_OK);
    EXPECT_EQ(GetTemplateIssuerCount(), 2);
    EXPECT_EQ(TemplateNames(), kBetaTemplates);
    ASSERT_EQ(g_configCalls.size(), 2u);
    EXPECT_FALSE(g_configCalls[0].cancelIsRefresherEvent);

    const IPC_TEMPLATE_ISSUER* alpha = SharedIssuer(0);
    ASSERT_NE(alpha, nullptr);
    ASSERT_EQ(EnsureSharedTemplateList()->FetchForServer(&alpha->connectionInfo), S_OK);
    EXPECT_EQ(ReloadTemplateMenus(), S_OK);
    EXPECT_EQ(TemplateNames(), kBetaTemplates);
    ASSERT_EQ(EnsureSharedTemplateList()->FetchForServer(&alpha->connectionInfo), S_OK);
    theApp.StopWorkers();
    EXPECT_EQ(ReloadTemplateMenus(), S_OK);
    EXPECT_EQ(TemplateNames(), kAlphaTemplates) << "nothing fetched once stopping";
    UnloadWorkers();
    delete theApp.m_configStore;
    theApp.m_configStore = nullptr;
    delete theApp.m_ribbonManager;
    theApp.m_ribbonManager = nullptr;
  });
}

}  // namespace
