// Leaving at once: when the user interrupts a second time while a command is still stopping, the
// process exits without waiting for its work to wind down. What must not outlive it (temporary
// folders, child process groups, the terminal's mode) registers an undo action for as long as it
// exists; ExitNow runs every registered action and ends the process.
#pragma once

#include <cstdint>
#include <functional>

namespace zemko::base {

// One registered undo action; unregistered when the value is destroyed or released. Move-only.
class ExitAction {
 public:
  ExitAction() = default;
  explicit ExitAction(std::function<void()> undo);
  ExitAction(ExitAction&& other) noexcept;
  ExitAction& operator=(ExitAction&& other) noexcept;
  ExitAction(const ExitAction&) = delete;
  ExitAction& operator=(const ExitAction&) = delete;
  ~ExitAction() { Release(); }

  // Unregisters the action: the thing it undoes is gone or has been handed on.
  void Release();

 private:
  uint64_t id_ = 0;
};

// Runs every registered undo action, each once, then ends the process with `status` without
// running destructors or exit handlers (other threads may still be working).
[[noreturn]] void ExitNow(int status);

}  // namespace zemko::base
