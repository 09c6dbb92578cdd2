// Reads what a linked project is running, without changing anything.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/records.h"
#include "platform/target.h"
#include "task/task.h"

namespace zemko::platform::observe {

// Every service of the project, sorted by name. A service whose detail cannot be read keeps its
// summary's name and status.
base::Result<std::vector<ServiceState>> Project(const base::Context& ctx, const Target& target,
                                                const task::Task& t);
// The project's volumes, in the platform's order.
base::Result<std::vector<VolumeState>> Volumes(const base::Context& ctx, const Target& target);
// One service.
base::Result<ServiceState> Service(const base::Context& ctx, const Target& target,
                                   const std::string& name);

}  // namespace zemko::platform::observe
