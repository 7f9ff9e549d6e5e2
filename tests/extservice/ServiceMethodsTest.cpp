// The document, count and revocation methods, answered by the real service.
#include <gtest/gtest.h>

#include "ExtServiceTestSupport.h"

namespace exttest {
namespace {

// Starts each test with a running service and no documents; the tests register their own through
// the service or the admin commands.
class MethodsTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    Start();
  }

  // Takes the open count first and the print count second. The fields that no test varies are
  // fixed here, and the creator matters because only the creator may register the same ID again.
  Answer Save(const std::string& id, int open, int print, const std::string& creator = "alice@example.com") {
    return Call("SaveDocInfo", {{"ContentID", id},
                                {"TemplateName", "Confidential"},
                                {"Creator", creator},
                                {"FileName", "report.pdf"},
                                {"CreateDate", "2024-3-7 9:5:0"},
                                {"PrintTimes", std::to_string(print)},
                                {"OpenTimes", std::to_string(open)},
                                {"RevocationFlag", "1"}});
  }
  // Asks for the count a user has left and returns it as the text sent, so "-1" and a missing
  // value stay apart. A refused request is recorded as a failure and gives an empty string.
  std::string Left(const std::string& method, const std::string& user, const std::string& id) {
    const Answer a = Call(method, {{"UserEmail", user}, {"ContentID", id}});
    EXPECT_EQ(a.Result(), 1) << a.Attr("ErrorDes");
    return a.Attr(method == "GetDocOpenTimes" ? "DocOpenTimes" : "DocPrintTimes");
  }
  Answer Decrease(const std::string& method, const std::string& user, const std::string& id) {
    return Call(method, {{"UserEmail", user}, {"ContentID", id}});
  }
};

TEST_F(MethodsTest, SaveDocInfoRegistersTheDocumentAsSent) {
  const Answer a = Save("{DOC-1}", 3, 2);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.root, "QXRMSRightExt");
  // The map of attributes loses their order, so the order is checked through the separate list.
  EXPECT_EQ(a.order, (std::vector<std::string>{"Method", "ErrorCode", "Result", "ErrorDes"}));
  EXPECT_EQ(a.Attr("Method"), "SaveDocInfo");
  EXPECT_EQ(a.Attr("ErrorCode"), "0");
  EXPECT_EQ(a.Attr("Result"), "1");
  EXPECT_EQ(a.Attr("ErrorDes"), "");
  EXPECT_EQ(Left("GetDocOpenTimes", "bob@example.com", "{DOC-1}"), "3");
  EXPECT_EQ(Left("GetDocPrintTimes", "bob@example.com", "{DOC-1}"), "2");

  // A separate process reads the state folder while the service runs, so the registration must
  // have been stored there, not just kept in memory.
  const ToolRun show = RunTool({"show", "--state", dirs_.state});
  ASSERT_EQ(show.exitCode, 0) << show.err;
  for (const char* line :
       {"id = {DOC-1}", "template = Confidential", "creator = alice@example.com", "file = report.pdf",
        "created = 2024-3-7 9:5:0", "open_times = 3", "print_times = 2", "revocation_flag = 1"}) {
    EXPECT_NE(show.out.find(line), std::string::npos) << line << "\n" << show.out;
  }
}

