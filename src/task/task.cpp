#include "task/task.h"

#include <mutex>
#include <optional>

namespace zemko::task {

namespace {
using Subscribers = std::vector<Subscription>;
}

TextList::TextList(std::vector<std::string> lines) {
  count_ = lines.size();
  if (count_ > 0) ring_ = std::make_shared<const std::vector<std::string>>(std::move(lines));
}

std::vector<std::string> TextList::vec() const { return std::vector<std::string>(begin(), end()); }

bool operator==(const TextList& a, const TextList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

struct tree {
  std::mutex mu;
  // The current subscriber list, read under the lock and walked after it is released. Subscribe
  // replaces the list rather than changing it, and every list lives as long as the tree (there
  // are one or two per run), so a list taken under the lock stays valid without a reference
  // count: a busy producer pays no atomic read-modify-write per change.
  const Subscribers* subs = nullptr;
  std::vector<std::unique_ptr<const Subscribers>> lists;

  void notify() {
    const Subscribers* list;
    {
      std::lock_guard lock(mu);
      list = subs;
    }
    post(list);
  }
  // Offers one wake-up to each subscriber of a list taken under the lock.
  static void post(const Subscribers* list) {
    if (list == nullptr) return;
    for (const Subscription& s : *list) s->Post();
  }
};

// The log: a ring of at most kMaxLines entries. Once a snapshot has shared the ring it is never
// written again; the next line goes into a fresh copy.
struct logRing {
  std::shared_ptr<std::vector<std::string>> ring;
  size_t start = 0;
  size_t count = 0;
  bool shared = false;

  // Appends a line; returns how many old lines it pushed out (0 or 1).
  int push(std::string line) {
    if (!ring || shared) {
      auto next = std::make_shared<std::vector<std::string>>();
      next->reserve(kMaxLines);
      for (size_t i = 0; i < count; i++) next->push_back((*ring)[(start + i) % ring->size()]);
      ring = std::move(next);
      start = 0;
      shared = false;
    }
    if (count < kMaxLines) {
      ring->push_back(std::move(line));
      count++;
      return 0;
    }
    (*ring)[start] = std::move(line);
    start = (start + 1) % kMaxLines;
    return 1;
  }

  TextList share() {
    if (count == 0) return TextList();
    shared = true;
    return TextList(ring, start, count);
  }
};

struct taskState {
  std::shared_ptr<tree> tr;
  std::string label;
  Status status = StatusRunning;
  std::string summary;
  std::optional<base::Error> err;
  logRing lines;
  int64_t dropped = 0;
  TextList display;
  std::vector<std::string> product;
  Time started = std::chrono::system_clock::now();
  Time ended{};
  std::vector<std::shared_ptr<taskState>> children;
};

namespace {

void snapshotLocked(taskState& t, Node& n) {
  n.Label = t.label;
  n.Status = t.status;
  n.Summary = t.summary;
  n.Err = t.err ? t.err->message() : std::string();
  n.Lines = t.lines.share();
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
  const Subscribers* subs;
  {
    std::lock_guard lock(state_->tr->mu);
    if (state_->status == StatusRunning) state_->dropped += state_->lines.push(std::move(line));
    subs = state_->tr->subs;
  }
  tree::post(subs);
}

void Task::Display(std::vector<std::string> lines) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->tr->mu);
    if (state_->status == StatusRunning) state_->display = TextList(std::move(lines));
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
    if (status == StatusDone) state_->display = TextList();
  }
  state_->tr->notify();
}

Subscription Task::Subscribe() const {
  if (!state_) return nullptr;
  auto s = std::make_shared<base::WakeSignal>();
  std::lock_guard lock(state_->tr->mu);
  tree& tr = *state_->tr;
  auto next = tr.subs ? std::make_unique<Subscribers>(*tr.subs) : std::make_unique<Subscribers>();
  next->push_back(s);
  tr.subs = next.get();
  tr.lists.push_back(std::move(next));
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
