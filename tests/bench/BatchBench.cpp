// A batch of small PDFs protected in one run with an official template,
// as the batch command runs it (the run, then the clean-up that closes the
// documents), for 100, 300 and 1,000 files. Read per file:
//   us_per_file       wall time of the run and clean-up divided by the files
//   peak_KB_per_file  the process's peak resident memory during the run
//                     above what it held before, divided by the files
//   kept_KB_per_file  what the process still holds after the clean-up
// Linear cost shows as flat per-file figures from 100 to 1,000.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchPlugin.h"
#include "CoverTestSupport.h"
#include "MsipcInstall.h"
#include "batch/BatchRun.h"
#include "rms/TemplateLists.h"
#include "shell/PluginEntry.h"
#include "shell/QIPCPlgApp.h"
#include "win32/paths.h"

namespace {

namespace fs = std::filesystem;

// Kilobytes of the process's current ("VmRSS") or peak ("VmHWM") memory.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return 0;
}
// Starts the peak again from the current memory.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Setup {
  std::string error;
  std::string folder;
  BatchTemplate chosen;

  Setup() {
    folder = qw::GetSetting("STATE_DIR") + "/batch-bench";
    fs::create_directories(folder);
    const std::string service = qw::GetSetting("STATE_DIR") + "/batch-bench-service";
    qw::SetSetting("MSIPC_SERVICE_DIR", service);
    qtest::RunMsipcAdmin(MSIPCADMIN_BIN, service, "init --sample");
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
    qw::SetSetting("USER_PRINCIPAL", "alice@example.com");
    if (!qbench::BondPlugin()) {
      error = "the plug-in did not bond with the host";
      return;
    }
    covertest::Preferences preferences;
    preferences.useMicrosoftIrmV1 = 2;  // protected PDFs in their covers
    covertest::ApplyPreferences(preferences);
    if (PluginInit() != 1) {
      error = "the plug-in's Init failed";
      return;
    }
    WaitForTemplateLoader();
    RmsTemplateIssuerList* issuers = GetSharedIssuerList();
    int32_t count = 0;
    if (!issuers || issuers->GetCount(&count) != 0) count = 0;
    for (int32_t i = 0; i < count && chosen.kind == kBatchSeparator; ++i) {
      const IPC_TEMPLATE_ISSUER* issuer = nullptr;
      if (issuers->GetIssuer(i, &issuer) != 0 || std::u16string(issuer->displayName) != u"Example Partners") continue;
      chosen.issuerName = issuer->displayName;
      if (issuer->connectionInfo.intranetUrl) chosen.issuerIntranetUrl = issuer->connectionInfo.intranetUrl;
      RmsTemplateList* templates = EnsureSharedTemplateList();
      ScopedListLock<RmsTemplateList> lock(*templates);
      templates->FetchForServer(&issuer->connectionInfo);
      int32_t n = 0;
      templates->GetCount(&n);
      for (int32_t t = 0; t < n; ++t) {
        const IPC_TEMPLATE_INFO* info = nullptr;
        if (templates->GetTemplate(t, &info) == 0 && std::u16string(info->name) == u"Example Partners - Project Team") {
          chosen.kind = kBatchOfficialTemplate;
          chosen.name = info->name;
          chosen.templateRef = info->templateId;
        }
      }
    }
    if (chosen.kind != kBatchOfficialTemplate) error = "the template is not listed";
  }
  ~Setup() { PluginUnload(); }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_BatchRun(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const int files = static_cast<int>(state.range(0));
  const std::string folder = setup.folder + "/" + std::to_string(files);
  fs::create_directories(folder);
  for (int i = 0; i < files; ++i) covertest::MakePlainPdf(folder + "/doc" + std::to_string(i) + ".pdf", 1);
  double seconds = 0;
  long peakKb = 0, keptKb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < files; ++i) {
      std::error_code ignored;
      fs::remove(folder + "/doc" + std::to_string(i) + "(protected).pdf", ignored);
    }
    // The add-files dialog opens every PDF as it lists it.
    std::vector<BatchFileEntry> entries(static_cast<size_t>(files));
    for (int i = 0; i < files; ++i) {
      entries[i].sourcePath = qw::NativePathToWin(folder + "/doc" + std::to_string(i) + ".pdf");
      entries[i].document = HostDocOpen(entries[i].sourcePath.c_str(), nullptr, 0, 0);
    }
    const long before = StatusKb("VmRSS:");
    ResetPeak();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::vector<BatchError> errors;
    RunBatchEncryption(setup.chosen, entries, errors);
    FinishBatchEncryption(entries, 1);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    peakKb = StatusKb("VmHWM:") - before;
    keptKb = StatusKb("VmRSS:") - before;
    if (!errors.empty()) state.SkipWithError("a file of the batch failed");
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["files"] = files;
  state.counters["us_per_file"] = seconds / runs / files * 1e6;
  state.counters["peak_KB_per_file"] = static_cast<double>(peakKb) / files;
  state.counters["kept_KB_per_file"] = static_cast<double>(keptKb) / files;
}
BENCHMARK(BM_BatchRun)->Arg(100)->Arg(300)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
