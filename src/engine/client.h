// The Docker daemon client shared by the image, build and push operations: API version
// negotiation and single or streamed exchanges over the connection that the settings choose.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/byte_stream.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "engine/endpoint.h"

namespace zemko::engine {

class Client {
 public:
  // Reads the settings from the environment. The error is the cause for "docker client: %w".
  static base::Result<Client> FromEnv();
  // FromEnv, then Ping: a client that has reached the daemon and agreed on the API version.
  // Settings errors come wrapped as "docker client: %w"; a ping failure comes as it is.
  static base::Result<Client> Connect();
  explicit Client(Settings s);

  // GET /_ping within 5 seconds; adopts min(our maximum, the daemon's Api-Version) unless
  // DOCKER_API_VERSION fixed it. A daemon that cannot be reached gives the Docker tools' message;
  // one whose versions do not meet ours fails with a VersionMismatch payload.
  base::Status Ping(const base::Context& ctx);

  const std::string& version() const { return version_; }
  // The ping's Builder-Version: "2" when the engine builds with BuildKit, "1" when BuildKit is
  // turned off, "" when it did not say (older engines, and Podman).
  const std::string& builder_version() const { return builder_version_; }
  const Settings& settings() const { return settings_; }

  // A request to "/v<version>" + path (path holds the query too), with the connection filled in.
  base::HttpRequest NewRequest(std::string method, std::string_view path) const;
  // One exchange collecting the whole answer.
  base::Result<base::HttpResponse> Do(const base::Context& ctx, const base::HttpRequest& req) const;
  // One exchange whose 2xx body flows into `sink`. A transport failure before the answer's
  // headers, or a non-2xx answer, is a failure to start: it lands in `start_error`, nothing
  // reaches the sink and the call succeeds. Errors while reading the body are returned.
  base::Status Stream(const base::Context& ctx, const base::HttpRequest& req,
                      const base::ByteSink& sink, std::optional<base::Error>& start_error) const;

 private:
  std::string baseURL() const;
  Settings settings_;
  std::string version_;
  std::string builder_version_;
};

// The error of a non-2xx answer as the Docker tools word it: "Error response from daemon: " and
// the JSON "message" member (or the body text).
base::Error DaemonError(const base::HttpResponse& resp);

// A failure to reach the daemon at `s`: where nothing listens (`refused`, or a refused network
// error in `cause`), the Docker tools' question; otherwise what went wrong (TLS, a helper that
// failed).
base::Error ConnectError(const Settings& s, const base::Error& cause, bool refused = false);

}  // namespace zemko::engine
