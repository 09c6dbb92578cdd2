// Trying an operation again after a failure that may pass: one policy for every place that does.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zemko::base {

// When to try again. The n-th wait comes before attempt n+1. Without `Until`, no attempt follows
// the last wait's; with it, the last wait repeats, and no attempt starts after `Until`.
struct RetryPolicy {
  std::vector<std::chrono::milliseconds> Waits;
  std::optional<Clock::time_point> Until;
};

// Runs `attempt` (which returns a Result or a Status) until it succeeds, fails in a way that
// `passing` does not take for passing, the policy has no further attempt, or the context ends;
// the last attempt's result stands.
template <typename Attempt, typename Passing>
auto Retry(const Context& ctx, const RetryPolicy& policy, Attempt&& attempt, Passing&& passing)
    -> decltype(attempt()) {
  for (size_t n = 0;; ++n) {
    auto result = attempt();
    if (result || !passing(result.error())) return result;
    if (policy.Until && Clock::now() > *policy.Until) return result;
    std::chrono::milliseconds wait{};
    if (n < policy.Waits.size()) {
      wait = policy.Waits[n];
    } else if (policy.Until && !policy.Waits.empty()) {
      wait = policy.Waits.back();
    } else {
      return result;
    }
    if (!ctx.SleepFor(wait)) return result;
  }
}

}  // namespace zemko::base
