// The extended-rights record: its defaults and owned strings, the RightInfo
// XML it writes and reads, and the web-service requests it builds.
#include "extpolicy/RightsExtension.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ExtPolicyTestSupport.h"
#include "extpolicy/ServiceMessages.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

using exttest::Doc;
using exttest::TextOf;

// The one address for which HasDynamicRevocation answers TRUE. The SaveDocInfo cases use it to get
// RevocationFlag="1"; a different address, an empty one and a null one give "0".
constexpr char16_t kConfiguredUrl[] = u"https://rms.example.com/_wmcs/qxrmsext/qxrmsextservice.asmx";

// Compares the whole address exactly, with no folding of case or trailing parts. The text is built
// from the pointer, so url must not be null here.
BOOL HasDynamicRevocation(const WCHAR* url) { return std::u16string(url) == kConfiguredUrl; }
// Fills the second slot of ServerConfigQueries. It answers FALSE and leaves both output strings
// untouched.
BOOL NoLogDatabase(const WCHAR*, WStr, WStr) { return FALSE; }

// The rights of a record, compared as a whole.
struct Fields {
  // -1 means that no limit is set, while 0 is a real limit of zero uses; the two must stay
  // distinct in writing and reading.
  int32_t open;
  int32_t print;
  std::u16string from, to, pages;
  // 0 or 1, taken from the Status of a DynamicRevocation element. The tests change it by parsing
  // only, never through a setter.
  int32_t revocation;
  // The defaulted comparison covers each member, so a field added here is compared without further
  // work, but FieldsOf and the positional initialisers must then supply it.
  bool operator==(const Fields&) const = default;
};
// GoogleTest finds this operator through the namespace of Fields and prints readable values when a
// comparison fails. The wide texts go through UTF-8 because a narrow stream has no output for
// char16_t strings.
std::ostream& operator<<(std::ostream& out, const Fields& f) {
  return out << "open " << f.open << " print " << f.print << " ip " << qw::WideToUtf8(f.from) << "-"
             << qw::WideToUtf8(f.to) << " pages '" << qw::WideToUtf8(f.pages) << "' revocation " << f.revocation;
}

class RightsExtensionTest : public exttest::ExtPolicyTest {
 protected:
  // The query table is a local variable of the test that registers it. Clearing the registration
  // here, before the base fixture is taken down, keeps later tests from reaching a table whose
  // lifetime has ended.
  void TearDown() override {
    SetServerConfigQueries(nullptr);
    exttest::ExtPolicyTest::TearDown();
  }

  // The text of a tree, which is released.
  static std::u16string Serialize(XmlElem root) {
    // SerializeXml allocates this buffer with new[] and the caller owns it after success. The
    // length counts UTF-16 units without the terminator, which is why buffer[length] can be
    // checked for zero. After a failure there is nothing to delete and the returned text stays
    // empty, so a comparison with expected XML fails.
    WCHAR* buffer = nullptr;
    int32_t length = -1;
    std::u16string text;
    if (RightsExtension::SerializeXml(root, &buffer, &length)) {
      text.assign(buffer, static_cast<size_t>(length));
      EXPECT_EQ(buffer[length], 0);
      delete[] buffer;
    }
    // The tree is released whether or not it could be serialized, so callers must not touch root
    // afterwards. A null root skips the release.
    if (root) HostXmlRelease(root);
    return text;
  }
  // Builds the request for a selector and hands the tree to Serialize, which releases it. Tests
  // that compare a whole SaveDocInfo request must pass a time, since its CreateDate would
  // otherwise come from the clock; the other requests carry no date.
  static std::u16string RequestText(const RightsExtension& record, int32_t selector,
                                    const WCHAR* url = u"", const SYSTEMTIME* when = nullptr) {
    XmlElem root = nullptr;
    EXPECT_TRUE(record.BuildRequest(&root, selector, url, when));
    EXPECT_NE(root, nullptr);
    return Serialize(root);
  }
  // Selector kRightInfo puts the rights themselves under the root instead of a WBSRVC_Request
  // element.
  static std::u16string RightInfoText(const RightsExtension& record) {
    return RequestText(record, RightsExtension::kRightInfo);
  }

