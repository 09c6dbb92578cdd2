// What zemko deploy tells when images cannot be had, and what a CI log shows: the real Docker
// daemon, the local registry and zemko-devplatform.
#include "deploy_fixture.h"

namespace zemko::e2e {
namespace {

std::string baseImage() { return env("ZEMKO_TEST_BASE_IMAGE"); }

// A failing RUN step and a missing COPY source, in the final tree and in --json: the service,
// the cause, the Dockerfile's line with the lines around it, the step's last output lines and its
// exit code, and never the engine's action key.
TEST_F(DeployCommandTest, FailedBuildShowsItsStepLineOutputAndExitCode) {
  ZEMKO_REQUIRE_PEER(daemon_, "a Docker daemon (DOCKER_HOST) and a registry (ZEMKO_TEST_REGISTRY)");
  ZEMKO_REQUIRE_PEER(!baseImage().empty(), "a base image with a shell (ZEMKO_TEST_BASE_IMAGE)");
  struct Case {
    std::string name, dockerfile;
    std::vector<std::string> want;
  };
  const std::string nonce = base::RandomHex(8);
  const std::vector<Case> cases = {
      {"failing RUN",
       "FROM " + baseImage() + "\nWORKDIR /app\nRUN echo go-" + nonce +
           "; for i in $(seq 1 25); do echo out-$i; done; exit 3\nCOPY index.html /\n",
       {"✗ build", "service \"web\": build failed: ", "web/Dockerfile:3: [3/4] RUN echo go-",
        "   3 | >>> RUN echo go-", "   4 |     COPY index.html /",
        "its output, last 20 line(s), exit code 3:", "out-25"}},
      {"missing COPY source",
       "FROM " + baseImage() + "\nCOPY missing.txt /x\n",
       {"✗ build", "service \"web\": build failed: ", "missing.txt",
        "web/Dockerfile:2: [2/2] COPY missing.txt /x", "   2 | >>> COPY missing.txt /x"}},
  };
  for (const Case& c : cases) {
    testing::WriteFile(project_ + "/web/Dockerfile", c.dockerfile);
    ProcessResult r = Deploy(Options());
    EXPECT_EQ(r.status, 6) << c.name << "\n" << r.out << r.err;
    for (const std::string& w : c.want) {
      EXPECT_NE(r.out.find(w), std::string::npos) << c.name << ": " << w << "\n" << r.out;
    }
    EXPECT_EQ((r.out + r.err).find("image-build["), std::string::npos) << c.name << "\n" << r.out;

    ProcessResult j = Deploy(Options(), {"--json"});
    EXPECT_EQ(j.status, 6) << c.name << "\n" << j.out << j.err;
    json doc = json::parse(j.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << j.out;
    const std::string message = doc["error"].value("message", "");
    for (const std::string& w : c.want) {
      if (w.starts_with("✗")) continue;
      EXPECT_NE(message.find(w), std::string::npos) << c.name << " --json: " << w << "\n" << j.out;
    }
  }
}

// Two services whose images cannot be pulled: both failures, each with its own cause, in one
// run; nothing is pushed or registered.
TEST_F(DeployCommandTest, TwoMissingImagesAreReportedTogether) {
  ZEMKO_REQUIRE_PEER(daemon_, "a Docker daemon (DOCKER_HOST) and a registry (ZEMKO_TEST_REGISTRY)");
  const std::string a = registry_ + "/e2e/missing-a:1", b = registry_ + "/e2e/missing-b:1";
  manifest("a:\n    type: service\n    image: " + a + "\n  b:\n    type: service\n    image: " + b +
               "\n",
           "      a:\n        from: a\n      b:\n        from: b\n");
  const std::string before = RegistryLog();
  ProcessResult r = Deploy(Options());
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  for (const std::string& ref : {a, b}) {
    EXPECT_NE(r.out.find("image \"" + ref + "\": pull " + ref + ": "), std::string::npos)
        << ref << "\n"
        << r.out;
    EXPECT_NE(r.out.find("✗ pull " + ref), std::string::npos) << ref << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("canceled"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("push "), std::string::npos) << r.out;
  EXPECT_EQ(ManifestPuts("a", before) + ManifestPuts("b", before), 0);
  EXPECT_TRUE(State()["projects"][slug_]["services"].empty()) << State().dump();
}

// A deploy in CI with standard error a pipe: the line stream by default, with the build's own
// steps as they start and end, the output of its RUN step, each line naming its service or image
// while two images are obtained at once, and the root's result line last.
TEST_F(DeployCommandTest, CILogShowsBuildStepsAndOutput) {
  ZEMKO_REQUIRE_PEER(daemon_, "a Docker daemon (DOCKER_HOST) and a registry (ZEMKO_TEST_REGISTRY)");
  ZEMKO_REQUIRE_PEER(!baseImage().empty(), "a base image with a shell (ZEMKO_TEST_BASE_IMAGE)");
  const std::string nonce = base::RandomHex(8);
  testing::WriteFile(project_ + "/web/Dockerfile",
                     "FROM " + baseImage() + "\nRUN echo ci-" + nonce +
                         "; echo second-line\nCOPY index.html /index.html\n");
  const std::string ref = PushedImage("e2e/ci-pulled:1", "x");
  manifest("web:\n    type: service\n    build: web\n  side:\n    type: service\n    image: " +
               ref + "\n",
           "      side:\n        from: side\n      web:\n        from: web\n");
  ProcessOptions o = Options();
  o.env["ZEMKO_PROGRESS"] = std::nullopt;
  o.env["CI"] = "true";
  ProcessResult r = Deploy(o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> want = {
      "web: build ./web",
      "web: [2/3] RUN echo ci-" + nonce,
      "web: | ci-" + nonce,
      "web: | second-line",
      "web: ✓ [2/3] RUN echo ci-" + nonce,
      "web: ✓ build ./web",
      ref + ": pull " + ref,
      "✓ build  2 image(s)",
  };
  size_t at = 0;
  for (const std::string& w : want) {
    size_t found = r.err.find(w);
    EXPECT_NE(found, std::string::npos) << w << "\n" << r.err;
    if (w.find("RUN") != std::string::npos && found != std::string::npos) {
      EXPECT_GE(found, at) << "out of order: " << w << "\n" << r.err;
      at = found;
    }
  }
  std::vector<std::string> errLines = lines(r.err);
  while (!errLines.empty() && errLines.back().empty()) errLines.pop_back();
  ASSERT_FALSE(errLines.empty());
  EXPECT_EQ(errLines.back(), "✓ deploy main") << r.err;
  EXPECT_NE(r.out.find("deploy main"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zemko::e2e
