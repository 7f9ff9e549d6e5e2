// Reading policies of many principals: the custom-template reader of the
// plug-in (8,000 principals, about 870 KB) and the licence reader of the RMS
// client stand-in's licensing service (20,000 principals, about 2.2 MB).
#include <benchmark/benchmark.h>

#include <string>

#include "BenchPlugin.h"
#include "Core.h"
#include "policyui/RightsTemplate.h"
#include "win32/text.h"

namespace {

// The index keeps the addresses distinct, so a count of principals read back can be compared with
// the number written.
std::string Address(int64_t i) { return "principal" + std::to_string(i) + "@example.com"; }

// A custom template granting VIEW to `principals` addresses, in UTF-16.
std::u16string CustomTemplate(int64_t principals) {
  std::string access;
  for (int64_t i = 0; i < principals; ++i) {
    access += "<PRINCIPAL><OBJECT><ID type=\"Windows\">S-1-5-21-0</ID><NAME>" + Address(i) +
              "</NAME></OBJECT></PRINCIPAL>";
  }
  const std::string text =
      "<XrML version=\"1.2\"><BODY type=\"Microsoft Rights Template\" version=\"3.0\">"
      "<ISSUEDTIME>2026-12-27T17:20:05Z</ISSUEDTIME><DESCRIPTOR><OBJECT><ID type=\"MS-GUID\">"
      "{5A1E0001-0000-4000-8000-000000000001}</ID><NAME>LCID 1033:NAME Many:DESCRIPTION Many readers;</NAME>"
      "</OBJECT></DESCRIPTOR><WORK><RIGHTSGROUP><RIGHTSLIST><VIEW><CONDITIONLIST><ACCESS>" +
      access + "</ACCESS></CONDITIONLIST></VIEW></RIGHTSLIST></RIGHTSGROUP></WORK></BODY></XrML>";
  return qw::Utf8ToWide(text);
}

// The template text is built once, before the timed loop, so only parsing and counting are
// measured. A new record is made in each pass, so no pass adds to the users of the one before. The
// count is compared with the benchmark's argument because a reader that dropped principals would
// otherwise just look faster.
void BM_ReadCustomTemplate(benchmark::State& state) {
  if (!qbench::BondPlugin()) {
    state.SkipWithError("the plug-in did not bond with the host");
    return;
  }
  const std::u16string text = CustomTemplate(state.range(0));
  for (auto _ : state) {
    RightsTemplateRecord record;
    if (record.LoadFromText(text.c_str()) != 0) state.SkipWithError("the template did not load");
    int32_t users = 0;
    record.GetUserCount(&users);
    if (users != state.range(0)) state.SkipWithError("principals went missing");
  }
  // The size counts UTF-16 units of two bytes each, hence the doubling: one principal with a
  // four-digit index takes 112 units, or 224 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}
BENCHMARK(BM_ReadCustomTemplate)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_ReadLicence(benchmark::State& state) {
  msipc::Licence licence;
  for (int64_t i = 0; i < state.range(0); ++i) {
    licence.users.push_back({1, qw::Utf8ToWide(Address(i)), {u"VIEW"}});
  }
  // The input comes from the library's own writer, outside the timing, so the check in the loop
  // compares what was written with what is read. This text is in single bytes, so its size needs
  // no doubling below.
  const std::string text = msipc::WriteXrml(licence, msipc::kTypePublishingLicence, 0);
  for (auto _ : state) {
    msipc::Licence read;
    std::string type;
    if (!msipc::ReadXrml(text, &read, &type) || read.users.size() != licence.users.size()) {
      state.SkipWithError("the licence did not read back");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLicence)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
