// The client of one project's own gateway: deploy requests to its "/deploy" endpoint, and pushes
// of local images into the project's image registry through the local Docker daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "platform/backends/push.h"

namespace zemko::platform::backends {

// Every gateway request, body included, must finish within this time.
inline constexpr std::chrono::seconds kRequestTimeout{60};

// The body of a deploy request. Members are written in this order.
struct DeployRequest {
  std::string TargetName;                  // "target_name", always written
  nlohmann::ordered_json Config;           // "config", always written ({} when empty)
  std::string ImageDigest;                 // "image_digest", left out when empty
  std::map<std::string, std::string> Env;  // "env", left out when empty
};
nlohmann::ordered_json ToJSON(const DeployRequest& r);

struct TaskReceipt {
  std::string ID;  // "id": the platform task that carries the deployment out
};

struct DeployResponse {
  int64_t DeploymentID = 0;  // "deployment_id"
  TaskReceipt Task;          // "task"
};
void from_json(const nlohmann::json& j, DeployResponse& v);

class Client {
 public:
  Client() = default;

  const std::string& apiURL() const { return api_url_; }
  const std::string& registryHost() const { return registry_host_; }
  const std::string& accessToken() const { return access_token_; }

  // Tags the local image (a name or ID the daemon knows) as registryHost/repository:latest and
  // pushes it with the access token as registry credential. Returns the pushed digest, or
  // repository + ":latest" when the daemon reported none.
  // `unchanged`, when given, says whether the registry held the image already.
  base::Result<std::string> Push(const base::Context& ctx, const std::string& local_image,
                                 const std::string& repository, const std::string& platform,
                                 const PushProgress& progress = {},
                                 bool* unchanged = nullptr) const;

  // Asks the gateway to deploy `target` from the pushed image, with a fresh idempotency key. An
  // answer of 502, 503 or 504 is retried with the same key after each wait of
  // deployRetryBackoff() (twice), and cancellation ends the waits.
  base::Result<DeployResponse> Deploy(const base::Context& ctx, const std::string& target,
                                      const nlohmann::ordered_json& config,
                                      const std::string& image_digest,
                                      const std::map<std::string, std::string>& env) const;

  // Sends one JSON request to apiURL + path; a 2xx body is decoded into `result` when one is
  // given. Any other status fails with "<method> <path> returned <status>: <body>".
  // `status`, when given, receives the answer's status code (0 when none came).
  base::Status requestJSONHeaders(const base::Context& ctx, const std::string& method,
                                  const std::string& path, const base::Headers& extra,
                                  const nlohmann::ordered_json* body, nlohmann::json* result,
                                  long* status = nullptr) const;

 private:
  friend Client New(std::string_view api_url, std::string_view registry_host,
                    std::string access_token);

  std::string api_url_;
  std::string registry_host_;
  std::string access_token_;
};

// A client for the gateway at api_url whose registry is registry_host; trailing "/" characters
// are removed from both.
Client New(std::string_view api_url, std::string_view registry_host, std::string access_token);

// A random (version 4) RFC 9562 identifier in its 36-character textual form.
base::Result<std::string> newIdempotencyKey();

// The waits between attempts of a deploy request answered 502, 503 or 504; tests shorten them.
std::vector<std::chrono::milliseconds>& deployRetryBackoff();

}  // namespace zemko::platform::backends
