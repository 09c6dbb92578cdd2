// The daemon's image operations, typed: its callers name images and read records, and never build
// Engine API paths or parse its answers themselves.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/client.h"

namespace zemko::engine {

// A local image as the daemon describes it.
struct ImageInfo {
  std::string Id;
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
};

// Payload of an answer that does not hold what the operation reads (an inspection without "Id").
struct UnexpectedAnswer {};

// Percent-encodes a reference for a path segment, keeping the characters a reference is made of.
std::string PathEscape(std::string_view s);

// GET /images/{name}/json. A non-2xx answer is the daemon's error; an answer without a text "Id"
// fails as "unexpected answer from the daemon" with an UnexpectedAnswer payload.
base::Result<ImageInfo> InspectImage(const base::Context& ctx, const Client& client,
                                     std::string_view name);

// Tags `image` as repo:tag. A non-2xx answer is the daemon's error.
base::Status TagImage(const base::Context& ctx, const Client& client, std::string_view image,
                      std::string_view repo, std::string_view tag);

// Removes the tag (or image) `name`; the daemon deletes an image with its last tag unless a
// container uses it. A non-2xx answer is the daemon's error.
base::Status RemoveImage(const base::Context& ctx, const Client& client, std::string_view name);

// The digest of the manifest that `reference` names in its registry, asked through the daemon
// with the registry credential `auth` (X-Registry-Auth); "" when the answer names none.
base::Result<std::string> DistributionDigest(const base::Context& ctx, const Client& client,
                                             std::string_view reference, std::string_view auth);

// A streamed operation's answer: its JSON-lines progress, to be read once with ReadLines. A
// failure to start (the daemon unreachable, or refusing) lands in `start_error` as Client::Stream
// says; the stream is then empty.
struct PushRequest {
  std::string Repository;  // registry host and path
  std::string Tag;
  std::string Platform;      // the OCI platform selector as JSON, "" for the daemon's choice
  std::string RegistryAuth;  // X-Registry-Auth
};
base::ByteStream PushImage(const base::Context& ctx, const Client& client, PushRequest req,
                           std::optional<base::Error>& start_error);

struct PullRequest {
  std::string Image;         // familiar name, without tag or digest
  std::string Tag;           // a tag or a digest
  std::string Platform;      // "os/arch[/variant]", "" for the daemon's choice
  std::string RegistryAuth;  // X-Registry-Auth
};
base::ByteStream PullImage(const base::Context& ctx, const Client& client, PullRequest req,
                           std::optional<base::Error>& start_error);

// An image build. With a SessionID the daemon builds with BuildKit and fetches the context and
// the Dockerfile over that session; without one it takes the context as the request body (Body),
// the classic way.
struct BuildRequest {
  std::string Tag;
  std::string Dockerfile;  // its name in the context
  std::string Target;
  std::string Platform;
  std::map<std::string, std::string> BuildArgs;
  std::string SessionID;
  std::vector<std::string> CacheFrom;  // BuildKit only
  // Fills up to n bytes of the context archive and returns how many, 0 at its end.
  std::function<base::Result<size_t>(char* buf, size_t n)> Body;
};
base::ByteStream BuildImage(const base::Context& ctx, const Client& client, BuildRequest req,
                            std::optional<base::Error>& start_error);

// Whether the daemon serves BuildKit sessions: it answers POST /session with anything but 404.
base::Result<bool> ServesSessions(const base::Context& ctx, const Client& client);

}  // namespace zemko::engine
