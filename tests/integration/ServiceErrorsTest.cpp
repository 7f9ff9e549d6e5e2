// Every way an exchange fails, made by the real service's fault injection or
// by stopping it, and the message box text that reaches the user.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RoundTripFixture.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "extpolicy/RightsExtension.h"
#include "extpolicy/ServiceClient.h"
#include "shell/QIPCPlgApp.h"
#include "webservice/HttpCallWebService.h"
#include "win32/text.h"

namespace itest {
namespace {

// The same id in wide and narrow form: the client's record sends the first and the admin commands
// register the second, so the two must stay equal.
constexpr char16_t kDocument[] = u"{6F1C2A10-DOC-0002}";
constexpr char kDocumentId[] = "{6F1C2A10-DOC-0002}";

// One reporting call of the client, made with a document that the service
// has registered.
struct ReportingCall {
  const char* method;
  bool namesDocument;  // 11007 shows the document's file name, not the service's text
  // Makes the whole exchange against `url`; the tests expect 0 for success and 1 for a reported
  // failure.
  std::function<int32_t(const std::u16string& url)> call;
};

// Builds the request that `selector` names from a record whose id, user and limits of 5 match what
// ServiceErrorsTest::SetUp registers.
std::u16string Request(int32_t selector) {
  RightsExtension record(kDocument, u"Confidential", u"bob@example.com", u"Plan.pdf");
  record.SetOpenTimes(5);
  record.SetPrintTimes(5);
  return RequestText(record, selector);
}

// Wraps the client's calls in one signature so that a test can loop over them. Output values are
// dropped, as only the result and the message box matter here. The two revocation checks pass
// FALSE as their last argument, which makes a failure show a box; the periodic test below passes
// TRUE and gets the revocation hook instead.
std::vector<ReportingCall> ReportingCalls() {
  return {
      {"SaveDocInfo", false,
       [](const std::u16string& url) {
         return CallSaveDocInfo(Request(RightsExtension::kSaveDocInfo).c_str(), url.c_str());
       }},
      {"DecreaseOpenTimes", false,
       [](const std::u16string& url) {
         return CallDecreaseOpenTimes(Request(RightsExtension::kDecreaseOpenTimes).c_str(), url.c_str());
       }},
      {"DecreasePrintTimes", false,
       [](const std::u16string& url) {
         return CallDecreasePrintTimes(Request(RightsExtension::kDecreasePrintTimes).c_str(), url.c_str());
       }},
      {"GetDocOpenTimes", true,
       [](const std::u16string& url) {
         int32_t count = 0;
         return CallGetDocOpenTimes(Request(RightsExtension::kGetDocOpenTimes).c_str(), url.c_str(), nullptr, &count);
       }},
      {"GetDocPrintTimes", true,
       [](const std::u16string& url) {
         int32_t count = 0;
         return CallGetDocPrintTimes(Request(RightsExtension::kGetDocPrintTimes).c_str(), url.c_str(), nullptr,
                                     &count);
       }},
      {"GetRevocationIntervalTime", false,
       [](const std::u16string& url) {
         int32_t interval = 0;
         return CallGetRevocationIntervalTime(Request(RightsExtension::kGetRevocationIntervalTime).c_str(),
                                              url.c_str(), &interval);
       }},
      {"IsContentRevoked", true,
       [](const std::u16string& url) {
         int32_t revoked = 0;
         return CallIsContentRevoked(Request(RightsExtension::kIsContentRevoked).c_str(), url.c_str(), nullptr,
                                     &revoked, FALSE);
       }},
      {"IsUserRevoked", false,
       [](const std::u16string& url) {
         int32_t revoked = 0;
         return CallIsUserRevoked(Request(RightsExtension::kIsUserRevoked).c_str(), url.c_str(), &revoked, FALSE);
       }},
  };
}

class ServiceErrorsTest : public RoundTripTest {
 protected:
  // The base must run first: it creates the state folder that Admin works on and starts the
  // service. The document is registered so that a call fails only through an injected fault or a
  // stopped service.
  void SetUp() override {
    RoundTripTest::SetUp();
    Admin({"document", "--id", kDocumentId, "--open", "5", "--print", "5", "--creator", "bob@example.com"});
  }
};

// Runs each of the twelve faults against all eight calls. The icon depends on the code: 1 and 2
// show the information icon, the rest the error icon. Negative codes come from the transport and
// end up in the general server error text, except -1, where the service's own description is shown
// as it stands.
TEST_F(ServiceErrorsTest, EveryReportingCallShowsTheFailureAsTheErrorTableSays) {
  struct Case {
    const char* name;
    std::string kind;
    std::vector<std::string> more;
    std::u16string text;          // what the user reads
    std::u16string documentText;  // for the calls that name the document
    UINT flags;
  };
  const std::u16string german = u"Die Datenbank ist gesperrt \u2013 bitte sp\u00e4ter";
  const std::vector<Case> cases = {
      {"revoked content", "error", {"--code", "1", "--text", "Plan.pdf"}, RevokedText(u"Plan.pdf"),
       RevokedText(u"Plan.pdf"), kInformationIcon},
      {"revoked certificate", "error", {"--code", "2", "--text", "unused"}, CertificateRevokedText(),
       CertificateRevokedText(), kInformationIcon},
      // The document's file name stands in place of the service's text; the
      // client has none for a document the host has not given it.
      {"not in the database", "error", {"--code", "11007", "--text", "gone.pdf"}, NotInDatabaseText(u"gone.pdf"),
       NotInDatabaseText(u""), kErrorIcon},
      {"the service's description", "error", {"--code", "-1", "--text", qw::WideToUtf8(german)}, german, german,
       kErrorIcon},
      {"another code", "error", {"--code", "42", "--text", "whatever"}, ServerErrorText(42), ServerErrorText(42),
       kErrorIcon},
      {"HTTP 500", "http500", {}, ServerErrorText(WEBSERVICE_E_HTTP_STATUS_BASE - 500),
       ServerErrorText(WEBSERVICE_E_HTTP_STATUS_BASE - 500), kErrorIcon},
      {"connection dropped", "drop", {}, ServerErrorText(WEBSERVICE_E_TRANSFER),
       ServerErrorText(WEBSERVICE_E_TRANSFER), kErrorIcon},
      {"empty body", "empty", {}, ServerErrorText(WEBSERVICE_E_BAD_ANSWER), ServerErrorText(WEBSERVICE_E_BAD_ANSWER),
       kErrorIcon},
      {"not the answer document", "garbage", {}, ServerErrorText(WEBSERVICE_E_BAD_ANSWER),
       ServerErrorText(WEBSERVICE_E_BAD_ANSWER), kErrorIcon},
      // The transport succeeded, but what it brought is no response: code 0.
      {"empty answer", "empty_envelope", {}, ServerErrorText(0), ServerErrorText(0), kErrorIcon},
      {"answer that does not open", "garbage_envelope", {}, ServerErrorText(0), ServerErrorText(0), kErrorIcon},
      {"another root", "wrong_root", {}, ServerErrorText(0), ServerErrorText(0), kErrorIcon},
  };
  const auto calls = ReportingCalls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault applies to every method and stays in force for the whole inner loop; the next case
    // injects its own without clearing this one.
    InjectFault("*", c.kind, c.more);
    for (const ReportingCall& call : calls) {
      SCOPED_TRACE(call.method);
      // The answer must be queued before the call, because the box is shown and answered while the
      // call is still running.
      AnswerNextBox();
      EXPECT_EQ(call.call(url_), 1);
      ExpectOneBox(call.namesDocument ? c.documentText : c.text, c.flags);
    }
  }
  // These calls report through a box alone; nothing may reach the message window as well.
  EXPECT_TRUE(TakePosts(kServiceErrorMessage).empty());

