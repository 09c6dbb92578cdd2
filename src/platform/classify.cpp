#include "platform/classify.h"

#include <re2/re2.h>

#include <array>
#include <optional>
#include <string_view>

#include "base/env.h"
#include "base/http.h"
#include "platform/backends/push.h"
#include "platform/gateway/client.h"

namespace zemko::platform {

Failure withAuthAdvice(Failure f) {
  if (f.Kind != kKindAuth || f.Err.message().find("zemko auth login") != std::string::npos ||
      f.Err.message().find("ZEMKO_ACCESS_TOKEN") != std::string::npos) {
    return f;
  }
  // While ZEMKO_ACCESS_TOKEN is set it is the token in use, and signing in again changes nothing.
  if (base::Getenv("ZEMKO_ACCESS_TOKEN")) {
    f.Err = base::Errorf(
        "{}\nthe platform refused the access token in ZEMKO_ACCESS_TOKEN \u2014 set it to a "
        "valid token, or unset it to use the session of `zemko auth login`",
        f.Err);
    return f;
  }
  f.Err = base::Errorf("{}\nthe platform refused the access token \u2014 run `zemko auth login`",
                       f.Err);
  return f;
}

base::Error failWith(Kind kind, bool retryable, base::Error cause) {
  return withAuthAdvice(Failure{kind, retryable, std::move(cause)}).AsError();
}

namespace {

// Answers of a gateway or proxy in front of the platform or the registry: the request did not
// reach it, or it could not answer.
bool gatewayClass(long status) {
  switch (status) {
    case 502:
    case 503:
    case 504:
    case 521:
    case 522:
    case 523:
    case 530:
      return true;
    default:
      return false;
  }
}

// What the Docker daemon's own words about a failed push say: a registry that refused the
// credentials, one out of reach or answering as a gateway does, or nothing known.
std::optional<Classified> fromDaemonWords(std::string_view text) {
  // The registry's error codes as the daemon prints them, and the daemon's own phrases for a
  // login it could not make.
  static constexpr std::array<std::string_view, 5> kRefused = {
      "unauthorized: ", "denied: ", "no basic auth credentials", "failed to authorize",
      "authentication required"};
  for (std::string_view s : kRefused) {
    if (text.find(s) != std::string_view::npos) return Classified{kKindAuth, false};
  }
  // A status the daemon got from the registry: "received unexpected HTTP status: 503 ..."
  // (Engine 20.10) or "unexpected status from PUT request to <url>: 503 ..." (current engines).
  static const RE2 kStatus(
      R"((?:received unexpected HTTP status|unexpected status from [A-Z]+ request to \S+): )"
      R"(([0-9]{3})\b)");
  int status = 0;
  if (RE2::PartialMatch(text, kStatus, &status) && gatewayClass(status)) {
    return Classified{kKindUnreachable, true};
  }
  // The daemon could not reach the registry at all.
  static constexpr std::array<std::string_view, 4> kUnreached = {
      "dial tcp ", ": i/o timeout", ": connection refused", ": no such host"};
  for (std::string_view s : kUnreached) {
    if (text.find(s) != std::string_view::npos) return Classified{kKindUnreachable, true};
  }
  return std::nullopt;
}

}  // namespace

Classified Classify(const base::Error& err, Kind def) {
  if (err.find<base::NetworkError>() != nullptr) return {kKindUnreachable, true};
  if (const base::HttpStatus* s = err.find<base::HttpStatus>()) {
    if (gatewayClass(s->Status)) return {kKindUnreachable, true};
    if (s->Status == 401 || s->Status == 403) return {kKindAuth, false};
    return {def, def == kKindPush};
  }
  // Pushing to a host that is no registry fails the same way however often it is tried.
  if (err.find<backends::NotARegistry>() != nullptr) return {kKindPush, false};
  if (const backends::DaemonPushError* d = err.find<backends::DaemonPushError>()) {
    if (auto c = fromDaemonWords(d->Message)) return *c;
  }
  return {def, def == kKindPush};
}

base::Error notSignedIn(const std::string& origin) {
  if (origin == gateway::DefaultOrigin()) {
    return fail(kKindAuth, false,
                "no access token found. Run `zemko auth login` or set ZEMKO_ACCESS_TOKEN")
        .AsError();
  }
  return fail(kKindAuth, false,
              "no access token for platform {}. Run `zemko auth login` with "
              "ZEMKO_PLATFORM_URL={}, or set ZEMKO_ACCESS_TOKEN",
              origin, origin)
      .AsError();
}

}  // namespace zemko::platform
