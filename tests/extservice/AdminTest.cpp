// The admin commands and the state file: bad input gets a clear error and
// loses nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "ExtServiceTestSupport.h"

namespace exttest {
namespace {

class AdminTest : public ServiceFixture {};

TEST_F(AdminTest, BadArgumentsChangeNothing) {
  Admin({"document", "--id", "{DOC}", "--open", "2"});
  const std::string before = ReadFileText(StateFile("state.ini"));
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"document", "--id", "{DOC}", "--open", "abc"}, "--open"},
      {{"document", "--id", "{DOC}", "--print", "-2"}, "--print"},
      {{"document", "--open", "1"}, "--id"},
      {{"document", "--id", "{DOC}", "--colour", "red"}, "unknown option"},
      {{"user-counts", "--id", "{OTHER}", "--user", "u@x", "--open", "1"}, "no document"},
      {{"interval", "0"}, "interval"},
      {{"interval", "2147484"}, "interval"},
      {{"server", "--log-status", "yes"}, "--log-status"},
      {{"server", "--name", "nobody", "--remove"}, "no server entry"},
      {{"fault", "--method", "GetEverything", "--kind", "drop"}, "no method"},
      {{"fault", "--method", "GetDocOpenTimes", "--kind", "sometimes"}, "unknown fault kind"},
      {{"revoke"}, "--content"},
      {{"launch"}, "unknown command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.message);
    std::vector<std::string> args = c.args;
    args.push_back("--state");
    args.push_back(dirs_.state);
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(ReadFileText(StateFile("state.ini")), before);
  }
}

TEST_F(AdminTest, AStateFileThatDoesNotReadStopsTheServiceAndIsKept) {
  const std::string broken = "[service]\nrevocation_interval = 60\n\n[document]\nid = {DOC}\nopen_times = many\n";
  std::ofstream(StateFile("state.ini")) << broken;
  ServiceProcess service(dirs_.state);
  EXPECT_FALSE(service.Started());
  EXPECT_EQ(service.Stop(), 2);
  EXPECT_NE(service.Stderr().find("line 6"), std::string::npos) << service.Stderr();

  const ToolRun run = RunTool({"revoke", "--state", dirs_.state, "--user", "u@x"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(ReadFileText(StateFile("state.ini")), broken);
}

TEST_F(AdminTest, AStateFileBrokenWhileRunningIsAnsweredWithAFailureAndKept) {
  Admin({"document", "--id", "{DOC}", "--open", "2"});
  Start();
  const std::string broken = "[document]\nid = {DOC}\nopen_times = 2\nfavourite = yes\n";
  std::ofstream(StateFile("state.ini")) << broken;
  const Answer a = Call("DecreaseOpenTimes", {{"UserEmail", "u@x"}, {"ContentID", "{DOC}"}});
  EXPECT_EQ(a.Result(), 0);
  EXPECT_EQ(a.ErrorCode(), -1);
  EXPECT_EQ(ReadFileText(StateFile("state.ini")), broken);
  EXPECT_NE(service_->Stderr().find("favourite"), std::string::npos) << service_->Stderr();

  std::ofstream(StateFile("state.ini")) << "[document]\nid = {DOC}\nopen_times = 2\n";
  EXPECT_EQ(Call("DecreaseOpenTimes", {{"UserEmail", "u@x"}, {"ContentID", "{DOC}"}}).Result(), 1);
}

TEST_F(AdminTest, APasswordWrittenInTheClearIsRefused) {
  std::ofstream(StateFile("state.ini")) << "[server]\nlog_status = 1\nlog_password = plain\n";
  const ToolRun run = RunTool({"show", "--state", dirs_.state});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("--log-password-stdin"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("plain"), std::string::npos) << "the refused value is not echoed: " << run.err;
}

TEST_F(AdminTest, HandWrittenStateIsRead) {
  std::ofstream(StateFile("state.ini")) << "# written by hand\n"
                                           "[service]\nrevocation_interval = 42\n"
                                           "[revoked]\nuser = \"Eve \\\"E\\\" <eve@x>\"\n"
                                           "[document]\nid = {HAND}\nopen_times = 9\n"
                                           "[user_counts]\nid = {HAND}\nuser = bob@x\nopen_times = 4\n";
  Start();
  EXPECT_EQ(Call("GetRevocationIntervalTime").Attr("RevocationIntervalTime"), "42");
  EXPECT_EQ(Call("IsUserRevoked", {{"UserEmail", "eve \"e\" <EVE@x>"}}).Attr("Revoked"), "1");
  EXPECT_EQ(Call("GetDocOpenTimes", {{"UserEmail", "bob@x"}, {"ContentID", "{HAND}"}}).Attr("DocOpenTimes"), "4");
  EXPECT_EQ(Call("GetDocOpenTimes", {{"UserEmail", "amy@x"}, {"ContentID", "{HAND}"}}).Attr("DocOpenTimes"), "9");
}

TEST_F(AdminTest, ValuesOfAnyTextSurviveTheStateFile) {
  const std::string id = "{ID with \"quotes\", = signs, # and \\ }";
  const std::string file = " leading and trailing blanks ";
  Admin({"document", "--id", id, "--file", file, "--template",
         "Stra\xC3\x9F"
         "e\tTab",
         "--open", "1"});
  Start();
  ASSERT_EQ(Call("DecreaseOpenTimes", {{"UserEmail", "u@x"}, {"ContentID", id}}).Result(), 1);
  EXPECT_EQ(Call("GetDocOpenTimes", {{"UserEmail", "u@x"}, {"ContentID", id}}).Attr("DocOpenTimes"), "0");
  const ToolRun show = RunTool({"show", "--state", dirs_.state});
  EXPECT_NE(show.out.find("file = \" leading and trailing blanks \""), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("template = \"Stra\xC3\x9F"
                          "e\\tTab\""),
            std::string::npos)
      << show.out;
}

}  // namespace
}  // namespace exttest
