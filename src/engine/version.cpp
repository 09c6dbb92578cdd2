/*
 * Compares dotted version numbers and words the error for a daemon whose versions do not overlap
 * this client's.
 */
#include "engine/version.h"

#include <fmt/format.h>

#include <charconv>

namespace zemko::engine {

base::Error VersionMismatchError(const std::string& host, const std::string& min,
                                 const std::string& max) {
  std::string theirs = min.empty() ? fmt::format("version {} at most", max)
                                   : fmt::format("versions {} to {}", min, max);
  // The side that is behind gets the advice: a daemon reaching only 1.23 is below 1.24 and must be
  // upgraded, one starting at 1.60 needs a newer client.
  std::string advice = CompareVersions(max, kMinAPIVersion) < 0
                           ? "upgrade Docker"
                           : "upgrade zemko, or set DOCKER_API_VERSION to a version both speak";
  return base::Error::WithPayload(
      fmt::format("the Docker daemon at {} speaks Engine API {}; zemko speaks {} to {} — {}", host,
                  theirs, kMinAPIVersion, kMaxAPIVersion, advice),
      VersionMismatch{min, max});
}

int CompareVersions(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    // Cuts the first component off `s`, leaving it empty after the last one. An empty or
    // unreadable component counts as 0, so "1.24" equals "1.24.0".
    auto take = [](std::string_view& s) {
      size_t dot = s.find('.');
      std::string_view part = s.substr(0, dot);
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
      long v = 0;
      std::from_chars(part.data(), part.data() + part.size(), v);
      return v;
    };
    long x = take(a), y = take(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace zemko::engine
