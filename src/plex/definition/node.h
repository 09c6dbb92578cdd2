// The declared action graph: one Node per Act call, shared by every handle on it.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plex/identity/record.h"

namespace zemko::plex::definition {

using identity::TypeInfo;
using identity::TypeOf;

// Markers: a parameter record carries In, a result record with named ports carries Out, either as
// a base class or as an unnamed member (Embed).
struct In {};
struct Out {};

// A value held by the results store: shared, immutable, with its type.
struct Value {
  std::shared_ptr<const void> data;
  const TypeInfo* type = nullptr;
};
template <typename T>
Value MakeValue(T v) {
  return Value{std::make_shared<const T>(std::move(v)), &TypeOf<T>()};
}

// Fetches a dependency's stored value by digest: a std::any holding a Value, an empty std::any
// for a value that is absent, or an error.
using Lookup = std::function<base::Result<std::any>(const std::string& digest)>;
// The prepared run function of a sound node.
using Invocation = std::function<base::Result<std::any>(const base::Context&, const Lookup&)>;

struct port {
  int fieldIndex = -1;  // result field holding the port's value, or -1 for the whole result
  const TypeInfo* typ = nullptr;
};

struct groupSpec {
  std::string name;
  std::vector<std::string> ports;  // "" is the unnamed port
};

// Public view of one resolved field feed.
struct Binding {
  std::string Field;
  std::string Port;
  std::string Group;
  std::string Source;
  bool operator==(const Binding&) const = default;
};

struct binding {
  int fieldIndex = -1;
  std::string fieldName;
  std::string source;
  std::string port;
  std::string group;
  int index = -1;  // position within the group field's list; -1 for a direct field
};

struct setter {
  int fieldIndex = -1;
  std::string source;
  const TypeInfo* sourceType = nullptr;
  int portIndex = -1;
  const TypeInfo* want = nullptr;
};

struct groupSetter {
  int fieldIndex = -1;
  const TypeInfo* sliceType = nullptr;
  std::vector<setter> members;
};

class Node {
 public:
  const std::string& Name() const { return name; }
  const std::string& Digest() const { return digest; }
  const std::vector<std::shared_ptr<Node>>& Deps() const { return deps; }
  bool Poisoned() const { return poisoned; }
  // The canonical key as text; empty when there is no key.
  std::string Key() const { return keyCanon.value_or(""); }
  // The name, followed by the canonical key in brackets when there is one.
  const std::string& Label() const { return label; }
  std::vector<Binding> Bindings() const;
  // Runs the node's work; a poisoned node has nothing to run.
  base::Result<std::any> Invoke(const base::Context& ctx, const Lookup& lookup) const;
  const std::vector<base::Error>& Errs() const { return errs; }

  // Formats a message and records it on the node.
  template <typename... Args>
  void errorf(fmt::format_string<Args...> format, Args&&... args) {
    errs.emplace_back(fmt::format(format, std::forward<Args>(args)...));
  }
  // The port names except the unnamed one, sorted.
  std::vector<std::string> portNames() const;

  std::string name;
  std::optional<std::string> keyCanon;
  std::string digest;
  std::string label;
  const TypeInfo* paramType = nullptr;
  const TypeInfo* resultType = nullptr;
  std::map<std::string, port> ports;
  bool outResult = false;
  std::vector<std::shared_ptr<Node>> deps;
  std::vector<binding> bindings;
  Invocation invoke;
  bool poisoned = false;
  std::vector<base::Error> errs;
};

// The combined declaration error of `n` and everything below it, or nothing.
std::optional<base::Error> graphErr(const std::shared_ptr<Node>& n);

}  // namespace zemko::plex::definition
