// Compressed Base64 of 1 MiB: encode, then decode, through the host.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchPlugin.h"
#include "rms/CQSDataProcess.h"
#include "shell/HostStrings.h"

namespace {

// Text-like data (UTF-16 markup with varying numbers), so the compressor has
// real work rather than a run of one byte.
std::vector<uint8_t> Sample(size_t size) {
  std::u16string text;
  for (unsigned i = 0; text.size() * 2 < size; ++i) {
    const std::string line = "<TextMarkup name=\"mark " + std::to_string(i * 7919u % 100003u) + "\" opacity=\"" +
                             std::to_string(i % 101) + "\"/>\n";
    text.append(line.begin(), line.end());
  }
  std::vector<uint8_t> bytes(size);
  std::memcpy(bytes.data(), text.data(), size);
  return bytes;
}

void BM_CompressedBase64RoundTrip(benchmark::State& state) {
  if (!qbench::BondPlugin()) {
    state.SkipWithError("the plug-in did not bond with the host");
    return;
  }
  const auto data = Sample(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    CHostWideString encoded;
    CQSDataProcess::EncodeDataW(data.data(), static_cast<uint32_t>(data.size()), encoded);
    uint8_t* decoded = nullptr;
    uint32_t length = 0;
    CQSDataProcess::DecodeDataW(encoded, &decoded, &length);
    benchmark::DoNotOptimize(decoded);
    if (length != data.size()) state.SkipWithError("round trip changed the data");
    delete[] decoded;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CompressedBase64RoundTrip)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
