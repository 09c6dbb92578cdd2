// zemko deploy's control flags end to end (--only, --detach, --timeout): the real Docker daemon,
// the local registry and zemko-devplatform.
#include "deploy_fixture.h"

namespace zemko::e2e {
namespace {

class ControlTest : public ThreeServicesTest {
 protected:
  size_t Deployments(const std::string& service) const {
    json d = State()["projects"][slug_]["services"][service]["deployments"];
    return d.is_array() ? d.size() : 0;
  }
};

// Only the named instances are obtained, pushed and registered; the others are not touched.
TEST_F(ControlTest, OnlyDeploysTheNamedInstances) {
  const std::string log_before = RegistryLog();
  ProcessResult r = Deploy(Options(), {"--only", "web"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ deploy web"), std::string::npos) << r.out;
  for (std::string absent : {"deploy worker", "deploy cache", "pull "}) {
    EXPECT_EQ(r.out.find(absent), std::string::npos) << absent << "\n" << r.out << r.err;
  }
  EXPECT_EQ(r.err.find("pull " + cache_ref_), std::string::npos) << r.err;
  EXPECT_EQ(Deployments("web"), 1u);
  EXPECT_EQ(Deployments("worker"), 0u);
  EXPECT_EQ(Deployments("cache"), 0u);
  EXPECT_EQ(ManifestPuts("web", log_before), 1);
  EXPECT_EQ(ManifestPuts("cache", log_before), 0);

  // Repeated and comma-separated forms add up; the build of web/ is not needed this time.
  r = Deploy(Options(), {"--only=cache", "--only", "worker"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ deploy cache"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ deploy worker"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("deploy web"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("pull " + cache_ref_), std::string::npos) << r.err;
  EXPECT_EQ(Deployments("web"), 1u);
  EXPECT_EQ(Deployments("worker"), 1u);
  EXPECT_EQ(Deployments("cache"), 1u);
}

// Usage errors: an unknown instance (after the manifest is read, before linking or Docker), an
// empty name, and durations that do not parse or are not positive.
TEST_F(ControlTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"--only", "web,nope"},
       "--only: deployment \"main\" has no instance \"nope\" (have: cache, web, worker)"},
      {{"--only", "web,"}, "invalid value \"web,\" for flag -only: empty instance name"},
      {{"--timeout", "5x"}, "invalid value \"5x\" for flag -timeout: invalid duration \"5x\""},
      {{"--timeout", "0s"}, "invalid value \"0s\" for flag -timeout: invalid duration \"0s\""},
      {{"--timeout"}, "flag needs an argument: -timeout"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Deploy(Options(), c.args);
    EXPECT_EQ(r.status, 2) << c.want << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.want), std::string::npos) << c.want << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("link"), std::string::npos) << r.out;
  }
  EXPECT_EQ(Deployments("web"), 0u);
}

// Rollouts of several seconds: long enough that following them is visible.
class SlowControlTest : public ControlTest {
 protected:
  SlowControlTest() { step_ms_ = "3000"; }
};

// --detach ends once every request is accepted: the rollouts are still going, the report and
// the JSON document say so, and the platform has every deployment.
TEST_F(SlowControlTest, DetachEndsOnceAccepted) {
  ProcessResult r = Deploy(Options(), {"--detach", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json doc = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  EXPECT_EQ(doc["detached"], true) << r.out;
  EXPECT_EQ(doc["rollouts"], "under way — `zemko status` shows them") << r.out;
  ASSERT_EQ(doc["services"].size(), 3u) << r.out;
  for (const json& s : doc["services"]) {
    EXPECT_EQ(s["status"], "") << s.dump();
    EXPECT_TRUE(s["failure"].is_null()) << s.dump();
  }
  EXPECT_NE(r.err.find("✓ deploy web  under way"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("rollouts  under way — `zemko status` shows them"), std::string::npos)
      << r.err;
  // Every deployment was registered, and none had settled when zemko ended.
  json st = State();
  for (std::string name : {"cache", "web", "worker"}) {
    json d = st["projects"][slug_]["services"][name]["deployments"];
    ASSERT_EQ(d.size(), 1u) << name << st.dump();
  }
}

// --timeout bounds the follow: a rollout still going at the limit is "pending" (exit 10) with
// the limit in the message.
TEST_F(SlowControlTest, TimeoutBoundsTheFollow) {
  ProcessResult r = Deploy(Options(), {"--only", "web", "--timeout", "1s"});
  EXPECT_EQ(r.status, 10) << r.out << r.err;
  EXPECT_NE(r.out.find("after 1s — check the dashboard"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("pending"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zemko::e2e
