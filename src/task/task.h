// The task tree that long operations report into. The tree draws nothing: renderers subscribe to
// its changes and read consistent snapshots of it from their own threads, and producers never
// wait for them. A null handle accepts every call and does nothing, for callers that want no
// progress.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/wake.h"

namespace zemko::task {

enum Status : int {
  StatusRunning = 0,
  StatusDone = 1,
  StatusFailed = 2,
};

using Time = std::chrono::system_clock::time_point;

// A deep, immutable copy of a task and its descendants at one instant.
struct Node {
  std::string Label;
  task::Status Status = StatusRunning;
  std::string Summary;
  std::string Err;  // the failing error's text, empty when there is none
  std::vector<std::string> Lines;
  int64_t Dropped = 0;
  std::vector<std::string> Display;
  std::vector<std::string> Product;
  Time Started{};
  Time Ended{};  // zero while running
  std::vector<Node> Children;
};

// True when the node failed or any descendant did. The tree never propagates failure upward;
// whether a subtree holds one is always computed from a snapshot.
bool Broken(const Node& n);
// Ended − Started once finished, otherwise the time elapsed since Started.
std::chrono::nanoseconds Duration(const Node& n);

// The most log lines a task keeps; older ones are counted in `dropped`.
inline constexpr size_t kMaxLines = 100;

// A one-slot wake-up handle; null for a subscription to a null task.
using Subscription = std::shared_ptr<base::WakeSignal>;

struct taskState;

// A shared handle to one task of a tree; default-constructed, it is the null task.
class Task {
 public:
  Task() = default;

  explicit operator bool() const { return state_ != nullptr; }

  // A new running task appended to this task's children, whatever this task's status.
  Task Child(std::string label) const;
  void Relabel(std::string label) const;

  // Appends a formatted line to the log while the task runs; a finished task's log is frozen.
  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (!state_) return;
    log(fmt::format(format, std::forward<Args>(args)...));
  }
  // Replaces the live board while the task runs; no lines clears it.
  void Display(std::vector<std::string> lines) const;

  void Done(std::string summary, std::vector<std::string> product = {}) const;
  template <typename... Args>
  void Donef(fmt::format_string<Args...> format, Args&&... args) const {
    if (!state_) return;
    Done(fmt::format(format, std::forward<Args>(args)...));
  }
  void Fail(const base::Error& err, std::vector<std::string> product = {}) const;

  // A wake-up handle that receives one pending wake-up after any change of the tree.
  Subscription Subscribe() const;
  Node Snapshot() const;

 private:
  friend Task New(std::string label);
  explicit Task(std::shared_ptr<taskState> s) : state_(std::move(s)) {}
  void log(std::string line) const;
  void finish(Status status, std::string summary, const base::Error* err,
              std::vector<std::string> product) const;

  std::shared_ptr<taskState> state_;
};

// The root of a new tree.
Task New(std::string label);

}  // namespace zemko::task
