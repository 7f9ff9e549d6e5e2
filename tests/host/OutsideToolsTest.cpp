// The outside programs the tests check documents with: a machine without
// one fails naming the package to install, before running anything.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "OutsideTools.h"
#include "StateDir.h"

namespace {

// PATH for one scope.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    if (const char* old = getenv("PATH")) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }
  // A copy would put the old PATH back a second time, at the end of its own scope.
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string old_;
};

// Carries the status out of the expected-failure statements.
int g_status = 0;

TEST(OutsideToolsTest, AMissingProgramFailsNamingItsPackageAndRunsNothing) {
  // With an empty directory as the whole PATH, no program can be found, whatever the machine has
  // installed.
  const std::string empty = qtest::MakeScratchDir("no-programs");
  ScopedPath path(empty);
  struct Case {
    const char* program;
    const char* package;
  } cases[] = {{"qpdf", "Debian package qpdf "}, {"pdftotext", "poppler-utils"}, {"pdftoppm", "poppler-utils"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const ::testing::AssertionResult installed = qtest::ToolInstalled(c.program);
    EXPECT_FALSE(installed);
    EXPECT_NE(std::string(installed.message()).find(c.package), std::string::npos) << installed.message();
    EXPECT_NE(std::string(installed.message()).find("scripts/setup.sh"), std::string::npos) << installed.message();
  }
  // The macro absorbs the failure RunTool reports and itself fails unless there is exactly one
  // with this text.
  EXPECT_NONFATAL_FAILURE(g_status = qtest::RunTool("qpdf --check '/nowhere/a.pdf'"), "Debian package qpdf");
  // -1 means nothing ran, which differs from the 2 that qpdf returns below for a file it cannot
  // open.
  EXPECT_EQ(g_status, -1);
  EXPECT_NONFATAL_FAILURE(g_status = qtest::QpdfCheck("/nowhere/a.pdf"), "Debian package qpdf");
  EXPECT_NE(g_status, 0) << "a check that did not run never passes";
}

TEST(OutsideToolsTest, AProgramTheTestsDoNotKnowIsRefused) {
  // PATH is untouched here and a shell is normally on it, so the refusal must come from the name.
  const ::testing::AssertionResult installed = qtest::ToolInstalled("sh");
  EXPECT_FALSE(installed);
  EXPECT_NE(std::string(installed.message()).find("scripts/setup.sh"), std::string::npos) << installed.message();
}

TEST(OutsideToolsTest, InstalledProgramsRunWithTheirStatusAndOutput) {
  for (const char* program : {"qpdf", "pdftotext", "pdftoppm"}) EXPECT_TRUE(qtest::ToolInstalled(program));
  std::string output;
  EXPECT_EQ(qtest::RunTool("qpdf --version", &output), 0);
  EXPECT_NE(output.find("qpdf version"), std::string::npos) << output;
  EXPECT_EQ(qtest::RunTool("qpdf --check '/nowhere/a.pdf'"), 2);
  // The program's message is returned even though it exits with 2.
  EXPECT_NE(qtest::ToolOutput("qpdf --check '/nowhere/a.pdf'").find("/nowhere/a.pdf"), std::string::npos);
}

}  // namespace
