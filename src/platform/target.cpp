#include "platform/target.h"

#include <arpa/inet.h>

#include <cctype>

#include "base/env.h"
#include "base/quote.h"
#include "platform/auth/auth.h"
#include "platform/link/link.h"

namespace zemko::platform {

namespace {

bool overrideSet() { return base::Getenv("ZEMKO_PROJECT_URL").has_value(); }

// The parts of an absolute URL that decide where a request goes.
struct URLParts {
  std::string scheme;     // lower case
  std::string authority;  // host with its port, as written
  std::string host;       // without port or IPv6 brackets, lower case
};

// The scheme, authority and host of an absolute URL, or nullopt when the URL has no scheme or
// no host.
std::optional<URLParts> parseURL(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  URLParts out;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
  out.authority = std::string(authority);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host =
        host.substr(1, host.find(']') == std::string_view::npos ? host.npos : host.find(']') - 1);
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  for (char c : host) out.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether a host names this machine: "localhost", 127.0.0.0/8 or ::1.
bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool isLoopbackURL(std::string_view url) {
  auto u = parseURL(url);
  return u && isLoopbackHost(u->host);
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A slug is what the platform makes of a project name: lowercase letters, digits and dashes.
bool validSlug(std::string_view slug) {
  if (slug.empty()) return false;
  for (char c : slug) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// A link file that cannot be trusted with the access token: the directory has no project to
// address until it is linked again.
template <typename... Args>
base::Error badLink(const std::string& dir, fmt::format_string<Args...> format, Args&&... args) {
  return fail(kKindNotLinked, false, "link file {} {} — run `zemko link` again", link::File(dir),
              fmt::format(format, std::forward<Args>(args)...))
      .AsError();
}

// The gateway the platform names for a project: its own "gateway_url", else the one built from
// the slug.
std::string namedGateway(const gateway::Project& p) {
  std::string url = trimSlashes(p.GatewayURL);
  return url.empty() ? link::GatewayURL(p.Slug) : url;
}

// The link file comes with the project folder, so a cloned repository controls it. Before the
// access token goes to the gateway (and, as the registry password, to its registry host), the
// gateway must be one the platform itself names for this project: the slug is checked, plain
// http is refused unless platform and gateway are both on this machine, and the platform's
// project list must name exactly this gateway for the slug.
base::Status confirmLinkedGateway(const base::Context& ctx, const std::string& dir,
                                  const link::DeployConfig& cfg, const std::string& base_url,
                                  const std::string& origin, const std::string& token) {
  auto u = parseURL(base_url);
  if (!u) {
    return base::Fail(badLink(dir, "names an invalid gateway URL {}", base::quote(base_url)));
  }
  if (u->scheme == "http") {
    if (!isLoopbackHost(u->host) || !isLoopbackURL(origin)) {
      return base::Fail(badLink(dir,
                                "names the gateway {} over plain http, which is accepted only "
                                "for a gateway and a platform on this machine",
                                base::quote(base_url)));
    }
  } else if (u->scheme != "https") {
    return base::Fail(
        badLink(dir, "names the gateway {}, which is not an https URL", base::quote(base_url)));
  }
  auto projects = gateway::NewAt(origin, token).ListProjects(ctx);
  if (!projects) {
    base::Error err =
        base::Errorf("check the linked gateway with the platform: {}", projects.error());
    Classified c = Classify(projects.error(), kKindNotLinked);
    // A refused token is the sign-in's problem, a platform out of reach a passing one.
    if (c.Kind == kKindUnreachable || c.Kind == kKindAuth) {
      return base::Fail(failWith(c.Kind, c.Retryable, err));
    }
    return base::Fail(err);
  }
  for (const gateway::Project& p : *projects) {
    if (p.Slug != cfg.ProjectSlug) continue;
    if (namedGateway(p) == base_url) return {};
    return base::Fail(badLink(dir,
                              "names the gateway {}, which the platform does not name for "
                              "project {}",
                              base::quote(base_url), base::quote(cfg.ProjectSlug)));
  }
  return base::Fail(badLink(dir, "names the project {}, which this account does not have",
                            base::quote(cfg.ProjectSlug)));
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

base::Result<Target> ResolveTarget(const base::Context& ctx, const std::string& dir,
                                   const task::Task& t) {
  t.Logf("resolving deploy target");
  auto origin = resolvePlatformOrigin(dir);
  if (!origin) return base::Fail(origin.error());
  // ZEMKO_ACCESS_TOKEN belongs to the platform the environment selects; a link file naming
  // another platform must not redirect it there.
  if (base::Getenv("ZEMKO_ACCESS_TOKEN") && *origin != gateway::Origin()) {
    return base::Fail(fail(kKindNotLinked, false,
                           "this directory is linked to platform {}, but ZEMKO_ACCESS_TOKEN is "
                           "for the platform that ZEMKO_PLATFORM_URL selects\nset "
                           "ZEMKO_PLATFORM_URL={} to use the token there, or run `zemko link` "
                           "to re-point the directory",
                           *origin, *origin)
                          .AsError());
  }
  auto token = auth::CurrentAccessTokenFor(*origin);
  if (!token) return base::Fail(token.error());
  if (token->empty()) return base::Fail(notSignedIn(*origin));

  std::optional<link::DeployConfig> linked;
  if (!overrideSet()) {
    auto cfg = link::Load(dir);
    if (!cfg) return base::Fail(cfg.error());
    linked = *cfg;
    if (linked && !linked->ProjectSlug.empty() && !validSlug(linked->ProjectSlug)) {
      return base::Fail(badLink(dir,
                                "names the project slug {}, which is not a slug (lowercase "
                                "letters, digits and dashes)",
                                base::quote(linked->ProjectSlug)));
    }
  }
  auto st = stage::Default(dir);
  if (!st) {
    // No link at all is the not-linked case that callers report with its own status.
    if (st.error().is(stage::ErrNotLinked())) {
      return base::Fail(failWith(kKindNotLinked, false, st.error()));
    }
    return base::Fail(st.error());
  }
  const std::string& base_url = st->BackendURL();
  if (linked) {
    if (auto ok = confirmLinkedGateway(ctx, dir, *linked, base_url, *origin, *token); !ok) {
      return base::Fail(ok.error());
    }
  }
  auto u = parseURL(base_url);
  if (!u) return base::Fail(fmt::format("invalid gateway URL {}", base::quote(base_url)));

  std::string registry = base::Getenv("ZEMKO_REGISTRY_HOST").value_or(u->authority);
  return Target{backends::New(base_url, registry, *token), *st, kTargetPlatform,
                gateway::NewAt(*origin, *token), *origin};
}

}  // namespace zemko::platform
