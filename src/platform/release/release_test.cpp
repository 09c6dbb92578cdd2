#include "platform/release/release.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "platform/stage/stage.h"
#include "support/loopback_server.h"

namespace zemko::platform::release {
namespace {

using namespace std::chrono_literals;

// One loopback server playing both the project gateway and the platform API.
class FakePlatform : public zemko::testing::LoopbackServer {
 public:
  Target target(const std::string& project = "proj") const {
    return Target{backends::New(url(), "reg.invalid", "tok"), stage::Stage(url(), project),
                  "linux/amd64", gateway::NewAt(url(), "tok"), url()};
  }
};

constexpr const char* kTaskPath = "/api/projects/proj/services/web/deployments/5/tasks/t-9";
constexpr const char* kServicePath = "/api/projects/proj/services/web";

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::SetTiming({10ms, 5s}); }
  void TearDown() override { testing::SetTiming({}); }

  // The gateway accepts the deploy and the task read answers from `states` in turn (the last
  // repeats); a number answers with that status, "drop" breaks the connection mid-answer.
  void serve(std::vector<std::string> states) { serveOn(platform_, std::move(states)); }
  void serveOn(FakePlatform& platform, std::vector<std::string> states) {
    platform.server().Post("/deploy", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      deploy_bodies_.push_back(req.body);
      res.set_content(R"({"deployment_id":5,"task":{"id":"t-9"}})", "application/json");
    });
    platform.server().Get(
        kTaskPath, [this, states](const httplib::Request&, httplib::Response& res) {
          size_t i = std::min<size_t>(reads_++, states.size() - 1);
          const std::string& s = states[i];
          if (s == "drop") {
            // Headers promising a body that never comes: the connection ends mid-answer.
            res.set_content_provider(100, "application/json",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
          }
          if (std::isdigit(static_cast<unsigned char>(s[0]))) {
            res.status = std::stoi(s);
            res.set_content("no such task", "text/plain");
            return;
          }
          nlohmann::json t = {{"state", s},
                              {"active_step", s == "running" ? "pull" : ""},
                              {"steps", {{{"key", "pull"}, {"label", "pulling image"}}}},
                              {"warnings", {"low disk"}},
                              {"retryable", true}};
          if (s == "failed") t["error"] = {{"message", ""}};
          res.set_content(nlohmann::json{{"task", t}}.dump(), "application/json");
        });
    platform.server().Get(kServicePath, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          R"({"service_name":"web","status":"running","kind":"","deployment":{"version":3,)"
          R"("lifecycle":"active","replicas":{"requested":1,"effective":1},)"
          R"("system_hold_reasons":[],"task":null}})",
          "application/json");
    });
    platform.start();
  }

  deployable::Service web() const {
    deployable::Service s;
    s.Name = "web";
    s.Env = std::map<std::string, std::string>{{"A", "1"}};
    return s;
  }

  FakePlatform platform_;
  std::mutex mu_;
  std::vector<std::string> deploy_bodies_;
  std::atomic<int> reads_{0};
  const std::string digest_ = "sha256:" + std::string(64, 'c');
};

TEST_F(ReleaseTest, FollowsUntilSucceededWithOneNotePerLabel) {
  serve({"queued", "queued", "running", "running", "succeeded"});
  task::Task root = task::New("deploy");
  task::Task dt = root.Child("deploy web");
  Registered r =
      registerService(base::Context::Background(), platform_.target(), digest_, dt, web());
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.state.Name, "web");
  EXPECT_EQ(r.state.Status, "running");
  EXPECT_EQ(r.state.Version, 3);
  EXPECT_EQ(r.state.Digest, digest_);
  EXPECT_EQ(r.state.Warnings, std::vector<std::string>{"low disk"});
  EXPECT_EQ(dt.Snapshot().Lines, (std::vector<std::string>{"queued", "pulling image"}));
  EXPECT_EQ(reads_.load(), 5);
  std::lock_guard lock(mu_);
  ASSERT_EQ(deploy_bodies_.size(), 1u);
  EXPECT_EQ(deploy_bodies_[0], R"({"target_name":"web","config":{},"image_digest":")" + digest_ +
                                   R"(","env":{"A":"1"}})");
}

TEST_F(ReleaseTest, FailedTaskWithEmptyMessage) {
  serve({"running", "failed"});
  Registered r = registerService(base::Context::Background(), platform_.target(), "", {}, web());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "the deployment task failed");
  const Failure* f = r.err->find<Failure>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Kind, kKindDeploy);
  EXPECT_TRUE(f->Retryable);
  EXPECT_EQ(r.state.Name, "web");
  EXPECT_EQ(r.state.Warnings, std::vector<std::string>{"low disk"});
}

