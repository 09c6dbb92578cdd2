// One-slot wake-up signal: posting never blocks, several posts before a wait merge into one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/context.h"

namespace zemko::base {

class WakeSignal {
 public:
  void Post() {
    // A slot that is already full has woken its waiters; the new post merges into it without
    // taking the lock, so a busy producer pays one atomic load per post.
    if (pending_.load()) return;
    {
      std::lock_guard lock(mu_);
      if (pending_.load()) return;
      pending_.store(true);
    }
    cv_.notify_all();
  }
  // Takes a pending wake-up without waiting.
  bool TryTake() {
    std::lock_guard lock(mu_);
    return pending_.exchange(false);
  }
  // Waits for a wake-up until `stop` is requested or `until` passes; true when one was taken.
  bool Wait(std::stop_token stop = {}, std::optional<Clock::time_point> until = std::nullopt) {
    std::unique_lock lock(mu_);
    auto ready = [this] { return pending_.load(); };
    bool got = until ? cv_.wait_until(lock, stop, *until, ready) : cv_.wait(lock, stop, ready);
    if (got) pending_.store(false);
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> pending_{false};
};

}  // namespace zemko::base
