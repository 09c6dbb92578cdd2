// Time spans as people write them on the command line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zemko::base {

// A positive time span written as one or more numbers, each with a unit ("ms", "s", "m", "h"):
// "90s", "10m", "1m30s", "1.5h". Anything else, zero included, fails with "invalid duration %q".
base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// A time limit written the way ParseDuration reads it, for messages that name a limit: below a
// second "500ms"; otherwise hours and minutes when there are any, then the seconds with the
// fraction they need: "5m0s", "1h0m30s", "1.5s". (Elapsed times on the progress display have a
// form of their own.)
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace zemko::base
