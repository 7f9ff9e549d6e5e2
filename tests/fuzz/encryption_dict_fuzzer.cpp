// The reader of this module's encryption dictionary on any dictionary text:
// the text is the /Encrypt object of a small PDF the host's parser reads,
// the record is filled from it, and every value it offers is taken.
#include <string>

#include "FuzzSupport.h"
#include "HandWrittenPdf.h"
#include "rms/EncryptionDict.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"

namespace {

// One page; object 4 is the encryption dictionary.
std::string PdfAround(const uint8_t* data, size_t size) {
  return qtest::PdfFromObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
                                std::string(reinterpret_cast<const char*>(data), size)},
                               "/Encrypt 4 0 R /ID [<00112233445566778899AABBCCDDEEFF> "
                               "<00112233445566778899AABBCCDDEEFF>]");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::BondPlugin();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HandleCheck handles;
  const std::string pdf = PdfAround(data, size);
  PdfParser parser = HostPdfParserNew();
  HostPdfParserStartParseMemory(parser, reinterpret_cast<const uint8_t*>(pdf.data()), static_cast<uint32_t>(pdf.size()),
                                0);
  if (PdfDict dict = HostPdfParserGetEncryptDict(parser)) {
    RmsSecurityData record;
    record.ReadEncryptDict(dict);
    WStrArray profiles = HostWideStringArrayNew();
    record.GetDynamicWatermarks(profiles);
    HostWideStringArrayDestroy(profiles);
    CHostByteString licence;
    record.GetLicense(licence);
    int32_t v = 0, r = 0;
    record.GetV(&v);
    record.GetR(&r);
    record.GetIrmVersion();
    record.IsMakerFilter();
    record.GetRedactionProtection();
    record.GetDynamicRevocationStatus();
    record.GetExtension();
  }
  HostPdfParserDestroy(parser);
  return 0;
}
