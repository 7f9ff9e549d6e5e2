/*
 * Drives the compose window of the simulated mail program without a user and checks its result
 * code, its records and the messages left in the outbox. The fixture points the address book,
 * outbox and sender at a scratch folder through settings. An answer queued beforehand plays the
 * user for one window; with none queued, the MAIL_COMPOSE setting decides, and if that is unset
 * the message is sent.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "StateDir.h"
#include "com/mail_program.h"
#include "com/mapi.h"
#include "com/outbox.h"
#include "win32/settings.h"

namespace {

class MailProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Queued answers and compose records outlive a single test, so they are reset both before and
    // after it.
    qcom::ResetMailProgram();
    const std::string dir = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(dir + "/book.txt") << "user alice@example.com \"Alice Example\"\n"
                                        "user carol@example.com \"Carol Singer\"\n"
                                        "user alex@example.com \"Alex Example\"\n";
    qw::SetSetting("ADDRESS_BOOK", dir + "/book.txt");
    qw::SetSetting("MAIL_OUTBOX", dir + "/outbox");
    qw::SetSetting("USER_PRINCIPAL", "carol@example.com");
  }
  void TearDown() override {
    // MAIL_COMPOSE is cleared too, although the setup does not set it, because a test may; left at
    // "cancel" it would stop later tests from sending.
    for (const char* name : {"ADDRESS_BOOK", "MAIL_OUTBOX", "USER_PRINCIPAL", "MAIL_COMPOSE"}) qw::ClearSetting(name);
    qcom::ResetMailProgram();
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(MailProgramTest, TheComposeWindowNamesRecipientsAsTheBookDoesAndSends) {
  // The first name is looked up in the book and gains its display name. The second is not in the
  // book but is an address already, so it is accepted once its blanks are trimmed.
  EXPECT_EQ(qcom::SendFromComposeWindow({u"alice", u" papers@example.com "}, u"", u"", true), SUCCESS_SUCCESS);
  const auto records = qcom::ComposeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].sent);
  EXPECT_EQ(records[0].to, (std::vector<std::u16string>{u"Alice Example <alice@example.com>", u"papers@example.com"}));
  ASSERT_EQ(qcom::OutboxMessages(), std::vector<std::string>{records[0].path});
  const std::string text = Read(records[0].path);
  EXPECT_NE(text.find("\r\nFrom: \"Carol Singer\" <carol@example.com>\r\n"), std::string::npos) << text;
  // Recipients after the first go on a folded line, which has to begin with a space to count as
  // part of the same header.
  EXPECT_NE(text.find("\r\nTo: \"Alice Example\" <alice@example.com>,\r\n papers@example.com\r\n"), std::string::npos)
      << text;
}

TEST_F(MailProgramTest, WhatTheWindowCannotSendIsSimpleMapisFailureAndNothingIsWritten) {
  struct Case {
    const char* what;
    std::vector<std::u16string> names;
    qcom::ComposeAnswer answer;
    unsigned long result;
  } cases[] = {
      {"the user cancels", {u"alice@example.com"}, {false, u"", u""}, MAPI_USER_ABORT},
      {"no recipient at all", {}, {true, u"", u""}, MAPI_USER_ABORT},
      {"a name nobody has", {u"nobody"}, {true, u"", u""}, MAPI_E_UNKNOWN_RECIPIENT},
      {"a name two people share", {u"Example"}, {true, u"", u""}, MAPI_E_AMBIGUOUS_RECIPIENT},
      {"a line break in a name", {u"alice@example.com\r\nBcc: eve@example.com"}, {true, u"", u""},
       MAPI_E_INVALID_RECIPS},
  };
  // Apart from the first case the user agrees to send, so the failure comes from the names alone.
  // An empty recipient list gives the same code as a cancelled window. "Example" is ambiguous
  // because Alice and Alex share it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qcom::QueueComposeAnswer(c.answer);
    EXPECT_EQ(qcom::SendFromComposeWindow(c.names, u"", u"", true), c.result);
  }
  EXPECT_TRUE(qcom::OutboxMessages().empty());
  for (const auto& record : qcom::ComposeRecords()) EXPECT_FALSE(record.sent);
}

TEST_F(MailProgramTest, TheUserWritesTheSubjectAndWithoutAScriptTheSettingAnswers) {
  qcom::QueueComposeAnswer({true, u"Access to the board papers", u"Please let me read them."});
  ASSERT_EQ(qcom::SendFromComposeWindow({u"alice@example.com"}, u"", u"", true), SUCCESS_SUCCESS);
  const std::string text = Read(qcom::ComposeRecords().back().path);
  EXPECT_NE(text.find("\r\nSubject: Access to the board papers\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\n\r\nPlease let me read them.\r\n"), std::string::npos);
  qw::SetSetting("MAIL_COMPOSE", "cancel");
  // The queued answer was used up by the first call, so this one falls to the setting. The outbox
  // still holding one message shows that the cancelled call wrote nothing.
  EXPECT_EQ(qcom::SendFromComposeWindow({u"alice@example.com"}, u"", u"", true), MAPI_USER_ABORT);
  EXPECT_EQ(qcom::OutboxMessages().size(), 1u);
}

}  // namespace
