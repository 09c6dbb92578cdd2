// The sub-command runners. Each receives the arguments after its name, parses its own flags and
// returns the process exit status.
#pragma once

#include <string>
#include <vector>

namespace zemko::cli {

int runInit(const std::vector<std::string>& args);
int runPlan(const std::vector<std::string>& args);
int runProject(const std::vector<std::string>& args);
int runLink(const std::vector<std::string>& args);
int runDeploy(const std::vector<std::string>& args);
int runStatus(const std::vector<std::string>& args);
int runAuth(const std::vector<std::string>& args);
int runCompletion(const std::vector<std::string>& args);

// True for the spellings that ask for help: -h, -help, --h, --help.
bool isHelpFlag(const std::string& arg);

}  // namespace zemko::cli
