// The Engine API versions this client speaks, and how they compare with a daemon's.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zemko::engine {

// Every request this client sends and every answer it reads is right from 1.24 (Engine 1.12) to
// 1.52 (Engine 29.0).
inline constexpr std::string_view kMaxAPIVersion = "1.52";
inline constexpr std::string_view kMinAPIVersion = "1.24";
// The version assumed when the daemon's ping names none.
inline constexpr std::string_view kFallbackAPIVersion = "1.24";

// Payload of the error for a daemon that speaks no API version this client speaks: nothing is
// wrong with the connection, so the advice differs from an unreachable daemon's.
struct VersionMismatch {
  std::string daemon_min, daemon_max;
};

// The error for the daemon at `host` whose versions run from `min` ("" when unknown) to `max`.
base::Error VersionMismatchError(const std::string& host, const std::string& min,
                                 const std::string& max);

// Compares dotted version texts numerically per component (1.9 < 1.10).
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace zemko::engine
