#include <array>
#include <string_view>

#include "base/http.h"
#include "platform/gateway/client.h"
#include "platform/target.h"

namespace zemko::platform {

Failure withAuthAdvice(Failure f) {
  if (f.Kind != kKindAuth || f.Err.message().find("zemko auth login") != std::string::npos) {
    return f;
  }
  f.Err = base::Errorf("{}\nthe platform refused the access token \u2014 run `zemko auth login`",
                       f.Err);
  return f;
}

base::Error failWith(Kind kind, bool retryable, base::Error cause) {
  return withAuthAdvice(Failure{std::move(kind), retryable, std::move(cause)}).AsError();
}

Classified Classify(const base::Error& err, const Kind& def) {
  if (err.find<base::NetworkError>() != nullptr) return {kKindUnreachable, true};
  // Request errors carry the status after a space ("... returned 503: ..."); the space keeps
  // digits inside longer numbers from matching.
  static constexpr std::array<std::string_view, 7> kGatewayStatuses = {
      " 502", " 503", " 504", " 521", " 522", " 523", " 530"};
  const std::string& text = err.message();
  for (std::string_view s : kGatewayStatuses) {
    if (text.find(s) != std::string::npos) return {kKindUnreachable, true};
  }
  if (text.find("cannot reach API at") != std::string::npos) return {kKindUnreachable, true};
  // The same rule for a refused credential, from the platform's statuses or the registry's
  // "unauthorized: ..." in a push stream.
  static constexpr std::array<std::string_view, 3> kRefused = {
      " 401: ", " 403: ", "unauthorized: "};
  for (std::string_view s : kRefused) {
    if (text.find(s) != std::string::npos) return {kKindAuth, false};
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

base::Status CheckAccess(const base::Context& ctx, const Target& target, const task::Task& t) {
  if (target.Stage.ProjectName().empty()) return {};
  t.Logf("checking the access token");
  auto projects = target.API.ListProjects(ctx);
  if (projects) return {};
  Classified c = Classify(projects.error(), "");
  if (c.Kind == kKindAuth || c.Kind == kKindUnreachable) {
    return base::Fail(
        fail(c.Kind, c.Retryable, "access token check: {}", projects.error()).AsError());
  }
  return {};
}

}  // namespace zemko::platform
