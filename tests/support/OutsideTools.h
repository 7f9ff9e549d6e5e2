// The outside programs the tests run to check what the code wrote (qpdf,
// and poppler's pdftotext and pdftoppm), each with the Debian package it
// comes from. Tests run them only through these helpers, so a machine that
// lacks one fails saying which package to install (scripts/setup.sh
// installs them all) instead of failing on the program's missing output.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qtest {

// Whether `program` and the data it needs to read our documents are
// installed; the failure names the missing package.
::testing::AssertionResult ToolInstalled(const std::string& program);

// Runs a shell command line whose first word is one of the programs above
// and gives its exit status (-1 when it did not exit normally). Its output
// and error output go to `output` when given, else nowhere. A program or
// data package that is missing is a test failure: nothing runs and the
// result is -1.
int RunTool(const std::string& commandLine, std::string* output = nullptr);

// The output and error output of RunTool; empty when the tool is missing.
std::string ToolOutput(const std::string& commandLine);

// `qpdf --check` of a file: 0 when qpdf finds nothing wrong.
int QpdfCheck(const std::string& path);

}  // namespace qtest
