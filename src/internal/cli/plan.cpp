#include "internal/cli/commands.h"

namespace zemko::cli {

int runPlan(const std::vector<std::string>&) { return notAvailable("plan"); }

}  // namespace zemko::cli
