#include "internal/cli/commands.h"

namespace zemko::cli {

int runStatus(const std::vector<std::string>&) { return notAvailable("status"); }

}  // namespace zemko::cli
