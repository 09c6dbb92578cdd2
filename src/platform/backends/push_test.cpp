/*
 * Checks the push helpers in two ways. The platform parser, the credential encoder and the stream
 * reader run on literal input held in memory, with canned progress lines in place of a daemon. The
 * fixture tests start from a freshly built image, push it through a real Docker daemon, and
 * compare the result with what the registry and the daemon then hold. They use random repository
 * names where an earlier push would change the outcome.
 */
#include "platform/backends/push.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "support/chunked_stream.h"
#include "support/fuzz_inputs.h"
#include "support/require.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace zemko::platform::backends {
namespace {

// Hands over the whole body in one call, so splitting it into lines is left to the reader under
// test. The body is captured by value because the stream runs after this function has returned.
base::ByteStream lines(std::string body) {
  return [body](const base::ByteSink& sink) -> base::Status {
    sink(body);
    return {};
  };
}

// Both carry the 64 lowercase hex digits the digest pattern asks for, and they differ so that a
// test can tell which line a result came from.
const std::string kD1 = "sha256:" + std::string(64, 'a');
const std::string kD2 = "sha256:" + std::string(64, 'b');

TEST(ParsePlatform, Cases) {
  auto p = parsePlatform("linux/arm64/v8/extra");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->OS, "linux");
  EXPECT_EQ(p->Architecture, "arm64");
  EXPECT_EQ(p->Variant, "v8");
  p = parsePlatform("linux/amd64");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Variant, "");
  // "linux/" splits into "linux" and "", so it has the two pieces required but fails on the empty
  // second one. The tab is a single piece, and shows that the message escapes its input.
  for (const char* bad : {"linux", "", "/amd64", "linux/", "\t"}) {
    auto r = parsePlatform(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(),
              "invalid platform " +
                  std::string(bad[0] == '\t' ? "\"\\t\"" : "\"" + std::string(bad) + "\"") +
                  " (want os/arch)");
  }
}

