/*
 * Obtains container images by building or pulling them, and wraps each way in an action that
 * yields an Artifact: a source key and the image. A build action runs Build, which materialises
 * the context from the project directory, finds or stages the Dockerfile, reads the secrets and
 * passes one request to the builder client. A pull action goes through Pull to the image client.
 * CheckSource reports bad build paths in plain words and shares the function resolve with Build,
 * so both look in the same places.
 */
#include "manifest/image/image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/env.h"
#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"

namespace zemko::manifest::image {
namespace {

using artifact_engine::directory::Directory;
using artifact_engine::directory::TempTree;
using base::JoinPath;
using base::PathError;
using base::quote;

// Build and pull actions take no results from other actions.
struct noDeps : plex::In {};

struct buildKey {
  std::string Root, Context, Dockerfile, Target, Platform;
  ZEMKO_PLEX_FIELDS(buildKey, Root, Context, Dockerfile, Target, Platform)
};

// The key of a build with arguments, secrets or cache settings: the same members and those. A
// secret appears by its source ("env:NAME", "file:PATH"), never by its value.
struct settingsKey {
  std::string Root, Context, Dockerfile, Target, Platform;
  std::map<std::string, std::string> Args;
  std::map<std::string, std::string> Secrets;
  bool Cache = true;
  std::vector<std::string> CacheFrom;
  ZEMKO_PLEX_FIELDS(settingsKey, Root, Context, Dockerfile, Target, Platform, Args, Secrets, Cache,
                    CacheFrom)
};

struct pullKey {
  std::string Ref, Platform;
  ZEMKO_PLEX_FIELDS(pullKey, Ref, Platform)
};

std::string orDefault(const std::string& v, const char* def) { return v.empty() ? def : v; }

// The last element of a slash-separated path, trailing slashes ignored; "/" for the root and
// "." for an empty path.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  // The size test keeps "/" whole; without it the root would shrink to nothing and come back as
  // ".". For "a/b/" the trailing slash is already gone and "b" is left.
  if (slash != std::string_view::npos && p.size() > 1) p = p.substr(slash + 1);
  return p.empty() ? "." : std::string(p);
}

base::Result<TempTree> makeStagingDir() {
  std::string root = "/tmp";
  if (auto t = base::GetenvRaw("TMPDIR"); t && !t->empty()) root = *t;
  std::string pattern = root + "/zemko-dockerfile-XXXXXX";
  // mkdtemp replaces the X characters in place, so from here on the pattern holds the real path of
  // the new directory.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(PathError("mkdirtemp", pattern, errno));
  }
  return TempTree(pattern);
}

base::Status writeFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  // One write may take fewer bytes than asked: if 4 of 10 are taken, the next round sends the
  // other 6 from offset 4. An interrupted call is repeated from the same offset.
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return base::Fail(PathError("write", path, err));
    }
    off += static_cast<size_t>(n);
  }
  // A failed close can be the first sign that written data was lost, so it counts as a failure of
  // the whole write.
  if (::close(fd) != 0) return base::Fail(PathError("close", path, errno));
  return {};
}

}  // namespace

// The Dockerfile is taken relative to the root, not to the context: root "app" with context "src"
// gives "app/src" and "app/Dockerfile". Empty members fall back to ".", "." and "Dockerfile".
std::pair<std::string, std::string> resolve(const BuildSpec& spec) {
  std::string root = orDefault(spec.Root, ".");
  return {JoinPath(root, orDefault(spec.Context, ".")),
          JoinPath(root, orDefault(spec.Dockerfile, "Dockerfile"))};
}

namespace {

// The refusal of a build path that symbolic links take outside the project folder, naming the
// path and where it leads; nullopt for any other failure.
std::optional<base::Error> outside(std::string_view what, std::string_view path,
                                   const base::Error& err) {
  // The Escape payload tells a link that leads out of the project from a path that is just
  // missing. It is attached to the new error as well, so callers can still find it.
  const auto* escape = err.find<artifact_engine::directory::Escape>();
  if (escape == nullptr) return std::nullopt;
  return base::Error::WithPayload(fmt::format("{} {} leads outside the project folder, to {}", what,
                                              quote(path), quote(escape->Target)),
                                  *escape);
}

}  // namespace

