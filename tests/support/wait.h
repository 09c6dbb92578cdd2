// Waiting for an event the code under test brings about (a file appearing, a server accepting,
// a state being reached) when nothing signals it: the condition is checked every few
// milliseconds, and the deadline is only a guard against an event that never comes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace zemko::testing {

// Whether `ok` came to hold before `deadline` ran out.
inline bool WaitUntil(const std::function<bool()>& ok,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether `path` came to exist before `deadline` ran out.
inline bool WaitForPath(const std::string& path,
                        std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  return WaitUntil([&] { return ::access(path.c_str(), F_OK) == 0; }, deadline);
}

}  // namespace zemko::testing
