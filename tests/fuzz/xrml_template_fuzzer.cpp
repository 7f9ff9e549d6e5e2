// The custom-template reader on any file: the record reads it as the
// template files are kept (a byte-order mark, then UTF-16LE) and answers
// every getter; the tree the template sheets edit is parsed, given a
// content expiry and serialised.
#include "FuzzSupport.h"
#include "policyui/RightsTemplate.h"
#include "rms/RightsPolicy.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"

namespace {

std::string g_path;
std::u16string g_winPath;

void ReadEveryPart(const RightsTemplateRecord& record) {
  int32_t official = 0;
  record.IsLoaded(&official);
  CHostWideString id;
  record.GetTemplateId(id);
  int32_t count = 0;
  record.GetDescriptorCount(&count);
  for (int32_t i = 0; i <= count; ++i) {
    DescriptorEntry* entry = nullptr;
    record.GetDescriptor(i, &entry);
  }
  DescriptorEntry* found = nullptr;
  record.FindDescriptor(1033, &found);
  record.FindDescriptor(0, &found);
  record.GetUserCount(&count);
  for (int32_t i = 0; i <= count; ++i) {
    UserRightsEntry* entry = nullptr;
    record.GetUser(i, &entry);
  }
  record.GetAppDataCount(&count);
  for (int32_t i = 0; i <= count; ++i) {
    AppDataEntry* entry = nullptr;
    record.GetAppData(i, &entry);
  }
  WCHAR* referral = nullptr;
  if (record.GetReferralAddress(&referral) == 0) delete[] referral;
  int32_t days = 0;
  record.GetIntervalDays(&days);
  record.GetUsageLicenseDays(&days);
  SYSTEMTIME from{}, until{};
  record.GetValidity(&from, &until);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::BondPlugin();
  g_path = fuzz::StatePath("template.xml");
  g_winPath = fuzz::WinPath(g_path);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HandleCheck handles;
  fuzz::WriteFile(g_path, data, size);
  {
    RightsTemplateRecord record;
    record.LoadFromFile(g_winPath.c_str());
    ReadEveryPart(record);
  }
  // The sheets parse the text without its byte-order mark.
  const size_t skip = size >= 2 && (data[0] == 0xFF || data[0] == 0xFE) ? 2 : 0;
  const std::u16string text = fuzz::WideText(data + skip, size - skip);
  TemplateXmlTree tree;
  if (tree.Parse(text.c_str()) == 0) {
    tree.SetIntervalTimeDays(30);
    CHostByteString out;
    tree.Serialize(out);
  }
  return 0;
}
