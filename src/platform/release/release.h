// The platform side of a deploy once the images exist locally: each distinct image is pushed to
// the project registry once, every service is registered with the project gateway in order, and
// all accepted deployments are followed together until their tasks settle, reporting into the
// task tree.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deployable/deployable.h"
#include "platform/backends/client.h"
#include "platform/gateway/types.h"
#include "platform/records.h"
#include "platform/target.h"
#include "task/task.h"

namespace zemko::platform::release {

// How often each deployment task is read, and how long following all of them may take.
struct Timing {
  std::chrono::milliseconds Poll{std::chrono::seconds(2)};
  std::chrono::milliseconds Limit{std::chrono::minutes(5)};
};
// The timing in force: the fixed values above, unless a test replaced them.
Timing CurrentTiming();
namespace testing {
// Replaces the timing for the rest of the process; for tests of the settling paths only.
void SetTiming(Timing t);
}  // namespace testing

// The most images pushed at the same time; the daemon does the work, so a few suffice to overlap
// one image's round trips with another's uploads.
inline constexpr size_t kMaxConcurrentPushes = 3;

// One service of a release: its state as the release left it, and why it failed or is still
// pending (nothing once it settled).
struct Released {
  ServiceState State;
  std::optional<base::Error> Err;
};

struct Result {
  std::vector<Released> Services;  // one per service of the deployable, in its order

  // Service name to the pushed digest ("" when the push yielded none); a repeated name keeps the
  // last.
  std::map<std::string, std::string> Digests() const;
};

// The release's result (none when it refused to start) and its error: `verdict` of the result.
struct Outcome {
  std::optional<Result> result;
  std::optional<base::Error> err;
};
// How a release follows its deployments.
struct Options {
  // How long following all deployments may take; unset means the timing in force.
  std::optional<std::chrono::milliseconds> Limit;
  // Register every service and follow none: a service ends once the platform accepted its
  // request, its deploy task summarised "under way".
  bool Detach = false;
};
Outcome Run(const base::Context& ctx, const Target& target,
            const std::vector<deployable::Service>& services,
            const std::map<std::string, std::string>& images, const task::Task& root,
            const Options& opts = {});

// The error that stands for a whole release: the interrupted services, all of them, when the
// release was interrupted; else the first service, in order, that failed; a service still pending
// at the time limit counts only when none failed.
std::optional<base::Error> verdict(const std::vector<Released>& services);

// True when the error says a deployment was still under way at the time limit.
bool isPending(const base::Error& err);
// Whether the error is the caller's cancellation (an interrupt) of a service's push, deploy
// request or following.
bool isInterruption(const base::Error& err);

// What one push did: the pushed digest ("" when the push named none) and whether the registry
// held the image already.
struct Pushed {
  Pushed(std::string digest = {}, bool unchanged = false)  // NOLINT: a digest alone converts
      : Digest(std::move(digest)), Unchanged(unchanged) {}
  std::string Digest;
  bool Unchanged = false;
};

// Pushes one local image for a service. It reports the bytes sent through `progress`.
using PushFunc = std::function<base::Result<Pushed>(
    const base::Context& ctx, const std::string& local_image, const deployable::Service& svc,
    const backends::PushProgress& progress)>;

// Pushes each distinct local image once, under the first service that uses it (task "push " +
// that name), at most kMaxConcurrentPushes at a time, and gives every service using it the
// digest. After a failed push no further push starts; the pushes under way finish. A failure is
// recorded on every service using that image. `result` holds one entry per service already.
void pushImages(const base::Context& ctx, const std::vector<deployable::Service>& services,
                const std::map<std::string, std::string>& images, const task::Task& root,
                const PushFunc& push, Result& result);

// Sends the deploy requests in order (task "deploy " + name each), then follows every accepted
// deployment concurrently under one time limit. A failed request or task fails only its own
// service. `result` holds one entry per service, with its digest.
void registerAll(const base::Context& ctx, const Target& target,
                 const std::vector<deployable::Service>& services, const task::Task& root,
                 Result& result, const Options& opts = {});

// The settings sent with a deploy request, keys in ascending order.
nlohmann::ordered_json buildConfig(const deployable::Service& svc);

base::Result<std::string> pushService(const base::Context& ctx, const Target& target,
                                      const std::string& local_image,
                                      const deployable::Service& svc,
                                      const backends::PushProgress& progress = {},
                                      bool* unchanged = nullptr);

// Sends the service's deploy request.
base::Result<backends::DeployResponse> requestDeploy(const base::Context& ctx, const Target& target,
                                                     const std::string& digest,
                                                     const deployable::Service& svc);

// Follows an accepted deployment until `deadline` and returns the service's state: the platform's
// once the task succeeded, otherwise the name, digest, warnings and what the task was last doing.
Released followService(const base::Context& ctx, const Target& target, const std::string& name,
                       const std::string& digest, const backends::DeployResponse& resp,
                       const task::Task& deploy_task, base::Clock::time_point deadline,
                       std::optional<std::chrono::milliseconds> limit = {});

struct Settled {
  std::optional<gateway::ServiceDetail> detail;
  std::vector<std::string> warnings;
  std::optional<gateway::Task> last;  // the last task read, if any
  std::optional<base::Error> err;
};
Settled awaitSettled(const base::Context& ctx, const Target& target, const std::string& service,
                     const std::optional<backends::DeployResponse>& resp,
                     const task::Task& deploy_task, base::Clock::time_point deadline,
                     std::optional<std::chrono::milliseconds> limit = {});

// True for "sha256:" followed by 64 more characters.
bool isManifestDigest(const std::string& s);

}  // namespace zemko::platform::release
