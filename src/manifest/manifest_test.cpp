/*
 * Runs project extraction, image builds with progress tracking, and the plan tree against known
 * inputs. The Extracted tests write a small project into a temporary directory, extract a plan
 * from it and check its accessors, its tree and the exact error texts. The build tests then run
 * such a plan with fake pull and build clients and read the steps back from the progress object
 * they passed in. The last two tests need no project: they drive progress and the tree with
 * hand-made keys and listings.
 */
#include "manifest/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "manifest/testing/fakes.h"
#include "support/temp_dir.h"

namespace zemko::manifest {
namespace {

namespace fs = std::filesystem;

class Extracted : public ::testing::Test {
 protected:
  // Parent directories are created first because a file stream does not create them. The stream is
  // a temporary, so the file is flushed and closed by the end of the statement, before a test
  // calls Extract.
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << content;
  }
  zemko::testing::TempDir dir_{"manifest-"};
  // Copied from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string root_ = dir_.path;
};

// Three instances over two sources: web and edge both come from the pulled nginx, api is built
// from ./api. The instances are deliberately not in name order, which lets the tests below see the
// sorting.
const char* kTwoSources = R"(resources:
  api:
    type: service
    build: api
  nginx:
    type: service
    image: nginx:alpine
  main:
    type: deployment
    services:
      web: { from: nginx }
      edge: { from: nginx }
      api: { from: api, public_ports: [] }
)";

TEST_F(Extracted, ChecksBuildSourcesUpFront) {
  write("zemko.yaml", kTwoSources);
  write("api/main.go", "package main\n");
  // The build root exists and holds main.go but no Dockerfile, so the failure comes from Extract
  // itself and no Build call is needed to see it.
  auto plan = Extract(base::Context::Background(), root_, "");
  EXPECT_EQ(base::ErrorText(plan),
            "service \"api\": no Dockerfile at the build root ./api \xe2\x80\x94 add one, set "
            "build.dockerfile, or set image:");
  EXPECT_EQ(base::ErrorText(Extract(base::Context::Background(), root_ + "/zemko.yaml", "")),
            root_ + "/zemko.yaml is not a directory");
  // "web" is an instance inside main, not a resource, so it cannot be a target. The names in the
  // message follow the order of the document, not the alphabet.
  EXPECT_EQ(base::ErrorText(Extract(base::Context::Background(), root_, "web")),
            "no resource \"web\" in zemko.yaml (have: api, nginx, main)");
}

TEST_F(Extracted, TreeAndAccessors) {
  write("zemko.yaml", kTwoSources);
  write("api/Dockerfile", "FROM scratch\n");
  auto plan = Extract(base::Context::Background(), root_, "main");
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->Target(), "main");
  auto json = plan->DeployableJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(plan->Digest(), artifact_engine::Sum(*json));
  // Clearing the copy must leave the plan with its three services, which shows that callers cannot
  // change a plan through this accessor.
  auto copy = plan->Deployable();
  copy.Services.clear();
  EXPECT_EQ(plan->Deployable().Services.size(), 3u);

  auto tree = plan->Tree();
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  EXPECT_EQ(tree->Target, "main");
  EXPECT_EQ(tree->Digest, plan->Digest());
  // Services come out by name (api, edge, web) although the document lists web, edge, api.
  ASSERT_EQ(tree->Services.size(), 3u);
  EXPECT_EQ(tree->Services[0].Service.Name, "api");
  EXPECT_EQ(tree->Services[0].From, "api");
  EXPECT_EQ(tree->Services[0].Obtain.Name, "image-build");
  EXPECT_EQ(tree->Services[1].Service.Name, "edge");
  EXPECT_EQ(tree->Services[1].From, "nginx");
  EXPECT_EQ(tree->Services[1].Obtain.Name, "image-pull");
  EXPECT_EQ(tree->Services[1].Obtain.Key, R"({"Platform":"","Ref":"nginx:alpine"})");
  EXPECT_TRUE(tree->Services[1].Obtain.Children.empty());
  // web and edge need the same pull, so their actions share one digest; this is what lets a build
  // do the work once.
  EXPECT_EQ(tree->Services[2].Obtain.Digest, tree->Services[1].Obtain.Digest);
  EXPECT_NE(tree->Services[0].Obtain.Digest, tree->Services[1].Obtain.Digest);
}

