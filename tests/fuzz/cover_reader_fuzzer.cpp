// The cover and wrapper reader on any file: opened as the host opens a
// document, so the plug-in's protected-PDF file handler decides whether it
// is a cover (an embedded payload or a classic wrapper) or a protected PDF,
// extracts or serves the protected PDF inside, and the host reads what it
// is served.
#include "FuzzSupport.h"

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartPluginWithClient();
  g_path = fuzz::StatePath("cover.pdf");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HandleCheck handles;
  fuzz::WriteFile(g_path, data, size);
  fuzz::OpenAsTheHostDoes(g_path);
  return 0;
}
