// The classification of platform errors into failure kinds, and the failures this package makes.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/error.h"
#include "platform/records.h"

namespace zemko::platform {

// An "auth" failure tells the user how to sign in again; any other failure is returned as is.
Failure withAuthAdvice(Failure f);

// A Failure whose cause is formatted like every other error (Error arguments stay attached).
template <typename... Args>
Failure fail(Kind kind, bool retryable, fmt::format_string<Args...> format, Args&&... args) {
  return withAuthAdvice(
      Failure{kind, retryable, base::Errorf(format, std::forward<Args>(args)...)});
}
// The error carrying a Failure wrapped around `cause`.
base::Error failWith(Kind kind, bool retryable, base::Error cause);

struct Classified {
  platform::Kind Kind;
  bool Retryable = false;
};
// The kind of a failed platform operation from what happened, read from typed values only: a
// network failure, or an answer of 502, 503, 504 (and the origin-unreachable codes of CDNs, 521,
// 522, 523, 530) is "unreachable" and retryable; an answer of 401 or 403 is "auth"; any other
// answer is the operation's kind `def`. A push the daemon reported as failed is read by the
// daemon's own phrases. Anything else is `def`, retryable exactly when that is "push".
Classified Classify(const base::Error& err, Kind def);

// The "auth" failure for a platform without an access token.
base::Error notSignedIn(const std::string& origin);

}  // namespace zemko::platform
