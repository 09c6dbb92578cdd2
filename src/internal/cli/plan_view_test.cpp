/*
 * Compares the plan view, the shortened keys and the init command's name and manifest texts
 * exactly. Plans are built by hand with pulled, so no manifest, folder or terminal is needed.
 */
#include "internal/cli/plan_view.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/cli/init_project.h"

namespace zemko::cli {
namespace {

// The digest is a separate argument, so a test can give two services the same action. The
// reference is used twice, for the source and for the key, and so is copied and not moved.
manifest::ServicePlan pulled(std::string name, std::string ref, std::string digest) {
  manifest::ServicePlan p;
  p.Service.Name = std::move(name);
  p.Service.Container.Source.Ref = ref;
  p.From = "nginx";
  p.Obtain = manifest::plan::Node{
      "image-pull", R"({"Platform":"","Ref":")" + ref + "\"}", std::move(digest), {}};
  return p;
}

// Both services carry digest d1, so "pull nginx" and the subtree of a appear once, but two rows
// follow under "Deploying". The 65-character key is cut to 64 and marked; the 64-character one is
// left whole.
TEST(PlanView, SharedActionsAndSubtrees) {
  manifest::PlanTree tree{"main", "sha256:0123456789abcdef", {}};
  auto a = pulled("a", "nginx", "d1");
  a.Obtain.Children = {
      {"image-base", std::string(65, 'k'), "d0", {{"leaf", std::string(64, 'x'), "d9", {}}}}};
  tree.Services = {a, pulled("b", "nginx", "d1")};
  std::ostringstream out;
  renderPlan(out, tree.Target, tree.Digest, tree, false);
  EXPECT_EQ(out.str(),
            "Deployment: main\nArtifact:   sha256:0123456789ab\n\nBuilding\n  pull nginx\n"
            "    image-base " +
                std::string(64, 'k') +
                "…\n"
                "      leaf " +
                std::string(64, 'x') +
                "\n"
                "\nDeploying\n  a  nginx\n  b  nginx\n");

  std::ostringstream failed;
  // With full set, this also shows that a failed tree ends the output before a service is read. A
  // digest without an algorithm prefix is shown as it is.
  renderPlan(failed, "main", "short", base::Result<manifest::PlanTree>(base::Fail("boom")), true);
  EXPECT_EQ(failed.str(), "Deployment: main\nArtifact:   short\n\nplan view unavailable: boom\n");
}

TEST(PlanView, KeyPreviewCountsCodePoints) {
  EXPECT_EQ(keyPreview(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(keyPreview(std::string(65, 'a')), std::string(64, 'a') + "…");
  // Each "é" takes two bytes in UTF-8, so 64 of them are 128 bytes; a limit counted in bytes would
  // cut this key.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "é";
  EXPECT_EQ(keyPreview(wide), wide);
  EXPECT_EQ(keyPreview(wide + "é"), wide + "…");
}

TEST(Init, SanitizeAndStarter) {
  // The literal with "b" is split because a hex escape would otherwise take the b as another
  // digit. Sixty-four letters are one more than a DNS label may have, hence "app".
  const std::pair<std::string, std::string> names[] = {
      {"My App!", "my-app"},
      {"main", "app"},
      {"MAIN", "app"},
      {"!!!", "app"},
      {"caf\xc3\xa9", "caf"},
      {"a\xc3\xa9"
       "b",
       "a-b"},
      {"a__b", "a--b"},
      {std::string(64, 'x'), "app"},
      {"web-1", "web-1"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(sanitizeName(in), want) << in;
  EXPECT_EQ(starterManifest("web"),
            "runtime: yaml\ndefault: main\nresources:\n  web:\n    type: service\n"
            "    image: nginx:alpine  # any OCI image reference\n  main:\n    type: deployment\n"
            "    services:\n      web: { from: web }\n");
}

}  // namespace
}  // namespace zemko::cli
