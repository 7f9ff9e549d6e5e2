// The extended-policy service's reading of requests on any input: the
// form body of the POST (its "request" field, the envelope opened under the
// request key) or the opened request text itself, answered by the method
// the first byte names, against the same small state each time.
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "Envelope.h"
#include "Keys.h"
#include "Server.h"
#include "Service.h"
#include "ServiceState.h"

namespace {

constexpr std::array<const char*, 11> kMethods = {
    "SaveDocInfo",        "DecreaseOpenTimes",         "DecreasePrintTimes", "GetDocOpenTimes",
    "GetDocPrintTimes",   "GetRevocationIntervalTime", "IsContentRevoked",   "IsUserRevoked",
    "GetExConfiguration", "LogUserOperation",          "GetLogInfoCount"};

std::filesystem::path g_dir;
std::string g_state;
std::optional<extsvc::SigningKey> g_key;

void RemoveFolder() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/quelt-fuzz-service-XXXXXX";
  if (!mkdtemp(pattern)) return std::fprintf(stderr, "no state folder\n"), std::abort(), 0;
  g_dir = pattern;
  std::atexit(RemoveFolder);
  g_key.emplace(extsvc::SigningKey::LoadOrCreate(g_dir));
  g_state = extsvc::SerializeState(fuzz::ServiceState());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string method = kMethods[(data[0] >> 1) % kMethods.size()];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    std::string error;
    const auto field = extsvc::RequestField(text, &error);
    if (!field) return 0;
    const auto opened = extsvc::OpenMessage(*field, extsvc::DefaultRequestKey(), &error);
    if (!opened) return 0;
    text = *opened;
  }
  {
    FILE* file = std::fopen((g_dir / "state.ini").c_str(), "wb");
    if (!file) return std::fprintf(stderr, "cannot write the state\n"), std::abort(), 0;
    std::fwrite(g_state.data(), 1, g_state.size(), file);
    std::fclose(file);
    std::error_code ec;
    std::filesystem::remove(g_dir / "usage.log", ec);
  }
  extsvc::StateStore store(g_dir);
  extsvc::Service service(store, *g_key, [](const std::string&) {});
  const extsvc::XmlElement answer = service.Handle(method, text);
  extsvc::Service::AnswerText(answer);
  return 0;
}
