// zemko deploy up to and including its link phase, against the local platform: what ends a
// deploy before anything is built. The Docker daemon is pointed at a socket that does not exist,
// so a deploy that got past the link phase would fail its build with status 6.
#include <gtest/gtest.h>

#include "platform_fixture.h"

namespace zemko::e2e {
namespace {

class DeployLinkPhaseTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    testing::WriteFile(project_ + "/zemko.yaml", kOneImageManifest);
  }
  ProcessResult deploy(const std::string& token, const std::string& input,
                       std::vector<std::string> args = {}, const std::string& cwd = "") const {
    ProcessOptions opts;
    opts.env = Env(token);
    opts.env["DOCKER_HOST"] = "unix://" + root_ + "/no-docker.sock";
    opts.env["ZEMKO_PROGRESS"] = std::nullopt;
    opts.stdin_data = input;
    opts.cwd = cwd.empty() ? project_ : cwd;
    args.insert(args.begin(), {testing::ZemkoBin(), "deploy"});
    return testing::RunProcess(args, opts);
  }
};

TEST_F(DeployLinkPhaseTest, RefusedTokenEndsTheDeployBeforeTheBuild) {
  dev_->CreateLinkedProject(project_, "shop");
  for (const std::string& token :
       std::vector<std::string>{"garbage", dev_->Token("dev@zemko.localhost", -10)}) {
    auto r = deploy(token, "");
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("✗ deploy main  auth  (")) << r.out;
    EXPECT_NE(r.out.find("  ✗ link\n"), std::string::npos) << r.out;
    // The link phase's first platform request (the linked gateway's confirmation) is the check.
    EXPECT_NE(r.out.find("GET /api/projects returned 401: "), std::string::npos) << r.out;
    // The token came from ZEMKO_ACCESS_TOKEN, which signing in again would not replace.
    EXPECT_NE(r.out.find("the platform refused the access token in ZEMKO_ACCESS_TOKEN — set it to "
                         "a valid token, or unset it to use the session of `zemko auth login`"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("build"), std::string::npos) << r.out;
  }
  // A good token passes the check and the deploy goes on to its build.
  auto ok = deploy(dev_->Token(), "");
  EXPECT_EQ(ok.status, 6) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("  ✓ link  "), std::string::npos) << ok.out;
}

// `zemko deploy main --dir <folder>` from elsewhere deploys that folder's project; a second
// positional argument stops the deploy before it plans anything.
TEST_F(DeployLinkPhaseTest, DirAfterTheResourceNamesTheFolder) {
  const std::string slug = dev_->CreateLinkedProject(project_, "shop");
  auto r = deploy(dev_->Token(), "", {"main", "--dir", project_}, root_);
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("✗ deploy main  build  (")) << r.out;
  EXPECT_NE(r.out.find("  ✓ link  " + slug + "\n"), std::string::npos) << r.out;

  r = deploy(dev_->Token(), "", {"main", "extra", "--dir", project_}, root_);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("unexpected argument \"extra\"\nUsage: zemko deploy")) << r.err;
}

TEST_F(DeployLinkPhaseTest, UnlinkedWithoutAnAnswerIsNotLinked) {
  dev_->Admin("/admin/projects", {{"name", "shop"}});
  auto r = deploy(dev_->Token(), "");
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("Pick [1]: "), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.starts_with("✗ deploy main  not_linked  (")) << r.out;
  EXPECT_NE(r.out.find("run `zemko link <project>`"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(project_ + "/.zemko/deploy.json"));

  // An answer piped in is still read: the directory is linked and the deploy moves on.
  r = deploy(dev_->Token(), "1\n");
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(project_ + "/.zemko/deploy.json"));
}

// A build context that a symbolic link takes out of the project ends the deploy in its plan
// phase, as a manifest error, before anything is linked, built or pushed.
TEST_F(DeployLinkPhaseTest, BuildContextOutsideTheProjectIsAManifestError) {
  dev_->CreateLinkedProject(project_, "shop");
  const std::string outside = root_ + "/outside";
  std::filesystem::create_directories(outside);
  testing::WriteFile(outside + "/Dockerfile", "FROM scratch\nCOPY id_ed25519 /loot/\n");
  testing::WriteFile(outside + "/id_ed25519", "secret\n");
  std::filesystem::create_directory_symlink(outside, project_ + "/ctx");
  testing::WriteFile(project_ + "/zemko.yaml",
                     "resources:\n  web:\n    type: service\n    build: {context: ctx}\n"
                     "  main:\n    type: deployment\n    services:\n      web: { from: web }\n");
  auto r = deploy(dev_->Token(), "");
  EXPECT_EQ(r.status, 5) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("✗ deploy  manifest  (")) << r.out;
  EXPECT_NE(r.out.find("service \"web\": build context \"ctx\" leads outside the project folder, "
                       "to \"" +
                       std::filesystem::canonical(outside).string() + "\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("link"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zemko::e2e
