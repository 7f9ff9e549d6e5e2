// The service address rule, the requests built outside the extended-rights
// record, and the reading of the service's responses.
#include "extpolicy/ServiceMessages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ExtPolicyTestSupport.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "win32/text.h"

namespace {

using exttest::Doc;
using exttest::TextOf;

// The only address LogDatabaseOf answers for. The comparison is on the whole text, so another
// spelling of the same address, such as one with a trailing slash, counts as unknown.
constexpr char16_t kLogUrl[] = u"https://log.example.com/_wmcs/qxrmsext/qxrmsextservice.asmx";

// Answers FALSE for every address, just to fill the first slot of the query table.
BOOL NoRevocation(const WCHAR*) { return FALSE; }
// Stands in for the lookup of a server's log database. On a match it fills both outputs, and those
// texts reappear as ConnectionInfo and Table in the expected LogUserOperation requests. On any
// other address it returns FALSE and leaves both alone. The address must not be null, because a
// std::u16string is built from it before the comparison.
BOOL LogDatabaseOf(const WCHAR* url, WStr connection, WStr table) {
  if (std::u16string(url) != kLogUrl) return FALSE;
  HostWideStringSetText(connection, u"Server=db01;Database=RmsLog;Integrated Security=true");
  HostWideStringSetText(table, u"UsageLog");
  return TRUE;
}

// Installs the two stub queries around each test, so building a log request depends on fixed
// answers rather than on a real configuration store. A test may clear the queries itself, since
// TearDown only sets them to null again.
class ServiceMessagesTest : public exttest::ExtPolicyTest {
 protected:
  void SetUp() override {
    exttest::ExtPolicyTest::SetUp();
    // Static, so the table outlives SetUp and the pointer handed over stays valid while the test
    // body runs.
    static const ServerConfigQueries queries{&NoRevocation, &LogDatabaseOf};
    SetServerConfigQueries(&queries);
  }
  void TearDown() override {
    // Undone before the base class's teardown, in the reverse order of SetUp, so the stubs do not
    // carry over into a later test.
    SetServerConfigQueries(nullptr);
    exttest::ExtPolicyTest::TearDown();
  }
  // The day of the week and the milliseconds stay zero from the initializer; the expected dates
  // show neither.
  static SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    return t;
  }
};

// ---- Service address

TEST_F(ServiceMessagesTest, ServiceUrlReplacesTheLastPathSegment) {
  // Everything after the last slash is replaced. Without a trailing slash "licensing" is dropped;
  // with one, the last segment is empty, so "licensing" stays and the service path follows it.
  // Text with no slash, such as "rmsserver", is dropped whole, which leaves a bare path beginning
  // with a slash. The map runs the cases in key order, not in the order written here.
  const std::map<std::u16string, std::u16string> cases = {
      {u"https://rms.example.com/_wmcs/licensing", u"https://rms.example.com/_wmcs/qxrmsext/qxrmsextservice.asmx"},
      {u"https://rms.example.com/_wmcs/licensing/", u"https://rms.example.com/_wmcs/licensing/qxrmsext/qxrmsextservice.asmx"},
      {u"http://rms:8080/licensing", u"http://rms:8080/qxrmsext/qxrmsextservice.asmx"},
      {u"rmsserver", u"/qxrmsext/qxrmsextservice.asmx"},
      {u"", u"/qxrmsext/qxrmsextservice.asmx"},
  };
  for (const auto& [licensing, service] : cases) {
    SCOPED_TRACE(qw::WideToUtf8(licensing));
    EXPECT_EQ(ServiceUrlFromLicensingUrl(licensing.c_str()), service);
  }
  // Null gives the same bare path as an empty address.
  EXPECT_EQ(ServiceUrlFromLicensingUrl(nullptr), u"/qxrmsext/qxrmsextservice.asmx");
}

struct IssuerCase {
  const char* name;
  const WCHAR* intranet;
  const WCHAR* extranet;
  // The expected service address, after the last path segment of the chosen licensing address is
  // replaced.
  std::u16string address;
};

