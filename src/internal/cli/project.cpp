#include "internal/cli/commands.h"

namespace zemko::cli {

int runProject(const std::vector<std::string>&) { return notAvailable("project"); }

}  // namespace zemko::cli
