// The platform side of a deploy once the images exist locally: each service in turn is pushed to
// the project registry, registered with the project gateway and followed until its deployment
// task settles, reporting into the task tree.
#pragma once

#include <chrono>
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

// How often the deployment task is read, and how long following it may take.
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

struct Result {
  std::vector<ServiceState> Services;  // one per service handled, in the deployable's order

  // Service name to the pushed digest ("" when the push yielded none); a repeated name keeps the
  // last.
  std::map<std::string, std::string> Digests() const;
};

// Releases the services in order. A failure stops the release; the result so far (possibly
// none) comes back with the error.
struct Outcome {
  std::optional<Result> result;
  std::optional<base::Error> err;
};
Outcome Run(const base::Context& ctx, const Target& target,
            const std::vector<deployable::Service>& services,
            const std::map<std::string, std::string>& images, const task::Task& root);

// The settings sent with a deploy request, keys in ascending order.
nlohmann::ordered_json buildConfig(const deployable::Service& svc);

base::Result<std::string> pushService(const base::Context& ctx, const Target& target,
                                      const std::string& local_image,
                                      const deployable::Service& svc);

struct Registered {
  ServiceState state;
  std::optional<base::Error> err;
};
Registered registerService(const base::Context& ctx, const Target& target,
                           const std::string& digest, const task::Task& deploy_task,
                           const deployable::Service& svc);

struct Settled {
  std::optional<gateway::ServiceDetail> detail;
  std::vector<std::string> warnings;
  std::optional<base::Error> err;
};
Settled awaitSettled(const base::Context& ctx, const Target& target, const std::string& service,
                     const std::optional<backends::DeployResponse>& resp,
                     const task::Task& deploy_task);

// True for "sha256:" followed by 64 more characters.
bool isManifestDigest(const std::string& s);

}  // namespace zemko::platform::release