TEST_F(ServiceMessagesTest, IssuerServiceUrlPrefersTheIntranetAddress) {
  // The extranet address is used when the intranet one is null or empty, so both forms of
  // "missing" have a case. When both are present the extranet address has no effect on the result.
  const std::vector<IssuerCase> cases = {
      {"both", u"https://in.corp/_wmcs/licensing", u"https://out.example.com/_wmcs/licensing",
       u"https://in.corp/_wmcs/qxrmsext/qxrmsextservice.asmx"},
      {"empty intranet", u"", u"https://out.example.com/_wmcs/licensing",
       u"https://out.example.com/_wmcs/qxrmsext/qxrmsextservice.asmx"},
      {"null intranet", nullptr, u"https://out.example.com/_wmcs/licensing",
       u"https://out.example.com/_wmcs/qxrmsext/qxrmsextservice.asmx"},
      {"intranet only", u"https://in.corp/_wmcs/licensing", nullptr, u"https://in.corp/_wmcs/qxrmsext/qxrmsextservice.asmx"},
      {"none", nullptr, nullptr, u"/qxrmsext/qxrmsextservice.asmx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IPC_TEMPLATE_ISSUER issuer{{c.intranet, c.extranet}, u"Contoso RMS"};
    CHostWideString address(u"old", -1);
    // TRUE is expected even for an issuer with neither address, where the output is only the bare
    // service path. A caller therefore cannot take TRUE to mean that a host is present.
    EXPECT_TRUE(ExtensionConfigStore::BuildServiceUrl(&issuer, address));
    EXPECT_EQ(TextOf(address), c.address);
  }
  // Only a null issuer fails, and then the caller's earlier text must survive.
  CHostWideString untouched(u"old", -1);
  EXPECT_FALSE(ExtensionConfigStore::BuildServiceUrl(nullptr, untouched));
  EXPECT_EQ(TextOf(untouched), u"old");
}

// ---- Requests

TEST_F(ServiceMessagesTest, RequestsBuiltOutsideTheRecord) {
  struct Case {
    const char* name;
    // Wraps each builder with its arguments already bound, so builders with different signatures
    // can share one checking loop.
    std::function<BOOL(WStr)> build;
    std::u16string request;
  };
  // Month, day, hour and minute have one digit each, so the expected "2024-03-07 09:05:00" also
  // proves the zero padding. The lambdas below hold this by reference, so it must be declared
  // before the case list and outlive it.
  const SYSTEMTIME when = Time(2024, 3, 7, 9, 5, 0);
  const std::vector<Case> cases = {
      {"GetExConfiguration",
       [](WStr t) { return ExtensionConfigStore::BuildExConfigurationRequest(u"ADRMS", kLogUrl, t); },
       uR"(<WBSRVC_Request Method="GetExConfiguration" Server="ADRMS" URL="https://log.example.com/_wmcs/qxrmsext/qxrmsextservice.asmx"/>)"},
      {"GetExConfiguration without a name",
       [](WStr t) { return ExtensionConfigStore::BuildExConfigurationRequest(nullptr, nullptr, t); },
       uR"(<WBSRVC_Request Method="GetExConfiguration" Server="" URL=""/>)"},
      {"GetLogInfoCount", [](WStr t) { return BuildGetLogInfoCountRequest(t); },
       uR"(<WBSRVC_Request Method="GetLogInfoCount"/>)"},
      {"LogUserOperation with its date",
       [](WStr t) {
         // A date given as text is written as it stands. The printer name holds angle brackets, an
         // ampersand and quotes, which must come out as entities or the attribute would end early
         // or the XML break.
         return BuildLogUserOperationRequest(u"bob@example.com", u"10.0.0.7", u"Printed", u"Q3 report.pdf",
                                             u"Office <2nd> & \"Color\"", u"1-3, 5", 2, u"Success", kLogUrl,
                                             u"2024-03-07 09:05:00", t);
       },
       uR"(<WBSRVC_Request Method="LogUserOperation" ConnectionInfo="Server=db01;Database=RmsLog;Integrated Security=true" Table="UsageLog" User="bob@example.com" IP="10.0.0.7" Action="Printed" FileName="Q3 report.pdf" PrinterName="Office &lt;2nd&gt; &amp; &quot;Color&quot;" PrintRange="1-3, 5" Copies="2" Datetime="2024-03-07 09:05:00" Result="Success"/>)"},
      {"LogUserOperation timed when built",
       [&when](WStr t) {
         // With a null date the builder formats the time passed as the last argument, which makes
         // the result predictable.
         return BuildLogUserOperationRequest(u"bob@example.com", u"", u"Opened", u"a.pdf", u"", u"", 0, u"Fail", kLogUrl,
                                             nullptr, t, &when);
       },
       uR"(<WBSRVC_Request Method="LogUserOperation" ConnectionInfo="Server=db01;Database=RmsLog;Integrated Security=true" Table="UsageLog" User="bob@example.com" IP="" Action="Opened" FileName="a.pdf" PrinterName="" PrintRange="" Copies="0" Datetime="2024-03-07 09:05:00" Result="Fail"/>)"},
      {"LogUserOperation with an empty date and no texts",
       [&when](WStr t) {
         // An empty date is handled like a null one, and null texts become empty attributes rather
         // than being left out. The copy count is written without a range check, so -3 appears as
         // "-3".
         return BuildLogUserOperationRequest(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, -3, nullptr, kLogUrl,
                                             u"", t, &when);
       },
       uR"(<WBSRVC_Request Method="LogUserOperation" ConnectionInfo="Server=db01;Database=RmsLog;Integrated Security=true" Table="UsageLog" User="" IP="" Action="" FileName="" PrinterName="" PrintRange="" Copies="-3" Datetime="2024-03-07 09:05:00" Result=""/>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CHostWideString text(u"old", -1);
    EXPECT_TRUE(c.build(text));
    // The cases list only the inner element; the root with its version attribute is the same for
    // every request and is added here.
    EXPECT_EQ(TextOf(text), Doc(u"<QXRMSRightExt version=\"1\">" + c.request + u"</QXRMSRightExt>"));
  }
}

// The log database is looked up by service address, and without it no request can be built. Each
// failure must return FALSE and leave the output as it was, so a caller never sees a half-written
// request.
TEST_F(ServiceMessagesTest, LogUserOperationNeedsTheServersLogDatabase) {
  // The cast gives the null entry the same type as the literals; a plain nullptr would stop the
  // compiler from deducing one element type for the list.
  for (const WCHAR* url : {u"https://unknown.example.com/qxrmsext/qxrmsextservice.asmx", u"", static_cast<const WCHAR*>(nullptr)}) {
    CHostWideString text(u"old", -1);
    EXPECT_FALSE(BuildLogUserOperationRequest(u"u", u"ip", u"Opened", u"f", u"", u"", 0, u"Success", url, nullptr, text));
    EXPECT_EQ(TextOf(text), u"old");
  }
  // From here even the known address must fail, which shows that the lookup itself is required and
  // not just a recognised address.
  SetServerConfigQueries(nullptr);  // no configuration store
  CHostWideString text(u"old", -1);
  EXPECT_FALSE(BuildLogUserOperationRequest(u"u", u"ip", u"Opened", u"f", u"", u"", 0, u"Success", kLogUrl, nullptr, text));
  EXPECT_EQ(TextOf(text), u"old");
  EXPECT_FALSE(BuildLogUserOperationRequest(u"u", u"ip", u"Opened", u"f", u"", u"", 0, u"Success", kLogUrl, nullptr, nullptr));
}

// No time is passed, so the date comes from the clock and only its shape can be checked, not its
// value.
TEST_F(ServiceMessagesTest, LogUserOperationWithoutDateTakesTheLocalTimeZeroPadded) {
  CHostWideString text;
  ASSERT_TRUE(BuildLogUserOperationRequest(u"u", u"", u"Closed", u"f", u"", u"", 0, u"Success", kLogUrl, nullptr, text));
  const std::string xml = qw::WideToUtf8(TextOf(text));
  const size_t at = xml.find("Datetime=\"");
  ASSERT_NE(at, std::string::npos);
  // Skips the 10 characters of the attribute name, equals sign and opening quote, then takes 19,
  // the length of "2024-03-07 09:05:00".
  const std::string date = xml.substr(at + 10, 19);
  int y, mo, d, h, mi, s;
  char tail = 0;
  // Seven conversions are six numbers plus the character after them. The appended quote is what
  // the last one reads, so reaching it shows that nothing else follows the seconds.
  ASSERT_EQ(std::sscanf((date + "\"").c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail), 7) << date;
  EXPECT_EQ(tail, '"');
  // The scan also accepts one-digit fields, so fixed positions are checked as well. An unpadded
  // month, day or hour would move the first colon from index 13 to 12.
  EXPECT_EQ(date[4], '-');
  EXPECT_EQ(date[13], ':');
}

// ---- Responses

struct ResponseCase {
  const char* name;
  std::u16string text;
  // The number in the Result attribute, not just a flag: the "interval" case expects 5 back. A
  // missing or non-numeric Result gives 0.
  int32_t result;
  int32_t value;      // afterwards; preset 42
  int32_t errorCode;  // afterwards; preset 99
  std::u16string description;  // afterwards; preset "old"
};

// Takes raw attribute text, so a case must escape special characters in its values itself.
std::u16string Response(const std::u16string& attributes) {
  return Doc(u"<QXRMSRightExt version=\"1\"><WBSRVC_Response " + attributes + u"/></QXRMSRightExt>");
}

TEST_F(ServiceMessagesTest, ParseServiceResponseReadsEachMethodsValue) {
  // Method decides which attribute supplies the value, and its case must match exactly. A value
  // that is absent, not a number or belongs to another method leaves the preset 42. Reading the
  // value does not depend on success: without a Result the return is 0, yet the value 4 is still
  // stored.
  const std::vector<ResponseCase> cases = {
      {"open times", Response(uR"(Method="GetDocOpenTimes" DocOpenTimes="4" ErrorCode="0" Result="1" ErrorDes="")"), 1, 4, 0, u""},
      {"print times", Response(uR"(Method="GetDocPrintTimes" DocPrintTimes="0" ErrorCode="0" Result="1" ErrorDes="OK")"), 1, 0, 0, u"OK"},
      {"content revoked", Response(uR"(Method="IsContentRevoked" Revoked="1" ErrorCode="0" Result="1")"), 1, 1, 0, u""},
      {"user not revoked", Response(uR"(Method="IsUserRevoked" Revoked="0" ErrorCode="0" Result="1")"), 1, 0, 0, u""},
      {"interval", Response(uR"(Method="GetRevocationIntervalTime" RevocationIntervalTime="300" Result="5")"), 5, 300, 99, u""},
      {"another method's value is not read", Response(uR"(Method="SaveDocInfo" DocOpenTimes="4" Revoked="1" Result="1")"), 1, 42, 99, u""},
      {"value of the wrong attribute", Response(uR"(Method="GetDocOpenTimes" DocPrintTimes="4" Result="1")"), 1, 42, 99, u""},
      {"method differs in case", Response(uR"(Method="getdocopentimes" DocOpenTimes="4" Result="1")"), 1, 42, 99, u""},
      {"no method", Response(uR"(DocOpenTimes="4" Result="1")"), 1, 42, 99, u""},
      {"failure with the service's error",
       Response(uR"(Method="GetDocPrintTimes" ErrorCode="11007" Result="0" ErrorDes="Document &lt;x&gt; not found")"), 0, 42,
       11007, u"Document <x> not found"},
      {"negative error code", Response(uR"(Method="DecreaseOpenTimes" ErrorCode="-1" Result="0" ErrorDes="Database down")"), 0, 42, -1,
       u"Database down"},
      {"no Result is failure", Response(uR"(Method="GetDocOpenTimes" DocOpenTimes="4" ErrorCode="0")"), 0, 4, 0, u""},
      {"numbers that are not numbers", Response(uR"(Method="GetDocOpenTimes" DocOpenTimes="four" ErrorCode="x" Result="yes")"), 0, 42, 99, u""},
      {"nothing but the element", Response(u""), 0, 42, 99, u""},
      {"first response of several",
       Doc(uR"(<QXRMSRightExt><Other/><WBSRVC_Response Method="IsUserRevoked" Revoked="1" Result="1"/><WBSRVC_Response Method="IsUserRevoked" Revoked="0" Result="0"/></QXRMSRightExt>)"),
       1, 1, 99, u""},
      // Not responses: every output untouched.
      {"wrong root", Doc(uR"(<QXRMSSetting><WBSRVC_Response Method="GetDocOpenTimes" DocOpenTimes="4" Result="1"/></QXRMSSetting>)"), 0,
       42, 99, u"old"},
      {"no response element", Doc(uR"(<QXRMSRightExt><WBSRVC_Request Method="GetDocOpenTimes" Result="1"/></QXRMSRightExt>)"), 0, 42,
       99, u"old"},
      {"root without children", Doc(u"<QXRMSRightExt/>"), 0, 42, 99, u"old"},
      {"response nested deeper",
       Doc(uR"(<QXRMSRightExt><Body><WBSRVC_Response Method="GetDocOpenTimes" DocOpenTimes="4" Result="1"/></Body></QXRMSRightExt>)"), 0,
       42, 99, u"old"},
      {"not well-formed", u"<QXRMSRightExt><WBSRVC_Response Result=\"1\"></QXRMSRightExt>", 0, 42, 99, u"old"},
      {"not XML", u"Result=1", 0, 42, 99, u"old"},
      {"empty", u"", 0, 42, 99, u"old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CHostWideString description(u"old", -1);
    // No case's response carries 99 as its error code or 42 as its value, so an output left alone
    // can be told from one that was written.
    int32_t errorCode = 99;
    int32_t value = 42;
    // The response must be a direct child of the expected root. Other elements before it are
    // skipped, and of several responses only the first counts.
    EXPECT_EQ(ParseServiceResponse(c.text.c_str(), description, &errorCode, &value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(errorCode, c.errorCode);
    // Separates two kinds of failure: a response without ErrorDes empties the description, while
    // text with no usable response leaves "old".
    EXPECT_EQ(TextOf(description), c.description);
  }
}

// Each output may be null, and the result is still returned. Null text counts as failure.
TEST_F(ServiceMessagesTest, ParseServiceResponseTakesMissingOutputs) {
  const std::u16string text = Response(uR"(Method="GetDocOpenTimes" DocOpenTimes="4" ErrorCode="3" Result="1" ErrorDes="x")");
  EXPECT_EQ(ParseServiceResponse(text.c_str(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(ParseServiceResponse(nullptr, nullptr, nullptr, nullptr), 0);
}

struct ExConfigCase {
  const char* name;
  std::u16string text;
  BOOL ok;
  int32_t errorCode;  // preset 99
  // These three are replaced only by non-empty values, whereas the description is emptied when the
  // response has no ErrorDes.
  std::u16string description, plaintext, signature, publicKey;  // preset "old"
};

TEST_F(ServiceMessagesTest, ParseExConfigurationResponseCopiesTheSignedConfiguration) {
  // The configuration is itself XML carried inside an attribute, so it arrives escaped. The parser
  // must hand back the decoded form in plainText.
  const std::u16string plain = uR"(&lt;RMSServer Name=&quot;ADRMS&quot;&gt;&lt;ExtendedRights Status=&quot;1&quot;/&gt;&lt;/RMSServer&gt;)";
  const std::u16string plainText = uR"(<RMSServer Name="ADRMS"><ExtendedRights Status="1"/></RMSServer>)";
  // Method is a gate: unless it is "GetExConfiguration", nothing is written, not even the error
  // code. Past that gate, attributes are copied whatever the Result says.
  const std::vector<ExConfigCase> cases = {
      {"success",
       Response(u"Method=\"GetExConfiguration\" Plaintext=\"" + plain +
                uR"(" SignatureData="c2lnbmF0dXJl" PublicKey="a2V5" ErrorCode="0" Result="1" ErrorDes="")"),
       TRUE, 0, u"", plainText, u"c2lnbmF0dXJl", u"a2V5"},
      {"failure still copies the plaintext",
       Response(u"Method=\"GetExConfiguration\" Plaintext=\"" + plain + uR"(" ErrorCode="11007" Result="0" ErrorDes="Unknown server")"),
       FALSE, 11007, u"Unknown server", plainText, u"old", u"old"},
      {"empty values are not copied",
       Response(uR"(Method="GetExConfiguration" Plaintext="" SignatureData="" PublicKey="" Result="1")"), TRUE, 99, u"", u"old",
       u"old", u"old"},
      {"no Result", Response(uR"(Method="GetExConfiguration" PublicKey="a2V5")"), FALSE, 99, u"", u"old", u"old", u"a2V5"},
      // Not a "GetExConfiguration" response: every output untouched.
      {"another method", Response(uR"(Method="GetLogInfoCount" Plaintext="x" ErrorCode="0" Result="1")"), FALSE, 99, u"old", u"old",
       u"old", u"old"},
      {"no method", Response(uR"(Plaintext="x" Result="1")"), FALSE, 99, u"old", u"old", u"old", u"old"},
      {"wrong root", Doc(uR"(<RMSServer><WBSRVC_Response Method="GetExConfiguration" Result="1"/></RMSServer>)"), FALSE, 99, u"old",
       u"old", u"old", u"old"},
      {"not XML", u"GetExConfiguration", FALSE, 99, u"old", u"old", u"old", u"old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CHostWideString description(u"old", -1), plaintext(u"old", -1), signature(u"old", -1), publicKey(u"old", -1);
    int32_t errorCode = 99;
    // A FALSE return does not mean the outputs are unchanged. The failure case still delivers the
    // plaintext, and the one without a Result still delivers the public key, so callers must test
    // the return value before using them.
    EXPECT_EQ(ParseExConfigurationResponse(c.text.c_str(), description, &errorCode, plaintext, signature, publicKey), c.ok);
    EXPECT_EQ(errorCode, c.errorCode);
    EXPECT_EQ(TextOf(description), c.description);
    EXPECT_EQ(TextOf(plaintext), c.plaintext);
    EXPECT_EQ(TextOf(signature), c.signature);
    EXPECT_EQ(TextOf(publicKey), c.publicKey);
  }
  EXPECT_FALSE(ParseExConfigurationResponse(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  // Relies on the "success" case staying first in the list. Success must be reported even when no
  // output is wanted.
  EXPECT_TRUE(ParseExConfigurationResponse(cases[0].text.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
