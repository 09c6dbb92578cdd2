// The platform layer's shared records: the classified failure every platform operation returns,
// and the program's view of a deployed service and of a volume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/gateway/types.h"

namespace zemko::platform {

// The class of a platform failure.
using Kind = std::string;
inline constexpr const char* kKindAuth = "auth";                // no usable sign-in
inline constexpr const char* kKindNotLinked = "not_linked";     // no project to address
inline constexpr const char* kKindPush = "push";                // the image push failed
inline constexpr const char* kKindDeploy = "deploy";            // registering or settling failed
inline constexpr const char* kKindUnreachable = "unreachable";  // platform or registry out of reach
inline constexpr const char* kKindPending = "pending";          // still under way at the time limit
inline constexpr const char* kKindInterrupted = "interrupted";  // following ended by an interrupt

// A classified error. It travels as the payload of an Error whose text is exactly the cause's
// text and whose cause is Err, so `err.find<Failure>()` finds it anywhere in a chain and the
// cause stays reachable by unwrapping.
struct Failure {
  platform::Kind Kind;
  bool Retryable = false;
  base::Error Err{""};

  // The error carrying this failure.
  base::Error AsError() const { return base::Error::WithPayload(Err.message(), *this, &Err); }
};

struct VolumeState {
  std::string Name;
  int64_t SizeGB = 0;
  std::string State;
  std::string ServiceName;  // empty when the volume is not attached
  std::string MountPath;    // empty when not attached
};

// One service as the program shows it.
struct ServiceState {
  std::string Name;
  int64_t Version = 0;  // the deployment's version, 0 when there is none
  std::string Digest;   // the image digest the release pushed, or the one the platform reports
  std::string Status;
  std::string Kind;
  std::string Lifecycle;
  std::string Deploying;  // what a deployment still under way is doing, empty otherwise
  std::optional<gateway::Replicas> Replicas;
  std::vector<gateway::ServiceEntry> Endpoints;
  std::vector<gateway::ServiceMount> Mounts;
  std::vector<std::string> Holds;  // the platform's reasons for holding the service back
  std::vector<std::string> Warnings;
};

}  // namespace zemko::platform
