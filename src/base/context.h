// Cancellation contexts: a tree of contexts, each cancelled by its own cancel function, its
// parent's cancellation or its deadline, carrying typed values. Blocking calls take one and stop
// when it is done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <typeindex>
#include <utility>

#include "base/error.h"

namespace zemko::base {

using Clock = std::chrono::steady_clock;

// The sentinel errors of a finished context ("context canceled", "context deadline exceeded").
const Error& Canceled();
const Error& DeadlineExceeded();

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context Background();
  // Same as Background().
  Context();

  // nullopt while the context is live; Canceled() or DeadlineExceeded() (or the error given to
  // the cancel function) once it has ended.
  std::optional<Error> Err() const;
  bool Done() const { return token().stop_requested(); }
  // Stop is requested when the context ends, for whatever reason.
  std::stop_token token() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for `d` or until the context ends; true when the whole time passed.
  bool SleepFor(Clock::duration d) const;
  // Waits on `cv` until `pred` holds or the context ends; returns pred().
  template <typename Lock, typename Pred>
  bool Wait(Lock& lock, std::condition_variable_any& cv, Pred pred) const {
    return cv.wait(lock, token(), std::move(pred));
  }
  template <typename Lock, typename Pred>
  bool WaitUntil(Lock& lock, std::condition_variable_any& cv, Clock::time_point until,
                 Pred pred) const {
    return cv.wait_until(lock, token(), until, std::move(pred));
  }

  // The nearest value of type T stored with WithValue, or nullptr.
  template <typename T>
  const T* Value() const {
    auto v = value(std::type_index(typeid(T)));
    return static_cast<const T*>(v);
  }

  struct State;

 private:
  friend class ContextFactory;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const void* value(std::type_index type) const;
  std::shared_ptr<State> s_;
};

// Cancels its context; safe to call any number of times from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Cancels with a given error instead of Canceled(), so the error says why the work stopped.
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
Context WithValueErased(const Context& parent, std::type_index type, std::shared_ptr<const void> v);
template <typename T>
Context WithValue(const Context& parent, std::shared_ptr<const T> v) {
  return WithValueErased(parent, std::type_index(typeid(T)), std::move(v));
}

}  // namespace zemko::base
