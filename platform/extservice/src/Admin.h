// The command line: `serve` (the default) and the one-line admin commands
// that set up the state folder. See README.md for the list.
#pragma once

#include <string>
#include <vector>

namespace extsvc {

// Returns the process's exit code: 0 done, 1 failed (a state that cannot be
// read, a record or file that is not there, an address in use), 2 bad
// arguments.
int RunCommandLine(const std::vector<std::string>& args);

}  // namespace extsvc
