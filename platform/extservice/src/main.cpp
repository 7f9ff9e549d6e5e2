// quelt_extservice: the extended-policy web service and its admin commands.
#include <string>
#include <vector>

#include "Admin.h"

int main(int argc, char** argv) { return extsvc::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc)); }
