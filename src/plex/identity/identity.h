// Node identity: the digest that stands for one piece of work on its inputs, the canonical form of
// an action's key, the check that a key shows everything to the hasher, and the judgement whether
// a work function may capture inputs that the key does not describe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "plex/identity/record.h"

namespace zemko::plex::identity {

// One field feed as the identity sees it.
struct Binding {
  std::string Field;
  int Index = -1;  // position within a group field's list, or -1 for a direct field
  std::string Source;
  std::string Port;
};

// The identity digest (64 lowercase hexadecimal digits) of an action's name, canonical key (absent
// for none), result type, bindings and dependency digests (repeats allowed, order irrelevant).
std::string Of(std::string_view name, const std::optional<std::string>& keyCanon,
               const TypeInfo* result, const std::vector<Binding>& bindings,
               const std::vector<std::string>& deps);

// The placeholder identity of a node whose declaration failed.
std::string Unplanned(std::string_view name, uint64_t seq);
// The next placeholder sequence number: process-wide, the first is 1.
uint64_t NextSeq();

// A stable identifier of the type, distinct between distinct types; "" for no type.
std::string typeID(const TypeInfo* t);

// The canonical JSON of a key: its JSON form with every object's members sorted by the bytes of
// their keys, numbers kept as the text first encoded.
base::Result<std::string> Canonical(const TypeInfo& type, const void* key);
template <typename K>
base::Result<std::string> Canonical(const K& key) {
  return Canonical(TypeOf<K>(), &key);
}

// The first part of the key that its JSON form cannot see (a private named field), or nothing.
std::optional<base::Error> Visible(const TypeInfo& type, const void* key);
template <typename K>
std::optional<base::Error> Visible(const K& key) {
  return Visible(TypeOf<K>(), &key);
}

// The answer of MayCapture: the function's name and whether it may capture inputs.
struct Capture {
  std::string name;
  bool mayCapture = true;
};

// The symbol name of a function's address, demangled, or "" when none can be found.
std::string symbolName(const void* fn);

namespace detail {
template <typename T>
struct isStdFunction : std::false_type {};
template <typename R, typename... A>
struct isStdFunction<std::function<R(A...)>> : std::true_type {
  using pointer = R (*)(A...);
};
}  // namespace detail

// A plain function pointer is a named top-level function and captures nothing. A callable object
// captures nothing only when it is stateless (a lambda without captures); anything holding state
// (a lambda with captures, a bound call, a std::function around either) may capture.
template <typename F>
Capture MayCapture(const F& fn) {
  if constexpr (std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>) {
    std::string name = symbolName(reinterpret_cast<const void*>(fn));
    if (name.empty()) name = "<unknown>";
    return {name, false};
  } else if constexpr (detail::isStdFunction<F>::value) {
    using Ptr = typename detail::isStdFunction<F>::pointer;
    if (const Ptr* p = fn.template target<Ptr>()) return MayCapture(*p);
    std::string name = detail::demangle(fn.target_type());
    return {name.empty() ? "<unknown>" : name, true};
  } else {
    std::string name = detail::demangle(typeid(F));
    if (std::is_empty_v<F>) return {name, false};
    return {name, true};
  }
}

}  // namespace zemko::plex::identity
