// Cancels a context from another thread, once an event has happened or after a delay, and records
// when, for tests that measure how soon a wait ends once its context is cancelled.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "support/wait.h"

namespace zemko::testing {

class CancelLater {
 public:
  // Cancels once `happened` holds: the event that shows the code is inside the wait under test.
  // An event that never comes cancels after `guard`, and happened() then says so.
  CancelLater(std::function<void()> cancel, std::function<bool()> happened,
              std::chrono::milliseconds guard = std::chrono::seconds(30))
      : thread_([this, cancel = std::move(cancel), happened = std::move(happened), guard] {
          happened_ = WaitUntil(happened, guard);
          at_ = std::chrono::steady_clock::now();
          cancel();
        }) {}
  // Cancels after `delay`, for waits that give no sign of having begun.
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
  // Whether the event came before the guard ran out; waits until the context was cancelled.
  bool happened() {
    at();
    return happened_;
  }

 private:
  std::chrono::steady_clock::time_point at_;
  bool happened_ = true;
  std::jthread thread_;  // after what the thread writes
};

}  // namespace zemko::testing
