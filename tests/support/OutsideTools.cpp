/*
 * Runs external command-line programs for tests and turns a missing one into a failure that names
 * its Debian package. RunTool takes the first word of the command line, has ToolInstalled look it
 * up in a fixed table, on PATH and for its data, and only then starts a shell. ToolOutput and
 * QpdfCheck are built on RunTool, so they get the same check. A program absent from the table is
 * refused even when it is installed.
 */
#include "OutsideTools.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qtest {
namespace {

struct OutsideTool {
  const char* program;
  const char* package;
  // A file or folder of data the program needs for our documents, and its
  // package (none when the program needs none).
  const char* dataPath;
  // Set together with dataPath and dataUse; the three are read only when dataPath is not null.
  const char* dataPackage;
  const char* dataUse;
};

// poppler reads the Chinese text of the built-in cover pages only with its
// character maps.
constexpr OutsideTool kTools[] = {
    {"qpdf", "qpdf", nullptr, nullptr, nullptr},
    {"pdftotext", "poppler-utils", "/usr/share/poppler/cMap/Adobe-GB1", "poppler-data", "read Chinese text"},
    {"pdftoppm", "poppler-utils", "/usr/share/poppler/cMap/Adobe-GB1", "poppler-data", "draw Chinese text"},
};

const OutsideTool* Find(const std::string& program) {
  for (const OutsideTool& tool : kTools)
    if (program == tool.program) return &tool;
  return nullptr;
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The bound is inclusive so that an empty last entry counts: for "/bin:" the second round starts
  // at 5, the length, and tries the current folder, as an empty PATH entry means.
  while (start <= folders.size()) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = end > start ? folders.substr(start, end - start) : ".";
    if (access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string FirstWord(const std::string& commandLine) {
  const size_t start = commandLine.find_first_not_of(' ');
  if (start == std::string::npos) return {};
  // Without a following space the count is huge and substr cuts it at the end. "  qpdf --check"
  // starts at 2, finds the space at 6 and gives 4 characters.
  return commandLine.substr(start, commandLine.find(' ', start) - start);
}

// Folds a failed start or wait (-1) and death by a signal into -1, which no real exit status can
// be.
int ExitStatus(int raw) { return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

}  // namespace

::testing::AssertionResult ToolInstalled(const std::string& program) {
  const OutsideTool* tool = Find(program);
  if (!tool) {
    return ::testing::AssertionFailure() << "the tests know no package of the program '" << program
                                         << "': add it to tests/support/OutsideTools.cpp and scripts/setup.sh";
  }
  if (!OnPath(program)) {
    return ::testing::AssertionFailure() << program << " is not installed: it comes with the Debian package "
                                         << tool->package << " (scripts/setup.sh installs it)";
  }
  struct stat data{};
  if (tool->dataPath && stat(tool->dataPath, &data) != 0) {
    return ::testing::AssertionFailure() << program << " cannot " << tool->dataUse << " without the Debian package "
                                         << tool->dataPackage << " (scripts/setup.sh installs it)";
  }
  return ::testing::AssertionSuccess();
}

int RunTool(const std::string& commandLine, std::string* output) {
  const ::testing::AssertionResult installed = ToolInstalled(FirstWord(commandLine));
  if (!installed) {
    ADD_FAILURE() << installed.message();
    return -1;
  }
  if (!output) return ExitStatus(std::system((commandLine + " >/dev/null 2>&1").c_str()));
  FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << commandLine;
    return -1;
  }
  char buffer[4096];
  // Appends to what the caller's string already holds, and reads to the end before pclose so the
  // program cannot stall on a full pipe.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, n);
  return ExitStatus(pclose(pipe));
}

std::string ToolOutput(const std::string& commandLine) {
  std::string output;
  RunTool(commandLine, &output);
  return output;
}

// The quotes keep a path with spaces in one argument; the path itself must not contain a single
// quote.
int QpdfCheck(const std::string& path) { return RunTool("qpdf --check '" + path + "'"); }

}  // namespace qtest
