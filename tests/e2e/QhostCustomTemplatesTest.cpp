// qhost custom-templates as a user runs it: the custom templates of the
// machine listed from the ribbon's manager, in the ribbon's drop-down too,
// and one deleted through the manager once the user says yes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "CommandRun.h"
#include "StateDir.h"

namespace {

namespace fs = std::filesystem;

using e2etest::RunShell;
using Outcome = e2etest::CommandResult;
Outcome Command(const std::string& command) { return RunShell(command); }

class QhostCustomTemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = qtest::MakeScratchDir(std::string("ct-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_EQ(Command(Env() + QUELT_MSIPCADMIN + " init --sample").status, 0);
    ASSERT_EQ(Command(Env() + QUELT_MSIPCADMIN + " register").status, 0);
  }
  std::string Env() const { return "QUELT_STATE_DIR='" + state_ + "' QUELT_MACHINE_DIR='" + state_ + "/machine' "; }
  Outcome Qhost(const std::string& args) const { return Command(Env() + QUELT_QHOST + " " + args); }
  // The custom-template folder the plug-in made in the user's tree.
  std::string Folder() const {
    for (const auto& entry : fs::recursive_directory_iterator(state_))
      if (entry.is_directory() && entry.path().filename() == "UnofficialTemplates") return entry.path().string();
    return {};
  }
  void WriteTemplate(const std::string& file, const std::string& id, const std::string& name) const {
    const std::string text =
        "<XrML version=\"1.2\"><BODY type=\"Microsoft Rights Template\" version=\"3.0\"><ISSUEDTIME>"
        "2026-12-27T17:20:05Z</ISSUEDTIME><DESCRIPTOR><OBJECT><ID type=\"MS-GUID\">" + id +
        "</ID><NAME>LCID 1033:NAME " + name + ":DESCRIPTION Kept by " + name +
        ";</NAME></OBJECT></DESCRIPTOR><WORK><OBJECT type=\"content\"><ID type=\"MS-GUID\"></ID></OBJECT>"
        "<RIGHTSGROUP name=\"Main-Rights\"><RIGHTSLIST><VIEW><CONDITIONLIST><ACCESS><PRINCIPAL><OBJECT><ID "
        "type=\"Email\">alice@example.com</ID><NAME>alice@example.com</NAME></OBJECT></PRINCIPAL></ACCESS>"
        "</CONDITIONLIST></VIEW></RIGHTSLIST></RIGHTSGROUP></WORK></BODY></XrML>";
    std::ofstream out(Folder() + "/" + file, std::ios::binary);
    out.write("\xFF\xFE", 2);
    for (char c : text) out.write(std::string{c, '\0'}.data(), 2);
  }
  std::string state_;
};

TEST_F(QhostCustomTemplatesTest, ListedFromTheManagerAndDeletedThroughIt) {
  Outcome run = Qhost("custom-templates list");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "No custom templates.\n");
  ASSERT_FALSE(Folder().empty());
  WriteTemplate("{AAAAAAAA-0000-4000-8000-000000000001}.xml", "{AAAAAAAA-0000-4000-8000-000000000001}", "Legal");
  WriteTemplate("{AAAAAAAA-0000-4000-8000-000000000002}.xml", "{AAAAAAAA-0000-4000-8000-000000000002}", "Board");
  run = Qhost("custom-templates list");
  ASSERT_EQ(run.status, 0) << run.err;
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
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "qhost: Nobody: no such custom template (see `qhost custom-templates list`)\n");
  run = Qhost("custom-templates delete");
  EXPECT_EQ(run.status, 2);
  run = Qhost("custom-templates create");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
}

}  // namespace
