// The plug-in's reading of the extended-policy service's answers on any
// text: the envelope opened (Base64, inflate, the request key's cipher),
// then the answer read as every method's response and as the extended
// configuration.
#include "FuzzSupport.h"
#include "extpolicy/ServiceClient.h"
#include "extpolicy/ServiceMessages.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"

namespace {

void ReadAnswer(const WCHAR* text) {
  CHostWideString description;
  int32_t code = -7;
  int32_t value = -7;
  ParseServiceResponse(text, description, &code, &value);
  CHostWideString plaintext, signature, publicKey;
  ParseExConfigurationResponse(text, description, &code, plaintext, signature, publicKey);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::BondPlugin();
  return 0;
}

// The first byte chooses: an enveloped answer, or its opened text (UTF-8).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::HandleCheck handles;
  const bool enveloped = data[0] & 1;
  CHostWideString text;
  HostWideStringFromUTF8(text, reinterpret_cast<const char*>(data + 1), static_cast<int32_t>(size - 1));
  if (enveloped) {
    CHostWideString opened;
    DecryptServiceResponse(HostWideStringGetBuffer(text), opened);
    ReadAnswer(HostWideStringGetBuffer(opened));
  } else {
    ReadAnswer(HostWideStringGetBuffer(text));
  }
  return 0;
}
