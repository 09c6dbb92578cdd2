/*
 * Forwards to the scheduler's withTrace, moving the trace pointer into the call.
 */
#include "plex/plex.h"

namespace zemko::plex {

base::Context WithTrace(const base::Context& ctx, std::shared_ptr<Trace> trace) {
  return execution::schedule::withTrace(ctx, std::move(trace));
}

}  // namespace zemko::plex
