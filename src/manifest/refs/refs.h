// Variable references inside environment values: ${{service.VAR}} or ${{self.VAR}}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zemko::manifest::refs {

// One reference found in a text: a service instance name (or "self") and a variable name.
struct Ref {
  std::string Service;
  std::string Name;

  bool operator==(const Ref&) const = default;
};

// The names every service has without declaring them.
const std::vector<std::string>& Builtins();
bool IsBuiltin(std::string_view name);

// Every reference in `text`, in order of appearance. Each "${{" must begin a well-formed
// reference (there is no escape for a literal one), else "malformed reference at %q — ...".
base::Result<std::vector<Ref>> Scan(std::string_view text);

}  // namespace zemko::manifest::refs
