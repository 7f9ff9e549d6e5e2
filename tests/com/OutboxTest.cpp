/*
 * Writes messages to a scratch outbox and compares the resulting files with the expected header
 * and body text. It covers quoting, folding and encoding of headers, refusal of texts that would
 * break out of their header, and the order of messages written in quick succession. Each test sets
 * MAIL_OUTBOX to its own folder first and clears it at the end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "StateDir.h"
#include "com/outbox.h"
#include "win32/settings.h"

namespace {

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the carriage returns, which the checks for CR LF line ends depend on.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OutboxTest, AMessageIsWrittenAsOneReadableUtf8Message) {
  qw::SetSetting("MAIL_OUTBOX", qtest::MakeScratchDir("outbox-one"));
  qcom::MailMessage message;
  message.from = u"Carol Singer <carol@example.com>";
  message.to = {u"Alice \"Al\" Example <alice@example.com>", u"team@example.com"};
  message.subject = u"Zugriff auf Bericht \u00fcber 2026";
  message.body = u"line one\nline two";
  std::string path, error;
  ASSERT_TRUE(qcom::WriteToOutbox(message, &path, &error)) << error;
  ASSERT_EQ(qcom::OutboxMessages(), std::vector<std::string>{path});
  const std::string text = ReadFile(path);
  // The display name is put in quotes although the message gave it without them, and quotes inside
  // a name are escaped with a backslash.
  EXPECT_NE(text.find("From: \"Carol Singer\" <carol@example.com>\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("To: \"Alice \\\"Al\\\" Example\" <alice@example.com>,\r\n team@example.com\r\n"),
            std::string::npos)
      << text;
  // A subject beyond ASCII travels as an encoded word.
  EXPECT_NE(text.find("Subject: =?UTF-8?B?WnVncmlmZiBhdWYgQmVyaWNodCDDvGJlciAyMDI2?=\r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
  // The body's bare line feed becomes CR LF, and the last line gets an ending that the input did
  // not have.
  EXPECT_NE(text.find("\r\n\r\nline one\r\nline two\r\n"), std::string::npos);
  // A reverse search limited to position 0 matches only at the start, so this checks that Date is
  // the first header.
  EXPECT_EQ(text.rfind("Date: ", 0), 0u);
  qw::ClearSetting("MAIL_OUTBOX");
}

TEST(OutboxTest, HeaderTextsThatCouldStartAnotherHeaderAreRefusedAndNothingIsWritten) {
  qw::SetSetting("MAIL_OUTBOX", qtest::MakeScratchDir("outbox-refused"));
  struct Case {
    const char* what;
    qcom::MailMessage message;
  } cases[] = {
      {"recipient with CR LF", {u"", {u"alice@example.com\r\nBcc: eve@example.com"}, u"", u""}},
      {"recipient with LF", {u"", {u"alice@example.com\nBcc: eve@example.com"}, u"", u""}},
      {"sender with CR", {u"carol@example.com\rBcc: eve@example.com", {u"alice@example.com"}, u"", u""}},
      {"subject with LF", {u"", {u"alice@example.com"}, u"hello\nBcc: eve@example.com", u""}},
      {"blank recipient", {u"", {u"  "}, u"", u""}},
      {"no recipient", {u"", {}, u"", u""}},
  };
  // A carriage return or a line feed alone is refused just like the pair, in sender, recipient and
  // subject alike. A blank recipient is as bad as none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path, error;
    EXPECT_FALSE(qcom::WriteToOutbox(c.message, &path, &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(qcom::OutboxMessages().empty());
  // A body may hold line breaks: it is no header.
  std::string path;
  EXPECT_TRUE(qcom::WriteToOutbox({u"", {u"alice@example.com"}, u"", u"a\r\nBcc: eve@example.com"}, &path, nullptr));
  qw::ClearSetting("MAIL_OUTBOX");
}

TEST(OutboxTest, MessagesSentInOneSecondKeepTheirOrderAndNeverReplaceEachOther) {
  qw::SetSetting("MAIL_OUTBOX", qtest::MakeScratchDir("outbox-many"));
  std::vector<std::string> written;
  for (int i = 0; i < 5; ++i) {
    std::string path;
    // Adding the loop index to the character '0' gives one digit, so the subjects run from n0 to
    // n4; this works only for fewer than eleven messages.
    ASSERT_TRUE(qcom::WriteToOutbox({u"", {u"alice@example.com"}, u"n" + std::u16string(1, u'0' + i), u""}, &path,
                                    nullptr));
    written.push_back(path);
  }
  // The listing must equal the paths in the order of writing. A message that replaced an earlier
  // one would also make it shorter than five.
  EXPECT_EQ(qcom::OutboxMessages(), written);
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(ReadFile(written[i]).find("Subject: n" + std::to_string(i) + "\r\n"), std::string::npos);
  qw::ClearSetting("MAIL_OUTBOX");
}

}  // namespace
