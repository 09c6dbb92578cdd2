/*
 * Checks one service's manifest and turns it into a deployable service together with a plan for
 * getting its image. Manifest::Validate stops at the first problem and returns it as a Status
 * whose message names the service. Plan calls Instantiate, which calls source, and then reads the
 * resulting source back to choose between building and pulling. That second path checks nothing
 * itself, so it relies on Validate having passed for the same manifest: one source, and no more
 * than one volume.
 */
#include "manifest/service/service.h"

#include <re2/re2.h>

#include "base/path.h"
#include "base/quote.h"
#include "manifest/refs/refs.h"

namespace zemko::manifest::service {
namespace {

using base::CleanPath;
using base::quote;

// The regex is picked by comparing pointers, not text, so pass one of the two constants itself;
// any other pointer falls through to the volume name pattern. Both regexes are compiled once, on
// first use, and FullMatch requires the pattern to cover the whole text.
bool matches(const char* pattern, std::string_view text) {
  static const RE2 envKey(kEnvKeyPattern);
  static const RE2 volumeName(kVolumeNamePattern);
  const RE2& re = pattern == kEnvKeyPattern ? envKey : volumeName;
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

// Empty stays empty; otherwise cleaned, and "." becomes empty.
std::string canonicalPath(std::string_view p) {
  if (p.empty()) return "";
  std::string c = CleanPath(p);
  return c == "." ? "" : c;
}

base::Status validateEnv(std::string_view name, const Manifest& m) {
  if (!m.Env) return {};
  for (const auto& [key, value] : *m.Env) {
    if (!matches(kEnvKeyPattern, key)) {
      return base::Fail(fmt::format("service {}: env key {} is invalid", quote(name), quote(key)));
    }
    if (refs::IsBuiltin(key)) {
      // Doubled braces are fmt escapes: for key PORT the message ends in ${{self.PORT}}.
      return base::Fail(fmt::format("service {}: env key {} is reserved for ${{{{self.{}}}}}",
                                    quote(name), quote(key), key));
    }
    auto found = refs::Scan(value);
    if (!found)
      return base::Fail(base::Errorf("service {}: env {}: {}", quote(name), key, found.error()));
    for (const refs::Ref& r : *found) {
      // Only references to self can be settled from this manifest; those naming another service
      // pass through unchecked here.
      if (r.Service != "self") continue;
      // Looks in the whole map, so a value may refer to a variable declared later.
      if (refs::IsBuiltin(r.Name) || m.Env->contains(r.Name)) continue;
      return base::Fail(fmt::format(
          "service {}: env {} references ${{{{self.{}}}}} but no such variable is declared",
          quote(name), key, r.Name));
    }
  }
  return {};
}

}  // namespace

base::Status validRelPath(std::string_view path) {
  if (path.empty()) return {};
  if (path[0] == '/') {
    return base::Fail(fmt::format("{} is absolute — build paths are relative", quote(path)));
  }
  // Cleaning first lets inner ".." segments cancel out: "a/../b" becomes "b" and passes, while
  // "a/../../b" becomes "../b" and fails. The slash in the prefix test keeps a name such as
  // "..cache" legal.
  std::string c = CleanPath(path);
  if (c == ".." || c.starts_with("../")) {
    return base::Fail(fmt::format("{} escapes the directory it is declared against", quote(path)));
  }
  return {};
}

base::Status validMountPath(std::string_view path) {
  // Comparing with the cleaned form rejects rather than repairs, so "/data/" and "/a/../b" both
  // fail. An empty path fails the first test.
  bool ok =
      path.starts_with("/") && path != "/" && !path.starts_with("//") && CleanPath(path) == path;
  if (ok) return {};
  return base::Fail(
      fmt::format("mount_path {} must be a normalized absolute path (not /)", quote(path)));
}

base::Status Manifest::Validate(std::string_view name) const {
  const std::string n = quote(name);
  if (Image.empty() && !Build) {
    return base::Fail(fmt::format("service {} declares no source (set image: or build:)", n));
  }
  if (!Image.empty() && Build) {
    return base::Fail(
        fmt::format("service {} declares both image and build — a service has one source", n));
  }
  if (Build) {
    const std::pair<const char*, const std::string*> paths[] = {
        {"root", &Build->Root}, {"context", &Build->Context}, {"dockerfile", &Build->Dockerfile}};
    for (const auto& [what, value] : paths) {
      if (auto s = validRelPath(*value); !s) {
        return base::Fail(base::Errorf("service {}: build {}: {}", n, what, s.error()));
      }
    }
  }
  if (!Volumes.empty()) {
    if (Kind != deployable::kStateful) {
      return base::Fail(
          fmt::format("service {} declares volumes but is not stateful — durable storage needs the "
                      "single-writer guarantee (`type: stateful`)",
                      n));
    }
    // Instantiate has a single volume slot to fill, so raising this limit means changing it too.
    if (Volumes.size() > 1) {
      return base::Fail(fmt::format(
          "service {} declares {} volumes; one volume per service for now", n, Volumes.size()));
    }
    const Volume& v = Volumes.front();
    if (!matches(kVolumeNamePattern, v.Name)) {
      return base::Fail(fmt::format(
          "service {}: volume name {} must be a lowercase label (dashes inside, no dots — the "
          "instance name scopes it)",
          n, quote(v.Name)));
    }
    if (v.SizeGB <= 0) {
      return base::Fail(
          fmt::format("service {}: volume {} needs a positive size_gb", n, quote(v.Name)));
    }
    if (auto s = validMountPath(v.MountPath); !s) {
      return base::Fail(base::Errorf("service {}: volume {}: {}", n, quote(v.Name), s.error()));
    }
  }
  return validateEnv(name, *this);
}

deployable::Source source(const Manifest& m) {
  deployable::Source s;
  if (!m.Build) {
    s.Ref = m.Image;
    return s;
  }
  deployable::BuildSource b;
  b.Root = canonicalPath(m.Build->Root);
  b.Context = canonicalPath(m.Build->Context);
  // An empty value skips cleaning and stays empty, meaning the default. "./Dockerfile" cleans to
  // "Dockerfile" and is then cleared, so all these spellings give the same BuildSource.
  if (!m.Build->Dockerfile.empty()) {
    b.Dockerfile = CleanPath(m.Build->Dockerfile);
    if (b.Dockerfile == "Dockerfile") b.Dockerfile.clear();
  }
  b.Target = m.Build->Target;
  b.Args = m.Build->Args;
  b.Secrets = m.Build->Secrets;
  b.Cache = m.Build->Cache;
  s.Build = std::move(b);
  return s;
}

deployable::Service Instantiate(std::string_view instance, const Manifest& m) {
  deployable::Service svc;
  svc.Name = std::string(instance);
  svc.Container.Source = source(m);
  svc.Env = m.Env;
  svc.StartCommand = m.StartCommand;
  svc.Kind = m.Kind;
  // Each pass overwrites the same field, so a second volume would replace the first. Instance
  // "api" with volume "data" gives "api.data"; without volumes the field keeps its default.
  for (const Volume& v : m.Volumes) {
    svc.Volume = deployable::Volume{std::string(instance) + "." + v.Name, v.MountPath, v.SizeGB};
  }
  return svc;
}

Planned Plan(std::string_view instance, const Manifest& m, const image::IO& io) {
  Planned p;
  p.Service = Instantiate(instance, m);
  // Refers into p, so p.Service must not be replaced while src is in use.
  const deployable::Source& src = p.Service.Container.Source;
  if (src.Build) {
    const deployable::BuildSource& b = *src.Build;
    BuildSpec spec = image::SpecOf(b);
    // The deploy names the images a build may take its cache from, by source.
    if (auto it = io.CacheFrom.find(src.Key()); it != io.CacheFrom.end() && spec.Cache) {
      // Cache images and the login are set together, only when the build has caching on and the
      // deploy lists this source's key; otherwise the spec stays as SpecOf made it.
      spec.CacheFrom = it->second;
      spec.Login = io.Login;
    }
    p.Obtain = image::PlanBuild(spec, io, src.Key());
  } else {
    p.Obtain = image::PlanPull(src.Ref, io);
  }
  return p;
}

}  // namespace zemko::manifest::service