base::Status CheckSource(const Directory& dir, const BuildSpec& spec) {
  // An empty root stands for the project folder itself and needs no check. A set root is tested
  // before the context so that the message names the outermost path that is wrong.
  if (!spec.Root.empty()) {
    if (auto sub = dir.Subtree(spec.Root); !sub) {
      if (auto e = outside("build root", spec.Root, sub.error())) return base::Fail(*e);
      return base::Fail(fmt::format("build root {} does not exist", quote(spec.Root)));
    }
  }
  auto [context, dockerfile] = resolve(spec);
  if (auto sub = dir.Subtree(context); !sub) {
    if (auto e = outside("build context", context, sub.error())) return base::Fail(*e);
    return base::Fail(fmt::format("build context {} does not exist", quote(context)));
  }
  // Only an escape is reported here. Other failures fall through to Open below, which decides
  // whether the Dockerfile can be read.
  if (auto real = dir.Resolve(dockerfile); !real) {
    if (auto e = outside("dockerfile", dockerfile, real.error())) return base::Fail(*e);
  }
  if (dir.Open(dockerfile)) return {};
  // A Dockerfile the spec names is reported by its path; when the default name was used, the
  // message says how to supply one.
  if (!spec.Dockerfile.empty()) {
    return base::Fail(fmt::format("dockerfile {} not found", quote(dockerfile)));
  }
  return base::Fail(fmt::format(
      "no Dockerfile at the build root {} — add one, set build.dockerfile, or set image:",
      spec.Root.empty() ? "." : "./" + spec.Root));
}

base::Result<artifact_engine::image::Image> Build(const base::Context& ctx, builder::Client& b,
                                                  const Directory& dir, const BuildSpec& spec,
                                                  const std::string& platform) {
  auto [context, dockerfile] = resolve(spec);
  auto sub = dir.Subtree(context);
  if (!sub) return base::Fail(base::Errorf("build context {}: {}", quote(context), sub.error()));
  auto tree = sub->Materialize(ctx);
  if (!tree) return base::Fail(tree.error());
  // Destroyed in reverse order: the staged Dockerfile first, the materialised context last.
  TempTree staged;

  builder::Request req;
  req.ContextDir = tree->Path();
  // With the whole project as the context, the Dockerfile path is already relative to it.
  if (context == ".") {
    req.Dockerfile = dockerfile;
  } else if (dockerfile.starts_with(context + "/")) {
    // Context "app" and Dockerfile "app/docker/Dockerfile" give "docker/Dockerfile". The slash in
    // the test keeps "app2/Dockerfile" from counting as inside "app".
    req.Dockerfile = dockerfile.substr(context.size() + 1);
  } else {
    // The Dockerfile lies outside the context, so the materialised tree does not hold it. It is
    // read from the project directory and staged in a folder of its own.
    auto bytes = dir.Open(dockerfile);
    if (!bytes)
      return base::Fail(base::Errorf("dockerfile {}: {}", quote(dockerfile), bytes.error()));
    auto folder = makeStagingDir();
    if (!folder) return base::Fail(folder.error());
    // Moved to the outer variable so that the folder lasts until the builder has run; the local
    // one ends with this block.
    staged = std::move(*folder);
    std::string name = baseName(dockerfile);
    if (auto s = writeFile(staged.Path() + "/" + name, *bytes); !s) {
      return base::Fail(base::Errorf("stage dockerfile: {}", s.error()));
    }
    req.DockerfileDir = staged.Path();
    req.Dockerfile = name;
  }
  req.Target = spec.Target;
  req.BuildArgs = spec.Args;
  // Secrets are read when the build runs, not when it is planned, and a missing one stops the
  // build before the builder is called.
  auto secrets = SecretValues(dir.Path(), spec.Secrets);
  if (!secrets) return base::Fail(secrets.error());
  req.Secrets = std::move(*secrets);
  // With the cache off, the cache sources, the login and the inline cache argument are all left
  // out. With it on, an argument of that name already in the spec wins, since try_emplace keeps an
  // existing entry.
  if (spec.Cache) {
    req.CacheFrom = spec.CacheFrom;
    req.Login = spec.Login;
    // The pushed image carries the cache metadata that a later build's cache source needs.
    req.BuildArgs.try_emplace("BUILDKIT_INLINE_CACHE", "1");
  }
  req.Platform = platform;
  // Both callbacks hold the context by reference, so they may be used only while this call is
  // running.
  req.Progress = [&ctx](std::string_view line) { plex::Statusf(ctx, "{}", line); };
  req.Log = [&ctx](std::string_view line) { plex::logLine(ctx, std::string(line)); };
  // The path within the project, kept apart because req.Dockerfile may have been cut short or
  // point at the staged copy.
  req.ShownDockerfile = dockerfile;
  auto id = b.Build(ctx, req);
  if (!id) return base::Fail(id.error());
  artifact_engine::image::Image img;
  img.LocalID = std::move(*id);
  return img;
}