  // Once the faults are gone every call succeeds again, silently.
  Admin({"fault", "--clear"});
  for (const ReportingCall& call : calls) {
    SCOPED_TRACE(call.method);
    EXPECT_EQ(call.call(url_), 0);
  }
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ServiceErrorsTest, StoppedServiceIsATransportFailure) {
  // url_ keeps the address after the stop, so the calls below go to a port where the service no
  // longer listens.
  ASSERT_EQ(service_->Stop(), 0);
  for (const ReportingCall& call : ReportingCalls()) {
    SCOPED_TRACE(call.method);
    AnswerNextBox();
    EXPECT_EQ(call.call(url_), 1);
    ExpectOneBox(ServerErrorText(WEBSERVICE_E_CONNECT), kErrorIcon);
  }

  // The calls of worker threads post instead, and only when asked to.
  CHostWideString request;
  ASSERT_TRUE(ExtensionConfigStore::BuildExConfigurationRequest(u"Contoso RMS", url_.c_str(), request));
  CHostWideString response(u"unchanged", -1);
  // The third argument decides whether a failure is posted. With FALSE the caller learns of it
  // only through the returned code, with TRUE exactly one message arrives too.
  EXPECT_EQ(CallGetExConfiguration(request.Text(), url_.c_str(), FALSE, nullptr, response), WEBSERVICE_E_CONNECT);
  EXPECT_TRUE(TakePosts().empty());
  EXPECT_EQ(CallGetExConfiguration(request.Text(), url_.c_str(), TRUE, nullptr, response), WEBSERVICE_E_CONNECT);
  // A failed call must leave the caller's response as it was, which the preset word makes visible.
  EXPECT_EQ(std::u16string(response.Text()), u"unchanged");
  const auto posts = TakePosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].message, kServiceErrorMessage);
  EXPECT_EQ(posts[0].code, WEBSERVICE_E_CONNECT);
  EXPECT_FALSE(posts[0].hasText);
  // A failed configuration request must not leave the server marked as a known log server.
  EXPECT_FALSE(theApp.IsKnownLogServer(url_.c_str()));

  EXPECT_FALSE(CallGetLogInfoCount(url_.c_str()));
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(TakePosts().empty());
}

