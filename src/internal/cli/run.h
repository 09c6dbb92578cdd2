// The command-line entry: sub-command dispatch.
#pragma once

#include <string>

namespace zemko::cli {

void SetBuildInfo(std::string version, std::string commit, std::string date);
// Picks the sub-command from argv[1] and returns the process exit status.
int Run(int argc, char** argv);

}  // namespace zemko::cli
