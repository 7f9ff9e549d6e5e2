// qhost custom-templates as a user runs it: the custom templates of the
// machine listed from the ribbon's manager, in the ribbon's drop-down too,
// one made in the wizard and changed in the editor, protecting documents
// as they say, and one deleted through the manager once the user says yes.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "StateDir.h"

namespace {

namespace fs = std::filesystem;

using e2etest::RunShell;
using Outcome = e2etest::CommandResult;
Outcome Command(const std::string& command) { return RunShell(command); }

// The state directory is named after the running test and the machine directory lies inside it, so
// templates made by one test are not seen by another.
class QhostCustomTemplatesTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp, and GoogleTest then skips the test body, so no test runs
  // against a half-prepared state.
  void SetUp() override {
    state_ = qtest::MakeScratchDir(std::string("ct-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_EQ(Command(Env() + QUELT_MSIPCADMIN + " init --sample").status, 0);
    ASSERT_EQ(Command(Env() + QUELT_MSIPCADMIN + " register").status, 0);
  }
  // The shell applies these assignments to the one program that follows them. The trailing space
  // keeps the last assignment apart from the program name that the callers append.
  std::string Env() const { return "QUELT_STATE_DIR='" + state_ + "' QUELT_MACHINE_DIR='" + state_ + "/machine' "; }
  Outcome Qhost(const std::string& args) const { return Command(Env() + QUELT_QHOST + " " + args); }
  // The custom-template folder the plug-in made in the user's tree.
  std::string Folder() const {
    // The search takes the first directory of that name at any depth under the state directory.
    // The result is an empty string while the folder does not exist yet, so a caller has to run
    // qhost before relying on it.
    for (const auto& entry : fs::recursive_directory_iterator(state_))
      if (entry.is_directory() && entry.path().filename() == "UnofficialTemplates") return entry.path().string();
    return {};
  }
  // The id goes into the markup alone; the file name is a separate argument, and the callers pass
  // the same GUID for both. The template has one name, under LCID 1033, and gives View to alice.
  // Its description is built from the name: "Legal" becomes "Kept by Legal", which is what the
  // listing is compared with.
  void WriteTemplate(const std::string& file, const std::string& id, const std::string& name) const {
    const std::string text =
        "<XrML version=\"1.2\"><BODY type=\"Microsoft Rights Template\" version=\"3.0\"><ISSUEDTIME>"
        "2026-12-27T17:20:05Z</ISSUEDTIME><DESCRIPTOR><OBJECT><ID type=\"MS-GUID\">" + id +
        "</ID><NAME>LCID 1033:NAME " + name + ":DESCRIPTION Kept by " + name +
        ";</NAME></OBJECT></DESCRIPTOR><WORK><OBJECT type=\"content\"><ID type=\"MS-GUID\"></ID></OBJECT>"
        "<RIGHTSGROUP name=\"Main-Rights\"><RIGHTSLIST><VIEW><CONDITIONLIST><ACCESS><PRINCIPAL><OBJECT><ID "
        "type=\"Email\">alice@example.com</ID><NAME>alice@example.com</NAME></OBJECT></PRINCIPAL></ACCESS>"
        "</CONDITIONLIST></VIEW></RIGHTSLIST></RIGHTSGROUP></WORK></BODY></XrML>";
    // The file is written as little-endian UTF-16: first the byte order mark, then every character
    // as its byte and a zero, so 'L' becomes 4C 00. This works for ASCII; the bytes of a
    // multi-byte UTF-8 name would become separate wrong characters.
    std::ofstream out(Folder() + "/" + file, std::ios::binary);
    out.write("\xFF\xFE", 2);
    // The braces build a string of exactly two chars, zero included. A plain C string would end at
    // the zero and leave no second byte to write.
    for (char c : text) out.write(std::string{c, '\0'}.data(), 2);
  }
  // The folder's template files, each as UTF-8 text.
  std::vector<std::string> TemplateTexts() const {
    // The order of the result is the directory iterator's, which is unspecified. The tests that
    // look inside the texts or compare them keep a single template in the folder, so they do not
    // depend on it.
    std::vector<std::string> texts;
    for (const auto& entry : fs::directory_iterator(Folder())) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string text;
      // Decoding starts at 2 to step over the byte order mark and keeps the low byte of every unit
      // whose high byte is zero. A character such as ü (U+00FC) therefore comes out as the single
      // byte FC, and a unit above U+00FF is dropped.
      for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        if (bytes[i + 1] == 0) text += bytes[i];  // the markup is ASCII but for the names tested
      texts.push_back(text);
    }
    return texts;
  }
  // The line of `qhost open FILE --as USER` that says what the user may do.
  std::string MayDo(const std::string& file, const std::string& user) const {
    const Outcome run = Qhost("open '" + file + "' --as " + user);
    // When the output has no such line, as when the open is refused, the error output is returned
    // instead, so a caller can look for "qhost: " to recognise a refusal. The leading spaces
    // belong to the result.
    const size_t at = run.out.find("  may ");
    return at == std::string::npos ? run.err : run.out.substr(at, run.out.find('\n', at) - at);
  }
  std::string state_;
};

// A year from now as YYYY-MM-DD: a date inside the wizard's range whenever the test runs.
std::string NextYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[48];
  // tm_year counts from 1900, so adding 1901 gives next year: 126 for 2026 becomes 2027. The day
  // is capped at 28 because February 29 has no counterpart in the following year.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1901, local.tm_mon + 1,
                local.tm_mday > 28 ? 28 : local.tm_mday);
  return text;
}

