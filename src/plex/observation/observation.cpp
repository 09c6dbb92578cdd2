/*
 * Walks the dependencies from a root with an explicit stack, keeps one node per digest, sorts them
 * and turns each into a row. It reads only the declared nodes, through raw pointers that rely on
 * `root` staying alive during the call.
 */
#include "plex/observation/observation.h"

#include <algorithm>
#include <unordered_set>

namespace zemko::plex::observation {

std::vector<GraphNode> Graph(const std::shared_ptr<definition::Node>& root) {
  if (!root) return {};
  std::vector<const definition::Node*> listed;
  std::unordered_set<std::string> seen;
  std::vector<const definition::Node*> stack{root.get()};
  while (!stack.empty()) {
    const definition::Node* n = stack.back();
    stack.pop_back();
    // A node shared by several dependents is pushed once for each; only its first pop is listed
    // and expanded.
    if (!seen.insert(n->digest).second) continue;
    listed.push_back(n);
    for (const auto& d : n->deps) stack.push_back(d.get());
  }
  std::sort(listed.begin(), listed.end(), [](const auto* a, const auto* b) {
    return std::tie(a->name, a->digest) < std::tie(b->name, b->digest);
  });
  std::vector<GraphNode> out;
  out.reserve(listed.size());
  for (const definition::Node* n : listed) {
    GraphNode g{n->name, n->Key(), n->digest, {}};
    std::unordered_set<std::string> bound;
    for (const auto& b : n->bindings) {
      g.Deps.push_back(b.source);
      bound.insert(b.source);
    }
    std::unordered_set<std::string> added;
    for (const auto& d : n->deps) {
      // Bindings keep their repeats, plain dependencies do not: two bindings to A plus a plain A
      // give A, A.
      if (!bound.contains(d->digest) && added.insert(d->digest).second) g.Deps.push_back(d->digest);
    }
    std::sort(g.Deps.begin(), g.Deps.end());
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace zemko::plex::observation
