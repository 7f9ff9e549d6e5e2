// The licensing service's licence reader on any text: the XrML of licences
// and of the templates in the service's folder, read into its licence model.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  msipc::Licence licence;
  std::string type;
  if (!msipc::ReadXrml(text, &licence, &type)) return 0;
  // What was read can be written and read again.
  const std::string written = msipc::WriteXrml(licence, type.c_str(), 0);
  msipc::Licence again;
  std::string typeAgain;
  if (!msipc::ReadXrml(written, &again, &typeAgain)) {
    std::fprintf(stderr, "the licence writer wrote what its reader refuses:\n%s\n", written.c_str());
    std::abort();
  }
  return 0;
}