TEST_F(QhostCustomTemplatesTest, ListedFromTheManagerAndDeletedThroughIt) {
  Outcome run = Qhost("custom-templates list");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "No custom templates.\n");
  // WriteTemplate puts the folder in front of the file name unchecked; with an empty folder it
  // would aim at the root of the file system.
  ASSERT_FALSE(Folder().empty());
  WriteTemplate("{AAAAAAAA-0000-4000-8000-000000000001}.xml", "{AAAAAAAA-0000-4000-8000-000000000001}", "Legal");
  WriteTemplate("{AAAAAAAA-0000-4000-8000-000000000002}.xml", "{AAAAAAAA-0000-4000-8000-000000000002}", "Board");
  run = Qhost("custom-templates list");
  ASSERT_EQ(run.status, 0) << run.err;
  // Board is printed first although its file name sorts after Legal's, so the listing does not
  // follow the file names.
  EXPECT_EQ(run.out, "Board\n  Kept by Board\nLegal\n  Kept by Legal\n");
  run = Qhost("templates");
  EXPECT_NE(run.out.find("  Legal"), std::string::npos) << "the drop-down offers it too:\n" << run.out;
  // The manager asks first; without --yes the answer is no.
  run = Qhost("custom-templates delete Legal");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("qhost: Legal: not deleted: The selected template will be deleted, are you sure?"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(fs::exists(Folder() + "/{AAAAAAAA-0000-4000-8000-000000000001}.xml"));
  run = Qhost("custom-templates delete Legal --yes");
  ASSERT_EQ(run.status, 0) << run.err;
  // With --yes the question and its answer appear on standard output; the refusal above carried
  // the question on standard error.
  EXPECT_EQ(run.out,
            "[message box] Manage Custom Rights Policy Templates: The selected template will be deleted, are you "
            "sure? -> 6\nDeleted the custom template Legal\n");
  EXPECT_FALSE(fs::exists(Folder() + "/{AAAAAAAA-0000-4000-8000-000000000001}.xml"));
  run = Qhost("custom-templates list");
  EXPECT_EQ(run.out, "Board\n  Kept by Board\n");
  run = Qhost("templates");
  EXPECT_EQ(run.out.find("  Legal"), std::string::npos) << run.out;
  // What it refuses.
  run = Qhost("custom-templates delete Nobody --yes");
  // A well-formed command naming an unknown template fails with 1, while the missing arguments
  // below give 2.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "qhost: Nobody: no such custom template (see `qhost custom-templates list`)\n");
  run = Qhost("custom-templates delete");
  EXPECT_EQ(run.status, 2);
  run = Qhost("custom-templates create");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
}

