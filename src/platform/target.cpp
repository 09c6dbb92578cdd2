#include "platform/target.h"

#include <cctype>

#include "base/env.h"
#include "base/quote.h"
#include "platform/auth/auth.h"
#include "platform/link/link.h"

namespace zemko::platform {

namespace {

bool overrideSet() { return base::Getenv("ZEMKO_PROJECT_URL").has_value(); }

// The host (with its port) of an absolute URL, or nullopt when the URL has no
// scheme or no host.
std::optional<std::string> urlHost(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  for (char c : authority) {
    if (std::isspace(static_cast<unsigned char>(c)) ||
        std::iscntrl(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  if (authority.empty() || authority.front() == ':') return std::nullopt;
  return std::string(authority);
}

}  // namespace

base::Result<std::string> EnsureLinked(const base::Context& ctx, const std::string& dir,
                                       const task::Task& t) {
  if (overrideSet()) return std::string();
  auto cfg = link::Load(dir);
  if (!cfg) return base::Fail(cfg.error());
  if (*cfg && !(*cfg)->ProjectSlug.empty()) return (*cfg)->ProjectSlug;

  std::string origin = gateway::Origin();
  auto token = auth::CurrentAccessTokenFor(origin);
  if (!token) return base::Fail(token.error());
  if (token->empty()) return base::Fail(notSignedIn(origin));

  t.Logf("linking project");
  auto slug = link::Run(ctx, dir, *token, "");
  if (!slug) {
    // No project to pick, or nobody to pick one: the directory stays unlinked.
    if (slug.error().is(link::ErrNoProjects()) || slug.error().is(link::ErrNoSelection())) {
      return base::Fail(failWith(kKindNotLinked, false, slug.error()));
    }
    // A platform out of reach while listing the projects is reported as such, retryable, rather
    // than as an unexplained internal error.
    if (slug.error().find<Failure>() == nullptr &&
        Classify(slug.error(), kKindNotLinked).Kind == kKindUnreachable) {
      return base::Fail(failWith(kKindUnreachable, true, slug.error()));
    }
    return base::Fail(slug.error());
  }
  return *slug;
}

base::Result<std::string> resolvePlatformOrigin(const std::string& dir) {
  if (!overrideSet()) {
    auto cfg = link::Load(dir);
    if (!cfg) return base::Fail(cfg.error());
    if (*cfg && !(*cfg)->PlatformURL.empty()) {
      std::string linked = gateway::NormalizeOrigin((*cfg)->PlatformURL);
      std::string env = gateway::EnvOrigin();
      if (!env.empty() && env != linked) {
        return base::Fail(fail(kKindNotLinked, false,
                               "this directory is linked to platform {}, but "
                               "ZEMKO_PLATFORM_URL "
                               "selects {}\nunset ZEMKO_PLATFORM_URL to act on the linked "
                               "project, or run `zemko link` to re-point the directory",
                               linked, env)
                              .AsError());
      }
      return linked;
    }
  }
  return gateway::Origin();
}

base::Result<Target> ResolveTarget(const base::Context&, const std::string& dir,
                                   const task::Task& t) {
  t.Logf("resolving deploy target");
  auto origin = resolvePlatformOrigin(dir);
  if (!origin) return base::Fail(origin.error());
  auto token = auth::CurrentAccessTokenFor(*origin);
  if (!token) return base::Fail(token.error());
  if (token->empty()) return base::Fail(notSignedIn(*origin));

  auto st = stage::Default(dir);
  if (!st) {
    // No link at all is the not-linked case that callers report with its own status.
    if (st.error().is(stage::ErrNotLinked())) {
      return base::Fail(failWith(kKindNotLinked, false, st.error()));
    }
    return base::Fail(st.error());
  }
  const std::string& base_url = st->BackendURL();
  auto host = urlHost(base_url);
  if (!host) return base::Fail(fmt::format("invalid gateway URL {}", base::quote(base_url)));

  std::string registry = base::Getenv("ZEMKO_REGISTRY_HOST").value_or(*host);
  return Target{backends::New(base_url, registry, *token), *st, kTargetPlatform,
                gateway::NewAt(*origin, *token), *origin};
}

}  // namespace zemko::platform
