// Tests that need an outside peer (a Docker daemon, the registry, tmux, Chromium) skip when it is
// missing on a developer's machine, naming what is missing; under CI (CI set to anything but "",
// "false" or "0") a missing peer is a failure, never a silent skip.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace zemko::testing {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string_view v(ci);
  return !v.empty() && v != "false" && v != "0";
}

}  // namespace zemko::testing

// Skips the test, or fails it under CI, unless `cond` holds; `what` names the missing peer.
#define ZEMKO_REQUIRE_PEER(cond, what)                                                \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      if (::zemko::testing::InCI()) FAIL() << (what) << " is not available under CI"; \
      GTEST_SKIP() << (what) << " is not available";                                  \
    }                                                                                 \
  } while (false)

namespace zemko::testing {

// Whether the engine of this run builds with BuildKit. scripts/test names the engine in
// ZEMKO_TEST_ENGINE; Podman's service has no BuildKit and builds the classic way, so tests of
// BuildKit's own protocol do not apply to it.
inline bool EngineHasBuildKit() {
  const char* e = std::getenv("ZEMKO_TEST_ENGINE");
  return e == nullptr || std::string_view(e) != "engine-podman";
}

}  // namespace zemko::testing

// Skips a test of BuildKit's own behaviour on an engine without BuildKit: the feature is not
// there to test, under CI too.
#define ZEMKO_REQUIRE_BUILDKIT()                                                \
  do {                                                                          \
    if (!::zemko::testing::EngineHasBuildKit())                                 \
      GTEST_SKIP() << "this engine has no BuildKit; it builds the classic way"; \
  } while (false)