TEST_F(Extracted, BuildObtainsEveryImageOnce) {
  write("zemko.yaml", kTwoSources);
  write("api/Dockerfile", "FROM scratch\n");
  write(".git/HEAD", "ref: main\n");
  auto plan = Extract(base::Context::Background(), root_, "");
  ASSERT_TRUE(plan.has_value()) << plan.error().message();

  testing::FakePuller puller;
  testing::FakeBuilder builder;
  // Each missing client is refused by name. The check after both calls shows that nothing was
  // pulled, even though the second call had a working puller.
  EXPECT_EQ(
      base::ErrorText(plan->Build(base::Context::Background(), nullptr, &builder, "", nullptr)),
      "build: an image client is required");
  EXPECT_EQ(
      base::ErrorText(plan->Build(base::Context::Background(), &puller, nullptr, "", nullptr)),
      "build: a builder client is required");
  EXPECT_TRUE(puller.pulls.empty());

  auto progress = NewBuildProgress();
  // Taken before Build starts, since a signal hears only of changes made after it was handed out.
  auto signal = progress->Changed();
  auto built = plan->Build(base::Context::Background(), &puller, &builder, "linux/amd64", progress);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // The result is keyed by instance, so the single nginx pull appears under both edge and web.
  EXPECT_EQ(built->LocalImageIDs(),
            (std::map<std::string, std::string>{{"api", "sha256:built1"},
                                                {"edge", "sha256:local-nginx:alpine"},
                                                {"web", "sha256:local-nginx:alpine"}}));
  EXPECT_EQ(puller.pulls, std::vector<std::string>{"nginx:alpine|linux/amd64"});
  ASSERT_EQ(builder.builds.size(), 1u);
  // Builds read the project without the manifest view's exclusions.
  EXPECT_THAT(builder.builds[0].contextFiles, ::testing::ElementsAre("Dockerfile"));

  // Three instances give two steps, as edge and web share one.
  auto steps = progress->View();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].Label, "build ./api");
  EXPECT_EQ(steps[1].Label, "pull nginx:alpine");
  for (const BuildStep& s : steps) {
    EXPECT_EQ(s.State, StepDone) << s.Label;
    // Finished clears the status line of a step that succeeds.
    EXPECT_EQ(s.Status, "");
    EXPECT_GE(s.Ended, s.Started);
  }
  EXPECT_TRUE(signal->TryTake());
}

// A failed build stops nothing else: the pull beside it finishes, and the error names the
// service, not the engine's action.
TEST_F(Extracted, BuildFailureMarksStepsAndNamesTheService) {
  write("zemko.yaml", kTwoSources);
  write("api/Dockerfile", "FROM scratch\n");
  auto plan = Extract(base::Context::Background(), root_, "");
  ASSERT_TRUE(plan.has_value());
  testing::FakePuller puller;
  testing::FakeBuilder builder;
  builder.fail = "exit code 2";
  auto progress = NewBuildProgress();
  auto built = plan->Build(base::Context::Background(), &puller, &builder, "", progress);
  ASSERT_FALSE(built.has_value());
  // The overall error adds the service name, while the step's Err below holds the bare cause,
  // since the step has its own Owner.
  EXPECT_EQ(built.error().message(), "service \"api\": exit code 2");
  auto steps = progress->View();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].State, StepFailed);
  EXPECT_EQ(steps[0].Err, "exit code 2");
  EXPECT_EQ(steps[0].Owner, "api");
  // A failed step keeps its last status line, unlike a finished or canceled one.
  EXPECT_EQ(steps[0].Status, "#2 done");
  EXPECT_EQ(steps[1].State, StepDone);
  EXPECT_EQ(steps[1].Owner, "nginx:alpine");
}

TEST(BuildProgress, Transitions) {
  auto p = NewBuildProgress();
  auto sig = p->Changed();
  // The second "k1" is skipped together with its label "dup", leaving two steps.
  p->Seed({"k1", "k2", "k1"}, {"pull a", "build .", "dup"});
  EXPECT_TRUE(sig->TryTake());
  // None of these three calls may wake the subscriber: k1 is still pending, and "unknown" was
  // never seeded.
  p->Detail("k1", "too early");
  p->Detail("unknown", "line");
  p->Started("unknown");
  EXPECT_FALSE(sig->TryTake());
  auto v = p->View();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].Label, "pull a");
  EXPECT_EQ(v[0].State, StepPending);
  EXPECT_EQ(v[0].Status, "");

  for (int i = 0; i < 10; ++i) p->Detail("k1", "x");  // pending: dropped
  p->Started("k1");
  for (int i = 0; i < 10; ++i) p->Detail("k1", "line " + std::to_string(i));
  EXPECT_TRUE(sig->TryTake());
  EXPECT_FALSE(sig->TryTake()) << "ten updates leave one pending wake-up";
  EXPECT_EQ(p->View()[0].Status, "line 9");

  p->Started("k2");
  p->Detail("k2", "step");
  // The cancellation is wrapped in another error and must still be recognised, giving StepCanceled
  // rather than StepFailed.
  p->Finished("k1", base::Errorf("image-pull: {}", base::Canceled()));
  p->Finished("k2", base::Error("image-build: boom"));
  v = p->View();
  EXPECT_EQ(v[0].State, StepCanceled);
  EXPECT_EQ(v[0].Status, "");
  EXPECT_EQ(v[1].State, StepFailed);
  EXPECT_EQ(v[1].Err, "image-build: boom");
  EXPECT_EQ(v[1].Status, "step");
  // View returns a copy, so editing it leaves the progress unchanged.
  v[0].Label = "changed";
  EXPECT_EQ(p->View()[0].Label, "pull a");
}

TEST(PlanTree, NestsAndSortsChildren) {
  // d0 lists d1 twice and must get it once. Its children sort by name, so image-build (d2) comes
  // before image-pull (d1) although d1 is the smaller digest.
  std::vector<plex::GraphNode> listing = {
      {"deployment", "", "d0", {"d2", "d1", "d1"}},
      {"image-pull", "k", "d1", {}},
      {"image-build", "k", "d2", {"d3"}},
      {"base", "", "d3", {}},
  };
  auto [node, found] = plan::Tree(listing, "d0");
  ASSERT_TRUE(found);
  ASSERT_EQ(node.Children.size(), 2u);
  EXPECT_EQ(node.Children[0].Name, "image-build");
  EXPECT_EQ(node.Children[0].Children.at(0).Name, "base");
  EXPECT_EQ(node.Children[1].Name, "image-pull");
  EXPECT_FALSE(plan::Tree(listing, "nope").second);
}

}  // namespace
}  // namespace zemko::manifest
