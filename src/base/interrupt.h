// Interrupt handling for commands that must report after a ctrl+c: while an InterruptScope lives,
// the first SIGINT or SIGTERM cancels its context with Interrupted(), so the command stops and
// reports. A second one
// while it is stopping leaves at once (ExitNow): temporary folders are removed, child process
// groups killed, and the process exits with 128 + that signal's number, 130 for ctrl+c. The
// previous handling is restored when the scope ends.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "base/context.h"

namespace zemko::base {

// The error a context ends with when the user interrupts the command ("interrupted"). It wraps
// Canceled(), so whatever tests for a cancellation still finds one; what tests for this error
// knows the user asked to stop.
const Error& Interrupted();

class InterruptScope {
 public:
  explicit InterruptScope(const Context& parent);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  const Context& ctx() const { return ctx_; }
  // True once a signal has arrived.
  bool interrupted() const { return interrupted_.load(); }
  // The number of the first signal received, or 0.
  int signal() const { return signal_.load(); }

 private:
  Context ctx_;
  std::function<void(Error)> cancel_;
  std::atomic<bool> interrupted_{false};
  std::atomic<int> signal_{0};
  int pipe_[2] = {-1, -1};
  std::jthread watcher_;
};

}  // namespace zemko::base