TEST(EncodeRegistryAuth, PaddedBase64URL) {
  EXPECT_EQ(encodeRegistryAuth("", ""), "e30=");
  // The password makes the alphabet matter: "?k>" starts on a three-byte boundary of the JSON and
  // encodes to "P2s+" in plain base64, but to "P2s-" in the URL form. This JSON is 51 bytes long
  // and needs no padding, which "e30=" above covers.
  std::string enc = encodeRegistryAuth("oauth2accesstoken", "t?k>~");
  EXPECT_EQ(base::Base64URLDecode(enc).value_or(""),
            R"({"username":"oauth2accesstoken","password":"t?k>~"})");
  EXPECT_EQ(enc.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(enc.size() % 4, 0u);
}

TEST(DrainPushEvents, DigestSources) {
  struct Case {
    std::string body;
    std::string want;
  };
  // In order: later lines without a digest keep the one found; a later aux digest replaces it; an
  // aux value that is no digest falls back to the status of the same line; a "Size" of the wrong
  // type discards its whole line, valid digest included; an empty stream gives "".
  const Case cases[] = {
      {"{\"status\":\"Pushed\"}\n{\"status\":\"latest: digest: " + kD1 +
           " size: 528\"}\n{\"status\":\"done\"}\n",
       kD1},
      {"{\"status\":\"latest: digest: " + kD1 +
           " size: 1\"}\n{\"aux\":{\"Tag\":\"latest\",\"Digest\":\"" + kD2 + "\",\"Size\":1}}\n",
       kD2},
      {"{\"status\":\"x " + kD1 + "\",\"aux\":{\"Digest\":\"not-a-digest\"}}\n", kD1},
      {"{\"status\":\"Preparing\"}\nnot json\n{\"aux\":{\"Size\":\"wrong type\",\"Digest\":\"" +
           kD2 + "\"}}\n",
       ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = drainPushEvents(lines(c.body));
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(*r, c.want) << c.body;
  }
}

// Layers are counted by what the registry needed: sent, or found there already.
TEST(DrainPushEvents, CountsLayersByOutcome) {
  LayerCount layers;
  // Layer "a" counts once, since "Preparing" is no outcome. The last "Pushed" has no id, so it is
  // not taken for a layer.
  auto r = drainPushEvents(lines("{\"status\":\"Preparing\",\"id\":\"a\"}\n"
                                 "{\"status\":\"Layer already exists\",\"id\":\"a\"}\n"
                                 "{\"status\":\"Pushed\",\"id\":\"b\"}\n"
                                 "{\"status\":\"Layer already exists\",\"id\":\"c\"}\n"
                                 "{\"status\":\"Pushed\"}\n"),
                           {}, &layers);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(layers.sent, 1);
  EXPECT_EQ(layers.existing, 2);
}

TEST(DrainPushEvents, Errors) {
  // The error line stops the reading and wins over the digest seen before it, so the caller gets
  // no digest from a failed push.
  auto r = drainPushEvents(lines("{\"status\":\"a " + kD1 +
                                 "\"}\n{\"error\":\"denied\"}\n{\"status\":\"" + kD2 + "\"}\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "push failed: denied");
  r = drainPushEvents([](const base::ByteSink&) -> base::Status { return base::Fail("reset"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read push stream: reset");
}

TEST(DrainPushEvents, ReportsBytesSentOverAllLayers) {
  std::vector<std::string> shown;
  // Each "current" is a running total that replaces the layer's previous one, so the sums go 1000,
  // 1512, 2000512 and 5000000. The empty progressDetail of the "Pushed" line leaves l2 at 3000000.
  auto r = drainPushEvents(
      lines("{\"status\":\"Preparing\",\"id\":\"l1\"}\n"
            "{\"status\":\"Pushing\",\"id\":\"l1\",\"progressDetail\":{\"current\":1000,"
            "\"total\":2000000}}\n"
            "{\"status\":\"Pushing\",\"id\":\"l2\",\"progressDetail\":{\"current\":512}}\n"
            "{\"status\":\"Pushing\",\"id\":\"l1\",\"progressDetail\":{\"current\":2000000,"
            "\"total\":2000000}}\n"
            "{\"status\":\"Pushing\",\"id\":\"l2\",\"progressDetail\":{\"current\":3000000}}\n"
            "{\"status\":\"Pushed\",\"id\":\"l2\",\"progressDetail\":{}}\n"
            "{\"status\":\"latest: digest: " +
            kD1 + " size: 528\"}\n"),
      [&](std::string_view l) { shown.emplace_back(l); });
  ASSERT_TRUE(r.has_value()) << base::ErrorText(r);
  EXPECT_EQ(*r, kD1);
  // The first count at once; the lines right after it are held back, and the end shows the sum.
  ASSERT_EQ(shown.size(), 2u) << ::testing::PrintToString(shown);
  EXPECT_EQ(shown.front(), "pushed 1.0 kB");
  EXPECT_EQ(shown.back(), "pushed 5.0 MB");
}

class DaemonPush : public ::testing::Test {
 protected:
  void SetUp() override {
    ZEMKO_REQUIRE_PEER(base::Getenv("DOCKER_HOST") && base::Getenv("ZEMKO_TEST_REGISTRY"),
                       "a Docker daemon (DOCKER_HOST) and a registry (ZEMKO_TEST_REGISTRY)");
    registry = *base::Getenv("ZEMKO_TEST_REGISTRY");
    tmp.emplace("zemko-push-test-");
    dir = tmp->path;
    std::ofstream(dir + "/Dockerfile") << "FROM scratch\nCOPY f /f\n";
    // Random content gives the image an ID of its own, so removing it by force in TearDown does
    // not hit an image from another test.
    std::ofstream(dir + "/f") << base::RandomHex(16);
    testing::ShellResult b = testing::Sh(testing::DockerBuild() + " -q " + dir, false);
    ASSERT_EQ(b.status, 0) << b.out;
    image = std::string(base::TrimSpace(b.out));
  }
  void TearDown() override {
    // The image is still empty when SetUp ended before the build succeeded. Removing by ID with -f
    // also drops the tags that Push put on the image.
    if (!image.empty()) testing::Sh(testing::DockerCLI() + " rmi -f " + image, false);
  }
  std::optional<testing::TempDir> tmp;
  std::string registry, dir, image;
};

TEST_F(DaemonPush, DigestMatchesTheRegistry) {
  const std::string repo = "zemko-push-" + base::RandomHex(4);
  auto digest = Push(base::Context::Background(), registry, "", image, repo, "linux/amd64");
  ASSERT_TRUE(digest.has_value()) << base::ErrorText(digest);
  // The Accept headers ask for a single-image manifest, the kind whose digest the daemon reports
  // for one platform.
  testing::ShellResult head = testing::Sh(
      "curl -fsSI -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' "
      "-H 'Accept: application/vnd.oci.image.manifest.v1+json' http://" +
          registry + "/v2/" + repo + "/manifests/latest",
      false);
  ASSERT_EQ(head.status, 0) << head.out;
  EXPECT_NE(head.out.find("Docker-Content-Digest: " + *digest), std::string::npos)
      << head.out << *digest;
  // A token is sent as credentials; the open registry ignores them. (Without a platform a daemon
  // with the containerd image store pushes the whole image index, another digest.)
  auto again = Push(base::Context::Background(), registry, "token", image, repo, "linux/amd64");
  ASSERT_TRUE(again.has_value()) << base::ErrorText(again);
  EXPECT_EQ(*again, *digest);
}

// Pushing a newer build of a service removes the build tag of the one it replaces, and only that.
TEST_F(DaemonPush, NewerPushRemovesTheReplacedBuildTag) {
  const std::string repo = "zemko-push-" + base::RandomHex(4);
  auto buildTagged = [&](const std::string& tag) {
    std::ofstream(dir + "/f") << base::RandomHex(16);
    testing::ShellResult b =
        testing::Sh(testing::DockerBuild() + " -q -t " + tag + " " + dir, false);
    // ASSERT_EQ cannot be used here, because it returns without a value and this lambda returns
    // the ID.
    EXPECT_EQ(b.status, 0) << b.out;
    return std::string(base::TrimSpace(b.out));
  };
  auto hasImage = [](const std::string& name) {
    return testing::Sh(testing::DockerCLI() + " image inspect " + name, false).status == 0;
  };
  const std::string first = "zemko-build:" + base::RandomHex(6);
  const std::string second = "zemko-build:" + base::RandomHex(6);
  const std::string other = "zemko-build:" + base::RandomHex(6);
  const std::string firstID = buildTagged(first);
  buildTagged(other);
  ASSERT_TRUE(Push(base::Context::Background(), registry, "", firstID, repo, "linux/amd64"));
  // The same image again replaces nothing.
  ASSERT_TRUE(Push(base::Context::Background(), registry, "", firstID, repo, "linux/amd64"));
  EXPECT_TRUE(hasImage(first));

  const std::string secondID = buildTagged(second);
  // Before tagging, repo:latest still names firstID; afterwards it names secondID, so Push goes
  // through the tags left on the first image. The tag in `other` belongs to a different image ID
  // and is not among them.
  ASSERT_TRUE(Push(base::Context::Background(), registry, "", secondID, repo, "linux/amd64"));
  EXPECT_FALSE(hasImage(first));
  EXPECT_TRUE(hasImage(second));
  EXPECT_TRUE(hasImage(other));  // another service's build is not this push's business
  // TearDown knows just the fixture's own image, so the images built here are removed by name.
  testing::Sh(testing::DockerCLI() + " rmi -f " + second + " " + other + " " + registry + "/" +
                  repo + ":latest",
              false);
}

TEST_F(DaemonPush, Failures) {
  auto r = Push(base::Context::Background(), registry, "", "zemko-no-such-image:1", "x", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("tag zemko-no-such-image:1 as " + registry +
                                              "/x:latest: Error response from daemon: "))
      << r.error().message();

  // The platform is parsed after the image is tagged, so this failure still leaves a local
  // x:latest tag, which the cleanup at the end removes.
  r = Push(base::Context::Background(), registry, "", image, "x", "linux");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid platform \"linux\" (want os/arch)");

  // Nothing listens on port 1: the daemon reports it inside the stream.
  r = Push(base::Context::Background(), "127.0.0.1:1", "", image, "x", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("push failed: ")) << r.error().message();
  testing::Sh(testing::DockerCLI() + " rmi 127.0.0.1:1/x:latest " + registry + "/x:latest", false);
}

// Inputs kept for the push-stream fuzz target, read the way it reads them.
TEST(DrainPushEvents, FuzzInputs) {
  for (const auto& [name, bytes] : testing::FuzzInputs(ZEMKO_TESTDATA_DIR "/push_stream_fuzz")) {
    // Different chunk sizes cut the same bytes at different places, also in the middle of a line.
    // The result is ignored, as an input may end in a digest or an error.
    for (size_t chunk : testing::kReplayChunks) {
      (void)drainPushEvents(testing::ChunkedStream(bytes, chunk));
    }
  }
}

}  // namespace
}  // namespace zemko::platform::backends