TEST_F(QhostCustomTemplatesTest, MadeInTheWizardItProtectsAsItSaysAndTheEditorChangesIt) {
  ASSERT_EQ(Command(Env() + QUELT_MSIPCADMIN + " add-user carol@example.com").status, 0);
  const std::string report = state_ + "/report.pdf";
  fs::copy_file(QUELT_SAMPLE_PDF, report);
  // A value without a language prefix is stored under LCID 1033, and one starting with "de-DE:"
  // under LCID 1031. The listing below shows the unprefixed pair.
  Outcome run = Qhost("custom-templates create --name Board --description 'For the board' --name de-DE:Vorstand "
                      "--description 'de-DE:Für den Vorstand' --grant alice@example.com=owner "
                      "--grant bob@example.com=view,print --grant carol@example.com=view,comment --expires " +
                      NextYear() + " --reverify 7 --pages 1-3 --watermark 'Watermark Template'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Created the custom template Board\n");
  run = Qhost("custom-templates list");
  EXPECT_EQ(run.out, "Board\n  For the board\n");
  run = Qhost("templates");
  EXPECT_NE(run.out.find("  Board  "), std::string::npos) << "the drop-down offers it:\n" << run.out;
  // The file holds both languages, the expiry, the re-verification, the
  // watermark profile and the extended policy.
  std::vector<std::string> texts = TemplateTexts();
  // The checks below index texts[0], so the test must stop here if there is no file.
  ASSERT_EQ(texts.size(), 1u);
  // The German description is matched only up to its F, because the ü after it does not come back
  // from TemplateTexts as UTF-8.
  for (const char* part : {"LCID 1031:NAME Vorstand:DESCRIPTION F", "LCID1033:NAME Board:DESCRIPTION For the board;",
                           "<UNTIL>" , "<INTERVALTIME days=\"7\"", "QXRMSDWM-Watermark Template"})
    EXPECT_NE(texts[0].find(part), std::string::npos) << part;

  run = Qhost("protect '" + report + "' --template Board --as alice@example.com --yes -o '" + state_ + "/board.pdf'");
  ASSERT_EQ(run.status, 0) << run.err;
  // The rights named in the template are reported as the document permissions they lead to: print
  // also brings print-high, and comment shows up as annotate and fill-forms.
  EXPECT_EQ(MayDo(state_ + "/board.pdf", "bob@example.com"), "  may              view, print, print-high");
  EXPECT_EQ(MayDo(state_ + "/board.pdf", "carol@example.com"), "  may              view, annotate, fill-forms");
  EXPECT_NE(MayDo(state_ + "/board.pdf", "alice@example.com").find("modify"), std::string::npos);

  // The editor: bob keeps only View, carol is taken off, a new name, no
  // watermark and no re-verification any more.
  run = Qhost("custom-templates edit Board --grant bob@example.com=view --revoke carol@example.com --name "
              "'Board papers' --no-watermark --no-reverify");
  ASSERT_EQ(run.status, 0) << run.err;
  // The message uses the name given on the command line, not the new one.
  EXPECT_EQ(run.out, "Changed the custom template Board\n");
  run = Qhost("templates");
  EXPECT_NE(run.out.find("  Board papers "), std::string::npos) << run.out;
  // The two spaces after the name matter: "  Board papers " does not contain "  Board  ", so this
  // finds the old entry alone.
  EXPECT_EQ(run.out.find("  Board  "), std::string::npos) << run.out;
  texts = TemplateTexts();
  ASSERT_EQ(texts.size(), 1u) << "the editor writes over the template's own file";
  EXPECT_EQ(texts[0].find("carol@example.com"), std::string::npos);
  EXPECT_NE(texts[0].find("LCID 1031:NAME Vorstand"), std::string::npos) << "what was not named stays";
  EXPECT_NE(texts[0].find("<UNTIL>"), std::string::npos) << "what was not named stays";
  EXPECT_EQ(texts[0].find("QXRMSDWM-"), std::string::npos);
  EXPECT_EQ(texts[0].find("<INTERVALTIME days=\"7\""), std::string::npos);
  run = Qhost("protect '" + report + "' --template 'Board papers' --as alice@example.com --yes -o '" + state_ +
              "/papers.pdf'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(MayDo(state_ + "/papers.pdf", "bob@example.com"), "  may              view");
  // Carol has no right left, so MayDo falls back to the error output.
  EXPECT_NE(MayDo(state_ + "/papers.pdf", "carol@example.com").find("qhost: "), std::string::npos);

  run = Qhost("custom-templates delete 'Board papers' --yes");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Qhost("custom-templates list").out, "No custom templates.\n");
  EXPECT_EQ(Qhost("templates").out.find("Board"), std::string::npos);
}

