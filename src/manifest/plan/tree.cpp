#include "manifest/plan/tree.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

namespace zemko::manifest::plan {
namespace {

using Index = std::unordered_map<std::string_view, const plex::GraphNode*>;

Node build(const Index& index, const plex::GraphNode& entry, int depth) {
  Node n{entry.Name, entry.Key, entry.Digest, {}};
  // A declared graph is acyclic; the depth bound only guards against a malformed listing.
  if (depth > 64) return n;
  std::set<std::string_view> seen;
  for (const std::string& d : entry.Deps) {
    if (!seen.insert(d).second) continue;
    auto it = index.find(d);
    if (it == index.end()) continue;
    n.Children.push_back(build(index, *it->second, depth + 1));
  }
  std::stable_sort(n.Children.begin(), n.Children.end(), [](const Node& a, const Node& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Digest < b.Digest;
  });
  return n;
}

}  // namespace

std::pair<Node, bool> Tree(const std::vector<plex::GraphNode>& listing, const std::string& digest) {
  return Forest(listing).Tree(digest);
}

Forest::Forest(const std::vector<plex::GraphNode>& listing) {
  index_.reserve(listing.size());
  // The first entry of a digest wins, as a sorted map's emplace would keep it.
  for (const plex::GraphNode& g : listing) index_.emplace(g.Digest, &g);
}

std::pair<Node, bool> Forest::Tree(const std::string& digest) const {
  auto it = index_.find(digest);
  if (it == index_.end()) return {Node{}, false};
  return {build(index_, *it->second, 0), true};
}

}  // namespace zemko::manifest::plan
