#include "platform/target.h"

#include <cctype>

#include "base/env.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/auth/store.h"
#include "platform/classify.h"
#include "platform/link/link.h"

namespace zemko::platform {

namespace {

bool overrideSet() { return base::Getenv("ZEMKO_PROJECT_URL").has_value(); }

bool isLoopbackURL(std::string_view url) {
  auto u = base::ParseURL(url);
  return u && base::IsLoopbackHost(u->host);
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
  std::string url(base::TrimTrailingSlashes(p.GatewayURL));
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
  auto u = base::ParseServerURL(base_url);
  if (!u) {
    return base::Fail(badLink(dir, "names an invalid gateway URL {} ({})", base::quote(base_url),
                              u.error().message()));
  }
  if (u->scheme == "http") {
    if (!base::IsLoopbackHost(u->host) || !isLoopbackURL(origin)) {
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

// The link file, once. A file that is no regular file or far too large (a link to a device, say)
// leaves the directory without a usable link.
base::Result<std::optional<link::DeployConfig>> loadLink(const std::string& dir) {
  auto cfg = link::Load(dir);
  if (!cfg && cfg.error().find<base::UnfitFile>() != nullptr) {
    return base::Fail(failWith(kKindNotLinked, false, cfg.error()));
  }
  return cfg;
}

}  // namespace

base::Result<std::string> EnsureLinked(const base::Context& ctx, const std::string& dir,
                                       const task::Task& t,
                                       std::optional<link::DeployConfig>& linked) {
  linked.reset();
  if (overrideSet()) return std::string();
  auto cfg = loadLink(dir);
  if (!cfg) return base::Fail(cfg.error());
  if (*cfg && !(*cfg)->ProjectSlug.empty()) {
    linked = std::move(*cfg);
    return linked->ProjectSlug;
  }

  std::string origin = gateway::Origin();
  auto token = auth::CurrentAccessTokenFor(origin);
  if (!token) return base::Fail(token.error());
  if (token->empty()) return base::Fail(notSignedIn(origin));

  t.Logf("linking project");
  auto written = link::LinkProject(ctx, dir, *token, "");
  if (!written) {
    const base::Error& err = written.error();
    // No project to pick, or nobody to pick one: the directory stays unlinked.
    if (err.is(link::ErrNoProjects()) || err.is(link::ErrNoSelection())) {
      return base::Fail(failWith(kKindNotLinked, false, err));
    }
    // A platform out of reach while listing the projects is reported as such, retryable, rather
    // than as an unexplained internal error.
    if (err.find<Failure>() == nullptr && Classify(err, kKindNotLinked).Kind == kKindUnreachable) {
      return base::Fail(failWith(kKindUnreachable, true, err));
    }
    return base::Fail(err);
  }
  linked = std::move(*written);
  return linked->ProjectSlug;
}

base::Result<std::string> EnsureLinked(const base::Context& ctx, const std::string& dir,
                                       const task::Task& t) {
  std::optional<link::DeployConfig> linked;
  return EnsureLinked(ctx, dir, t, linked);
}

base::Result<std::string> resolvePlatformOrigin(const std::optional<link::DeployConfig>& linked) {
  if (!overrideSet() && linked && !linked->PlatformURL.empty()) {
    std::string origin = gateway::NormalizeOrigin(linked->PlatformURL);
    std::string env = gateway::EnvOrigin();
    if (!env.empty() && env != origin) {
      return base::Fail(fail(kKindNotLinked, false,
                             "this directory is linked to platform {}, but "
                             "ZEMKO_PLATFORM_URL "
                             "selects {}\nunset ZEMKO_PLATFORM_URL to act on the linked "
                             "project, or run `zemko link` to re-point the directory",
                             origin, env)
                            .AsError());
    }
    return origin;
  }
  return gateway::Origin();
}

base::Result<std::string> resolvePlatformOrigin(const std::string& dir) {
  if (overrideSet()) return gateway::Origin();
  auto cfg = loadLink(dir);
  if (!cfg) return base::Fail(cfg.error());
  return resolvePlatformOrigin(*cfg);
}

base::Result<Target> ResolveTarget(const base::Context& ctx, const std::string& dir,
                                   const task::Task& t) {
  std::optional<link::DeployConfig> linked;
  if (!overrideSet()) {
    auto cfg = loadLink(dir);
    if (!cfg) return base::Fail(cfg.error());
    linked = std::move(*cfg);
  }
  return ResolveTarget(ctx, dir, linked, t);
}

base::Result<Target> ResolveTarget(const base::Context& ctx, const std::string& dir,
                                   const std::optional<link::DeployConfig>& linked,
                                   const task::Task& t) {
  t.Logf("resolving deploy target");
  // Under the override the link is not consulted at all.
  const std::optional<link::DeployConfig> none;
  const std::optional<link::DeployConfig>& link = overrideSet() ? none : linked;
  auto origin = resolvePlatformOrigin(link);
  if (!origin) return base::Fail(origin.error());
  if (auto u = base::ParseServerURL(*origin); !u) {
    return base::Fail(fail(kKindNotLinked, false, "invalid platform URL {}: {}",
                           base::quote(*origin), u.error().message())
                          .AsError());
  }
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

  if (link && !link->ProjectSlug.empty() && !validSlug(link->ProjectSlug)) {
    return base::Fail(badLink(dir,
                              "names the project slug {}, which is not a slug (lowercase "
                              "letters, digits and dashes)",
                              base::quote(link->ProjectSlug)));
  }
  auto st = stage::FromLink(link);
  if (!st) {
    // No link at all is the not-linked case that callers report with its own status.
    if (st.error().is(stage::ErrNotLinked())) {
      return base::Fail(failWith(kKindNotLinked, false, st.error()));
    }
    return base::Fail(st.error());
  }
  const std::string& base_url = st->BackendURL();
  if (link) {
    if (auto ok = confirmLinkedGateway(ctx, dir, *link, base_url, *origin, *token); !ok) {
      return base::Fail(ok.error());
    }
  }
  // A URL without a scheme or a host keeps the short message; other refusals say why.
  auto plain = base::ParseURL(base_url);
  if (!plain || plain->scheme.empty() || plain->host.empty()) {
    return base::Fail(fmt::format("invalid gateway URL {}", base::quote(base_url)));
  }
  auto u = base::ParseServerURL(base_url);
  if (!u) {
    return base::Fail(
        fmt::format("invalid gateway URL {}: {}", base::quote(base_url), u.error().message()));
  }

  std::string registry = base::Getenv("ZEMKO_REGISTRY_HOST").value_or(u->Authority());
  return Target{backends::New(base_url, registry, *token), *st,     kTargetPlatform,
                gateway::NewAt(*origin, *token),           *origin, link.has_value()};
}

base::Status CheckAccess(const base::Context& ctx, const Target& target, const task::Task& t) {
  if (target.Stage.ProjectName().empty() || target.AccessConfirmed) return {};
  t.Logf("checking the access token");
  auto projects = target.API.ListProjects(ctx);
  if (projects) return {};
  Classified c = Classify(projects.error(), kKindDeploy);
  if (c.Kind == kKindAuth || c.Kind == kKindUnreachable) {
    return base::Fail(
        fail(c.Kind, c.Retryable, "access token check: {}", projects.error()).AsError());
  }
  return {};
}

}  // namespace zemko::platform
