// Records shared by the engine's tests: an artifact an action yields, the empty input of an
// action that consumes nothing, and an action key holding one reference.
#pragma once

#include <string>

#include "plex/plex.h"

namespace zemko::plex::testing {

struct Artifact {
  std::string Source;
};
struct noDeps : In {};
struct refKey {
  std::string Ref;
  ZEMKO_PLEX_FIELDS(refKey, Ref)
};

}  // namespace zemko::plex::testing
