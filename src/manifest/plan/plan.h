// The plan tree: one action with the actions it depends on, from the engine's graph listing.
#pragma once

#include <string>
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

}  // namespace zemko::manifest::plan
