// The access token that link and project create need.
#pragma once

#include <optional>
#include <string>

namespace zemko::cli {

// The access token of the platform in effect. A missing token, or a failure to read the session
// file, is reported on standard error here and gives nullopt (the command then exits 1).
std::optional<std::string> commandToken();

}  // namespace zemko::cli
