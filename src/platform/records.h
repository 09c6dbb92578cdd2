// The platform layer's shared records: the classified failure every platform operation returns,
// and the program's view of a deployed service and of a volume.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/gateway/types.h"

namespace zemko::platform {

// The class of a platform failure.
enum class Kind {
  Auth,         // no usable sign-in, or the platform refused the credentials
  NotLinked,    // no project to address
  Push,         // the image push failed
  Deploy,       // registering or settling failed
  Unreachable,  // platform or registry out of reach, or a gateway-class answer
  Pending,      // still under way at the time limit
};
inline constexpr Kind kKindAuth = Kind::Auth;
inline constexpr Kind kKindNotLinked = Kind::NotLinked;
inline constexpr Kind kKindPush = Kind::Push;
inline constexpr Kind kKindDeploy = Kind::Deploy;
inline constexpr Kind kKindUnreachable = Kind::Unreachable;
inline constexpr Kind kKindPending = Kind::Pending;

// The kind's name: "auth", "not_linked", "push", "deploy", "unreachable", "pending".
inline constexpr std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Auth:
      return "auth";
    case Kind::NotLinked:
      return "not_linked";
    case Kind::Push:
      return "push";
    case Kind::Deploy:
      return "deploy";
    case Kind::Unreachable:
      return "unreachable";
    case Kind::Pending:
      return "pending";
  }
  return "deploy";
}
// For test output.
inline std::ostream& operator<<(std::ostream& os, Kind k) { return os << KindName(k); }

// A classified error. It travels as the payload of an Error whose text is exactly the cause's
// text and whose cause is Err, so `err.find<Failure>()` finds it anywhere in a chain and the
// cause stays reachable by unwrapping.
struct Failure {
  platform::Kind Kind = platform::Kind::Deploy;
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
  // Why the service's last deployment failed, as its task says; none while it has not failed.
  struct TaskFailure {
    std::string Message;
    bool Retryable = false;
  };
  std::optional<TaskFailure> Failure;
};

}  // namespace zemko::platform
