// Every test program runs against a fresh state folder of its own (registry
// hives, the C: drive tree), so tests never see the user's real state.
#pragma once

#include <string>

namespace qtest {

// The native path of this program's state folder.
const std::string& StateDir();

// A fresh, empty folder below the state folder, for one test's files.
std::string MakeScratchDir(const std::string& name);

// Makes the fresh state folder and points this process and the children it
// starts at it (test programs do this before their first test); false when
// no folder can be made.
bool MakeStateDir();
// Removes it, unless QUELT_KEEP_TEST_STATE is set.
void RemoveStateDir();

}  // namespace qtest
