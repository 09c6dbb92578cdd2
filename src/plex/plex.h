// The action-graph engine in one include: declare actions with Act, resolve a handle with
// Resolve on an engine made by New, list a graph with Graph, and report progress with Statusf
// into the Trace attached by WithTrace.
#pragma once

#include <memory>

#include "base/context.h"
#include "plex/definition/act.h"
#include "plex/definition/node.h"
#include "plex/execution/execution.h"
#include "plex/execution/schedule/schedule.h"
#include "plex/identity/identity.h"
#include "plex/identity/record.h"
#include "plex/observation/observation.h"

namespace zemko::plex {

using definition::Act;
using definition::Action;
using definition::Binding;
using definition::Dep;
using definition::In;
using definition::Node;
using definition::Out;
using execution::New;
using execution::Plex;
using execution::Resolve;
using execution::schedule::logLine;
using execution::schedule::NodeFailure;
using execution::schedule::Statusf;
using execution::schedule::Trace;
using identity::Embed;
using identity::Field;
using identity::FieldDesc;
using observation::Graph;
using observation::GraphNode;

// The context carrying `trace` for the runs resolved under it; without a trace, `ctx` itself.
base::Context WithTrace(const base::Context& ctx, std::shared_ptr<Trace> trace);

}  // namespace zemko::plex
