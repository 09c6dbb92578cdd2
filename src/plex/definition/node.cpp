/*
 * Gives a declared node its plain views and a guarded call into its prepared work, and walks a
 * whole graph to collect the declaration errors found in it.
 */
#include "plex/definition/node.h"

#include <unordered_set>

namespace zemko::plex::definition {

std::vector<Binding> Node::Bindings() const {
  std::vector<Binding> out;
  out.reserve(bindings.size());
  for (const binding& b : bindings) out.push_back(Binding{b.fieldName, b.port, b.group, b.source});
  return out;
}

base::Result<std::any> Node::Invoke(const base::Context& ctx, const Lookup& lookup) const {
  // Calling an empty std::function would throw std::bad_function_call, so a node without one
  // returns an error carrying its label.
  if (!invoke) return base::Fail(fmt::format("{}: the declaration has errors", label));
  return invoke(ctx, lookup);
}

std::vector<std::string> Node::portNames() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : ports) {
    if (!name.empty()) out.push_back(name);
  }
  return out;  // the map keeps them sorted
}

std::optional<base::Error> graphErr(const std::shared_ptr<Node>& root) {
  std::vector<base::Error> errs;
  std::unordered_set<const Node*> seen;
  std::vector<const Node*> stack{root.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    // Nodes are told apart by address, so a dependency reached along two paths adds its errors
    // once. The root must not be null.
    if (!seen.insert(n).second) continue;
    errs.insert(errs.end(), n->errs.begin(), n->errs.end());
    for (const auto& d : n->deps) stack.push_back(d.get());
  }
  if (errs.empty()) return std::nullopt;
  return base::Error::Join(std::move(errs));
}

}  // namespace zemko::plex::definition
