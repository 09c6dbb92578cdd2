// Cancels a context from another thread after a delay and records when, for tests that measure
// how soon a wait ends once its context is cancelled.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zemko::testing {

class CancelLater {
 public:
  CancelLater(std::function<void()> cancel, std::chrono::milliseconds delay)
      : thread_([this, cancel = std::move(cancel), delay] {
          std::this_thread::sleep_for(delay);
          at_ = std::chrono::steady_clock::now();
          cancel();
        }) {}

  // When the context was cancelled; waits until it has been.
  std::chrono::steady_clock::time_point at() {
    if (thread_.joinable()) thread_.join();
    return at_;
  }

 private:
  std::chrono::steady_clock::time_point at_;
  std::jthread thread_;  // after at_, which the thread writes
};

}  // namespace zemko::testing
