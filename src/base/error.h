// Errors as values: a cheap immutable handle holding a message, optional causes and an optional
// typed payload. Wrapping keeps the chain, so a caller can test for a cause anywhere in it.
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace zemko::base {

class Error {
 public:
  // A plain error with no cause.
  explicit Error(std::string message);

  // An error whose text is `message` (which usually already holds the cause's text) with `cause`
  // attached.
  static Error Wrap(std::string message, Error cause);
  // The parts' texts joined with newlines; every part stays in the chain.
  static Error Join(std::vector<Error> parts);
  // An error carrying a typed payload, found later with find<T>().
  template <typename T>
  static Error WithPayload(std::string message, T payload, const Error* cause = nullptr) {
    Error e(std::move(message));
    auto node = std::make_shared<Node>(*e.node_);
    node->payload = std::make_shared<std::any>(std::move(payload));
    if (cause != nullptr) node->causes.push_back(*cause);
    e.node_ = std::move(node);
    return e;
  }

  const std::string& message() const { return node_->message; }
  const std::vector<Error>& causes() const { return node_->causes; }
  // The first cause, or nullptr.
  const Error* cause() const { return node_->causes.empty() ? nullptr : &node_->causes.front(); }

  // True when this error or any error in its chain is `sentinel` (the same identity, not the same
  // text).
  bool is(const Error& sentinel) const;
  bool same(const Error& other) const { return node_ == other.node_; }

  // The first payload of type T in the chain, depth first, or nullptr.
  template <typename T>
  const T* find() const {
    if (node_->payload) {
      if (const T* p = std::any_cast<T>(node_->payload.get())) return p;
    }
    for (const Error& c : node_->causes) {
      if (const T* p = c.find<T>()) return p;
    }
    return nullptr;
  }
  // The payload held by this error itself (not its causes), or nullptr.
  template <typename T>
  const T* payload() const {
    return node_->payload ? std::any_cast<T>(node_->payload.get()) : nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<std::any> payload;
  };
  std::shared_ptr<const Node> node_;
};

// The outcome of an operation that may fail: a value or an Error. It is a std::expected that the
// compiler will not let a caller drop: libstdc++ does not mark std::expected [[nodiscard]], so
// the mark sits on this thin subclass. Every constructor and assignment of std::expected is kept.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  using std::expected<T, Error>::operator=;
  Result() = default;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
// For operations that return nothing but may fail.
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

namespace detail {
template <typename T>
void collectCause(std::vector<Error>& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) out.push_back(v);
}
}  // namespace detail

// fmt-style formatting where every Error argument prints as its text and is attached as a cause,
// so the new error keeps the chain of every error it names.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::collectCause(causes, args), ...);
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if (causes.empty()) return Error(std::move(text));
  if (causes.size() == 1) return Error::Wrap(std::move(text), std::move(causes.front()));
  Error joined = Error::Join(std::move(causes));
  return Error::Wrap(std::move(text), joined);
}

// Text of an error result, or "" for success; handy in tests.
template <typename T>
std::string ErrorText(const Result<T>& r) {
  return r.has_value() ? std::string() : r.error().message();
}

}  // namespace zemko::base

template <>
struct fmt::formatter<zemko::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zemko::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
