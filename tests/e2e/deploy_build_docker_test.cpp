// zemko deploy's build settings end to end: build arguments, build secrets, unchanged pushes and
// the registry build cache, with real RUN steps on the Docker daemon and the local registry.
#include <openssl/sha.h>

#include "deploy_fixture.h"
#include "support/shell.h"

namespace zemko::e2e {
namespace {

std::string sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A service built from web/ on the test base image (it has a shell), so that RUN steps run.
class BuildSettingsTest : public DeployCommandTest {
 protected:
  void SetUp() override {
    DeployCommandTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ZEMKO_REQUIRE_DAEMON();
    base_ = env("ZEMKO_TEST_BASE_IMAGE");
    ZEMKO_REQUIRE_PEER(!base_.empty(), "a base image with a shell (ZEMKO_TEST_BASE_IMAGE)");
    // A fresh repository per test, so that nothing pushed earlier counts.
    service_ = "b" + base::RandomHex(5);
  }

  // Writes zemko.yaml with one built service named service_ whose build mapping holds `build`
  // (lines indented by six spaces) and a deployment of it.
  void buildManifest(const std::string& build) {
    testing::WriteFile(project_ + "/zemko.yaml",
                       "default: main\nresources:\n  " + service_ +
                           ":\n    type: service\n    build:\n      root: web\n" + build +
                           "  main:\n    type: deployment\n    services:\n      " + service_ +
                           ":\n        from: " + service_ + "\n");
  }

  // Runs a command in a container of the image the deploy pushed and returns its output.
  std::string RunInImage(const std::string& cmd) const {
    testing::ShellResult r = testing::Sh(
        testing::DockerCLI() + " run --rm " + registry_ + "/" + service_ + ":latest " + cmd, false);
    EXPECT_EQ(r.status, 0) << cmd << ": "
                           << testing::Sh(testing::DockerCLI() + " run --rm " + registry_ + "/" +
                                          service_ + ":latest " + cmd)
                                  .out;
    return trimmed(r.out);
  }

