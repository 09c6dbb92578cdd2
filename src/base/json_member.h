// Reads text members of JSON objects the way a strict decoder does, for the daemon's streams.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zemko::base {

// Copies the text member `name` of object `j` into `out`. An absent or null member leaves `out`
// as it is; false when the member holds another type (a strict decoder refuses the line).
inline bool StringMember(const nlohmann::json& j, const char* name, std::string& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace zemko::base
