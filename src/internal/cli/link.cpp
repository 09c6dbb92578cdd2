#include "internal/cli/commands.h"

namespace zemko::cli {

int runLink(const std::vector<std::string>&) { return notAvailable("link"); }

}  // namespace zemko::cli
