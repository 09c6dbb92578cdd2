// The result report of the deploy and status commands: what was acted on, the state of each
// service and volume, and one classified error, rendered as aligned text and turned into the
// process exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/records.h"

namespace zemko::report {

struct Replicas {
  int64_t Requested = 0;
  int64_t Effective = 0;
  std::optional<int64_t> Observed;
};

struct Endpoint {
  std::string Address;
  int64_t Port = 0;  // 0 when none
  std::string Type;
};

struct Mount {
  std::string Volume;
  std::string MountPath;
};

struct Error {
  std::string Code;
  std::string Message;
  bool Retryable = false;
};

struct Service {
  std::string Name;
  int64_t Version = 0;  // 0 when the platform reports none
  std::string Status;
  std::string Kind;
  std::string Lifecycle;
  std::string Deploying;
  std::optional<report::Replicas> Replicas;
  std::vector<Endpoint> Endpoints;
  std::vector<Mount> Mounts;
  std::vector<std::string> Holds;
  std::vector<std::string> Warnings;
  // Written only in the JSON result: the image digest the service runs ("" when unknown), and
  // why the service failed when a deploy could not settle it.
  std::string Digest;
  std::optional<report::Error> Failure;
};

struct Volume {
  std::string Name;
  int64_t SizeGB = 0;
  std::string State;
  std::string ServiceName;  // empty when no service holds it
};

struct State {
  bool OK = true;
  std::string Project;
  std::string PlatformURL;  // empty for the default platform
  std::vector<Service> Services;
  std::vector<Volume> Volumes;
  std::optional<report::Error> Error;
  // The deploy registered the services and followed none: their rollouts go on on the platform.
  bool Detached = false;
};

// The report's words for a detached deploy.
inline constexpr const char* kDetachedNote = "under way — `zemko status` shows them";

class Report {
 public:
  Report() = default;
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // Runs `fn` on the state under the report's lock; `fn` must not call back into the report.
  void Update(const std::function<void(report::State&)>& fn);
  // Records the command's error; a later call replaces an earlier one.
  void Fail(std::string code, std::string message, bool retryable);
  report::State State() const;
  int Exit() const;

 private:
  mutable std::mutex mu_;
  report::State state_;
};

// The process exit status for an error code: 0 for none, then usage 2, auth 3, not_linked 4,
// manifest 5, build 6, push 7, deploy_failed 8, unreachable 9, pending 10, anything else 70.
int ExitCode(const std::optional<report::Error>& err);

// Writes the report body as aligned key/value blocks. With `failures`, a service that failed
// shows why on "error" rows (the status command; the deploy command shows it in its tree).
base::Status Render(std::ostream& w, const report::State& state, bool failures = false);
// Writes the error block; nothing for an absent error.
base::Status RenderError(std::ostream& w, const std::optional<report::Error>& err);

// The report as one JSON document for scripts (the members are documented in the README; they
// are only ever added, never renamed). The deploy command adds the deployable's digest; the
// status command the volumes.
struct JSONShape {
  std::optional<std::string> Deployable;
  bool Volumes = false;
};
nlohmann::ordered_json ToJSON(const report::State& state, const JSONShape& shape);
// Writes ToJSON indented by two spaces, and a newline.
base::Status RenderJSON(std::ostream& w, const report::State& state, const JSONShape& shape);

// An error carrying the error code that a command chose for a failed phase. Its text is the
// cause's text and the cause stays in the chain.
struct PhaseCode {
  std::string code;
};
base::Error phaseError(std::string code, const base::Error& cause);

struct Classified {
  std::string Code;
  std::string Message;
  bool Retryable = false;
};
// The error code for any error: an interruption is "interrupted"; else a platform failure anywhere
// in the chain by its kind (a deployment still under way at the time limit is "pending"), else a
// phase error's code, else "internal".
Classified classify(const base::Error& err);
// The report's error code for a platform failure kind ("deploy" is "deploy_failed").
std::string_view Code(platform::Kind k);

Service serviceState(const platform::ServiceState& s);

// The origin as the report shows it: empty for the default platform origin.
std::string reportedPlatform(std::string_view origin);

}  // namespace zemko::report
