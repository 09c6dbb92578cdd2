// Small text helpers that several packages need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zemko::base {

// The pieces of `s` between the separators, empty ones included: n separators give n + 1 pieces
// ("a,,b" gives "a", "", "b"; "" gives one empty piece). The pieces view `s`.
std::vector<std::string_view> Split(std::string_view s, char sep);

// `s` without the slashes at its end ("https://x.test//" gives "https://x.test"; "/" gives "").
std::string_view TrimTrailingSlashes(std::string_view s);

// The optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbouring characters each cost one. Used to suggest the name a user probably meant.
size_t EditDistance(std::string_view a, std::string_view b);

// The system's text for an errno value, its first letter in lower case as in the rest of our
// messages ("no such file or directory"); a leading abbreviation keeps its capitals.
std::string ErrnoText(int err);

}  // namespace zemko::base
