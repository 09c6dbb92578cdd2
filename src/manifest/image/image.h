// The actions that obtain a service's image: "image-pull" for a reference, "image-build" for a
// build of the project's sources, and the pre-flight check of a build source.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "artifact_engine/directory/directory.h"
#include "artifact_engine/image/image.h"
#include "base/context.h"
#include "base/error.h"
#include "builder/builder.h"
#include "plex/plex.h"

namespace zemko::manifest::image {

// A build of the project's sources: Root relative to the project, Context and Dockerfile
// relative to Root, Target the stage. Empty means the default.
struct BuildSpec {
  std::string Root;
  std::string Context;
  std::string Dockerfile;
  std::string Target;

  bool operator==(const BuildSpec&) const = default;
};

// What an obtainment action needs from the outside. All empty is valid for declaring actions
// (previews); running them needs the clients. The clients are borrowed: their owner outlives
// every run of the actions.
struct IO {
  artifact_engine::image::Client* Client = nullptr;
  builder::Client* Builder = nullptr;
  std::string Platform;
  std::optional<artifact_engine::directory::Directory> Dir;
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
