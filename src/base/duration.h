// Time spans as people write them on the command line.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace zemko::base {

// A positive time span written as one or more numbers, each with a unit ("ms", "s", "m", "h"):
// "90s", "10m", "1m30s", "1.5h". Anything else, zero included, fails with "invalid duration %q".
base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace zemko::base
