#include "internal/cli/commands.h"

namespace zemko::cli {

int runAuth(const std::vector<std::string>&) { return notAvailable("auth"); }

}  // namespace zemko::cli
