// The client of the platform's project API (JSON over HTTPS with a bearer token), and the
// platform origin helpers the whole program uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "platform/gateway/types.h"

namespace zemko::platform::gateway {

// The built-in platform origin, already normalised.
std::string DefaultOrigin();
// Trims white space and removes every trailing "/".
std::string NormalizeOrigin(std::string_view origin);
// The normalised ZEMKO_PLATFORM_URL, or "" when unset.
std::string EnvOrigin();
// EnvOrigin, or the default platform origin when that is empty.
std::string Origin();

// The status of an answer outside 200 to 299 travels as base::HttpStatus.
using StatusError = base::HttpStatus;

// The fixed errors of CreateProject, recognisable in a chain with err.is().
const base::Error& ErrInvalidProjectName();
const base::Error& ErrProjectExists();
// The project-name pattern.
inline constexpr const char* kProjectNamePattern = "^[a-z][a-z0-9-]{0,62}$";

// Escapes one URL path segment ("/" and other reserved characters percent-encoded).
std::string PathEscape(std::string_view segment);

class Client {
 public:
  const std::string& BaseURL() const { return base_url_; }

  base::Result<std::vector<Project>> ListProjects(const base::Context& ctx) const;
  base::Result<Project> CreateProject(const base::Context& ctx, const std::string& name) const;
  base::Result<std::vector<ServiceSummary>> ProjectServices(const base::Context& ctx,
                                                            const std::string& project) const;
  base::Result<ServiceDetail> Service(const base::Context& ctx, const std::string& project,
                                      const std::string& service) const;
  base::Result<std::vector<VolumeSummary>> ProjectVolumes(const base::Context& ctx,
                                                          const std::string& project) const;
  base::Result<Task> DeploymentTask(const base::Context& ctx, const std::string& project,
                                    const std::string& service, int64_t deployment,
                                    const std::string& task_id) const;

 private:
  friend Client NewAt(std::string_view origin, std::string access_token);
  Client(std::string base_url, std::string access_token)
      : base_url_(std::move(base_url)), access_token_(std::move(access_token)) {}

  // GET base_url_+path and decode a 2xx body into a JSON value.
  base::Result<std::string> getJSON(const base::Context& ctx, const std::string& path) const;
  // POST a compact JSON body; returns the status (0 on a transport failure) and the body or error.
  std::pair<long, base::Result<std::string>> postJSON(const base::Context& ctx,
                                                      const std::string& path,
                                                      const std::string& body) const;

  std::string base_url_;
  std::string access_token_;
};

// A client for `origin` (normalised) with the given token.
Client NewAt(std::string_view origin, std::string access_token);
// A client for Origin().
Client New(std::string access_token);

// Whether a task has ended, and its failure text (empty on success or while under way).
std::pair<bool, std::string> Done(const std::optional<Task>& task);
// The task's progress label.
std::string Progress(const std::optional<Task>& task);

}  // namespace zemko::platform::gateway
