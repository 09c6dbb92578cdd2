// Tests that need an outside peer (a Docker daemon, the registry, tmux, Chromium) skip when it is
// missing on a developer's machine, naming what is missing; under CI (CI set) a missing peer is a
// failure, never a silent skip.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace zemko::testing {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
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
