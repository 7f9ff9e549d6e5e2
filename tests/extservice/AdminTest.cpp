// The admin commands and the state file: bad input gets a clear error and
// loses nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ExtServiceTestSupport.h"

namespace exttest {
namespace {

// Drives the quelt_extservice commands and the service itself against a state folder, and checks
// exit codes, messages and the bytes left behind. A test puts state.ini in place through Admin or
// by writing it directly, then runs a command with RunTool or starts the service and asks it with
// Call. The state folder in dirs_ links these steps: what a command stores there is what the
// service later answers from. Tests of refused input compare the file with what it held before, so
// a rewrite that drops or reorders text counts as a loss.
class AdminTest : public ServiceFixture {};

// A document entry is stored first so that there is something to lose. The cases share one state
// file and one snapshot, so a case that alters the file also makes the later ones fail; the first
// failing trace is the one to look at.
TEST_F(AdminTest, BadArgumentsChangeNothing) {
  Admin({"document", "--id", "{DOC}", "--open", "2"});
  const std::string before = ReadFileText(StateFile("state.ini"));
  // 2: the command line does not say what to do; 1: it names what is not there.
  struct Case {
    // Leaves out --state, which the loop appends. It must not be empty, because the trace takes
    // its first element as the command name.
    std::vector<std::string> args;
    int exitCode;
    // The text that follows the program name. It is searched for as a substring, so "interval:
    // must be from 1" also matches a message that goes on to name the upper limit.
    const char* message;
  } cases[] = {
      {{"document", "--id", "{DOC}", "--open", "abc"}, 2, "--open: must be an integer"},
      {{"document", "--id", "{DOC}", "--print", "-2"}, 2, "--print: must be an integer"},
      {{"document", "--open", "1"}, 2, "--id: required"},
      {{"document", "--id", "{DOC}", "--colour", "red"}, 2, "--colour: unknown option"},
      {{"user-counts", "--id", "{OTHER}", "--user", "u@x", "--open", "1"}, 1, "{OTHER}: no such document"},
      {{"interval", "0"}, 2, "interval: must be from 1"},
      {{"interval", "2147484"}, 2, "interval: must be from 1"},
      {{"server", "--log-status", "yes"}, 2, "--log-status: must be an integer"},
      {{"server", "--name", "nobody", "--remove"}, 1, "'nobody': no server entry"},
      {{"server", "--wrapper-file", "/nonexistent/cover.pdf"}, 1, "/nonexistent/cover.pdf: no such file"},
      {{"fault", "--method", "GetEverything", "--kind", "drop"}, 2, "GetEverything: no such method"},
      {{"fault", "--method", "GetDocOpenTimes", "--kind", "sometimes"}, 2, "sometimes: unknown fault kind"},
      {{"revoke"}, 2, "revoke: name at least one --content or --user"},
      {{"address", "--wait", "soon"}, 2, "--wait: must be an integer"},
      {{"launch"}, 2, "launch: unknown command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.message);
    std::vector<std::string> args = c.args;
    args.push_back("--state");
    args.push_back(dirs_.state);
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    // The prefix is part of the search: the message must come straight after the program name, not
    // just occur somewhere in the error output.
    EXPECT_NE(run.err.find(std::string("quelt_extservice: ") + c.message), std::string::npos) << run.err;
    EXPECT_EQ(ReadFileText(StateFile("state.ini")), before);
  }
}

TEST_F(AdminTest, HelpAndVersionGoToStandardOutput) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"show", "--help"}}) {
    SCOPED_TRACE(args.front());
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.exitCode, 0);
    // With a start position of 0, rfind can match at index 0 and nowhere else, so this asks
    // whether the output begins with "usage:".
    EXPECT_EQ(run.out.rfind("usage:", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("Exit status: 0 done, 1 failed, 2 bad arguments."), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
  const ToolRun version = RunTool({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // QUELT_VERSION is joined to its neighbours by the compiler, so it has to be a macro that
  // expands to a string literal.
  EXPECT_EQ(version.out, "quelt_extservice " QUELT_VERSION "\n");
}

// Two cases are told apart: a folder that is missing is an error, while one that is empty is a
// valid state with default settings.
TEST_F(AdminTest, ShowCreatesNothing) {
  const std::string missing = dirs_.root + "/no-such-state";
  ToolRun run = RunTool({"show", "--state", missing});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("quelt_extservice: " + missing + ": no such folder"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(missing));

  const std::string empty = dirs_.root + "/empty-state";
  std::filesystem::create_directory(empty);
  run = RunTool({"show", "--state", empty});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("revocation_interval = 300"), std::string::npos) << run.out;
  // The defaults shown above must not be written out either: no state file, key or lock file may
  // remain.
  EXPECT_TRUE(std::filesystem::is_empty(empty));
}

// A second service on a port that one already listens on would share its
// requests with the first; it must refuse the address instead.
TEST_F(AdminTest, ASecondServiceOnTheSamePortRefusesTheAddress) {
  // The first service has to be up before its port is known and taken.
  Start();
  // The second service gets a state folder of its own, so the port is what the two compete for.
  const TestDirs other = MakeTestDirs("AdminTest_SecondService");
  ServiceProcess second(other.state, {"--port", std::to_string(service_->Port())});
  EXPECT_FALSE(second.Started()) << second.ReadyLine();
  EXPECT_EQ(second.Stop(), 1);
  EXPECT_NE(second.Stderr().find("127.0.0.1:" + std::to_string(service_->Port()) + ": address already in use"),
            std::string::npos)
      << second.Stderr();
  // The first service must still answer after the failed start of the second.
  EXPECT_EQ(Call("GetRevocationIntervalTime").Result(), 1);
}

// A command run just after `serve ... &` finds the port the service took:
// `address` waits for the service to listen, and says when none does.
TEST_F(AdminTest, AddressNamesTheServiceWhileItListens) {
  const std::string file = StateFile("address");
  // With a wait of 0 and no service started yet, the command has to give up at once.
  ToolRun run = RunTool({"address", "--state", dirs_.state, "--wait", "0"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("quelt_extservice: " + dirs_.state + ": no service listens for this folder"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(file)) << "address only reads";

  // The thread writes to run by reference, so run must not be read before the join. Starting the
  // thread before the service lets the command begin while no address exists; the test also passes
  // if the service happens to be quicker.
  std::thread waiter([&] { run = RunTool({"address", "--state", dirs_.state, "--wait", "60"}); });
  Start();
  waiter.join();
  const std::string address = "http://127.0.0.1:" + std::to_string(service_->Port()) + "\n";
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, address);
  // The file holds the very line that the command prints, newline included.
  EXPECT_EQ(ReadFileText(file), address);

  EXPECT_EQ(service_->Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(file)) << "the service takes its address back as it stops";
  // A service that ended without taking it back (killed) leaves a stale file.
  std::ofstream(file) << address;
  // The temporary stream above closes at the end of its statement, so the command finds the
  // complete line. The port it names has no listener since the Stop, and the message must now name
  // the file instead of saying that no service listens for the folder.
  run = RunTool({"address", "--state", dirs_.state, "--wait", "0"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find(file + ": the service that wrote it no longer listens"), std::string::npos) << run.err;
}

TEST_F(AdminTest, AStateFileThatDoesNotReadStopsTheServiceAndIsKept) {
  const std::string broken = "[service]\nrevocation_interval = 60\n\n[document]\nid = {DOC}\nopen_times = many\n";
  std::ofstream(StateFile("state.ini")) << broken;
  ServiceProcess service(dirs_.state);
  EXPECT_FALSE(service.Started());
  EXPECT_EQ(service.Stop(), 1);
  EXPECT_NE(service.Stderr().find("line 6"), std::string::npos) << service.Stderr();

  // A command that would change the state must fail as well; saving over a file it could not read
  // would lose the entries in it.
  const ToolRun run = RunTool({"revoke", "--state", dirs_.state, "--user", "u@x"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(ReadFileText(StateFile("state.ini")), broken);
}

TEST_F(AdminTest, AStateFileBrokenWhileRunningIsAnsweredWithAFailureAndKept) {
  Admin({"document", "--id", "{DOC}", "--open", "2"});
  Start();
  const std::string broken = "[document]\nid = {DOC}\nopen_times = 2\nfavourite = yes\n";
  // Replaces the whole file under the running service. The unknown key is what breaks it; the
  // count itself is valid.
  std::ofstream(StateFile("state.ini")) << broken;
  // A service that answered from what it read at its start would succeed here, since two opens
  // were stored. The failure shows that it reads the file again.
  const Answer a = Call("DecreaseOpenTimes", {{"UserEmail", "u@x"}, {"ContentID", "{DOC}"}});
  EXPECT_EQ(a.Result(), 0);
  EXPECT_EQ(a.ErrorCode(), -1);
  EXPECT_EQ(ReadFileText(StateFile("state.ini")), broken);
  EXPECT_NE(service_->Stderr().find("favourite"), std::string::npos) << service_->Stderr();

  // Once the file reads again the same request succeeds without a restart.
  std::ofstream(StateFile("state.ini")) << "[document]\nid = {DOC}\nopen_times = 2\n";
  EXPECT_EQ(Call("DecreaseOpenTimes", {{"UserEmail", "u@x"}, {"ContentID", "{DOC}"}}).Result(), 1);
}

TEST_F(AdminTest, APasswordWrittenInTheClearIsRefused) {
  std::ofstream(StateFile("state.ini")) << "[server]\nlog_status = 1\nlog_password = plain\n";
  const ToolRun run = RunTool({"show", "--state", dirs_.state});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("--log-password-stdin"), std::string::npos) << run.err;
  // The word must not occur anywhere in the error output, so the wording of the message itself may
  // not use it either.
  EXPECT_EQ(run.err.find("plain"), std::string::npos) << "the refused value is not echoed: " << run.err;
}

TEST_F(AdminTest, HandWrittenStateIsRead) {
  // The user value is quoted with escaped quotes inside and stands for Eve "E" <eve@x>.
  std::ofstream(StateFile("state.ini")) << "# written by hand\n"
                                           "[service]\nrevocation_interval = 42\n"
                                           "[revoked]\nuser = \"Eve \\\"E\\\" <eve@x>\"\n"
                                           "[document]\nid = {HAND}\nopen_times = 9\n"
                                           "[user_counts]\nid = {HAND}\nuser = bob@x\nopen_times = 4\n";
  Start();
  EXPECT_EQ(Call("GetRevocationIntervalTime").Attr("RevocationIntervalTime"), "42");
  // The request differs from the stored name in letter case alone, in the name as well as the
  // address, and must still match.
  EXPECT_EQ(Call("IsUserRevoked", {{"UserEmail", "eve \"e\" <EVE@x>"}}).Attr("Revoked"), "1");
  // bob@x has an entry of his own with 4 opens, which wins over the 9 of the document; amy@x has
  // none and gets the 9.
  EXPECT_EQ(Call("GetDocOpenTimes", {{"UserEmail", "bob@x"}, {"ContentID", "{HAND}"}}).Attr("DocOpenTimes"), "4");
  EXPECT_EQ(Call("GetDocOpenTimes", {{"UserEmail", "amy@x"}, {"ContentID", "{HAND}"}}).Attr("DocOpenTimes"), "9");
}

TEST_F(AdminTest, ValuesOfAnyTextSurviveTheStateFile) {
  // Quotes, the equals sign, the hash and the backslash could each be taken for syntax of the
  // file, and the blanks in the file value would be lost if it were stored unquoted.
  const std::string id = "{ID with \"quotes\", = signs, # and \\ }";
  const std::string file = " leading and trailing blanks ";
  // The literal is split after \x9F because a hex escape takes in each hex digit that follows:
  // joined, the "e" would become part of the escape.
  Admin({"document", "--id", id, "--file", file, "--template",
         "Stra\xC3\x9F"
         "e\tTab",
         "--open", "1"});
  Start();
  // One open was allowed and one is used, which leaves the 0 checked next. Success also shows that
  // the id was found under its exact text.
  ASSERT_EQ(Call("DecreaseOpenTimes", {{"UserEmail", "u@x"}, {"ContentID", id}}).Result(), 1);
  EXPECT_EQ(Call("GetDocOpenTimes", {{"UserEmail", "u@x"}, {"ContentID", id}}).Attr("DocOpenTimes"), "0");
  const ToolRun show = RunTool({"show", "--state", dirs_.state});
  EXPECT_NE(show.out.find("file = \" leading and trailing blanks \""), std::string::npos) << show.out;
  // The tab is shown as a backslash and a t, while the UTF-8 bytes are shown unchanged.
  EXPECT_NE(show.out.find("template = \"Stra\xC3\x9F"
                          "e\\tTab\""),
            std::string::npos)
      << show.out;
}

}  // namespace
}  // namespace exttest
