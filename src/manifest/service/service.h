// Service definitions: how one kind of service is built and run, its validation, and the steps
// that turn a definition into an instance of a deployment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "deployable/deployable.h"
#include "manifest/image/image.h"

namespace zemko::manifest::service {

// The resource name of a service definition.
using ID = std::string;

// A build of the project's sources as written in the manifest (not normalised).
using BuildSpec = image::BuildSpec;

// One durable volume of a definition, under its local name.
struct Volume {
  std::string Name;
  std::string MountPath;
  int SizeGB = 0;

  bool operator==(const Volume&) const = default;
};

// One service definition.
struct Manifest {
  std::string Image;               // an image reference to pull; empty when built
  std::optional<BuildSpec> Build;  // present when built from sources
  std::optional<std::map<std::string, std::string>> Env;
  std::string StartCommand;
  deployable::Kind Kind;  // "stateful" for resources of type stateful
  std::vector<Volume> Volumes;

  // Every rule in order; the first failure is returned.
  base::Status Validate(std::string_view name) const;
};

// A definition instantiated for one instance, with the action that obtains its image.
struct Planned {
  deployable::Service Service;
  image::ObtainAction Obtain;
};

// The deployable source of a definition, with build paths normalised so that equal builds
// compare equal.
deployable::Source source(const Manifest& m);

// The instance's entry of the deployable: name, normalised source, env, start command, kind and
// the volume named "<instance>.<local>"; public ports stay absent.
deployable::Service Instantiate(std::string_view instance, const Manifest& m);

// Instantiates the definition and declares its image-build or image-pull action. Never fails:
// declaration faults travel inside the action handle.
Planned Plan(std::string_view instance, const Manifest& m, const image::IO& io);

// Checks a build path: empty is valid, absolute or escaping paths are refused.
base::Status validRelPath(std::string_view path);
// Checks a mount path: absolute, not "/", and already in its cleaned form.
base::Status validMountPath(std::string_view path);

// Patterns of the definition's names.
inline constexpr const char* kEnvKeyPattern = "^[A-Za-z_][A-Za-z0-9_]*$";
inline constexpr const char* kVolumeNamePattern = "^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$";

}  // namespace zemko::manifest::service
