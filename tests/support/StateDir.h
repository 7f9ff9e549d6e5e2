// Every test program runs against a fresh state folder of its own (registry
// hives, the C: drive tree), so tests never see the user's real state.
#pragma once

#include <string>

namespace qtest {

// The native path of this test program's state folder.
const std::string& StateDir();

// A fresh, empty folder below the state folder, for one test's files.
std::string MakeScratchDir(const std::string& name);

}  // namespace qtest
