// Action declarations: Act declares one unit of work with its key, its work function and the
// handles of the actions it depends on, and returns a typed handle on the new node.
//
//   struct pullKey { std::string Ref, Platform; ZEMKO_PLEX_FIELDS(pullKey, Ref, Platform) };
//   auto pull = plex::Act("image-pull", pullKey{ref, platform},
//       [io, ref](const base::Context& ctx, noDeps) -> base::Result<Artifact> { ... });
//   auto deploy = plex::Act("deployment", key, gather, pull.InGroup("images"), other...);
//
// Declaration never fails: problems are recorded on the node and reported together by Err().
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plex/definition/node.h"
#include "plex/identity/identity.h"
#include "plex/identity/record.h"

namespace zemko::plex::definition {

// What a handle offers to Act as a dependency.
struct depRef {
  std::shared_ptr<Node> n;
  std::string label;
  std::vector<groupSpec> groups;
};

// The changed group list of a handle joining `group`, or nothing when the request was refused
// (the refusal is recorded on the node).
std::optional<std::vector<groupSpec>> inGroup(Node& n, const std::vector<groupSpec>& groups,
                                              const std::string& group,
                                              const std::vector<std::string>& ports);

// A typed handle on a declared node. Methods that alter a handle return an altered copy.
template <typename R>
class Action {
 public:
  Action() = default;
  explicit Action(std::shared_ptr<definition::Node> n) : node_(std::move(n)) {}

  // A copy labelled `label`; the label is checked where the handle is used as a dependency.
  Action As(std::string label) const {
    Action a = *this;
    a.label_ = std::move(label);
    return a;
  }
  // A copy that also joins `group` with the given ports (none for a plain result).
  template <typename... Ports>
  requires(std::convertible_to<Ports, std::string>&&...) Action
      InGroup(std::string group, Ports&&... ports)
  const { return InGroup(std::move(group), std::vector<std::string>{std::string(ports)...}); }
  Action InGroup(std::string group, const std::vector<std::string>& ports) const {
    if (!node_) return *this;
    auto groups = inGroup(*node_, groups_, group, ports);
    if (!groups) return *this;
    Action a = *this;
    a.groups_ = std::move(*groups);
    return a;
  }
  // The combined declaration error of this node and everything it depends on.
  std::optional<base::Error> Err() const { return node_ ? graphErr(node_) : std::nullopt; }
  std::string ID() const { return node_ ? node_->digest : std::string(); }
  bool Same(const Action& other) const { return node_ && node_ == other.node_; }
  const std::shared_ptr<definition::Node>& Node() const { return node_; }
  const std::string& Label() const { return label_; }
  const std::vector<groupSpec>& Groups() const { return groups_; }

  depRef dep() const { return depRef{node_, label_, groups_}; }

 private:
  std::shared_ptr<definition::Node> node_;
  std::string label_;
  std::vector<groupSpec> groups_;
};

// A dependency of any result type; lists of them may be built at run time.
class Dep {
 public:
  Dep() = default;
  template <typename R>
  Dep(const Action<R>& a) : ref_(a.dep()) {}  // NOLINT: implicit by design
  const depRef& dep() const { return ref_; }

