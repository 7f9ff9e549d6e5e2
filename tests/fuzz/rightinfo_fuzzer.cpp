// The RightInfo reader (the extended policy a licence carries) on any text,
// as UTF-8 and as wide text; what it read is written back as a RightInfo
// element and every request built from it.
#include "FuzzSupport.h"
#include "extpolicy/RightsExtension.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::BondPlugin();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HandleCheck handles;
  RightsExtension extension(u"{content}", u"Template", u"reader@example.com", u"file.pdf");
  if (!extension.ParseRightInfo(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size))) {
    RightsExtension wide;
    wide.ParseRightInfoText(fuzz::WideText(data, size).c_str());
    return 0;
  }
  CHostWideString from, to, pages;
  extension.GetIpRange(from, to);
  extension.GetPages(pages);
  XmlElem element = nullptr;
  if (extension.BuildRightInfoElement(&element) && element) HostXmlRelease(element);
  const SYSTEMTIME when{2026, 12, 0, 28, 10, 0, 0, 0};
  for (int32_t selector = RightsExtension::kRightInfo; selector <= RightsExtension::kDecreaseOpenTimes; ++selector) {
    XmlElem root = nullptr;
    if (!extension.BuildRequest(&root, selector, u"https://rms.example.com/qxrmsext/qxrmsextservice.asmx", &when))
      continue;
    WCHAR* text = nullptr;
    int32_t length = 0;
    if (RightsExtension::SerializeXml(root, &text, &length)) delete[] text;
    HostXmlRelease(root);
  }
  return 0;
}