  ProcessResult Plan(const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {testing::ZemkoBin(), "plan"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testing::RunProcess(argv, Options());
  }

  std::string base_, service_;
};

// Arguments reach the build and change the deployable; secrets from a variable and from a file
// reach RUN steps through the session, and their values show nowhere: not in zemko's output, the
// plan, the deployable or the image's metadata.
TEST_F(BuildSettingsTest, ArgumentsAndSecretsReachRunSteps) {
  const std::string token = "tok-" + base::RandomHex(12);
  const std::string key = "key-" + base::RandomHex(12);
  testing::WriteFile(project_ + "/keys/key.txt", key);
  testing::WriteFile(project_ + "/web/Dockerfile",
                     "ARG BASE\nFROM ${BASE}\nARG GREETING\n"
                     "RUN --mount=type=secret,id=token --mount=type=secret,id=key "
                     "sha256sum /run/secrets/token | cut -c1-64 > /token.sum && "
                     "sha256sum /run/secrets/key | cut -c1-64 > /key.sum\n"
                     "RUN echo \"$GREETING\" > /greeting\n");
  buildManifest("      args:\n        BASE: " + base_ + "\n        GREETING: hello-" + service_ +
                "\n      secrets:\n        token: {env: ZEMKO_E2E_TOKEN}\n"
                "        key: {file: keys/key.txt}\n");
  ProcessOptions o = Options();
  o.env["ZEMKO_E2E_TOKEN"] = token;
  ProcessResult r = Deploy(o);
  if (!testing::EngineHasBuildKit()) {
    // Secrets travel over BuildKit's session: an engine without it is named, and nothing is
    // built without them.
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_NE((r.out + r.err)
                  .find("build secrets need BuildKit, and the engine at " + env("DOCKER_HOST") +
                        " builds without it"),
              std::string::npos)
        << r.out << r.err;
    for (const std::string& value : {token, key}) {
      EXPECT_EQ((r.out + r.err).find(value), std::string::npos) << "secret value shown";
    }
    return;
  }
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  EXPECT_EQ(RunInImage("cat /greeting"), "hello-" + service_);
  EXPECT_EQ(RunInImage("cat /token.sum"), sha256Hex(token));
  EXPECT_EQ(RunInImage("cat /key.sum"), sha256Hex(key));
  // The mounts are gone from the image (an engine may leave their empty mount point).
  EXPECT_EQ(RunInImage("sh -c 'cat /run/secrets/* 2>/dev/null; true'"), "");

  ProcessResult full = Plan({"--full"});
  ASSERT_EQ(full.status, 0) << full.out << full.err;
  EXPECT_NE(full.out.find("GREETING=hello-" + service_), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("token from env ZEMKO_E2E_TOKEN"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("key from file keys/key.txt"), std::string::npos) << full.out;
  ProcessResult plan_json = Plan({"--json"});
  ASSERT_EQ(plan_json.status, 0) << plan_json.err;
  json build =
      json::parse(plan_json.out)["deployable"]["services"][0]["container"]["source"]["build"];
  EXPECT_EQ(build["args"]["GREETING"], "hello-" + service_) << build.dump();
  EXPECT_EQ(build["secrets"]["token"], json({{"env", "ZEMKO_E2E_TOKEN"}})) << build.dump();

  const std::string image = registry_ + "/" + service_ + ":latest";
  const std::string metadata =
      testing::Sh(testing::DockerCLI() + " image inspect " + image + " && " + testing::DockerCLI() +
                  " history --no-trunc " + image)
          .out;
  for (const std::string& value : {token, key}) {
    for (const std::string& text : {r.out, r.err, full.out, plan_json.out, metadata}) {
      EXPECT_EQ(text.find(value), std::string::npos) << "secret value shown:\n" << text;
    }
  }

  // Another argument value is another deployable.
  const std::string digest = json::parse(plan_json.out)["digest"];
  buildManifest("      args:\n        BASE: " + base_ + "\n        GREETING: other\n");
  ProcessResult other = Plan({"--json"});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_NE(json::parse(other.out)["digest"], digest);
}

// A secret whose variable is not set or whose file is missing is a manifest error before any
// build starts; an optional secret mount without a value builds.
TEST_F(BuildSettingsTest, MissingSecretsStopBeforeTheBuild) {
  testing::WriteFile(project_ + "/web/Dockerfile", "FROM " + base_ + "\nRUN true\n");
  struct Case {
    std::string secrets;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"        token: {env: ZEMKO_E2E_UNSET}\n",
       "secret \"token\": environment variable \"ZEMKO_E2E_UNSET\" is not set"},
      {"        token: {file: keys/none.txt}\n",
       "secret \"token\": file \"keys/none.txt\" cannot be read"},
      {"        token: {}\n", "build.secrets.token must name one source"},
      {"        token: {env: A, file: b}\n", "build.secrets.token must name one source"},
  };
  for (const Case& c : cases) {
    buildManifest("      secrets:\n" + c.secrets);
    ProcessResult r = Deploy(Options());
    EXPECT_EQ(r.status, 5) << c.want << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("✗ plan"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("link"), std::string::npos) << r.out;
  }

  testing::WriteFile(project_ + "/web/Dockerfile",
                     "FROM " + base_ +
                         "\nRUN --mount=type=secret,id=absent,required=false "
                         "test ! -e /run/secrets/absent\n");
  buildManifest("      cache: false\n");
  ProcessResult r = Deploy(Options());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The second deploy of the same image finds it in the registry: its push step says
// "unchanged"; the first one does not.
TEST_F(BuildSettingsTest, UnchangedImagesSaySo) {
  if (env("ZEMKO_TEST_ENGINE") == "engine-podman") {
    GTEST_SKIP() << "Podman's service does not tell the digest a registry holds for a tag";
  }
  testing::WriteFile(project_ + "/web/Dockerfile",
                     "FROM " + base_ + "\nCOPY index.html /srv/index.html\n");
  testing::WriteFile(project_ + "/web/index.html", service_);
  buildManifest("      cache: false\n");
  ProcessResult first = Deploy(Options());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out.find("unchanged"), std::string::npos) << first.out;
  ProcessResult again = Deploy(Options());
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("✓ push " + service_ + "  unchanged sha256:"), std::string::npos)
      << again.out;
  // A changed source is pushed again.
  testing::WriteFile(project_ + "/web/index.html", service_ + " changed");
  ProcessResult changed = Deploy(Options());
  ASSERT_EQ(changed.status, 0) << changed.out << changed.err;
  EXPECT_EQ(changed.out.find("unchanged"), std::string::npos) << changed.out;
}

// The keys of the image configuration the registry holds for repository:latest.
json registryConfig(const std::string& registry, const std::string& repo) {
  testing::ShellResult m = testing::Sh(
      "curl -fsS -H 'Accept: application/vnd.docker.distribution.manifest.v2+json, "
      "application/vnd.oci.image.manifest.v1+json' http://" +
          registry + "/v2/" + repo + "/manifests/latest",
      false);
  json manifest = json::parse(m.out, nullptr, false);
  if (!manifest.is_object()) return json();
  const std::string config = manifest["config"]["digest"];
  testing::ShellResult c =
      testing::Sh("curl -fsS http://" + registry + "/v2/" + repo + "/blobs/" + config, false);
  return json::parse(c.out, nullptr, false);
}

// A pushed image carries the inline cache metadata a later build's cache source needs, unless
// the service turned its cache off.
TEST_F(BuildSettingsTest, PushedImagesCarryInlineCache) {
  ZEMKO_REQUIRE_BUILDKIT();
  testing::WriteFile(project_ + "/web/Dockerfile",
                     "FROM " + base_ + "\nRUN echo " + service_ + " > /stamp\n");
  buildManifest("");
  ProcessResult first = Deploy(Options());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  json config = registryConfig(registry_, service_);
  ASSERT_TRUE(config.is_object());
  EXPECT_TRUE(config.contains("moby.buildkit.cache.v0")) << config.dump();

  service_ = "b" + base::RandomHex(5);
  buildManifest("      cache: false\n");
  ProcessResult off = Deploy(Options());
  ASSERT_EQ(off.status, 0) << off.out << off.err;
  config = registryConfig(registry_, service_);
  ASSERT_TRUE(config.is_object());
  EXPECT_FALSE(config.contains("moby.buildkit.cache.v0")) << config.dump();
}

}  // namespace
}  // namespace zemko::e2e
