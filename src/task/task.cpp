#include "task/task.h"

#include <deque>
#include <mutex>
#include <optional>

namespace zemko::task {

namespace {
using Subscribers = std::vector<Subscription>;
}

struct tree {
  std::mutex mu;
  // Replaced wholesale on Subscribe, so notify can take it under the lock with one reference
  // count and post outside the lock.
  std::shared_ptr<const Subscribers> subs = std::make_shared<Subscribers>();

  void notify() {
    std::shared_ptr<const Subscribers> list;
    {
      std::lock_guard lock(mu);
      list = subs;
    }
    for (const Subscription& s : *list) s->Post();
  }
};

struct taskState {
  std::shared_ptr<tree> tr;
  std::string label;
  Status status = StatusRunning;
  std::string summary;
  std::optional<base::Error> err;
  std::deque<std::string> lines;
  int64_t dropped = 0;
  std::vector<std::string> display;
  std::vector<std::string> product;
  Time started = std::chrono::system_clock::now();
  Time ended{};
  std::vector<std::shared_ptr<taskState>> children;
};

namespace {

void snapshotLocked(const taskState& t, Node& n) {
  n.Label = t.label;
  n.Status = t.status;
  n.Summary = t.summary;
  n.Err = t.err ? t.err->message() : std::string();
  n.Lines.assign(t.lines.begin(), t.lines.end());
  n.Dropped = t.dropped;
  n.Display = t.display;
  n.Product = t.product;
  n.Started = t.started;
  n.Ended = t.ended;
  n.Children.resize(t.children.size());
  for (size_t i = 0; i < t.children.size(); i++) snapshotLocked(*t.children[i], n.Children[i]);
}

}  // namespace

Task New(std::string label) {
  auto s = std::make_shared<taskState>();
  s->tr = std::make_shared<tree>();
  s->label = std::move(label);
  return Task(std::move(s));
}

Task Task::Child(std::string label) const {
  if (!state_) return Task();
  auto c = std::make_shared<taskState>();
  c->tr = state_->tr;
  c->label = std::move(label);
  {
    std::lock_guard lock(state_->tr->mu);
    state_->children.push_back(c);
  }
  state_->tr->notify();
  return Task(std::move(c));
}

void Task::Relabel(std::string label) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->tr->mu);
    state_->label = std::move(label);
  }
  state_->tr->notify();
}

void Task::log(std::string line) const {
  {
    std::lock_guard lock(state_->tr->mu);
    if (state_->status == StatusRunning) {
      state_->lines.push_back(std::move(line));
      while (state_->lines.size() > kMaxLines) {
        state_->lines.pop_front();
        state_->dropped++;
      }
    }
  }
  state_->tr->notify();
}

void Task::Display(std::vector<std::string> lines) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->tr->mu);
    if (state_->status == StatusRunning) state_->display = std::move(lines);
  }
  state_->tr->notify();
}

void Task::Done(std::string summary, std::vector<std::string> product) const {
  finish(StatusDone, std::move(summary), nullptr, std::move(product));
}

void Task::Fail(const base::Error& err, std::vector<std::string> product) const {
  finish(StatusFailed, std::string(), &err, std::move(product));
}

void Task::finish(Status status, std::string summary, const base::Error* err,
                  std::vector<std::string> product) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->tr->mu);
    if (state_->status != StatusRunning) return;  // the first finish wins
    state_->status = status;
    state_->summary = std::move(summary);
    if (err != nullptr) state_->err = *err;
    state_->product = std::move(product);
    state_->ended = std::chrono::system_clock::now();
    // A failed task keeps its last board as evidence of what it was doing.
    if (status == StatusDone) state_->display.clear();
  }
  state_->tr->notify();
}

Subscription Task::Subscribe() const {
  if (!state_) return nullptr;
  auto s = std::make_shared<base::WakeSignal>();
  std::lock_guard lock(state_->tr->mu);
  auto next = std::make_shared<Subscribers>(*state_->tr->subs);
  next->push_back(s);
  state_->tr->subs = std::move(next);
  return s;
}

Node Task::Snapshot() const {
  Node n;
  if (!state_) return n;
  std::lock_guard lock(state_->tr->mu);
  snapshotLocked(*state_, n);
  return n;
}

bool Broken(const Node& n) {
  if (n.Status == StatusFailed) return true;
  for (const Node& c : n.Children) {
    if (Broken(c)) return true;
  }
  return false;
}

std::chrono::nanoseconds Duration(const Node& n) {
  Time end = n.Ended != Time{} ? n.Ended : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - n.Started);
}

}  // namespace zemko::task
