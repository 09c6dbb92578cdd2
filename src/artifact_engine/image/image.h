// Image pulls through the local Docker daemon with the user's own registry credentials.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/byte_stream.h"
#include "base/error.h"

namespace zemko::artifact_engine::image {

// What the daemon holds after a pull.
struct Image {
  std::string Ref;             // the reference exactly as requested
  std::string LocalID;         // the daemon's image ID, "sha256:" and 64 hex digits
  std::string ManifestDigest;  // the registry manifest digest, "" when the daemon knows none
};

// Receives one progress line at a time, on the pulling thread, in stream order.
using ProgressFunc = std::function<void(std::string_view line)>;

// One Docker daemon client for pulls. The real client comes from NewClient; tests of the layers
// above implement Pull themselves. Safe to share between threads: pulls may run concurrently.
// Every request has a connection of its own, so nothing stays open between requests.
class Client {
 public:
  virtual ~Client() = default;

  // Pulls `ref` for `platform` ("os/arch", or "" for the daemon's default) and inspects it.
  // `progress` may be empty.
  virtual base::Result<Image> Pull(const base::Context& ctx, const std::string& ref,
                                   const std::string& platform, const ProgressFunc& progress) = 0;
};

// Makes the daemon client from the environment and pings the daemon (5 seconds). A client that
// cannot be made gives "docker client: %w"; a failed ping is returned unchanged.
base::Result<std::unique_ptr<Client>> NewClient();

// The digest after the last "@" of the first entry holding an "@", or "".
std::string manifestDigest(const std::vector<std::string>& repo_digests);

// Reads a pull progress stream, passing "[id ]status[ progress]" lines to `progress` (may be
// empty). An "error" line ends it with exactly the daemon's error text; a read error is returned
// unchanged.
base::Status drainPullEvents(const base::ByteStream& stream, const ProgressFunc& progress);

}  // namespace zemko::artifact_engine::image