// The revocation of the active document as the periodic checks call it.
struct Revocation {
  // The arguments of one hook call, with the text copied so that it can be checked after the call
  // has returned.
  int32_t closeFlag1, closeFlag2, code;
  std::u16string text;
};
// Globals, because the hook is a plain function pointer and cannot carry test state; each case
// resets both before its call.
std::vector<Revocation> g_revocations;
int32_t g_carriedOut = 0;
// Stands in for closing the document: it records the request and returns what the current case
// prescribes, 1 for carried out and 0 for not.
int32_t RecordRevocation(int32_t closeFlag1, int32_t closeFlag2, int32_t code, const WCHAR* text) {
  g_revocations.push_back({closeFlag1, closeFlag2, code, text});
  return g_carriedOut;
}

// With TRUE as last argument a failed check goes to the hook, and the hook's answer shapes the
// outcome. If it returns 0, the call yields 0 and sets `revoked` to 0. If it returns 1, `revoked`
// keeps its preset 5, and the result is 1 for the transport failure but 0 for code 1 from the
// service. The code -2500 is the HTTP status 500 taken from a base of -2000.
TEST_F(ServiceErrorsTest, PeriodicChecksRevokeTheActiveDocumentInsteadOfShowingTheFailure) {
  struct Case {
    const char* name;
    bool userCheck;
    std::string kind;
    std::vector<std::string> more;
    int32_t carriedOut;
    int32_t result, revoked;  // revoked preset 5
    int32_t code;
    std::u16string text;
  };
  const std::vector<Case> cases = {
      {"transport failure, revoked", false, "http500", {}, 1, 1, 5, -2500, u""},
      {"transport failure, not revoked", false, "http500", {}, 0, 0, 0, -2500, u""},
      {"user check, dropped", true, "drop", {}, 0, 0, 0, WEBSERVICE_E_TRANSFER, u""},
      {"content revoked by code", false, "error", {"--code", "1", "--text", "Plan.pdf"}, 1, 0, 5, 1, u"Plan.pdf"},
      {"document unknown", false, "error", {"--code", "11007", "--text", "x"}, 0, 0, 0, 11007, u""},
      {"certificate revoked", true, "error", {"--code", "2", "--text", "Account closed"}, 0, 0, 0, 2,
       u"Account closed"},
  };
  SetRevokeActiveDocumentHook(&RecordRevocation);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the method under test is made to fail, unlike the \"*\" used above.
    InjectFault(c.userCheck ? "IsUserRevoked" : "IsContentRevoked", c.kind, c.more);
    g_revocations.clear();
    g_carriedOut = c.carriedOut;
    // The preset 5 is neither of the answers 0 and 1, so an output left untouched can be told from
    // one that was written.
    int32_t revoked = 5;
    const int32_t result =
        c.userCheck
            ? CallIsUserRevoked(Request(RightsExtension::kIsUserRevoked).c_str(), url_.c_str(), &revoked, TRUE)
            : CallIsContentRevoked(Request(RightsExtension::kIsContentRevoked).c_str(), url_.c_str(), nullptr,
                                   &revoked, TRUE);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(revoked, c.revoked);
    // ASSERT, because the lines below index the first element.
    ASSERT_EQ(g_revocations.size(), 1u);
    EXPECT_EQ(g_revocations[0].closeFlag1, 1);
    EXPECT_EQ(g_revocations[0].closeFlag2, 1);
    EXPECT_EQ(g_revocations[0].code, c.code);
    EXPECT_EQ(qw::WideToUtf8(g_revocations[0].text), qw::WideToUtf8(c.text));
    // The cases alternate between two methods, so a fault left behind could still be waiting when
    // its method is called again.
    Admin({"fault", "--clear"});
  }
  // A check the service answers revokes nothing.
  Admin({"revoke", "--content", kDocumentId});
  g_revocations.clear();
  int32_t revoked = 5;
  // The fault is gone and the content really is revoked: the service answers 1, the call succeeds
  // with 0, and acting on the answer is left to the caller, so the hook stays silent.
  EXPECT_EQ(CallIsContentRevoked(Request(RightsExtension::kIsContentRevoked).c_str(), url_.c_str(), nullptr, &revoked,
                                 TRUE),
            0);
  EXPECT_EQ(revoked, 1);
  EXPECT_TRUE(g_revocations.empty());
  EXPECT_TRUE(Boxes().empty());
}

}  // namespace
}  // namespace itest
