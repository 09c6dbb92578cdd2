// Lexical path cleaning and joining with "/" separators. Confinement checks (the build context,
// the object store, the file-sync listing) rely on these, so there is one implementation.
#pragma once

#include <string>
#include <string_view>

namespace zemko::base {

// The shortest path naming the same file by lexical processing alone: repeated separators and
// "." elements are removed, ".." removes the element before it, ".." at the start of a rooted
// path is dropped, and a trailing "/" goes. An empty result is ".".
std::string CleanPath(std::string_view path);

// a + "/" + b, cleaned; empty elements are ignored, and two empty ones give "".
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace zemko::base
