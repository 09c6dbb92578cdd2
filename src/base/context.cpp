/*
 * Builds a tree of shared cancellation states. Each derived context holds its parent alive and
 * registers a stop callback on it, so one cancel runs down the tree and hands every descendant the
 * same error. The first error recorded in a state stays; its stop token, the timer thread and the
 * sleeping calls all react to that one event. Values are found by walking from a context up
 * towards the root.
 */
#include "base/context.h"

#include <thread>

namespace zemko::base {

const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State {
  std::shared_ptr<State> parent;
  std::stop_source source;
  mutable std::mutex mu;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::type_index value_type{typeid(void)};
  std::shared_ptr<const void> value;
  // Wakes the timer thread early when the state is cancelled before its deadline.
  std::condition_variable_any timer_cv;
  // Declared last so they go first: the parent link and the timer refer to this state.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  std::jthread timer;

  void cancel(const Error& e) {
    {
      std::lock_guard lock(mu);
      // The first cancel wins: a deadline that passes after an explicit cancel changes nothing.
      if (err) return;
      err = e;
    }
    timer_cv.notify_all();
    // Runs the children's callbacks on this thread, and they lock this same mutex to read err, so
    // it must be free by now. err is already set, so whoever sees the stop also finds the reason.
    source.request_stop();
  }
};

class ContextFactory {
 public:
  static Context make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
  static const std::shared_ptr<Context::State>& state(const Context& c) { return c.s_; }
};

namespace {

std::shared_ptr<Context::State> child(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  const auto& ps = ContextFactory::state(parent);
  s->parent = ps;
  if (ps) {
    s->deadline = ps->deadline;
    Context::State* raw = s.get();
    const std::shared_ptr<Context::State>& p = ps;
    // If the parent has already ended, the callback runs inside this constructor and the child is
    // born cancelled.
    s->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
        p->source.get_token(), std::function<void()>([raw, p = p.get()] {
          std::optional<Error> e;
          {
            std::lock_guard lock(p->mu);
            e = p->err;
          }
          raw->cancel(e.value_or(Canceled()));
        }));
  }
  return s;
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Context::Context() : s_(Background().s_) {}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::stop_token Context::token() const { return s_->source.get_token(); }

std::optional<Clock::time_point> Context::deadline() const { return s_->deadline; }

bool Context::SleepFor(Clock::duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  const auto until = Clock::now() + d;
  cv.wait_until(lock, token(), until, [] { return false; });
  return !Done();
}

const void* Context::value(std::type_index type) const {
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->value && s->value_type == type) return s->value.get();
  }
  return nullptr;
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto s = child(parent);
  // The cancel function does not keep the context alive; called after the last copy is gone, it
  // does nothing.
  std::weak_ptr<Context::State> weak = s;
  auto cancel = [weak](Error e) {
    if (auto st = weak.lock()) st->cancel(e);
  };
  return {ContextFactory::make(std::move(s)), cancel};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel = std::move(cancel)] { cancel(Canceled()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = child(parent);
  // A later deadline than the parent's needs no timer: with 5 s left above and 30 s asked, the
  // child keeps 5 s and ends through the parent link.
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    Context::State* raw = s.get();
    s->timer = std::jthread([raw, deadline](std::stop_token stop) {
      std::unique_lock lock(raw->mu);
      bool ended = raw->timer_cv.wait_until(lock, stop, deadline, [raw] { return raw->err.has_value(); });
      lock.unlock();
      // A wait that ends because the state is being destroyed is no timeout, hence the check of
      // stop. cancel locks mu itself, so the lock is released first.
      if (!ended && !stop.stop_requested()) raw->cancel(DeadlineExceeded());
    });
  }
  std::weak_ptr<Context::State> weak = s;
  auto cancel = [weak] {
    if (auto st = weak.lock()) st->cancel(Canceled());
  };
  return {ContextFactory::make(std::move(s)), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValueErased(const Context& parent, std::type_index type, std::shared_ptr<const void> v) {
  auto s = child(parent);
  s->value_type = type;
  s->value = std::move(v);
  return ContextFactory::make(std::move(s));
}

}  // namespace zemko::base