 private:
  depRef ref_;
};

// What Act hands to the untyped part of the declaration.
struct declaration {
  std::string name;
  const TypeInfo* keyType = nullptr;  // null when no key was given
  const void* key = nullptr;
  bool fnNil = false;
  std::function<identity::Capture()> capture;
  const TypeInfo* param = nullptr;
  bool paramIn = false;  // P carries In as a base class
  const TypeInfo* result = nullptr;
  bool resultOut = false;  // R carries Out as a base class
  std::vector<depRef> deps;
};

// Steps 1 to 9 of Act but the run function: the node, and the setters for the run function.
std::shared_ptr<Node> declare(const declaration& d, std::vector<setter>& direct,
                              std::vector<groupSetter>& groups);
// Fills a new parameter record from the dependencies' values.
base::Status fill(const TypeInfo& param, void* p, const std::vector<setter>& direct,
                  const std::vector<groupSetter>& groups, const Lookup& lookup);

namespace detail {

template <typename T>
struct resultOf;
template <typename T>
struct resultOf<base::Result<T>> {
  using type = T;
};

template <typename F>
struct fnTraits : fnTraits<decltype(&F::operator())> {};
template <typename Ret, typename Ctx, typename Arg>
struct fnTraits<Ret (*)(Ctx, Arg)> {
  using P = std::remove_cvref_t<Arg>;
  using R = typename resultOf<Ret>::type;
};
template <typename Ret, typename Ctx, typename Arg>
struct fnTraits<Ret (*)(Ctx, Arg) noexcept> : fnTraits<Ret (*)(Ctx, Arg)> {};
template <typename Ret, typename Ctx, typename Arg>
struct fnTraits<Ret(Ctx, Arg)> : fnTraits<Ret (*)(Ctx, Arg)> {};
template <typename C, typename Ret, typename Ctx, typename Arg>
struct fnTraits<Ret (C::*)(Ctx, Arg) const> : fnTraits<Ret (*)(Ctx, Arg)> {};
template <typename C, typename Ret, typename Ctx, typename Arg>
struct fnTraits<Ret (C::*)(Ctx, Arg)> : fnTraits<Ret (*)(Ctx, Arg)> {};
template <typename C, typename Ret, typename Ctx, typename Arg>
struct fnTraits<Ret (C::*)(Ctx, Arg) const noexcept> : fnTraits<Ret (*)(Ctx, Arg)> {};
template <typename C, typename Ret, typename Ctx, typename Arg>
struct fnTraits<Ret (C::*)(Ctx, Arg) noexcept> : fnTraits<Ret (*)(Ctx, Arg)> {};

template <typename F>
bool isNil(const F& fn) {
  if constexpr (std::is_pointer_v<F> || identity::detail::isStdFunction<F>::value) {
    return !fn;
  } else {
    return false;
  }
}

inline void appendDeps(std::vector<depRef>& out, const Dep& d) { out.push_back(d.dep()); }
template <typename R>
void appendDeps(std::vector<depRef>& out, const Action<R>& a) {
  out.push_back(a.dep());
}
template <typename T>
void appendDeps(std::vector<depRef>& out, const std::vector<T>& list) {
  for (const T& d : list) appendDeps(out, d);
}

}  // namespace detail

// Declares an action. `key` describes everything the work function captured (nullptr for none);
// `fn` takes a context and the parameter record P and returns base::Result<R>; `deps` are
// handles of any result type, Dep values, or vectors of either.
template <typename Fn, typename Key, typename... Deps>
auto Act(std::string name, const Key& key, Fn fn, const Deps&... deps)
    -> Action<typename detail::fnTraits<Fn>::R> {
  using P = typename detail::fnTraits<Fn>::P;
  using R = typename detail::fnTraits<Fn>::R;
  static_assert(identity::PublishesFields<P> || std::is_empty_v<P>,
                "a parameter record with fields must publish them (ZEMKO_PLEX_FIELDS or "
                "PlexFields)");
  static_assert(std::is_default_constructible_v<P>,
                "a parameter record must be default-constructible");
  static_assert(!std::is_base_of_v<Out, R> || identity::PublishesFields<R> || std::is_empty_v<R>,
                "a result record with named ports must publish its fields");

  declaration d;
  d.name = std::move(name);
  if constexpr (!std::is_same_v<Key, std::nullptr_t>) {
    d.keyType = &TypeOf<Key>();
    d.key = &key;
  }
  d.fnNil = detail::isNil(fn);
  d.capture = [&fn] { return identity::MayCapture(fn); };
  d.param = &TypeOf<P>();
  d.paramIn = std::is_base_of_v<In, P>;
  d.result = &TypeOf<R>();
  d.resultOut = std::is_base_of_v<Out, R>;
  d.deps.reserve(sizeof...(Deps));
  (detail::appendDeps(d.deps, deps), ...);

  std::vector<setter> direct;
  std::vector<groupSetter> groups;
  std::shared_ptr<definition::Node> node = declare(d, direct, groups);
  if (!node->poisoned) {
    node->invoke = [fn = std::move(fn), direct = std::move(direct), groups = std::move(groups)](
                       const base::Context& ctx, const Lookup& lookup) -> base::Result<std::any> {
      P p{};
      if (auto st = fill(TypeOf<P>(), &p, direct, groups, lookup); !st) {
        return base::Fail(st.error());
      }
      base::Result<R> r = std::invoke(fn, ctx, std::move(p));
      if (!r) return base::Fail(std::move(r.error()));
      return std::any(MakeValue<R>(std::move(*r)));
    };
  }
  return Action<R>(std::move(node));
}

}  // namespace zemko::plex::definition
