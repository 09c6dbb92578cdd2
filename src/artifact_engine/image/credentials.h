// Registry credentials from the user's Docker client configuration: stored logins, a credential
// store and per-registry credential helpers ("docker-credential-<name> get").
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace zemko::artifact_engine::image {

// One credential record as the Engine API's X-Registry-Auth header carries it.
struct AuthConfig {
  std::string Username;
  std::string Password;
  std::string ServerAddress;
  std::string IdentityToken;
  std::string RegistryToken;
};

struct DockerConfig {
  std::map<std::string, AuthConfig> Auths;  // stored logins, "auth" already decoded
  std::string CredsStore;
  std::map<std::string, std::string> CredHelpers;
};

// Loads "config.json" from DOCKER_CONFIG (default: ".docker" in the home folder). A missing file
// gives an empty configuration; one that cannot be read or parsed too, after a warning on
// standard error.
DockerConfig LoadDockerConfig();
// Parses the text of a config.json; errors name what is wrong.
base::Result<DockerConfig> ParseDockerConfig(const std::string& text);

// The credentials stored for the registry `key` ("https://index.docker.io/v1/" for Docker Hub,
// otherwise host[:port]); an empty record when nothing is stored. Helpers run with `key` on
// their standard input.
base::Result<AuthConfig> LookupCredentials(const base::Context& ctx, const DockerConfig& cfg,
                                           const std::string& key);

// Compact JSON of the record (empty members left out) in base64url with padding.
std::string EncodeAuthConfig(const AuthConfig& a);

}  // namespace zemko::artifact_engine::image
