// Benchmarks run against a fresh state folder, like the tests.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "BenchPlugin.h"
#include "win32/settings.h"

// Makes a temporary state folder, points the settings and environment variables at it before the
// first benchmark runs, then prints the registered summaries and removes the folder.
int main(int argc, char** argv) {
  char pattern[] = "/tmp/quelt-bench-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) return 1;
  const std::string state = made;
  qw::SetSetting("STATE_DIR", state);
  qw::SetSetting("MACHINE_DIR", state + "/machine");
  setenv("QUELT_STATE_DIR", state.c_str(), 1);
  setenv("QUELT_MACHINE_DIR", (state + "/machine").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& print : qbench::Summaries()) print();
  benchmark::Shutdown();
  // Passing an error_code reports a failed removal there instead of throwing.
  std::error_code ec;
  std::filesystem::remove_all(state, ec);
  return 0;
}
