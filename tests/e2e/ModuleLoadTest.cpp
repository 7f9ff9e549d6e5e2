// The built plug-in module, loaded through the host as the application loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "OutsideTools.h"
#include "StateDir.h"
#include "host/host.h"
#include "win32/settings.h"

namespace {

// Tests the built module at two levels: inside the test process, through the one host that
// Host::Instance() returns, and from outside, by running the qhost program and checking its output
// and exit status. The in-process tests share that host and its journal, so the fixture shuts the
// host down and empties the journal after each test; otherwise an event left by one test could
// satisfy Journaled in the next. The command-line tests use no fixture, since each run is a
// process of its own.
class ModuleLoadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    qhost::Host::Instance().Shutdown();
    qhost::Host::Instance().ClearJournal();
  }
  // The whole journal entry must equal `event`: an entry that merely contains or begins with it
  // does not count.
  static bool Journaled(const std::string& event) {
    const auto journal = qhost::Host::Instance().Journal();
    return std::find(journal.begin(), journal.end(), event) != journal.end();
  }
};

TEST_F(ModuleLoadTest, ModuleBondsThroughTheHost) {
  std::string error;
  qhost::PluginRecord* plugin = qhost::Host::Instance().LoadPluginModule(QUELT_PLUGIN_MODULE, &error);
  // Fatal, because the lines below dereference the record; `error` carries the host's reason into
  // the failure message.
  ASSERT_NE(plugin, nullptr) << error;
  EXPECT_EQ(plugin->internalName, "QueltInnerPluginQueltRMS_V2");
  EXPECT_EQ(plugin->displayName, u"QueltRMS_V2");
  EXPECT_EQ(plugin->sdkVersion, "2026.2.0");
  EXPECT_EQ(plugin->declaredVersion, 0x0B000000u);
  EXPECT_TRUE(plugin->hasLifecycle);
  EXPECT_TRUE(Journaled("plugin.TokenVerified QueltInnerPluginQueltRMS_V2"));
}

