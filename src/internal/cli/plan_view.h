// The plan command's outputs: the human-readable plan view and the JSON envelope.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "manifest/manifest.h"

namespace zemko::cli {

// Writes the plan view: header, the actions under "Building", the services under "Deploying".
// A tree error is shown in place of the sections ("plan view unavailable: ...").
void renderPlan(std::ostream& out, std::string_view target, std::string_view digest,
                const base::Result<manifest::PlanTree>& tree, bool full);

// A key of at most 64 code points unchanged, a longer one cut to 64 followed by "…".
std::string keyPreview(std::string_view key);

// {"deployable": ..., "digest": ..., "resource": ...} indented by two spaces, keys sorted, with
// <, > and & escaped, followed by a newline.
base::Result<std::string> planEnvelope(std::string_view target, std::string_view digest,
                                       std::string_view deployableJSON);

}  // namespace zemko::cli
