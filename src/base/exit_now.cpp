#include "base/exit_now.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zemko::base {
namespace {

struct Registry {
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> actions;
};

// Never destroyed: ExitNow may run while static destructors of other threads' code are pending.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

ExitAction::ExitAction(std::function<void()> undo) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  id_ = r.next++;
  r.actions.emplace(id_, std::make_shared<std::function<void()>>(std::move(undo)));
}

ExitAction::ExitAction(ExitAction&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

ExitAction& ExitAction::operator=(ExitAction&& other) noexcept {
  if (this != &other) {
    Release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ExitAction::Release() {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.actions.erase(id_);
  id_ = 0;
}

void ExitNow(int status) {
  std::vector<std::shared_ptr<std::function<void()>>> actions;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& [id, a] : r.actions) actions.push_back(a);
  }
  for (const auto& a : actions) {
    try {
      (*a)();
    } catch (...) {
      // Leaving anyway: one failed undo must not keep the others from running.
    }
  }
  ::_exit(status);
}

}  // namespace zemko::base
