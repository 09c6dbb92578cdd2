// Text placed in an HTML page: the characters that would open markup or end an attribute value
// are written as entities.
#pragma once

#include <string>
#include <string_view>

namespace zemko::base {

std::string HtmlEscape(std::string_view s);

}  // namespace zemko::base