  // Takes a snapshot through the public getters. The texts are copied into std::u16string, so a
  // snapshot taken before a parse keeps the old values and can serve as the expected result.
  static Fields FieldsOf(const RightsExtension& record) {
    CHostWideString from, to, pages;
    record.GetIpRange(from, to);
    record.GetPages(pages);
    return {record.GetOpenTimes(), record.GetPrintTimes(), TextOf(from), TextOf(to), TextOf(pages),
            record.GetDynamicRevocation()};
  }
};

TEST_F(RightsExtensionTest, BothConstructorsStartUnlimitedAndEmpty) {
  // The order is open, print, from, to, pages, revocation: no limit on either count, no texts, and
  // revocation off.
  const Fields defaults{-1, -1, u"", u"", u"", 0};
  RightsExtension empty;
  EXPECT_EQ(FieldsOf(empty), defaults);
  RightsExtension named(u"cid", u"Template", u"alice@example.com", u"a.pdf");
  EXPECT_EQ(FieldsOf(named), defaults);
}

TEST_F(RightsExtensionTest, OwnsACopyOfEachGivenIdentityOnly) {
  // Counts the wide strings the host currently has alive. The checks compare against a starting
  // value rather than zero, so strings held elsewhere do not matter.
  const auto liveWide = [&] { return host().Handles().live["WStr"]; };
  const int64_t start = liveWide();
  {
    std::u16string contentId = u"cid-1";
    RightsExtension all(contentId.c_str(), u"T", u"u@x.org", u"f.pdf");
    // One live string for each of the four identities given: content id, template, user and file
    // name.
    EXPECT_EQ(liveWide(), start + 4);
    contentId = u"changed";  // the record keeps its own copy
    EXPECT_EQ(RequestText(all, RightsExtension::kIsContentRevoked),
              Doc(uR"(<QXRMSRightExt version="1"><WBSRVC_Request Method="IsContentRevoked" ContentID="cid-1"/></QXRMSRightExt>)"));
  }
  // The record has gone out of scope, so its destructor must have released all four copies.
  EXPECT_EQ(liveWide(), start);
  {
    RightsExtension some(u"cid", nullptr, u"", nullptr);
    // An empty text is still a given identity and gets its own string, while null gets none: "cid"
    // and "" make two, the two nulls add nothing.
    EXPECT_EQ(liveWide(), start + 2);
    RightsExtension none;
    // The record above is still alive, so the count stays at two more than the start; a default
    // record adds no string.
    EXPECT_EQ(liveWide(), start + 2);
  }
  EXPECT_EQ(liveWide(), start);
}

TEST_F(RightsExtensionTest, SettersReplaceTheFieldsAndNullMeansEmpty) {
  RightsExtension record;
  record.SetOpenTimes(3);
  record.SetPrintTimes(0);
  record.SetIpRange(u"10.0.0.1", u"10.0.0.9");
  record.SetPages(u"1-3, 5, 9-*");
  EXPECT_EQ(FieldsOf(record), (Fields{3, 0, u"10.0.0.1", u"10.0.0.9", u"1-3, 5, 9-*", 0}));
  record.SetIpRange(nullptr, u"10.0.0.2");
  record.SetPages(nullptr);
  // Setting -1 takes a limit away again, here the 3 set above.
  record.SetOpenTimes(-1);
  EXPECT_EQ(FieldsOf(record), (Fields{-1, 0, u"", u"10.0.0.2", u"", 0}));
  record.GetIpRange(nullptr, nullptr);  // outputs may be left out
  record.GetPages(nullptr);
}

// ---- Writing RightInfo

struct WriteCase {
  const char* name;
  // Applied to a record that already has a full identity, before its RightInfo is written.
  std::function<void(RightsExtension&)> set;
  std::u16string rightInfo;  // the expected "RightInfo" element
};

