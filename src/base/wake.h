// One-slot wake-up signal: posting never blocks, several posts before a wait merge into one.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/context.h"

namespace zemko::base {

class WakeSignal {
 public:
  void Post() {
    {
      std::lock_guard lock(mu_);
      // A slot that is already full has woken its waiters; the new post merges into it.
      if (pending_) return;
      pending_ = true;
    }
    cv_.notify_all();
  }
  // Takes a pending wake-up without waiting.
  bool TryTake() {
    std::lock_guard lock(mu_);
    bool p = pending_;
    pending_ = false;
    return p;
  }
  // Waits for a wake-up until `stop` is requested or `until` passes; true when one was taken.
  bool Wait(std::stop_token stop = {}, std::optional<Clock::time_point> until = std::nullopt) {
    std::unique_lock lock(mu_);
    auto ready = [this] { return pending_; };
    bool got = until ? cv_.wait_until(lock, stop, *until, ready) : cv_.wait(lock, stop, ready);
    if (got) pending_ = false;
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace zemko::base
