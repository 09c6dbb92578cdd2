// Image builds through the local Docker daemon's BuildKit: the build context and the Dockerfile
// are served to the daemon on demand over a session instead of being uploaded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/byte_stream.h"
#include "base/error.h"

namespace zemko::builder {

// The login a build session gives the daemon for one registry host; every other host is asked
// anonymously.
struct RegistryLogin {
  std::string Host;
  std::string Username;
  std::string Secret;
  bool operator==(const RegistryLogin&) const = default;
};

// One build.
struct Request {
  std::string ContextDir;     // the folder served as the build context
  std::string DockerfileDir;  // the folder holding the Dockerfile; "" means ContextDir
  std::string Dockerfile;     // name relative to DockerfileDir; "" means "Dockerfile"
  std::string Target;         // the stage to stop at; "" means the last stage
  std::map<std::string, std::string> BuildArgs;
  // Secret values by id, served to the build's secret mounts through the session; never sent
  // with the build request.
  std::map<std::string, std::string> Secrets;
  // Images whose inline cache the build may reuse.
  std::vector<std::string> CacheFrom;
  // The login the daemon gets, through the session, for the cache sources' registry.
  RegistryLogin Login;
  std::string Platform;  // "os/arch", or "" for the daemon's default
  // Receives progress lines on the build thread, one at a time, in stream order; may be empty.
  std::function<void(std::string_view line)> Progress;
  // Receives lines for a log, on the build thread, in stream order: each step as it starts and
  // ends and the output lines of its commands (prefixed "| "). May be empty.
  std::function<void(std::string_view line)> Log;
  // The Dockerfile's name as the user knows it, for failure reports; "" means Dockerfile.
  std::string ShownDockerfile;
};

// One Docker daemon client for builds. The real client comes from NewClient; tests of the layers
// above implement Build themselves. Several builds may share one client. Every request has a
// connection of its own, so nothing stays open between requests.
class Client {
 public:
  virtual ~Client() = default;

  // Builds the request and returns the built image's local ID ("sha256:..."). Each build tags
  // its image "zemko-build:" followed by 12 random hex digits.
  virtual base::Result<std::string> Build(const base::Context& ctx, const Request& req) = 0;
};

// Makes the daemon client from the environment and pings the daemon (5 seconds). A client that
// cannot be made gives "docker client: %w"; a failed ping is returned unchanged.
base::Result<std::unique_ptr<Client>> NewClient();

// Reads a build stream, passing progress lines to `progress` (may be empty): the running BuildKit
// step of each trace message, the text of "stream" lines and "status[ progress]" lines; and log
// lines to `log` (may be empty): steps as they start and end, their output lines. An "error" line
// ends it with "build failed: %s" and the failing step, its output and exit code (a BuildFailure
// payload); a read error gives "read build response: %w".
base::Status drainBuildResponse(const base::ByteStream& stream,
                                const std::function<void(std::string_view)>& progress,
                                const std::function<void(std::string_view)>& log = {});

// Reads the build stream of an engine without BuildKit: "stream" text lines go to `progress`, and
// to `log` (may be empty) as steps that start and end and their output lines ("| "); the built
// image's ID comes in an "aux" message. An "error" (or "errorDetail") ends it with
// "build failed: %s", the failing step, its last output lines and exit code (a BuildFailure
// payload, without its place in the Dockerfile).
base::Result<std::string> drainClassicBuild(const base::ByteStream& stream,
                                            const std::function<void(std::string_view)>& progress,
                                            const std::function<void(std::string_view)>& log = {});

// The name of the last started, unfinished vertex of a BuildKit trace ("aux" raw JSON: a base64
// text of a moby.buildkit.v1.StatusResponse), leaving out "[internal]" and "[auth]" steps; ""
// when there is none or the value does not decode.
std::string traceLine(std::string_view aux_json);

// "zemko-build:" and 12 random lowercase hex digits.
std::string buildTag();

}  // namespace zemko::builder
