// The decoder of compressed Base64 texts (licence values, the extension,
// watermark profiles) on any text, in both forms; what it decoded encodes
// and decodes back to the same bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "rms/CQSDataProcess.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::BondPlugin();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HandleCheck handles;
  CHostByteString text(data, static_cast<uint32_t>(size));
  uint8_t* decoded = nullptr;
  uint32_t length = 0;
  CQSDataProcess::DecodeData(text, &decoded, &length);

  CHostWideString wide;
  HostWideStringFromUTF8(wide, reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  uint8_t* decodedWide = nullptr;
  uint32_t lengthWide = 0;
  CQSDataProcess::DecodeDataW(wide, &decodedWide, &lengthWide);

  if (lengthWide > 0) {
    CHostByteString again;
    CQSDataProcess::EncodeData(decodedWide, lengthWide, again);
    uint8_t* back = nullptr;
    uint32_t backLength = 0;
    CQSDataProcess::DecodeData(again, &back, &backLength);
    // DecodeData rounds the length up to an even number.
    if (backLength != lengthWide + (lengthWide & 1) || std::memcmp(back, decodedWide, lengthWide) != 0) {
      std::fprintf(stderr, "%u bytes encoded and decoded came back as %u other bytes\n", lengthWide, backLength);
      std::abort();
    }
    delete[] back;
  }
  delete[] decoded;
  delete[] decodedWide;
  return 0;
}
