/*
 * Declares small graphs with Act and checks the rows that Graph returns: their order, keys,
 * digests and dependency lists. The action functions are handed to Act but no test resolves a
 * handle, so their bodies do not matter.
 */
#include "plex/observation/observation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "plex/plex.h"
#include "plex/testing/records.h"

namespace zemko::plex::observation {
namespace {

using base::Context;
using base::Result;

using testing::Artifact;
using testing::noDeps;
using testing::refKey;

// Web is optional, so `deploy` below can leave it unbound while `top` binds it.
struct collect : In {
  std::vector<Artifact> Images;
  Artifact Web;
  static std::vector<FieldDesc> PlexFields() {
    return {Field("Images", &collect::Images).Group("images"),
            Field("Web", &collect::Web).Optional()};
  }
};

Result<Artifact> fetch(const Context&, noDeps) { return Artifact{}; }
Result<int> gather(const Context&, collect) { return 0; }

TEST(Graph, ListsByNameThenDigestWithSortedDeps) {
  EXPECT_TRUE(Graph(nullptr).empty());
  auto pullA = Act("image-pull", refKey{"a"}, &fetch);
  auto pullB = Act("image-pull", refKey{"b"}, &fetch);
  auto build = Act("image-build", refKey{"."}, &fetch);
  auto deploy = Act("deployment", nullptr, &gather, pullB.InGroup("images"),
                    build.InGroup("images"), pullA.InGroup("images"), pullA.InGroup("images"));
  auto g = Graph(deploy.Node());
  // Five handles are involved but pullA counts once, so the rows are one deployment, one
  // image-build and two image-pull.
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0].Name, "deployment");
  EXPECT_EQ(g[0].Key, "");
  EXPECT_EQ(g[0].Digest, deploy.ID());
  // pullA joined twice: two bindings, so two entries.
  std::vector<std::string> want = {pullA.ID(), pullA.ID(), pullB.ID(), build.ID()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(g[0].Deps, want);
  EXPECT_EQ(g[1].Name, "image-build");
  EXPECT_EQ(g[1].Key, R"({"Ref":"."})");
  EXPECT_EQ(g[2].Name, "image-pull");
  EXPECT_EQ(g[3].Name, "image-pull");
  // Both pulls share a name, so the digest orders them. Which of the two comes first depends on
  // the hashes, hence the comparison instead of a fixed ID.
  EXPECT_LT(g[2].Digest, g[3].Digest);
  EXPECT_TRUE(g[3].Deps.empty());
}

TEST(Graph, ListsUnboundDependenciesOnceAndPoisonedNodes) {
  auto a = Act("a", nullptr, &fetch);
  std::string captured;
  // This lambda captures a string, unlike the plain functions used elsewhere; its node must still
  // be listed, with its digest.
  auto bad = Act("bad", nullptr,
                 [captured](const Context&, noDeps) -> Result<Artifact> { return Artifact{}; });
  // Both `a` and `bad` are passed bound and plain. The binding hides the plain dependency, so each
  // appears once in Deps.
  auto top = Act("top", nullptr, &gather, a.As("web"), a, bad, bad.InGroup("images"));
  auto g = Graph(top.Node());
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[1].Name, "bad");
  EXPECT_EQ(g[1].Digest, bad.ID());
  std::vector<std::string> want = {a.ID(), bad.ID()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(g[2].Name, "top");
  EXPECT_EQ(g[2].Deps, want);
}

}  // namespace
}  // namespace zemko::plex::observation
