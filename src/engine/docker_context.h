// Docker contexts: named endpoints that the Docker CLI stores in its configuration folder, one of
// which may be current.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace zemko::engine {

// The Docker client configuration folder: DOCKER_CONFIG, else ".docker" in the home folder.
std::string DockerConfigDir();

// The endpoint a named Docker context stores: its host and, when the context holds TLS material,
// the folder of that material.
struct DockerContextEndpoint {
  std::string host;
  std::string tls_dir;  // empty: no TLS material
  bool skip_verify = false;
};

// The Docker context that applies when DOCKER_HOST is unset: DOCKER_CONTEXT, else the
// configuration's currentContext. Nothing (nullopt) for "default" or no context, which mean the
// environment and the default socket. `name` is set to the context's name and `source` to where
// it was chosen, for messages.
base::Result<std::optional<DockerContextEndpoint>> CurrentDockerContext(std::string& name,
                                                                        std::string& source);

}  // namespace zemko::engine