// A count is written unless it is -1, pages only when not empty, and the IP range only when both
// ends are present. The order of the elements is fixed by the writer, not by the order of the
// setter calls.
TEST_F(RightsExtensionTest, WritesEachRightOnlyWhenSetInTableOrder) {
  const std::vector<WriteCase> cases = {
      {"nothing set", [](RightsExtension&) {}, u"<RightInfo/>"},
      {"open count", [](RightsExtension& r) { r.SetOpenTimes(5); }, uR"(<RightInfo><OpenTimes Times="5"/></RightInfo>)"},
      {"zero counts are limits",
       [](RightsExtension& r) {
         // Zero must not be taken for "not set": dropping it would turn a ban on opening or
         // printing into unlimited use.
         r.SetOpenTimes(0);
         r.SetPrintTimes(0);
       },
       uR"(<RightInfo><OpenTimes Times="0"/><PrintTimes Times="0"/></RightInfo>)"},
      {"print count only", [](RightsExtension& r) { r.SetPrintTimes(2); }, uR"(<RightInfo><PrintTimes Times="2"/></RightInfo>)"},
      {"pages", [](RightsExtension& r) { r.SetPages(u"1-3, 5, 9-*"); },
       uR"(<RightInfo><RestrictPageRange Pages="1-3, 5, 9-*"/></RightInfo>)"},
      {"ip range", [](RightsExtension& r) { r.SetIpRange(u"192.168.0.1", u"192.168.0.200"); },
       uR"(<RightInfo><RestrictIPRange From="192.168.0.1" To="192.168.0.200"/></RightInfo>)"},
      {"lower ip end only", [](RightsExtension& r) { r.SetIpRange(u"192.168.0.1", u""); }, u"<RightInfo/>"},
      {"upper ip end only", [](RightsExtension& r) { r.SetIpRange(nullptr, u"192.168.0.1"); }, u"<RightInfo/>"},
      {"everything, in table order",
       [](RightsExtension& r) {
         // The setters run in exactly the reverse of the expected element order, so output that
         // followed the calls would fail this case.
         r.SetIpRange(u"10.1.1.1", u"10.1.1.5");
         r.SetPages(u"2");
         r.SetPrintTimes(1);
         r.SetOpenTimes(10);
       },
       uR"(<RightInfo><OpenTimes Times="10"/><PrintTimes Times="1"/><RestrictPageRange Pages="2"/><RestrictIPRange From="10.1.1.1" To="10.1.1.5"/></RightInfo>)"},
      {"markup characters are escaped", [](RightsExtension& r) { r.SetPages(u"1<2 & \"3\""); },
       uR"(<RightInfo><RestrictPageRange Pages="1&lt;2 &amp; &quot;3&quot;"/></RightInfo>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The identities are given on purpose: none of them may show up in the RightInfo text.
    RightsExtension record(u"cid", u"T", u"u@x.org", u"f.pdf");
    c.set(record);
    EXPECT_EQ(RightInfoText(record), Doc(u"<QXRMSRightExt version=\"1\">" + c.rightInfo + u"</QXRMSRightExt>"));
  }
}

TEST_F(RightsExtensionTest, DynamicRevocationReadFromATextIsNotWrittenBack) {
  RightsExtension record;
  ASSERT_TRUE(record.ParseRightInfoText(
      uR"(<?xml version="1.0" encoding="UTF-8"?><QXRMSRightExt version="1"><RightInfo><DynamicRevocation Status="1" ContentID="c"/></RightInfo></QXRMSRightExt>)"));
  EXPECT_EQ(record.GetDynamicRevocation(), 1);
  // The flag is 1 in the record, yet the written RightInfo is empty. A record that was read and
  // written again therefore loses its revocation status, and callers cannot rely on this text to
  // carry it.
  EXPECT_EQ(RightInfoText(record), Doc(uR"(<QXRMSRightExt version="1"><RightInfo/></QXRMSRightExt>)"));
}

TEST_F(RightsExtensionTest, BuildRightInfoElementGivesADetachedElement) {
  RightsExtension record;
  record.SetOpenTimes(1);
  XmlElem info = nullptr;
  // The element comes without the QXRMSRightExt root around it, and the caller has to release it.
  ASSERT_TRUE(record.BuildRightInfoElement(&info));
  ASSERT_NE(info, nullptr);
  CHostByteString tag;
  HostXmlGetTagName(info, 0, tag);
  EXPECT_STREQ(HostByteStringGetCStr(tag), "RightInfo");
  // Only the open count was set, so OpenTimes is the single child.
  EXPECT_EQ(HostXmlCountChildren(info), 1);
  HostXmlRelease(info);
  EXPECT_FALSE(record.BuildRightInfoElement(nullptr));
}

// ---- Reading RightInfo

struct ReadCase {
  const char* name;
  std::u16string text;
  // Tells whether a RightInfo element was found directly under the right root, not whether it held
  // any rights: an empty RightInfo gives TRUE.
  BOOL found;
  // Puts values into the record before the read, so that a case can show which of them survive.
  std::function<void(RightsExtension&)> preset;
  // The fields afterwards, as a change of the preset ones.
  std::function<void(Fields&)> change;
};

TEST_F(RightsExtensionTest, ReadsTheFirstOfEachElementAndLeavesAbsentOnesAlone) {
  const auto keep = [](Fields&) {};
  // Each value differs from the defaults and from what the cases put in the XML. A field that was
  // reset or overwritten by mistake therefore shows up in the comparison.
  const auto filled = [](RightsExtension& r) {
    r.SetOpenTimes(7);
    r.SetPrintTimes(8);
    r.SetIpRange(u"1.1.1.1", u"1.1.1.2");
    r.SetPages(u"4");
  };
  // Leaves the constructor's defaults, for cases where only the one field that was read should
  // differ from them.
  const auto fresh = [](RightsExtension&) {};
  const std::u16string head = u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><QXRMSRightExt version=\"1\">";
  const std::u16string tail = u"</QXRMSRightExt>";
  // A count is taken only if the whole attribute is a number: "3x" leaves the print count at 8 and
  // "many" leaves the open count at 7, instead of giving 3 or 0. Where found is FALSE the record
  // keeps all its former values, even if the text contains a complete OpenTimes element in the
  // wrong place.
  const std::vector<ReadCase> cases = {
      {"every right", head + uR"(<RightInfo><OpenTimes Times="3"/><PrintTimes Times="0"/><RestrictIPRange From="10.0.0.1" To="10.0.0.20"/><RestrictPageRange Pages="1-3, 5, 9-*"/></RightInfo>)" + tail,
       TRUE, filled, [](Fields& f) { f = {3, 0, u"10.0.0.1", u"10.0.0.20", u"1-3, 5, 9-*", 0}; }},
      {"empty RightInfo changes nothing", head + u"<RightInfo/>" + tail, TRUE, filled, keep},
      {"dynamic-revocation form",
       head + uR"(<RightInfo><DynamicRevocation Status="1" ContentID="{0A1B}"/></RightInfo>)" + tail, TRUE, fresh,
       [](Fields& f) { f.revocation = 1; }},
      {"elements without their attributes", head + u"<RightInfo><OpenTimes/><PrintTimes/><RestrictIPRange/><RestrictPageRange/><DynamicRevocation/></RightInfo>" + tail,
       TRUE, filled, keep},
      {"counts that are not numbers", head + uR"(<RightInfo><OpenTimes Times="many"/><PrintTimes Times="3x"/><DynamicRevocation Status=""/></RightInfo>)" + tail,
       TRUE, filled, keep},
      {"one IP end", head + uR"(<RightInfo><RestrictIPRange To="9.9.9.9"/></RightInfo>)" + tail, TRUE, filled,
       [](Fields& f) { f.to = u"9.9.9.9"; }},
      {"an empty value is read", head + uR"(<RightInfo><RestrictPageRange Pages=""/></RightInfo>)" + tail, TRUE, filled,
       [](Fields& f) { f.pages = u""; }},
      {"first element of a name wins", head + uR"(<RightInfo><OpenTimes Times="1"/><OpenTimes Times="2"/></RightInfo>)" + tail,
       TRUE, fresh, [](Fields& f) { f.open = 1; }},
      {"RightInfo after another child", head + uR"(<Other/><RightInfo><PrintTimes Times="6"/></RightInfo><RightInfo><PrintTimes Times="9"/></RightInfo>)" + tail,
       TRUE, fresh, [](Fields& f) { f.print = 6; }},
      {"unknown elements are ignored", head + uR"(<RightInfo><Watermark Times="5"/><PrintTimes Times="4"/></RightInfo>)" + tail,
       TRUE, fresh, [](Fields& f) { f.print = 4; }},
      {"any version", uR"(<QXRMSRightExt version="2.5"><RightInfo><OpenTimes Times="2"/></RightInfo></QXRMSRightExt>)", TRUE,
       fresh, [](Fields& f) { f.open = 2; }},
      {"without declaration", uR"(<QXRMSRightExt><RightInfo><OpenTimes Times="2"/></RightInfo></QXRMSRightExt>)", TRUE,
       fresh, [](Fields& f) { f.open = 2; }},
      {"wrong root", uR"(<?xml version="1.0" encoding="UTF-8"?><QXRMSSetting version="1.0"><RightInfo><OpenTimes Times="3"/></RightInfo></QXRMSSetting>)",
       FALSE, filled, keep},
      {"root name differs in case", uR"(<qxrmsrightext><RightInfo><OpenTimes Times="3"/></RightInfo></qxrmsrightext>)", FALSE,
       filled, keep},
      {"root without children", head + tail, FALSE, filled, keep},
      {"no RightInfo", head + uR"(<WBSRVC_Request Method="IsUserRevoked"/>)" + tail, FALSE, filled, keep},
      {"RightInfo below the root's child", head + uR"(<Wrap><RightInfo><OpenTimes Times="3"/></RightInfo></Wrap>)" + tail,
       FALSE, filled, keep},
      {"not well-formed", head + u"<RightInfo><OpenTimes Times=\"3\"></RightInfo>" + tail, FALSE, filled, keep},
      {"not XML", u"PrintTimes=3", FALSE, filled, keep},
      {"empty text", u"", FALSE, filled, keep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entry points must agree on each case: one takes a terminated wide text, the other UTF-8
    // bytes with a length. A new record is made for each pass so the first cannot influence the
    // second.
    for (bool wide : {true, false}) {
      SCOPED_TRACE(wide ? "wide text" : "UTF-8 bytes");
      RightsExtension record;
      c.preset(record);
      // The expectation starts from the preset record and then gets the case's change, so fields a
      // case does not mention are checked as unchanged.
      Fields expected = FieldsOf(record);
      c.change(expected);
      const std::string utf8 = qw::WideToUtf8(c.text);
      const BOOL found = wide ? record.ParseRightInfoText(c.text.c_str())
                              : record.ParseRightInfo(utf8.data(), static_cast<uint32_t>(utf8.size()));
      EXPECT_EQ(found, c.found);
      EXPECT_EQ(FieldsOf(record), expected);
    }
  }
}

TEST_F(RightsExtensionTest, ReadsOnlyTheGivenBytesAndRefusesNull) {
  RightsExtension record;
  const std::string text = R"(<QXRMSRightExt><RightInfo><OpenTimes Times="3"/></RightInfo></QXRMSRightExt>)";
  // The zero bytes are added through the std::string constructor because a literal converted to
  // std::string would stop at the first one. The next call passes only the length of the XML, so
  // the zeros and the text behind them must not be looked at.
  const std::string padded = text + std::string(5, '\0') + "garbage";
  EXPECT_TRUE(record.ParseRightInfo(padded.data(), static_cast<uint32_t>(text.size())));
  EXPECT_EQ(record.GetOpenTimes(), 3);
  EXPECT_FALSE(record.ParseRightInfo(text.data(), 10));  // cut inside the root
  EXPECT_FALSE(record.ParseRightInfo(nullptr, 12));
  EXPECT_FALSE(record.ParseRightInfo(text.data(), 0));
  EXPECT_FALSE(record.ParseRightInfoText(nullptr));
  // The refused calls above must not have disturbed the count read earlier.
  EXPECT_EQ(record.GetOpenTimes(), 3);
}

TEST_F(RightsExtensionTest, WrittenRightsReadBackTheSame) {
  const std::vector<std::function<void(RightsExtension&)>> records = {
      [](RightsExtension&) {},
      [](RightsExtension& r) {
        // Zero has to come back as 0; if it were left out of the text, the reading record would
        // show -1.
        r.SetOpenTimes(0);
        r.SetPrintTimes(12);
        r.SetPages(u"1-3, 5, 9-*");
        r.SetIpRange(u"172.16.0.1", u"172.16.255.254");
      },
      [](RightsExtension& r) {
        // The largest int32_t value checks that a count survives the trip through text without
        // overflow. The pages text adds quotes, markup characters and non-ASCII letters, so
        // escaping and the UTF-8 conversion are tested together.
        r.SetOpenTimes(2147483647);
        r.SetPages(u"Seite 1–2 \"ä\" <&>");
      },
  };
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    RightsExtension written(u"cid", nullptr, nullptr, nullptr);
    records[i](written);
    const std::u16string text = RightInfoText(written);
    // The reading records start from the defaults, so a value equal to the written one can only
    // have come from the text or be a default that was rightly left out.
    RightsExtension wide;
    EXPECT_TRUE(wide.ParseRightInfoText(text.c_str()));
    EXPECT_EQ(FieldsOf(wide), FieldsOf(written));
    const std::string utf8 = qw::WideToUtf8(text);
    RightsExtension bytes;
    EXPECT_TRUE(bytes.ParseRightInfo(utf8.data(), static_cast<uint32_t>(utf8.size())));
    EXPECT_EQ(FieldsOf(bytes), FieldsOf(written));
  }
}

// ---- Requests

struct RequestCase {
  // Written as plain numbers from 0 to 8 in the cases, which ties each number to its method;
  // renumbering the selectors breaks the test.
  int32_t selector;
  const WCHAR* url;
  std::u16string request;  // the expected "WBSRVC_Request" element, or the root's content
};

TEST_F(RightsExtensionTest, BuildsEachMethodsRequestFromTheRecord) {
  // Has to outlive the loop below, because building SaveDocInfo consults the registered queries
  // for the RevocationFlag.
  const ServerConfigQueries queries{&HasDynamicRevocation, &NoLogDatabase};
  SetServerConfigQueries(&queries);
  RightsExtension record(u"{5A1C-77}", u"Confidential – Finance", u"alice@example.com", u"Q3 report.pdf");
  record.SetOpenTimes(5);
  // SaveDocInfo writes PrintTimes="-1" out, whereas RightInfo leaves an unset count away. The same
  // record shows both forms in the cases below.
  record.SetPrintTimes(-1);
  record.SetPages(u"1");
  SYSTEMTIME when{};
  // Single-digit parts are used on purpose: the date goes out without leading zeros, as 2024-3-7
  // 9:5:0.
  when.wYear = 2024;
  when.wMonth = 3;
  when.wDay = 7;
  when.wHour = 9;
  when.wMinute = 5;
  when.wSecond = 0;
  const std::vector<RequestCase> cases = {
      {0, u"", uR"(<RightInfo><OpenTimes Times="5"/><RestrictPageRange Pages="1"/></RightInfo>)"},
      {1, kConfiguredUrl,
       uR"(<WBSRVC_Request Method="SaveDocInfo" ContentID="{5A1C-77}" TemplateName="Confidential – Finance" Creator="alice@example.com" FileName="Q3 report.pdf" CreateDate="2024-3-7 9:5:0" PrintTimes="-1" OpenTimes="5" RevocationFlag="1"/>)"},
      {1, u"https://other.example.com/qxrmsext/qxrmsextservice.asmx",
       uR"(<WBSRVC_Request Method="SaveDocInfo" ContentID="{5A1C-77}" TemplateName="Confidential – Finance" Creator="alice@example.com" FileName="Q3 report.pdf" CreateDate="2024-3-7 9:5:0" PrintTimes="-1" OpenTimes="5" RevocationFlag="0"/>)"},
      {1, u"",
       uR"(<WBSRVC_Request Method="SaveDocInfo" ContentID="{5A1C-77}" TemplateName="Confidential – Finance" Creator="alice@example.com" FileName="Q3 report.pdf" CreateDate="2024-3-7 9:5:0" PrintTimes="-1" OpenTimes="5" RevocationFlag="0"/>)"},
      {1, nullptr,
       uR"(<WBSRVC_Request Method="SaveDocInfo" ContentID="{5A1C-77}" TemplateName="Confidential – Finance" Creator="alice@example.com" FileName="Q3 report.pdf" CreateDate="2024-3-7 9:5:0" PrintTimes="-1" OpenTimes="5" RevocationFlag="0"/>)"},
      {2, u"", uR"(<WBSRVC_Request Method="GetDocOpenTimes" UserEmail="alice@example.com" ContentID="{5A1C-77}"/>)"},
      {3, u"", uR"(<WBSRVC_Request Method="GetDocPrintTimes" UserEmail="alice@example.com" ContentID="{5A1C-77}"/>)"},
      {4, u"", uR"(<WBSRVC_Request Method="GetRevocationIntervalTime"/>)"},
      {5, u"", uR"(<WBSRVC_Request Method="IsContentRevoked" ContentID="{5A1C-77}"/>)"},
      {6, u"", uR"(<WBSRVC_Request Method="IsUserRevoked" UserEmail="alice@example.com"/>)"},
      {7, u"", uR"(<WBSRVC_Request Method="DecreasePrintTimes" UserEmail="alice@example.com" ContentID="{5A1C-77}"/>)"},
      {8, u"", uR"(<WBSRVC_Request Method="DecreaseOpenTimes" UserEmail="alice@example.com" ContentID="{5A1C-77}"/>)"},
      // The service address is read for "SaveDocInfo" only.
      {5, kConfiguredUrl, uR"(<WBSRVC_Request Method="IsContentRevoked" ContentID="{5A1C-77}"/>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    // The fixed time is passed for every selector, but only the SaveDocInfo texts contain it.
    EXPECT_EQ(RequestText(record, c.selector, c.url, &when),
              Doc(u"<QXRMSRightExt version=\"1\">" + c.request + u"</QXRMSRightExt>"));
  }
}

TEST_F(RightsExtensionTest, SelectorsOutsideTheTableGiveTheRootAlone) {
  RightsExtension record(u"cid", u"T", u"u@x.org", u"f.pdf");
  // Valid selectors run from 0 to 8, so -1 and 9 lie just outside on either side. Such a request
  // still succeeds, as RequestText expects, but the service would get a root without a method.
  for (int32_t selector : {-1, 9, 100}) {
    SCOPED_TRACE(selector);
    EXPECT_EQ(RequestText(record, selector), Doc(uR"(<QXRMSRightExt version="1"/>)"));
  }
  EXPECT_FALSE(record.BuildRequest(nullptr, 1, u""));
}

TEST_F(RightsExtensionTest, IdentityNotGivenGoesOutEmpty) {
  RightsExtension record;
  SYSTEMTIME when{};
  when.wYear = 2031;
  when.wMonth = 12;
  when.wDay = 31;
  when.wHour = 23;
  when.wMinute = 59;
  when.wSecond = 58;
  // A missing identity still produces its attribute with an empty value, so the set of attributes
  // in a request does not depend on what the record was given.
  EXPECT_EQ(RequestText(record, RightsExtension::kSaveDocInfo, u"", &when),
            Doc(uR"(<QXRMSRightExt version="1"><WBSRVC_Request Method="SaveDocInfo" ContentID="" TemplateName="" Creator="" FileName="" CreateDate="2031-12-31 23:59:58" PrintTimes="-1" OpenTimes="-1" RevocationFlag="0"/></QXRMSRightExt>)"));
  EXPECT_EQ(RequestText(record, RightsExtension::kGetDocOpenTimes),
            Doc(uR"(<QXRMSRightExt version="1"><WBSRVC_Request Method="GetDocOpenTimes" UserEmail="" ContentID=""/></QXRMSRightExt>)"));
}

TEST_F(RightsExtensionTest, SaveDocInfoRecordsTheLocalTimeOfBuilding) {
  // FILETIME counts units of 100 nanoseconds, so dividing by 10,000,000 gives whole seconds.
  // CreateDate has no milliseconds: with a start at 12:00:00.900 the stamp reads 12:00:00, which
  // would seem earlier than the start if fractions were kept. The conversion serves as a linear
  // scale only; all three times are local and no time zone is applied.
  const auto ticks = [](const SYSTEMTIME& t) {
    FILETIME f{};
    EXPECT_TRUE(SystemTimeToFileTime(&t, &f));
    return (static_cast<uint64_t>(f.dwHighDateTime) << 32 | f.dwLowDateTime) / 10000000u;  // whole seconds
  };
  RightsExtension record(u"cid", u"T", u"u@x.org", u"f.pdf");
  SYSTEMTIME before{}, after{};
  GetLocalTime(&before);
  XmlElem root = nullptr;
  // No time is passed, so the record has to read the clock itself, between the two readings taken
  // here.
  ASSERT_TRUE(record.BuildRequest(&root, RightsExtension::kSaveDocInfo, u""));
  GetLocalTime(&after);
  CHostWideString created;
  // The attribute is read out before the tree is released; the element found inside it must not be
  // used after that.
  ASSERT_TRUE(HostXmlGetAttr(HostXmlFindChild(root, nullptr, "WBSRVC_Request"), "CreateDate", created));
  HostXmlRelease(root);

  SYSTEMTIME stamp{};
  int year, month, day, hour, minute, second;
  // %d accepts the unpadded parts. All six must be read, since the variables have no initial
  // values and are used right below.
  ASSERT_EQ(std::sscanf(qw::WideToUtf8(TextOf(created)).c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour,
                        &minute, &second),
            6);
  stamp.wYear = static_cast<WORD>(year);
  stamp.wMonth = static_cast<WORD>(month);
  stamp.wDay = static_cast<WORD>(day);
  stamp.wHour = static_cast<WORD>(hour);
  stamp.wMinute = static_cast<WORD>(minute);
  stamp.wSecond = static_cast<WORD>(second);
  // The stamp must lie between the two readings, with equality allowed because all three usually
  // fall within the same second.
  EXPECT_LE(ticks(before), ticks(stamp));
  EXPECT_LE(ticks(stamp), ticks(after));
}

TEST_F(RightsExtensionTest, SerializeXmlGivesTerminatedWideTextWithItsLength) {
  // The last sign of the name lies outside the Basic Multilingual Plane and takes two UTF-16
  // units, so a length counted in characters would come out one too small.
  RightsExtension record(u"cid", u"T", u"u@x.org", u"Bericht ü € 𝄞.pdf");
  XmlElem root = nullptr;
  ASSERT_TRUE(record.BuildRequest(&root, RightsExtension::kSaveDocInfo, u""));
  WCHAR* buffer = nullptr;
  int32_t length = 0;
  ASSERT_TRUE(RightsExtension::SerializeXml(root, &buffer, &length));
  HostXmlRelease(root);
  ASSERT_NE(buffer, nullptr);
  // Copies up to the first zero. Its size matching the reported length shows both that the
  // terminator is in the right place and that no zero occurs earlier.
  const std::u16string text(buffer);
  delete[] buffer;
  EXPECT_EQ(static_cast<size_t>(length), text.size());
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // text begins with the XML declaration.
  EXPECT_EQ(text.rfind(exttest::kDeclaration, 0), 0u);
  EXPECT_NE(text.find(u"FileName=\"Bericht ü € 𝄞.pdf\""), std::u16string::npos);

  // Both outputs begin with wrong values to show that a failed call resets them. The made-up
  // pointer is never read or deleted.
  buffer = reinterpret_cast<WCHAR*>(1);
  length = 7;
  EXPECT_FALSE(RightsExtension::SerializeXml(nullptr, &buffer, &length));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(length, 0);
}

}  // namespace
