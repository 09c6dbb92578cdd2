// What a deploy or a status query needs before it talks to the platform: the link, the platform
// origin, the access token and the clients, bundled into a Target.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "platform/backends/client.h"
#include "platform/gateway/client.h"
#include "platform/link/link.h"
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
  // The platform already answered a request with this token while the target was resolved (the
  // project list that confirms a linked gateway), so CheckAccess need not ask again.
  bool AccessConfirmed = false;
};

// Makes one cheap request to the platform API so that a refused token ends the deploy before
// anything is built: a 401 or 403 is an "auth" failure, a platform out of reach "unreachable";
// other answers leave the verdict to the requests that follow. A target whose linked gateway the
// platform confirmed (Target::AccessConfirmed) is not asked again. Under the ZEMKO_PROJECT_URL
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

}  // namespace zemko::platform
