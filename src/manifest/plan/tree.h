// The plan tree: one action with the actions it depends on, from the engine's graph listing.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plex/plex.h"

namespace zemko::manifest::plan {

struct Node {
  std::string Name;    // the action's name, such as "image-pull"
  std::string Key;     // the action's canonical key text
  std::string Digest;  // the action's identity
  std::vector<Node> Children;
};

// The node for `digest` in the listing with its dependencies below it (children sorted by name,
// then digest), and whether the listing holds it.
std::pair<Node, bool> Tree(const std::vector<plex::GraphNode>& listing, const std::string& digest);

// A graph listing indexed by digest once, for taking many trees out of one listing.
class Forest {
 public:
  // The listing must outlive the forest.
  explicit Forest(const std::vector<plex::GraphNode>& listing);
  // The same as Tree(listing, digest).
  std::pair<Node, bool> Tree(const std::string& digest) const;

 private:
  std::unordered_map<std::string_view, const plex::GraphNode*> index_;
};

}  // namespace zemko::manifest::plan