// What create and edit refuse: each says why on the error output, and no
// template file is written or changed.
TEST_F(QhostCustomTemplatesTest, ARefusedCreateOrEditWritesNothing) {
  // This template serves as the name already taken and as the target of the edits. Creating it
  // also makes the folder that TemplateTexts reads.
  ASSERT_EQ(Qhost("custom-templates create --name Kept --grant bob@example.com=view").status, 0);
  const std::vector<std::string> kept = TemplateTexts();
  // Status 2 marks arguments refused as such, and 1 a request that was understood but could not be
  // carried out. 2027-13-01 is not a date and gives 2; 2020-01-01 is a date, but one the page does
  // not offer, and gives 1.
  struct Case {
    const char* args;
    int status;
    const char* error;
  } cases[] = {
      {"create --name X", 2, "qhost: create: needs a user and the rights (--grant USER=RIGHTS)"},
      {"create --grant bob@example.com=view", 2, "qhost: create: needs the template's --name"},
      {"create --name X --grant bob@example.com=fly", 2, "qhost: fly: not a right"},
      {"create --name X --grant bob@example.com=view --expires 2027-13-01", 2, "qhost: 2027-13-01: not a date"},
      {"create --name X --grant bob=view", 1, "qhost: X: not created: bob: The email address you entered is invalid."},
      {"create --name Kept --grant bob@example.com=view", 1,
       "qhost: Kept: not created: The name \"Kept\" has been used in another template."},
      {"create --name X --grant bob@example.com=view --watermark Nope", 1,
       "qhost: X: not created: Nope: no such watermark profile"},
      {"create --name X --grant bob@example.com=view --ip 10.0.0.9-10.0.0.1", 1,
       "qhost: X: not created: Please specify a valid IP address."},
      {"create --name X --grant bob@example.com=view --expires 2020-01-01", 1,
       "qhost: X: not created: --expires: the page offers no such date"},
      {"create --name X --grant bob@example.com=view --open-count 5", 1,
       "qhost: X: not created: --open-count: the page offers no counts"},
      {"edit Kept", 2, "qhost: edit: say what to change"},
      {"edit Nobody --reverify 3", 1, "qhost: Nobody: no such custom template"},
      {"edit Kept --revoke carol@example.com", 1, "qhost: Kept: not changed: carol@example.com is no user of the template"},
      {"edit Kept --grant bob@example.com=view --request-address ftp://example.com", 1, "qhost: Kept: not changed: "},
      {"list --grant bob@example.com=view", 2, "qhost: list: takes no template options"},
  };
  for (const Case& c : cases) {
    const Outcome run = Qhost(std::string("custom-templates ") + c.args);
    EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.err;
    // The expected text is compared as a prefix, so a row may leave out the end of the message.
    EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << c.args << "\n" << run.err;
    EXPECT_EQ(run.out.find("Created"), std::string::npos) << c.args;
    // Comparing whole contents catches a changed template as well as an added or removed one, and
    // doing it inside the loop ties the damage to the row that caused it.
    EXPECT_EQ(TemplateTexts(), kept) << c.args;
  }
}

}  // namespace
