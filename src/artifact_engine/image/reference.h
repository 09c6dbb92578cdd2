// Container image references in the Docker tools' normalised form: a reference without a
// registry host belongs to Docker Hub, one-element Hub paths live under "library/", and a
// reference without tag or digest means the tag "latest".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zemko::artifact_engine::image {

struct Reference {
  std::string Domain;  // "docker.io" for Docker Hub
  std::string Path;    // "library/nginx", "team/app"
  std::string Tag;     // may be empty
  std::string Digest;  // "sha256:..."; may be empty

  // The short form the daemon shows and accepts: "nginx", "team/app", "127.0.0.1:5000/app".
  std::string FamiliarName() const;
  // What a pull asks for: the digest, else the tag, else "latest".
  std::string PullTag() const;
  // The key of the registry's credentials in the user's Docker configuration.
  std::string CredentialKey() const;
};

// Parses and normalises a reference; errors are worded as the Docker tools word them.
base::Result<Reference> ParseReference(std::string_view text);

}  // namespace zemko::artifact_engine::image