// A platform without the task API (404, 405 on the first read) is not followed. A first read
// that fails for a passing reason (network, 5xx) is tried again on the schedule until the limit;
// any other failure fails the service, as on a later read.
TEST_F(ReleaseTest, FirstReadFailures) {
  struct Case {
    std::vector<std::string> states;
    std::string want_error;  // empty: no error
    std::string want_status;
    int reads;
  };
  const std::string path = kTaskPath;
  std::vector<Case> cases = {
      {{"404"}, "", "", 1},
      {{"405"}, "", "", 1},
      {{"503", "502", "succeeded"}, "", "running", 3},
      {{"500", "running", "succeeded"}, "", "running", 3},
      {{"drop", "succeeded"}, "", "running", 2},
      {{"401"}, "deploy web: GET " + path + " returned 401: no such task", "", 1},
      {{"400"}, "deploy web: GET " + path + " returned 400: no such task", "", 1},
  };
  for (const Case& c : cases) {
    reads_ = 0;
    FakePlatform platform;
    serveOn(platform, c.states);
    Registered r =
        registerService(base::Context::Background(), platform.target(), digest_, {}, web());
    EXPECT_EQ(r.err ? r.err->message() : "", c.want_error) << c.states[0];
    EXPECT_EQ(r.state.Status, c.want_status) << c.states[0];
    EXPECT_EQ(r.state.Digest, digest_) << c.states[0];
    EXPECT_EQ(reads_.load(), c.reads) << c.states[0];
  }

  // Passing failures until the limit fail the service with the last one.
  testing::SetTiming({10ms, 100ms});
  reads_ = 0;
  serve({"503"});
  Registered r =
      registerService(base::Context::Background(), platform_.target(), digest_, {}, web());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "deploy web: GET " + path + " returned 503: no such task");
  EXPECT_GT(reads_.load(), 3);
}

TEST_F(ReleaseTest, LaterReadFailureFailsTheService) {
  serve({"queued", "queued", "404"});
  Registered r =
      registerService(base::Context::Background(), platform_.target(), digest_, {}, web());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(),
            std::string("deploy web: GET ") + kTaskPath + " returned 404: no such task");
  EXPECT_EQ(r.err->find<Failure>()->Kind, kKindDeploy);
  EXPECT_FALSE(r.err->find<Failure>()->Retryable);
}

TEST_F(ReleaseTest, NeverSettlingHitsTheLimit) {
  testing::SetTiming({10ms, 150ms});
  serve({"running"});
  Registered r =
      registerService(base::Context::Background(), platform_.target(), digest_, {}, web());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "deploy web: still pulling image after 150ms — check the dashboard");
  EXPECT_EQ(r.err->find<Failure>()->Kind, kKindDeploy);
}

TEST_F(ReleaseTest, CancellationEndsThePauseAtOnce) {
  testing::SetTiming({10s, 60s});
  serve({"running"});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Registered r = registerService(ctx, platform_.target(), digest_, {}, web());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "deploy web: context canceled");
  EXPECT_TRUE(r.err->is(base::Canceled()));
}

TEST_F(ReleaseTest, NotFollowedWithoutProjectName) {
  serve({"running"});
  Registered r =
      registerService(base::Context::Background(), platform_.target(""), digest_, {}, web());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(reads_.load(), 0);
}

TEST_F(ReleaseTest, GatewayStatusIsUnreachable) {
  platform_.server().Post("/deploy", [](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_content("bad gateway", "text/plain");
  });
  platform_.start();
  Registered r =
      registerService(base::Context::Background(), platform_.target(), digest_, {}, web());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "deploy web: POST /deploy returned 502: bad gateway");
  EXPECT_EQ(r.err->find<Failure>()->Kind, kKindUnreachable);
  EXPECT_TRUE(r.err->find<Failure>()->Retryable);
}

TEST(BuildConfigTest, MembersInKeyOrderOnlyWhenSet) {
  deployable::Service s;
  s.Name = "db";
  EXPECT_EQ(buildConfig(s).dump(), "{}");
  s.PublicPorts = std::vector<deployable::PublicPort>{};
  EXPECT_EQ(buildConfig(s).dump(), R"({"public_ports":[]})");
  s.Kind = "stateful";
  s.StartCommand = "run";
  s.PublicPorts = std::vector<deployable::PublicPort>{{8080, "http"}};
  s.Volume = deployable::Volume{"db.data", "/data", 5};
  EXPECT_EQ(
      buildConfig(s).dump(),
      R"({"kind":"stateful","public_ports":[{"port":8080,"type":"http"}],)"
      R"("start_command":"run","volume":{"mount_path":"/data","name":"db.data","size_gb":5}})");
}

TEST(RunTest, RefusesBeforePushing) {
  FakePlatform p;
  task::Task root = task::New("deploy");
  Outcome o = release::Run(base::Context::Background(), p.target(), {}, {}, root);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->message(), "deployable has no services");
  deployable::Service s;
  s.Name = "w\"eb";
  o = release::Run(base::Context::Background(), p.target(), {s}, {{"w\"eb", ""}}, root);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->message(), "service \"w\\\"eb\": no materialized image");
  EXPECT_FALSE(o.result);
  EXPECT_TRUE(root.Snapshot().Children.empty());
}

TEST(DigestTest, ManifestDigestAndDigests) {
  EXPECT_TRUE(isManifestDigest("sha256:" + std::string(64, 'a')));
  EXPECT_FALSE(isManifestDigest("web:latest"));
  EXPECT_FALSE(isManifestDigest("sha256:" + std::string(63, 'a')));
  Result r;
  r.Services = {{.Name = "a", .Digest = "x"}, {.Name = "b"}, {.Name = "a", .Digest = "y"}};
  EXPECT_EQ(r.Digests(), (std::map<std::string, std::string>{{"a", "y"}, {"b", ""}}));
}

}  // namespace
}  // namespace zemko::platform::release
