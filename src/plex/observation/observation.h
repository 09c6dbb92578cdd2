// Listing a declared graph without running it, for previews.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plex/definition/node.h"

namespace zemko::plex::observation {

// One line of a graph listing.
struct GraphNode {
  std::string Name;
  std::string Key;                // canonical key text, empty when none
  std::string Digest;             // identity digest
  std::vector<std::string> Deps;  // binding sources then unbound dependencies, sorted
};

// Every node under `root` (distinct by digest), by name then digest; empty for no node.
std::vector<GraphNode> Graph(const std::shared_ptr<definition::Node>& root);

}  // namespace zemko::plex::observation
