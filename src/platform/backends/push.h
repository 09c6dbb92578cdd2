// Tag and push of a local image into a project's image registry through the local Docker daemon.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/byte_stream.h"
#include "base/error.h"

namespace zemko::platform::backends {

// An image platform selector.
struct PlatformSpec {
  std::string OS;
  std::string Architecture;
  std::string Variant;
};

// "os/arch[/variant]": at least two pieces, the first two non-empty; further pieces are ignored.
base::Result<PlatformSpec> parsePlatform(std::string_view text);

// {"username","password"} (empty members left out) as compact JSON in base64url with padding.
std::string encodeRegistryAuth(std::string_view username, std::string_view password);

// Payload of a push the daemon reported as failed, in the daemon's own words (an "error" line of
// its progress stream, or its refusal to start the push). Only these words are read for what
// went wrong; the platform's answers carry their status as a typed value instead.
struct DaemonPushError {
  std::string Message;
};

// Payload of a failed push to a host that does not answer as a container registry.
struct NotARegistry {
  std::string Host;
};

// Called with a line such as "pushed 12.3 MB (4.1 MB/s)" while a push sends its layers.
using PushProgress = std::function<void(std::string_view line)>;

// The layers a push stream reported: sent ("Pushed") and found in the registry already ("Layer
// already exists").
struct LayerCount {
  int sent = 0;
  int existing = 0;
};

// Reads a push progress stream and returns the last digest it names ("" when none). An "error"
// line ends it with "push failed: %s"; a read error gives "read push stream: %w". With a
// progress function, the bytes sent so far over all layers are reported at most four times a
// second. `layers`, when given, counts the layers by outcome.
base::Result<std::string> drainPushEvents(const base::ByteStream& stream,
                                          const PushProgress& progress = {},
                                          LayerCount* layers = nullptr);

// Tags `local_image` as registry_host/repository:latest and pushes it with the registry user
// "oauth2accesstoken" and `access_token` (anonymous when empty). Returns the pushed digest, or
// repository + ":latest" when the daemon reported none. Each call makes its own daemon client.
// `registry_host` is expected without a trailing "/". `unchanged`, when given, says whether the
// registry already held the image: its tag named the pushed manifest before the push, and no
// layer had to be sent.
base::Result<std::string> Push(const base::Context& ctx, std::string_view registry_host,
                               std::string_view access_token, const std::string& local_image,
                               const std::string& repository, const std::string& platform,
                               const PushProgress& progress = {}, bool* unchanged = nullptr);

}  // namespace zemko::platform::backends
