// The program's view of a service and a volume, from what the platform API answers.
#pragma once

#include <optional>
#include <string>

#include "platform/gateway/types.h"
#include "platform/records.h"

namespace zemko::platform {

// A service as the platform describes it; a missing detail gives a service known only by name.
ServiceState StateFrom(const std::string& name, const std::optional<gateway::ServiceDetail>& d);
std::string deployingLine(const gateway::Task& t);
VolumeState VolumeStateFrom(const gateway::VolumeSummary& v);

}  // namespace zemko::platform