base::Result<artifact_engine::image::Image> Pull(const base::Context& ctx,
                                                 artifact_engine::image::Client& client,
                                                 const std::string& ref,
                                                 const std::string& platform) {
  return client.Pull(ctx, ref, platform,
                     [&ctx](std::string_view line) { plex::Statusf(ctx, "{}", line); });
}

ObtainAction PlanBuild(const BuildSpec& spec, const IO& io, const std::string& sourceKey) {
  auto fn = [io, spec, sourceKey](const base::Context& ctx, noDeps) -> base::Result<Artifact> {
    // Tested when the action runs, so a build can be planned without a builder or a directory.
    if (io.Builder == nullptr || !io.Dir) {
      return base::Fail("build: a builder client is required");
    }
    auto img = Build(ctx, *io.Builder, *io.Dir, spec, io.Platform);
    if (!img) return base::Fail(img.error());
    return Artifact{sourceKey, std::move(*img)};
  };
  // A build with default settings uses the short key; one argument, secret or cache source, or a
  // disabled cache, switches to the longer key. Both go under the same action name, and the login
  // is in neither.
  if (spec.Args.empty() && spec.Secrets.empty() && spec.Cache && spec.CacheFrom.empty()) {
    buildKey key{spec.Root, spec.Context, spec.Dockerfile, spec.Target, io.Platform};
    return plex::Act("image-build", key, fn);
  }
  // The empty braces leave Secrets blank; the loop below fills in the source of each secret.
  settingsKey key{spec.Root, spec.Context, spec.Dockerfile, spec.Target,   io.Platform,
                  spec.Args, {},           spec.Cache,      spec.CacheFrom};
  for (const auto& [id, src] : spec.Secrets) {
    key.Secrets[id] = src.Env.empty() ? "file:" + src.File : "env:" + src.Env;
  }
  return plex::Act("image-build", key, fn);
}

// CacheFrom and Login are not copied and keep their defaults, so a caller that wants them must set
// them on the result.
BuildSpec SpecOf(const deployable::BuildSource& b) {
  BuildSpec spec{b.Root, b.Context, b.Dockerfile, b.Target};
  spec.Args = b.Args;
  spec.Secrets = b.Secrets;
  spec.Cache = b.Cache;
  return spec;
}

base::Result<std::map<std::string, std::string>> SecretValues(
    const std::string& project_dir,
    const std::map<std::string, deployable::BuildSource::Secret>& secrets) {
  std::map<std::string, std::string> out;
  for (const auto& [id, src] : secrets) {
    // An environment source wins if both are set. A variable that is set but empty gives an empty
    // secret; only an unset one fails.
    if (!src.Env.empty()) {
      const char* v = std::getenv(src.Env.c_str());
      if (v == nullptr) {
        return base::Fail(base::Errorf("secret {}: environment variable {} is not set", quote(id),
                                       quote(src.Env)));
      }
      out[id] = v;
      continue;
    }
    // An absolute path is used as it is, a relative one is taken from the project directory.
    const std::string path = src.File.starts_with("/") ? src.File : JoinPath(project_dir, src.File);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The directory test is needed because opening a directory as a stream can succeed on some
    // platforms. An empty file passes and gives an empty secret.
    if (!in.is_open() || in.bad() || std::filesystem::is_directory(path)) {
      return base::Fail(
          base::Errorf("secret {}: file {} cannot be read", quote(id), quote(src.File)));
    }
    out[id] = std::move(bytes);
  }
  return out;
}

// The reference is also the source recorded in the artifact, so whoever looks the artifact up by
// source must use this same text.
ObtainAction PlanPull(const std::string& ref, const IO& io) {
  pullKey key{ref, io.Platform};
  return plex::Act("image-pull", key,
                   [io, ref](const base::Context& ctx, noDeps) -> base::Result<Artifact> {
                     if (io.Client == nullptr) {
                       return base::Fail("build: an image client is required");
                     }
                     auto img = Pull(ctx, *io.Client, ref, io.Platform);
                     if (!img) return base::Fail(img.error());
                     return Artifact{ref, std::move(*img)};
                   });
}

}  // namespace zemko::manifest::image
