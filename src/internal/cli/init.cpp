#include "internal/cli/commands.h"

namespace zemko::cli {

int runInit(const std::vector<std::string>&) { return notAvailable("init"); }

}  // namespace zemko::cli
