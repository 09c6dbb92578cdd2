// The actions that obtain a service's image: "image-pull" for a reference, "image-build" for a
// build of the project's sources, and the pre-flight check of a build source.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "artifact_engine/directory/directory.h"
#include "artifact_engine/image/image.h"
#include "base/context.h"
#include "base/error.h"
#include "builder/builder.h"
#include "deployable/deployable.h"
#include "plex/plex.h"

namespace zemko::manifest::image {

// A build of the project's sources: Root relative to the project, Context and Dockerfile
// relative to Root, Target the stage. Empty means the default.
struct BuildSpec {
  std::string Root;
  std::string Context;
  std::string Dockerfile;
  std::string Target;
  std::map<std::string, std::string> Args;
  std::map<std::string, deployable::BuildSource::Secret> Secrets;
  bool Cache = true;
  // Images whose layers the build may reuse (their inline cache); chosen by the deploy, not the
  // manifest.
  std::vector<std::string> CacheFrom;
  // The login for the cache sources' registry; never part of an action's key.
  builder::RegistryLogin Login;

  bool operator==(const BuildSpec&) const = default;
};

// The spec of a normalised build source.
BuildSpec SpecOf(const deployable::BuildSource& b);

// The values of a build's secrets, by id: each variable or file is read now. A variable that is
// not set gives "secret %q: environment variable %q is not set"; a file that cannot be read
// "secret %q: %w". Relative files are read from `project_dir`.
base::Result<std::map<std::string, std::string>> SecretValues(
    const std::string& project_dir,
    const std::map<std::string, deployable::BuildSource::Secret>& secrets);

// What an obtainment action needs from the outside. All empty is valid for declaring actions
// (previews); running them needs the clients. The clients are borrowed: their owner outlives
// every run of the actions.
struct IO {
  artifact_engine::image::Client* Client = nullptr;
  builder::Client* Builder = nullptr;
  std::string Platform;
  std::optional<artifact_engine::directory::Directory> Dir;
  // The cache sources of builds, by source key (Key of the deployable's Source).
  std::map<std::string, std::vector<std::string>> CacheFrom;
  // The login for the cache sources' registry, given to the daemon for that host only.
  builder::RegistryLogin Login;
};

// What an obtainment action yields: the source key it was declared for and the image.
struct Artifact {
  std::string Source;
  artifact_engine::image::Image Image;
};

// The handle of an action that obtains one image.
using ObtainAction = plex::Action<Artifact>;

// The context path and the Dockerfile path of a build, both relative to the project directory.
// The Dockerfile is resolved against the root, not the context.
std::pair<std::string, std::string> resolve(const BuildSpec& spec);

// The pre-flight check of a build source: root, context and Dockerfile exist.
base::Status CheckSource(const artifact_engine::directory::Directory& dir, const BuildSpec& spec);

// Builds the spec's image from a materialised copy of its context, staging a Dockerfile that lies
// outside the context. Progress lines go to the running action's status.
base::Result<artifact_engine::image::Image> Build(const base::Context& ctx,
                                                  builder::Client& builder,
                                                  const artifact_engine::directory::Directory& dir,
                                                  const BuildSpec& spec,
                                                  const std::string& platform);

// Pulls `ref` for `platform`; progress lines go to the running action's status.
base::Result<artifact_engine::image::Image> Pull(const base::Context& ctx,
                                                 artifact_engine::image::Client& client,
                                                 const std::string& ref,
                                                 const std::string& platform);

// Declares the "image-build" action, keyed by the normalised build and the platform; its artifact
// carries `sourceKey`.
ObtainAction PlanBuild(const BuildSpec& spec, const IO& io, const std::string& sourceKey);

// Declares the "image-pull" action, keyed by the reference and the platform.
ObtainAction PlanPull(const std::string& ref, const IO& io);

}  // namespace zemko::manifest::image
