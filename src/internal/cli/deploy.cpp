#include "internal/cli/commands.h"

namespace zemko::cli {

int runDeploy(const std::vector<std::string>&) { return notAvailable("deploy"); }

}  // namespace zemko::cli
