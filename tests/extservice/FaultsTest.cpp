// Faults injected per method through the state folder's fault file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "ExtServiceTestSupport.h"

namespace exttest {
namespace {

// A document with three opens and three prints is registered before the service starts, so "3" in
// an answer means that nothing interfered with it.
class FaultsTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    Admin({"document", "--id", "{DOC}", "--open", "3", "--print", "3"});
    Start();
  }
  Answer OpenTimes() { return Call("GetDocOpenTimes", {{"UserEmail", "u@x"}, {"ContentID", "{DOC}"}}); }
};

// What each kind does to the answer of a method.
TEST_F(FaultsTest, EachKindDistortsTheAnswerAsNamed) {
  // The checks capture nothing, which lets the lambdas convert to plain function pointers.
  struct Case {
    std::vector<std::string> args;
    void (*check)(const Answer&);
  } cases[] = {
      {{"--kind", "error", "--code", "11007", "--text", "gone & away"},
       [](const Answer& a) {
         EXPECT_EQ(a.status, 200);
         EXPECT_EQ(a.Attr("Method"), "GetDocOpenTimes");
         EXPECT_EQ(a.Result(), 0);
         EXPECT_EQ(a.ErrorCode(), 11007);
         // The ampersand shows that the text survives the XML escaping on its way back.
         EXPECT_EQ(a.Attr("ErrorDes"), "gone & away");
         EXPECT_FALSE(a.Has("DocOpenTimes"));
       }},
      {{"--kind", "http500"}, [](const Answer& a) { EXPECT_EQ(a.status, 500); }},
      {{"--kind", "drop"}, [](const Answer& a) { EXPECT_EQ(a.status, 0) << "no HTTP answer at all"; }},
      {{"--kind", "empty"},
       [](const Answer& a) {
         EXPECT_EQ(a.status, 200);
         EXPECT_EQ(a.body, "");
       }},
      {{"--kind", "empty_envelope"},
       [](const Answer& a) {
         // The wrapper is whole and only its content is empty, unlike "empty", which has no body
         // at all.
         EXPECT_TRUE(a.wrapped);
         EXPECT_EQ(a.enveloped, "");
       }},
      {{"--kind", "garbage"},
       [](const Answer& a) {
         EXPECT_EQ(a.status, 200);
         EXPECT_FALSE(a.body.empty());
         EXPECT_FALSE(a.wrapped);
       }},
      {{"--kind", "garbage_envelope"},
       [](const Answer& a) {
         EXPECT_TRUE(a.wrapped);
         EXPECT_FALSE(a.enveloped.empty());
         // Unset when the Base64, the zlib stream or the cipher length is wrong, so the damage
         // sits inside a valid wrapper.
         EXPECT_FALSE(a.text) << "the envelope must not open";
       }},
      {{"--kind", "wrong_root"},
       [](const Answer& a) {
         EXPECT_EQ(a.root, "QXRMSWrongRoot");
         // The response is read under any root, so the proper value still shows and only the root
         // differs.
         EXPECT_EQ(a.Attr("DocOpenTimes"), "3");
       }},
      {{"--kind", "wrong_method", "--answer-method", "GetDocPrintTimes"},
       [](const Answer& a) {
         EXPECT_EQ(a.root, "QXRMSRightExt");
         EXPECT_EQ(a.Attr("Method"), "GetDocPrintTimes");
         EXPECT_EQ(a.Result(), 1);
       }},
      {{"--kind", "none"}, [](const Answer& a) { EXPECT_EQ(a.Attr("DocOpenTimes"), "3"); }},
  };
  for (const Case& c : cases) {
    // Every argument list starts with "--kind", so the second entry names the case.
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args{"fault", "--method", "GetDocOpenTimes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Each round's fault takes the place of the last one for this method, and the running service
    // must pick it up without a restart.
    Admin(args);
    c.check(OpenTimes());
    // Other methods go on as usual.
    EXPECT_EQ(Call("GetDocPrintTimes", {{"UserEmail", "u@x"}, {"ContentID", "{DOC}"}}).Attr("DocPrintTimes"), "3");
  }
  Admin({"fault", "--clear"});
  EXPECT_EQ(OpenTimes().Attr("DocOpenTimes"), "3");
}

TEST_F(FaultsTest, AnErrorFaultLeavesTheStateAlone) {
  Admin({"fault", "--method", "DecreaseOpenTimes", "--kind", "error", "--code", "-1", "--text", "busy"});
  const Answer a = Call("DecreaseOpenTimes", {{"UserEmail", "u@x"}, {"ContentID", "{DOC}"}});
  EXPECT_EQ(a.Result(), 0);
  EXPECT_EQ(a.Attr("ErrorDes"), "busy");
  // Had the decrease been carried out before the error was sent, this user would have 2 left.
  EXPECT_EQ(OpenTimes().Attr("DocOpenTimes"), "3");
}

TEST_F(FaultsTest, AMethodsOwnFaultWinsOverTheOneForAll) {
  Admin({"fault", "--method", "*", "--kind", "http500"});
  // A "none" entry exempts one method from the fault for all; the interval method has no entry of
  // its own and still fails with 500.
  Admin({"fault", "--method", "GetDocOpenTimes", "--kind", "none"});
  EXPECT_EQ(OpenTimes().Attr("DocOpenTimes"), "3");
  EXPECT_EQ(Call("GetRevocationIntervalTime").status, 500);
  // Removes only the "*" entry.
  Admin({"fault", "--clear", "--method", "*"});
  EXPECT_EQ(Call("GetRevocationIntervalTime").Result(), 1);
}

TEST_F(FaultsTest, ADelayHoldsTheAnswerBack) {
  Admin({"fault", "--method", "GetDocOpenTimes", "--kind", "none", "--delay-ms", "300"});
  const auto start = std::chrono::steady_clock::now();
  const Answer a = OpenTimes();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.Attr("DocOpenTimes"), "3");
  // Only a lower bound, as the round trip adds time of its own; the steady clock is not moved by
  // changes to the system time.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
}

TEST_F(FaultsTest, AFaultFileThatDoesNotReadFailsLoudlyUntilFixed) {
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next request is sent.
  std::ofstream(StateFile("faults.ini")) << "[GetDocOpenTimes]\nkind = sometimes\n";
  // A fault file that cannot be understood fails the request instead of being passed over, so a
  // misspelled fault cannot let a test pass unnoticed.
  EXPECT_EQ(OpenTimes().status, 500);
  EXPECT_NE(service_->Stderr().find("unknown fault kind"), std::string::npos) << service_->Stderr();
  std::ofstream(StateFile("faults.ini")) << "# nothing injected\n";
  EXPECT_EQ(OpenTimes().Attr("DocOpenTimes"), "3");
}

}  // namespace
}  // namespace exttest
