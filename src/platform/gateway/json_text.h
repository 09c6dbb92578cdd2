// Indented JSON text in the form the platform's files have always been written in: two spaces per
// level, members in the order given, and "<", ">", "&", U+2028 and U+2029 escaped inside strings.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zemko::platform::gateway {

std::string MarshalIndent(const nlohmann::ordered_json& value);

}  // namespace zemko::platform::gateway
