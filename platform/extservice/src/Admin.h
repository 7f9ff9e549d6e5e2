// The command line: `serve` (the default) and the one-line admin commands
// that set up the state folder. See README.md for the list.
#pragma once

#include <string>
#include <vector>

namespace extsvc {

// Returns the process's exit code: 0 done, 1 failure at run time, 2 bad
// arguments or a state that cannot be read.
int RunCommandLine(const std::vector<std::string>& args);

}  // namespace extsvc