// Each method that answers with a value: the value's attribute comes between
// Method and ErrorCode.
TEST_F(MethodsTest, ValueMethodsAnswerTheirAttribute) {
  // Set from outside while the service is running, so the answers below also show that it notices
  // such changes. The print count of -1 means unlimited and is answered as it stands.
  Admin({"document", "--id", "{DOC-2}", "--open", "4", "--print", "-1"});
  Admin({"interval", "120"});
  struct Case {
    std::string method;
    Attributes request;
    std::string attribute;
    std::string value;
  } cases[] = {
      {"GetDocOpenTimes", {{"UserEmail", "u@x"}, {"ContentID", "{DOC-2}"}}, "DocOpenTimes", "4"},
      {"GetDocPrintTimes", {{"UserEmail", "u@x"}, {"ContentID", "{DOC-2}"}}, "DocPrintTimes", "-1"},
      {"GetRevocationIntervalTime", {}, "RevocationIntervalTime", "120"},
      {"IsContentRevoked", {{"ContentID", "{DOC-2}"}}, "Revoked", "0"},
      {"IsUserRevoked", {{"UserEmail", "u@x"}}, "Revoked", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const Answer a = Call(c.method, c.request);
    ASSERT_EQ(a.Result(), 1) << a.Attr("ErrorDes");
    EXPECT_EQ(a.Attr("Method"), c.method);
    EXPECT_EQ(a.Attr(c.attribute), c.value);
    EXPECT_EQ(a.order, (std::vector<std::string>{"Method", c.attribute, "ErrorCode", "Result", "ErrorDes"}));
  }
}

TEST_F(MethodsTest, RevocationIntervalDefaultsToFiveMinutes) {
  // 300 seconds, with no interval set in the state folder.
  EXPECT_EQ(Call("GetRevocationIntervalTime").Attr("RevocationIntervalTime"), "300");
}

TEST_F(MethodsTest, CountsGoDownPerUserUntilNoneAreLeft) {
  // Two opens and one print: the two decreases below take alice from 2 to 1 to 0.
  ASSERT_EQ(Save("{DOC-3}", 2, 1).Result(), 1);
  EXPECT_EQ(Decrease("DecreaseOpenTimes", "alice@example.com", "{DOC-3}").Result(), 1);
  // The same user in other letter case.
  EXPECT_EQ(Decrease("DecreaseOpenTimes", "Alice@Example.COM", "{DOC-3}").Result(), 1);
  EXPECT_EQ(Left("GetDocOpenTimes", "alice@example.com", "{DOC-3}"), "0");

  const Answer none = Decrease("DecreaseOpenTimes", "alice@example.com", "{DOC-3}");
  EXPECT_EQ(none.Result(), 0);
  // A used-up count is refused with -1, which tells it apart from the 11007 of an unknown
  // document.
  EXPECT_EQ(none.ErrorCode(), -1);
  EXPECT_FALSE(none.Attr("ErrorDes").empty());
  // The refused decrease must leave 0; going on to -1 would turn a used-up count into an unlimited
  // one.
  EXPECT_EQ(Left("GetDocOpenTimes", "alice@example.com", "{DOC-3}"), "0");

  // Another user still has the document's allowance, and prints are apart.
  EXPECT_EQ(Left("GetDocOpenTimes", "bob@example.com", "{DOC-3}"), "2");
  EXPECT_EQ(Left("GetDocPrintTimes", "alice@example.com", "{DOC-3}"), "1");
  EXPECT_EQ(Decrease("DecreasePrintTimes", "alice@example.com", "{DOC-3}").Result(), 1);
  EXPECT_EQ(Left("GetDocPrintTimes", "alice@example.com", "{DOC-3}"), "0");
  EXPECT_EQ(Decrease("DecreasePrintTimes", "alice@example.com", "{DOC-3}").Result(), 0);
  EXPECT_EQ(Left("GetDocPrintTimes", "bob@example.com", "{DOC-3}"), "1");
}

TEST_F(MethodsTest, UnlimitedCountsStayUnlimited) {
  ASSERT_EQ(Save("{DOC-4}", -1, -1).Result(), 1);
  for (const char* method : {"DecreaseOpenTimes", "DecreasePrintTimes"}) {
    // The decrease succeeds but must not subtract: -1 would become -2, which is not a valid count.
    EXPECT_EQ(Decrease(method, "alice@example.com", "{DOC-4}").Result(), 1) << method;
  }
  EXPECT_EQ(Left("GetDocOpenTimes", "alice@example.com", "{DOC-4}"), "-1");
  EXPECT_EQ(Left("GetDocPrintTimes", "alice@example.com", "{DOC-4}"), "-1");
}

TEST_F(MethodsTest, UnknownDocumentsAnswer11007) {
  for (const char* method :
       {"GetDocOpenTimes", "GetDocPrintTimes", "DecreaseOpenTimes", "DecreasePrintTimes", "IsContentRevoked"}) {
    SCOPED_TRACE(method);
    // One request serves all five methods; the revocation query is sent a user although the other
    // tests call it without one.
    const Answer a = Call(method, {{"UserEmail", "u@x"}, {"ContentID", "{NOT-THERE}"}});
    EXPECT_EQ(a.Attr("Method"), method);
    EXPECT_EQ(a.Result(), 0);
    EXPECT_EQ(a.ErrorCode(), 11007);
    // A refusal carries no value, so a client cannot mistake a default for a real count.
    EXPECT_FALSE(a.Has("DocOpenTimes") || a.Has("DocPrintTimes") || a.Has("Revoked"));
  }
}

TEST_F(MethodsTest, RevocationsSetWhileRunningAreAnswered) {
  ASSERT_EQ(Save("{DOC-5}", -1, -1).Result(), 1);
  // One command takes several IDs and a user together, and the service is not restarted before the
  // questions below.
  Admin({"revoke", "--content", "{DOC-5}", "--content", "{UNREGISTERED}", "--user", "Mallory@Example.com"});
  EXPECT_EQ(Call("IsContentRevoked", {{"ContentID", "{DOC-5}"}}).Attr("Revoked"), "1");
  // A revoked ID needs no registration.
  EXPECT_EQ(Call("IsContentRevoked", {{"ContentID", "{UNREGISTERED}"}}).Attr("Revoked"), "1");
  EXPECT_EQ(Call("IsUserRevoked", {{"UserEmail", "mallory@example.com"}}).Attr("Revoked"), "1");
  // A user nobody has revoked answers 0, and unlike a document needs no registration for that.
  EXPECT_EQ(Call("IsUserRevoked", {{"UserEmail", "alice@example.com"}}).Attr("Revoked"), "0");

  // The user is given in a third letter case, so removing a revocation must ignore case just as
  // the lookup does.
  Admin({"unrevoke", "--content", "{DOC-5}", "--user", "MALLORY@example.com"});
  EXPECT_EQ(Call("IsContentRevoked", {{"ContentID", "{DOC-5}"}}).Attr("Revoked"), "0");
  EXPECT_EQ(Call("IsUserRevoked", {{"UserEmail", "mallory@example.com"}}).Attr("Revoked"), "0");
}

TEST_F(MethodsTest, RegisteringAgainIsForTheAuthorAndRestartsTheCounts) {
  ASSERT_EQ(Save("{DOC-6}", 1, 1).Result(), 1);
  // Uses up bob's single open, so that the later checks can tell a fresh count from a kept one.
  ASSERT_EQ(Decrease("DecreaseOpenTimes", "bob@example.com", "{DOC-6}").Result(), 1);

  const Answer other = Save("{DOC-6}", 50, 50, "mallory@example.com");
  EXPECT_EQ(other.Result(), 0);
  EXPECT_EQ(other.ErrorCode(), -1);
  // Carol has no count of her own yet and sees the document's allowance: still 1, not the 50 of
  // the refused registration.
  EXPECT_EQ(Left("GetDocOpenTimes", "carol@example.com", "{DOC-6}"), "1");
  EXPECT_EQ(Left("GetDocOpenTimes", "bob@example.com", "{DOC-6}"), "0");

  // The creator is compared without regard to letter case, so this is the same author and the
  // registration goes through.
  ASSERT_EQ(Save("{DOC-6}", 5, 1, "ALICE@example.com").Result(), 1);
  // Bob had 0 left; the new registration drops his own count, and he starts again from 5.
  EXPECT_EQ(Left("GetDocOpenTimes", "bob@example.com", "{DOC-6}"), "5");
}

// Requests the service cannot carry out get Result 0 with code -1 and a
// description, under the method the address named.
TEST_F(MethodsTest, BadRequestsAreRefusedWithADescription) {
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // Holds the whole request text, so that a case can send XML which RequestText would not produce.
  struct Case {
    const char* what;
    std::string method;
    std::string text;
  } cases[] = {
      {"no content ID", "SaveDocInfo", RequestText("SaveDocInfo", {{"OpenTimes", "1"}})},
      {"count not a number", "SaveDocInfo", RequestText("SaveDocInfo", {{"ContentID", "{X}"}, {"OpenTimes", "abc"}})},
      {"count below -1", "SaveDocInfo", RequestText("SaveDocInfo", {{"ContentID", "{X}"}, {"PrintTimes", "-2"}})},
      {"count past 32 bits", "SaveDocInfo",
       RequestText("SaveDocInfo", {{"ContentID", "{X}"}, {"OpenTimes", "4294967296"}})},
      {"no user", "GetDocOpenTimes", RequestText("GetDocOpenTimes", {{"ContentID", "{X}"}})},
      {"other root", "GetRevocationIntervalTime",
       declaration + "<Other><WBSRVC_Request Method=\"GetRevocationIntervalTime\"/></Other>"},
      {"no request element", "GetRevocationIntervalTime",
       declaration + "<QXRMSRightExt version=\"1\"><RightInfo/></QXRMSRightExt>"},
      {"method differs from the address", "GetRevocationIntervalTime",
       RequestText("IsUserRevoked", {{"UserEmail", "u@x"}})},
      {"not XML", "GetRevocationIntervalTime", "<QXRMSRightExt"},
      {"document type", "GetRevocationIntervalTime",
       declaration + "<!DOCTYPE QXRMSRightExt [<!ENTITY e \"x\">]><QXRMSRightExt><WBSRVC_Request "
                     "Method=\"GetRevocationIntervalTime\"/></QXRMSRightExt>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Goes straight to the process and not through the fixture, which would build a proper request
    // whose method matches the address.
    const Answer a = service_->Call(c.method, c.text);
    ASSERT_EQ(a.status, 200);
    // Holds even where the text names another method or cannot be read at all.
    EXPECT_EQ(a.Attr("Method"), c.method);
    EXPECT_EQ(a.Result(), 0);
    EXPECT_EQ(a.ErrorCode(), -1);
    EXPECT_FALSE(a.Attr("ErrorDes").empty());
  }
  // Several cases above tried to register this ID, one of them with 4294967296, which is 2 to the
  // power of 32 and would wrap to 0 in 32 bits. It must still be unknown.
  EXPECT_EQ(Call("GetDocOpenTimes", {{"UserEmail", "u@x"}, {"ContentID", "{X}"}}).ErrorCode(), 11007)
      << "a refused registration stores nothing";
}

TEST_F(MethodsTest, StateSurvivesARestart) {
  ASSERT_EQ(Save("{DOC-7}", 3, 2).Result(), 1);
  ASSERT_EQ(Decrease("DecreaseOpenTimes", "bob@example.com", "{DOC-7}").Result(), 1);
  ASSERT_EQ(Decrease("DecreasePrintTimes", "bob@example.com", "{DOC-7}").Result(), 1);
  Admin({"revoke", "--user", "eve@example.com"});
  // Kept to compare after the restart: the same public key shows that the service reads its
  // signing key from the state folder and does not make a new one.
  const std::string key = Call("GetExConfiguration", {{"Server", "RMS"}, {"URL", "http://h/x"}}).Attr("PublicKey");

  // Also checks that the service stops with exit status 0.
  Restart();
  // Bob's own counts were stored, 3 less 1 and 2 less 1, and not only the document's allowance,
  // which carol still sees whole.
  EXPECT_EQ(Left("GetDocOpenTimes", "bob@example.com", "{DOC-7}"), "2");
  EXPECT_EQ(Left("GetDocPrintTimes", "bob@example.com", "{DOC-7}"), "1");
  EXPECT_EQ(Left("GetDocOpenTimes", "carol@example.com", "{DOC-7}"), "3");
  EXPECT_EQ(Call("IsUserRevoked", {{"UserEmail", "eve@example.com"}}).Attr("Revoked"), "1");
  EXPECT_EQ(Call("GetExConfiguration", {{"Server", "RMS"}, {"URL", "http://h/x"}}).Attr("PublicKey"), key);
}

TEST_F(MethodsTest, AdminUserCountsOverrideOneUser) {
  Admin({"document", "--id", "{DOC-8}", "--open", "5", "--print", "5"});
  // Only the open count is given, so bob's print count stays at the document's 5. His name is
  // spelled in another letter case than in the questions below.
  Admin({"user-counts", "--id", "{DOC-8}", "--user", "Bob@example.com", "--open", "1"});
  EXPECT_EQ(Left("GetDocOpenTimes", "bob@example.com", "{DOC-8}"), "1");
  EXPECT_EQ(Left("GetDocPrintTimes", "bob@example.com", "{DOC-8}"), "5");
  EXPECT_EQ(Left("GetDocOpenTimes", "carol@example.com", "{DOC-8}"), "5");
  // New allowances for the document start every user afresh.
  Admin({"document", "--id", "{DOC-8}", "--open", "7"});
  // The 7 replaces the 1 that was set for bob alone, as well as the document's earlier 5.
  EXPECT_EQ(Left("GetDocOpenTimes", "bob@example.com", "{DOC-8}"), "7");
}

}  // namespace
}  // namespace exttest
