// What a deploy or a status query needs before it talks to the platform: the link, the platform
// origin, the access token and the clients, bundled into a Target; the classification of platform
// errors into failure kinds; and the program's view of a service and a volume.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "platform/backends/client.h"
#include "platform/gateway/client.h"
#include "platform/link/link.h"
#include "platform/records.h"
#include "platform/stage/stage.h"
#include "task/task.h"

namespace zemko::platform {

// The operating system and architecture images are built, pulled and pushed for.
inline constexpr const char* kTargetPlatform = "linux/amd64";

// Everything a deploy needs.
struct Target {
  backends::Client Client;  // the project gateway and its registry
  stage::Stage Stage;
  std::string Platform = kTargetPlatform;
  gateway::Client API;
  std::string PlatformURL;  // the resolved platform origin
};

// An "auth" failure tells the user how to sign in again; any other failure is returned as is.
Failure withAuthAdvice(Failure f);

// A Failure whose cause is formatted like every other error (Error arguments stay attached).
template <typename... Args>
Failure fail(Kind kind, bool retryable, fmt::format_string<Args...> format, Args&&... args) {
  return withAuthAdvice(
      Failure{kind, retryable, base::Errorf(format, std::forward<Args>(args)...)});
}
// The error carrying a Failure wrapped around `cause`.
base::Error failWith(Kind kind, bool retryable, base::Error cause);

struct Classified {
  platform::Kind Kind;
  bool Retryable = false;
};
// The kind of a failed platform operation from what happened, read from typed values only: a
// network failure, or an answer of 502, 503, 504 (and the origin-unreachable codes of CDNs, 521,
// 522, 523, 530) is "unreachable" and retryable; an answer of 401 or 403 is "auth"; any other
// answer is the operation's kind `def`. A push the daemon reported as failed is read by the
// daemon's own phrases. Anything else is `def`, retryable exactly when that is "push".
Classified Classify(const base::Error& err, Kind def);

// The "auth" failure for a platform without an access token.
base::Error notSignedIn(const std::string& origin);

// Makes one cheap request to the platform API so that a refused token ends the deploy before
// anything is built: a 401 or 403 is an "auth" failure, a platform out of reach "unreachable";
// other answers leave the verdict to the requests that follow. Under the ZEMKO_PROJECT_URL
// override (no project name) the platform API is not involved and nothing is asked.
base::Status CheckAccess(const base::Context& ctx, const Target& target, const task::Task& t);

// Makes sure the directory is linked, linking it through the picker when the user is signed in.
// Returns the linked slug, empty under the ZEMKO_PROJECT_URL override, and puts the link it read
// or wrote in `linked` (nullopt under the override).
//
// The link file belongs to the project folder and can change while a command runs, so a command
// reads it once and hands what it read to every later step (ResolveTarget below): two reads
// could pair the checks made on one file with the gateway of another.
base::Result<std::string> EnsureLinked(const base::Context& ctx, const std::string& dir,
                                       const task::Task& t,
                                       std::optional<link::DeployConfig>& linked);
base::Result<std::string> EnsureLinked(const base::Context& ctx, const std::string& dir,
                                       const task::Task& t);
// The platform origin for the directory: the link's, unless the override is set or the link
// records none.
base::Result<std::string> resolvePlatformOrigin(const std::optional<link::DeployConfig>& linked);
base::Result<std::string> resolvePlatformOrigin(const std::string& dir);
// Reads the link once (unless the override is set) and resolves the target from it.
base::Result<Target> ResolveTarget(const base::Context& ctx, const std::string& dir,
                                   const task::Task& t);
// Resolves the target from a link already read by this command; `dir` only names the link file
// in messages.
base::Result<Target> ResolveTarget(const base::Context& ctx, const std::string& dir,
                                   const std::optional<link::DeployConfig>& linked,
                                   const task::Task& t);

ServiceState StateFrom(const std::string& name, const std::optional<gateway::ServiceDetail>& d);
std::string deployingLine(const gateway::Task& t);
VolumeState VolumeStateFrom(const gateway::VolumeSummary& v);

}  // namespace zemko::platform