TEST_F(ModuleLoadTest, ModuleExportsOnlyItsTwoEntryPoints) {
  // RTLD_NOW resolves the module's function references at once, so an undefined one fails here and
  // not at a later call. RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded
  // afterwards.
  void* module = dlopen(QUELT_PLUGIN_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  EXPECT_NE(dlsym(module, "PlugInMain"), nullptr);
  EXPECT_NE(dlsym(module, "QueltGetPluginSDKVersion"), nullptr);
  // Both spellings matter: the plain name would be found for a function with C linkage, the _Z
  // form for one with C++ linkage. _Z15PluginHandshakeiP13HostHandshake is PluginHandshake(int,
  // HostHandshake*), where 15 and 13 are the lengths of the names. dlsym on a handle also searches
  // the libraries the module depends on, so the names must be absent there too.
  for (const char* hidden : {"PluginHandshake", "g_coreHft", "g_pluginId", "theApp", "_Z15PluginHandshakeiP13HostHandshake",
                             "AfxGetStaticModuleState", "_Z23AfxGetStaticModuleStatev"}) {
    EXPECT_EQ(dlsym(module, hidden), nullptr) << hidden;
  }
  dlclose(module);
}

TEST_F(ModuleLoadTest, ImportLoadsTheLabelPluginOnDemand) {
  std::string error;
  // Only the main module is named here; the label plug-in must arrive as a consequence of this
  // load, which the journal entry and the lookup below confirm.
  ASSERT_NE(qhost::Host::Instance().LoadPluginModule(QUELT_PLUGIN_MODULE, &error), nullptr) << error;
  EXPECT_TRUE(Journaled("plugins.Load QueltInnerPluginRIVEzeru"));
  qhost::PluginRecord* label = qhost::Host::Instance().FindPlugin("QueltInnerPluginRIVEzeru");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(qhost::Host::Instance().FindHft("RIVEzeru Extension HFT", 1) != nullptr, true);
}

// Returns standard output and standard error as one text, in `output`. The redirection is appended
// to the end, so in a compound command it would cover only the last part.
std::string RunCommand(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  // `status` is left untouched when the pipe cannot be opened, which is why callers set it to -1
  // first.
  if (!pipe) return output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // pclose waits for the command and returns a wait status, not the exit code: on Linux an exit
  // with 2 arrives as 512. A command ended by a signal has no exit code and gives -1.
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

TEST(CommandLineHost, PrintsWhatThePluginRegistered) {
  int status = -1;
  const std::string out = RunCommand(std::string(QUELT_QHOST), &status);
  EXPECT_EQ(status, 0) << out;
  for (const char* expected : {"QueltInnerPluginQueltRMS_V2", "QueltRMS_V2", "2026.2.0", "QueltInnerPluginRIVEzeru",
                               "RIVEzeru Extension HFT v1", "lifecycle table  80 bytes"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
}

TEST_F(ModuleLoadTest, TheModulesInitRegistersItsTablesAndUnloadWithdrawsThem) {
  std::string error;
  qhost::PluginRecord* plugin = qhost::Host::Instance().LoadPluginModule(QUELT_PLUGIN_MODULE, &error);
  ASSERT_NE(plugin, nullptr) << error;
  ASSERT_TRUE(plugin->initialized);
  // Importing brings in the label plug-in as well, so the count is limited to this plug-in's id
  // and to registrations still active. A table added to or dropped from the module changes the
  // number expected below.
  size_t tables = 0;
  for (const auto& r : qhost::Host::Instance().Registrations())
    if (r.pluginId == plugin->id && r.active) ++tables;
  EXPECT_EQ(tables, 11u);
  // Looked up before the unload as well, so that the null afterwards shows a withdrawal and not a
  // name that was never registered.
  EXPECT_NE(qhost::Host::Instance().CallableTable("SecurityHandler", "QueltRMS"), nullptr);
  ASSERT_TRUE(qhost::Host::Instance().UnloadPlugin(plugin));
  EXPECT_EQ(qhost::Host::Instance().CallableTable("SecurityHandler", "QueltRMS"), nullptr);
  EXPECT_EQ(qhost::Host::Instance().CallableTable("PreferencePage"), nullptr);
}

TEST(CommandLineHost, SaysWhichTablesTheModuleRegistered) {
  int status = -1;
  const std::string out = RunCommand(std::string(QUELT_QHOST), &status);
  EXPECT_EQ(status, 0) << out;
  for (const char* expected : {"SecurityHandler", "QueltRMS", "MicrosoftIRMServices", "PreferencePage", "CommandGate",
                               "SaveAsType", "PrintEventHandler", "DocEventHandler", "AppEventHandler"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
}

TEST(CommandLineHost, AProgramWithoutTheWebServiceLibraryFailsInitWithItsMessage) {
  // The library is looked for beside the program: a copy of the program in a
  // folder without "plugins" has none.
  const std::string folder = qtest::MakeScratchDir("lonely-host");
  const std::string copy = folder + "/qhost";
  ASSERT_EQ(std::system(("cp '" + std::string(QUELT_QHOST) + "' '" + copy + "'").c_str()), 0);
  int status = -1;
  // The module is named outright, so the copied program still finds it and the run gets as far as
  // initialisation, where the missing library stops it.
  const std::string out = RunCommand(copy + " --plugin " + std::string(QUELT_PLUGIN_MODULE), &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("Required library not found, or not a proper version."), std::string::npos) << out;
  EXPECT_NE(out.find("failed to initialise"), std::string::npos) << out;
}

TEST(CommandLineHost, OpensTheDocumentsItIsGivenThroughTheModulesAndSaysWhatItFound) {
  const std::string folder = qtest::MakeScratchDir("qhost-open");
  const std::string plain = folder + "/plain.pdf";
  // Starts from an empty document and copies in the pages of the cover file, giving an unprotected
  // PDF whose single page the output must report.
  ASSERT_EQ(qtest::RunTool("qpdf --empty --pages '" + std::string(QUELT_COVER_1045) + "' -- '" + plain + "'"), 0);
  // The name ends in .pdf although the content is plain text, so the refusal expected below has to
  // come from reading the file and not from its extension.
  const std::string text = folder + "/text.pdf";
  FILE* file = fopen(text.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs("not a PDF", file);
  fclose(file);

  int status = -1;
  std::string out = RunCommand(std::string(QUELT_QHOST) + " --open '" + plain + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Opened " + plain + ": 1 page, not protected"), std::string::npos) << out;
  // The document is open while the modules are: it closes before they unload.
  EXPECT_LT(out.find("Opened "), out.find("Unloaded ")) << out;

  out = RunCommand(std::string(QUELT_QHOST) + " --open '" + text + "'", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("qhost: " + text + ": a text file, not a PDF"), std::string::npos) << out;
}

TEST(CommandLineHost, FailsClearlyOnBadInput) {
  const std::string notALibrary = qtest::MakeScratchDir("bad") + "/text.qpi";
  FILE* file = fopen(notALibrary.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs("not a module", file);
  fclose(file);
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  // Status 1 means the command line was understood but the work failed; 2 means the command line
  // itself was wrong. The loader's message is matched only up to its opening bracket, as the
  // loader's own words follow. In the third case a good module comes first, and the missing second
  // one must still fail the run.
  const Case cases[] = {
      {"--plugin /nonexistent/x.qpi", 1, "qhost: /nonexistent/x.qpi: no such file"},
      {"--plugin " + notALibrary, 1,
       "qhost: " + notALibrary + ": not a plug-in module: the loader refuses it ("},
      {"--plugin " + std::string(QUELT_LABEL_MODULE) + " --plugin /nonexistent/y.qpi", 1,
       "qhost: /nonexistent/y.qpi: no such file"},
      {"--offer-version 0x8000", 1, "refused the handshake at interface version 0x8000"},
      {"--frobnicate", 2, "qhost: --frobnicate: unknown option (see `qhost --help`)"},
      {"frobnicate", 2, "qhost: frobnicate: unknown subcommand (see `qhost --help`)"},
      {"--plugin", 2, "qhost: --plugin: needs a value"},
      {"--offer-version many", 2, "qhost: --offer-version: not a number: many"},
  };
  for (const auto& c : cases) {
    int status = -1;
    const std::string out = RunCommand(std::string(QUELT_QHOST) + " " + c.args, &status);
    EXPECT_EQ(status, c.status) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << "\n" << out;
  }
  int status = -1;
  // Asking for help is a success, unlike the unknown options above, so it must exit with 0.
  EXPECT_NE(RunCommand(std::string(QUELT_QHOST) + " --help", &status).find("usage: qhost"), std::string::npos);
  EXPECT_EQ(status, 0);
}

}  // namespace
