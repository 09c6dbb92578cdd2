/*
 * Runs the release code against a loopback HTTP server that answers as both the gateway and the
 * platform API, and its push stage against an in-memory push. A fixture test scripts the states
 * that each service's task reads return, sends and follows the services, then checks errors,
 * states, the task tree and the number of reads. The server's handlers run on other threads, so
 * what they record is kept under one mutex. The timing is process-wide: SetUp shortens it,
 * TearDown puts the defaults back, and a test with its own timing sets it before following starts.
 */
#include "platform/release/release.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <thread>

#include "platform/classify.h"
#include "platform/stage/stage.h"
#include "support/cancel_later.h"
#include "support/loopback_server.h"

namespace zemko::platform::release {
namespace {

using namespace std::chrono_literals;

// One loopback server playing both the project gateway and the platform API.
class FakePlatform : public zemko::testing::LoopbackServer {
 public:
  // The gateway and the API share the server's address. `reg.invalid` lies in a reserved domain
  // that never resolves. An empty `project` gives a stage without a project name, for which tasks
  // are not followed.
  Target target(const std::string& project = "proj") const {
    return Target{backends::New(url(), "reg.invalid", "tok"), stage::Stage(url(), project),
                  "linux/amd64", gateway::NewAt(url(), "tok"), url()};
  }
};

// Matches what the fake's deploy answer hands out: deployment 5 and the task ID "t-" plus the
// service name. For "web" the path ends in /deployments/5/tasks/t-web.
std::string taskPath(const std::string& service) {
  return "/api/projects/proj/services/" + service + "/deployments/5/tasks/t-" + service;
}

// The one environment variable shows up in the request body that the first test compares in full.
deployable::Service service(const std::string& name) {
  deployable::Service s;
  s.Name = name;
  s.Env = std::map<std::string, std::string>{{"A", "1"}};
  return s;
}

// Builds the result as the push stage would leave it, one entry per service in order, so
// registerAll can run without a push. With an empty digest it is the state before pushing, which
// pushImages expects.
Result pushed(const std::vector<deployable::Service>& services, const std::string& digest) {
  Result r;
  for (const deployable::Service& s : services)
    r.Services.push_back({{.Name = s.Name, .Digest = digest}, {}});
  return r;
}

// Holds the scripted server and what it has recorded. A test calls `serve` once with its script,
// then either `release` for a single service or registerAll for several, and reads the records
// through `reads` and `requestedNames`.
class ReleaseTest : public ::testing::Test {
 protected:
  // Ten milliseconds between reads keep the tests short, and five seconds bound a follow that
  // would not end.
  void SetUp() override { testing::SetTiming({10ms, 5s}); }
  // An empty Timing takes its member defaults, two seconds and five minutes.
  void TearDown() override { testing::SetTiming({}); }

  // Each service's task reads answer from its list of states in turn (the last repeats); a state
  // that is a number answers with that status, "drop" breaks the connection mid-answer. A deploy
  // request for a service in `refused` answers 500.
  void serve(std::map<std::string, std::vector<std::string>> states,
             std::set<std::string> refused = {}) {
    // The handlers copy `refused` and `states`, because `serve` has returned by the time the first
    // request comes in.
    platform_.server().Post("/deploy", [this, refused](const httplib::Request& req,
                                                       httplib::Response& res) {
      std::string name = nlohmann::json::parse(req.body)["target_name"];
      {
        std::lock_guard lock(mu_);
        // Recorded before the refusal below, so a refused request appears in `requestedNames` as
        // well.
        deploy_bodies_.push_back(req.body);
        // A set drops repeats: if two requests carried the same key, it would hold fewer keys than
        // there were requests.
        keys_.insert(req.get_header_value("Idempotency-Key"));
      }
      if (refused.contains(name)) {
        res.status = 500;
        res.set_content("boom", "text/plain");
        return;
      }
      res.set_content(nlohmann::json{{"deployment_id", 5}, {"task", {{"id", "t-" + name}}}}.dump(),
                      "application/json");
    });
    platform_.server().Get(
        R"(/api/projects/proj/services/([^/]+)/deployments/5/tasks/([^/]+))",
        [this, states](const httplib::Request& req, httplib::Response& res) {
          const std::string name = req.matches[1];
          const std::vector<std::string>& list = states.at(name);
          size_t i;
          {
            std::lock_guard lock(mu_);
            // Counts the read and picks its state in one step under the lock. With two states the
            // third read has index min(2, 1) = 1, so the last state repeats.
            i = std::min<size_t>(reads_[name]++, list.size() - 1);
          }
          const std::string& s = list[i];
          // The client sees this as a network failure, not as an HTTP status, which is the other
          // kind of error the first read retries.
          if (s == "drop") {
            // Headers promising a body that never comes: the connection ends mid-answer.
            res.set_content_provider(100, "application/json",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
          }
          // A state that starts with a digit is a status code. The cast matters because
          // std::isdigit is undefined for negative char values.
          if (std::isdigit(static_cast<unsigned char>(s[0]))) {
            res.status = std::stoi(s);
            res.set_content("no such task", "text/plain");
            return;
          }
          // Only "running" names an active step, so it is logged as "pulling image" while "queued"
          // is logged as it is. The warning and the retryable flag are part of each task answer,
          // so tests can follow both into the result.
          nlohmann::json t = {{"state", s},
                              {"active_step", s == "running" ? "pull" : ""},
                              {"steps", {{{"key", "pull"}, {"label", "pulling image"}}}},
                              {"warnings", {"low disk"}},
                              {"retryable", true}};
          // With an empty message the failure needs a text from the release side;
          // FailedTaskWithEmptyMessage checks which one.
          if (s == "failed") t["error"] = {{"message", ""}};
          res.set_content(nlohmann::json{{"task", t}}.dump(), "application/json");
        });
    // `[^/]+` cannot cross a slash, so the longer task paths do not match here. The image digest
    // in the answer differs from the pushed one, which lets a test tell which of the two is kept.
    platform_.server().Get(R"(/api/projects/proj/services/([^/]+))", [](const httplib::Request& req,
                                                                        httplib::Response& res) {
      nlohmann::json d = nlohmann::json::parse(
          R"({"status":"running","kind":"","deployment":{"version":3,)"
          R"("lifecycle":"active","replicas":{"requested":1,"effective":1},)"
          R"("system_hold_reasons":[],"task":null,"image_digest":"sha256:other"}})");
      d["service_name"] = req.matches[1].str();
      res.set_content(d.dump(), "application/json");
    });
    // Started last, so that no request can arrive before its route exists.
    platform_.start();
  }

  // Indexing the map gives 0 for a service whose task was never read, which is how tests show that
  // no follow took place.
  int reads(const std::string& name) {
    std::lock_guard lock(mu_);
    return reads_[name];
  }
  // The names stand in the order the requests arrived, because the handler appends each body as it
  // comes in.
  std::vector<std::string> requestedNames() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& b : deploy_bodies_)
      out.push_back(nlohmann::json::parse(b)["target_name"]);
    return out;
  }

  // Sends and follows one service.
  Released release(const deployable::Service& svc, const task::Task& dt = {},
                   const std::string& project = "proj") {
    Target t = platform_.target(project);
    auto resp = requestDeploy(base::Context::Background(), t, digest_, svc);
    // A refused request is returned in the same form registerAll records it: the name and digest,
    // with the request's error.
    if (!resp) return {{.Name = svc.Name, .Digest = digest_}, resp.error()};
    // No limit is passed, so a pending message would quote the limit of the timing in force.
    return followService(base::Context::Background(), t, svc.Name, digest_, *resp, dt,
                         base::Clock::now() + CurrentTiming().Limit);
  }

  FakePlatform platform_;
  // Guards the three records below, which the server's threads write and the test reads.
  std::mutex mu_;
  std::vector<std::string> deploy_bodies_;
  std::set<std::string> keys_;
  std::map<std::string, int> reads_;
  // 64 characters after the prefix, so isManifestDigest would accept it.
  const std::string digest_ = "sha256:" + std::string(64, 'c');
};

// Five reads leave two log lines: a repeated label is not logged again, and "succeeded" ends the
// follow before a label is made.
TEST_F(ReleaseTest, FollowsUntilSucceededWithOneNotePerLabel) {
  serve({{"web", {"queued", "queued", "running", "running", "succeeded"}}});
  task::Task root = task::New("deploy");
  task::Task dt = root.Child("deploy web");
  Released r = release(service("web"), dt);
  ASSERT_FALSE(r.Err) << r.Err->message();
  EXPECT_EQ(r.State.Name, "web");
  // The status and version come from the service read that follows the task's success, not from
  // the task.
  EXPECT_EQ(r.State.Status, "running");
  EXPECT_EQ(r.State.Version, 3);
  // The pushed digest, not the one the platform reports.
  EXPECT_EQ(r.State.Digest, digest_);
  EXPECT_EQ(r.State.Warnings, std::vector<std::string>{"low disk"});
  EXPECT_EQ(dt.Snapshot().Lines, (std::vector<std::string>{"queued", "pulling image"}));
  EXPECT_EQ(reads("web"), 5);
  std::lock_guard lock(mu_);
  ASSERT_EQ(deploy_bodies_.size(), 1u);
  // Compares the whole body as text, which pins the order of the members and the empty config
  // being sent as {}.
  EXPECT_EQ(deploy_bodies_[0], R"({"target_name":"web","config":{},"image_digest":")" + digest_ +
                                   R"(","env":{"A":"1"}})");
}

TEST_F(ReleaseTest, FailedTaskWithEmptyMessage) {
  serve({{"web", {"running", "failed"}}});
  Released r = release(service("web"));
  ASSERT_TRUE(r.Err);
  // There is no "deploy web: " in front, because followService passes on a task's own failure
  // unchanged.
  EXPECT_EQ(r.Err->message(), "the deployment task failed");
  const Failure* f = r.Err->find<Failure>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Kind, kKindDeploy);
  // Taken from the task's flag, which the fake sets to true.
  EXPECT_TRUE(f->Retryable);
  EXPECT_EQ(r.State.Name, "web");
  EXPECT_EQ(r.State.Warnings, std::vector<std::string>{"low disk"});
  // The last task read had ended, so there is nothing left under way to report.
  EXPECT_EQ(r.State.Deploying, "");
}

// A platform without the task API (404, 405 on the first read) is not followed. A first read
// that fails for a passing reason (network, 5xx) is tried again on the schedule until the limit;
// any other failure fails the service, as on a later read.
TEST_F(ReleaseTest, FirstReadFailures) {
  // `reads` counts all task reads of the service, the retried ones included. `want_status` is
  // empty where the service itself is never read.
  struct Case {
    std::vector<std::string> states;
    bool want_error;
    std::string want_status;
    int reads;
  };
  // In the third case 503 and 502 are both retried and the third read finds the task finished,
  // which makes three reads. The 404 and 405 cases end after one read with neither an error nor a
  // status.
  const std::vector<Case> cases = {
      {{"404"}, false, "", 1},
      {{"405"}, false, "", 1},
      {{"503", "502", "succeeded"}, false, "running", 3},
      {{"500", "running", "succeeded"}, false, "running", 3},
      {{"drop", "succeeded"}, false, "running", 2},
      {{"401"}, true, "", 1},
      {{"400"}, true, "", 1},
  };
  // Each case gets a service of its own, s0 to s6, so one server can hold all the scripts and the
  // read counts stay apart.
  std::map<std::string, std::vector<std::string>> states;
  for (size_t i = 0; i < cases.size(); ++i) states["s" + std::to_string(i)] = cases[i].states;
  serve(states);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = "s" + std::to_string(i);
    Released r = release(service(name));
    EXPECT_EQ(static_cast<bool>(r.Err), c.want_error) << c.states[0];
    if (c.want_error) {
      // Position 0 means the message starts with this text; what may follow it is left open.
      EXPECT_EQ(r.Err->message().find("deploy " + name + ": GET /api/projects/proj/services/" +
                                      name + "/deployments/5/tasks/t-" + name + " returned " +
                                      c.states[0] + ": no such task"),
                0u)
          << r.Err->message();
    }
    EXPECT_EQ(r.State.Status, c.want_status) << c.states[0];
    EXPECT_EQ(r.State.Digest, digest_) << c.states[0];
    EXPECT_EQ(reads(name), c.reads) << c.states[0];
  }
}

// Passing failures of the first read until the limit fail the service with the last one.
TEST_F(ReleaseTest, FirstReadFailingUntilTheLimit) {
  // About ten reads fit into 100 ms at this interval. Asking for more than three proves the
  // retries without depending on the speed of the machine.
  testing::SetTiming({10ms, 100ms});
  serve({{"web", {"503"}}});
  Released r = release(service("web"));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(),
            "deploy web: GET /api/projects/proj/services/web/deployments/5/tasks/t-web returned "
            "503: no such task");
  EXPECT_GT(reads("web"), 3);
}

// A read that fails after the first is classified: a platform out of reach stays retryable.
TEST_F(ReleaseTest, LaterReadFailures) {
  // The 404 for "a" comes on its third read, so it is an error and no longer a sign of a platform
  // without the task API. The 503 for "b" comes on its second read and is not retried.
  serve({{"a", {"queued", "queued", "404"}}, {"b", {"queued", "503"}}});
  Target t = platform_.target();
  std::vector<deployable::Service> svcs = {service("a"), service("b")};
  Result result = pushed(svcs, digest_);
  registerAll(base::Context::Background(), t, svcs, task::New("deploy"), result);
  ASSERT_TRUE(result.Services[0].Err);
  EXPECT_EQ(result.Services[0].Err->message(),
            "deploy a: GET " + taskPath("a") + " returned 404: no such task");
  // The same code path gives two classes: the 404 keeps the Deploy kind and is not retryable, the
  // 503 becomes a retryable Unreachable.
  EXPECT_EQ(result.Services[0].Err->find<Failure>()->Kind, kKindDeploy);
  EXPECT_FALSE(result.Services[0].Err->find<Failure>()->Retryable);
  ASSERT_TRUE(result.Services[1].Err);
  EXPECT_EQ(result.Services[1].Err->find<Failure>()->Kind, kKindUnreachable);
  EXPECT_TRUE(result.Services[1].Err->find<Failure>()->Retryable);
  // As it stood: the last task read was still queued.
  EXPECT_EQ(result.Services[1].State.Deploying, "queued");
}

TEST_F(ReleaseTest, NotFollowedWithoutProjectName) {
  serve({{"web", {"running"}}});
  // The deploy request still goes out and is accepted; only the following is left out, so the
  // result has no error and the read count stays 0.
  Released r = release(service("web"), {}, "");
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(reads("web"), 0);
}

TEST_F(ReleaseTest, GatewayStatusIsUnreachable) {
  // Has its own route because `serve` can only refuse with 500, and this test needs a gateway
  // status.
  platform_.server().Post("/deploy", [](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_content("bad gateway", "text/plain");
  });
  platform_.start();
  auto r = requestDeploy(base::Context::Background(), platform_.target(), digest_, service("web"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deploy web: POST /deploy returned 502: bad gateway");
  // requestDeploy offers Deploy as the kind, and the 502 overrides it.
  EXPECT_EQ(r.error().find<Failure>()->Kind, kKindUnreachable);
  EXPECT_TRUE(r.error().find<Failure>()->Retryable);
}

// Requests go out in order, each with its own key; the follows run side by side, so three
// services that each need four polls take about four polls, not twelve.
TEST_F(ReleaseTest, RegistersInOrderAndFollowsTogether) {
  testing::SetTiming({150ms, 5s});
  std::vector<std::string> rollout = {"queued", "running", "running", "succeeded"};
  serve({{"web", rollout}, {"api", rollout}, {"worker", rollout}});
  std::vector<deployable::Service> svcs = {service("web"), service("api"), service("worker")};
  Result result = pushed(svcs, digest_);
  task::Task root = task::New("deploy");
  auto start = std::chrono::steady_clock::now();
  registerAll(base::Context::Background(), platform_.target(), svcs, root, result);
  auto took = std::chrono::steady_clock::now() - start;
  // Four reads have three waits between them, 450 ms when the follows run side by side. The bound
  // is 750 ms, and one after another the waits alone would take 1350 ms.
  EXPECT_LT(took, 3 * 150ms + 300ms);
  EXPECT_EQ(requestedNames(), (std::vector<std::string>{"web", "api", "worker"}));
  EXPECT_EQ(keys_.size(), 3u);
  task::Node tree = root.Snapshot();
  ASSERT_EQ(tree.Children.size(), 3u);
  // The tasks are created in the sequential request loop, so the tree keeps the order of the
  // services whichever follow ends first.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(result.Services[i].Err) << result.Services[i].Err->message();
    EXPECT_EQ(result.Services[i].State.Name, svcs[i].Name);
    EXPECT_EQ(result.Services[i].State.Status, "running");
    EXPECT_EQ(result.Services[i].State.Digest, digest_);
    EXPECT_EQ(tree.Children[i].Label, "deploy " + svcs[i].Name);
    EXPECT_EQ(tree.Children[i].Status, task::StatusDone);
    EXPECT_EQ(tree.Children[i].Summary, "running");
    EXPECT_EQ(reads(svcs[i].Name), 4);
  }
  EXPECT_FALSE(verdict(result.Services));
}

// A refused request and a failed task fail only their own services; the others settle.
TEST_F(ReleaseTest, OneFailureDoesNotStopTheOthers) {
  // "a" is refused at its deploy request, so its script is never used; "b" fails on its second
  // task read and "c" succeeds on its second.
  serve({{"a", {"running"}}, {"b", {"running", "failed"}}, {"c", {"running", "succeeded"}}}, {"a"});
  std::vector<deployable::Service> svcs = {service("a"), service("b"), service("c")};
  Result result = pushed(svcs, digest_);
  task::Task root = task::New("deploy");
  registerAll(base::Context::Background(), platform_.target(), svcs, root, result);
  EXPECT_EQ(requestedNames(), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(result.Services[0].Err);
  EXPECT_EQ(result.Services[0].Err->message(), "deploy a: POST /deploy returned 500: boom");
  // A refused request has no deployment, so no follower is started for it.
  EXPECT_EQ(reads("a"), 0);
  ASSERT_TRUE(result.Services[1].Err);
  EXPECT_EQ(result.Services[1].Err->message(), "the deployment task failed");
  EXPECT_FALSE(result.Services[2].Err);
  EXPECT_EQ(result.Services[2].State.Status, "running");
  task::Node tree = root.Snapshot();
  ASSERT_EQ(tree.Children.size(), 3u);
  EXPECT_EQ(tree.Children[0].Status, task::StatusFailed);
  EXPECT_EQ(tree.Children[1].Status, task::StatusFailed);
  EXPECT_EQ(tree.Children[2].Status, task::StatusDone);
  ASSERT_TRUE(verdict(result.Services));
  // "b" has failed too, but the first failure in service order stands for the release.
  EXPECT_EQ(verdict(result.Services)->message(), result.Services[0].Err->message());
}

TEST_F(ReleaseTest, StillUnderWayAtTheLimitIsPending) {
  // "a" repeats "running" without end and runs into the limit, while "b" is finished after two
  // reads, well before it.
  testing::SetTiming({10ms, 150ms});
  serve({{"a", {"running"}}, {"b", {"running", "succeeded"}}});
  std::vector<deployable::Service> svcs = {service("a"), service("b")};
  Result result = pushed(svcs, digest_);
  registerAll(base::Context::Background(), platform_.target(), svcs, task::New("deploy"), result);
  ASSERT_TRUE(result.Services[0].Err);
  // The duration is the limit in force, 150 ms, and not the time actually spent.
  EXPECT_EQ(result.Services[0].Err->message(),
            "deploy a: still pulling image after 150ms — check the dashboard");
  EXPECT_TRUE(isPending(*result.Services[0].Err));
  EXPECT_EQ(result.Services[0].State.Deploying, "running: pulling image");
  EXPECT_FALSE(result.Services[1].Err);
  ASSERT_TRUE(verdict(result.Services));
  // "b" settled and no service failed, so the pending one is what verdict has left to return.
  EXPECT_TRUE(isPending(*verdict(result.Services)));
}

// An interrupt ends every follow at once, each service as it stood; the rollouts themselves go on.
TEST_F(ReleaseTest, CancellationEndsEveryFollowAtOnce) {
  // The long interval is the point of the test: if a cancellation did not wake the waiting
  // follows, they would come back after about ten seconds and miss the bound of five.
  testing::SetTiming({10s, 60s});
  serve({{"a", {"running"}}, {"b", {"queued"}}, {"c", {"running"}}});
  std::vector<deployable::Service> svcs = {service("a"), service("b"), service("c")};
  Result result = pushed(svcs, digest_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Once every follow has logged what its first read found, each waits ten seconds for the
  // next read.
  task::Task root = task::New("deploy");
  zemko::testing::CancelLater canceller(cancel, [&] {
    int logged = 0;
    // Each of the three deploy tasks needs a log line, since a follow writes its first label right
    // before it starts to wait.
    for (const task::Node& n : root.Snapshot().Children) {
      if (n.Label.starts_with("deploy ") && !n.Lines.vec().empty()) ++logged;
    }
    return logged == 3;
  });
  registerAll(ctx, platform_.target(), svcs, root, result);
  auto returned = std::chrono::steady_clock::now();
  // Comes before the time check, which proves nothing unless the cancellation took place during
  // the follows.
  ASSERT_TRUE(canceller.happened()) << "the follows never read their tasks";
  EXPECT_LT(returned - canceller.at(), 5s);
  for (const Released& r : result.Services) {
    ASSERT_TRUE(r.Err) << r.State.Name;
    EXPECT_EQ(r.Err->message(), "deploy " + r.State.Name +
                                    ": interrupted \u2014 the rollout goes on on the platform; see "
                                    "`zemko status`");
    EXPECT_TRUE(isInterruption(*r.Err));
    // An interruption is not a failure of the platform's.
    EXPECT_EQ(r.Err->find<Failure>(), nullptr);
  }
  // The three interruptions are joined in service order, one to a line.
  EXPECT_EQ(verdict(result.Services)->message(),
            "deploy a: interrupted \u2014 the rollout goes on on the platform; see `zemko "
            "status`\ndeploy b: interrupted \u2014 the rollout goes on on the platform; see `zemko "
            "status`\ndeploy c: interrupted \u2014 the rollout goes on on the platform; see `zemko "
            "status`");
  // The state comes from the last task read: a running task shows its state and its step, a queued
  // one just "queued".
  EXPECT_EQ(result.Services[0].State.Deploying, "running: pulling image");
  EXPECT_EQ(result.Services[1].State.Deploying, "queued");
}

// After the interrupt no request goes out; the services not sent say they were canceled.
TEST_F(ReleaseTest, NoRequestAfterCancellation) {
  serve({{"a", {"succeeded"}}});
  std::vector<deployable::Service> svcs = {service("a"), service("b")};
  Result result = pushed(svcs, digest_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Canceled before registerAll is called, so the check ahead of the first request already sees
  // it. "b" needs no script, because nothing is read.
  cancel();
  task::Task root = task::New("deploy");
  registerAll(ctx, platform_.target(), svcs, root, result);
  EXPECT_TRUE(requestedNames().empty());
  // The check comes before the task is created, so the tree has no entry for a service that was
  // not sent.
  EXPECT_TRUE(root.Snapshot().Children.empty());
  for (const Released& r : result.Services) {
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->message(), "deploy " + r.State.Name +
                                    ": interrupted before its deploy request \u2014 not deployed");
    EXPECT_TRUE(r.Err->is(base::Canceled()));
  }
}

TEST(VerdictTest, InterruptionsThenFirstFailureThenPending) {
  base::Error push = failWith(kKindPush, true, base::Error("push a: refused"));
  base::Error deploy = failWith(kKindDeploy, false, base::Error("deploy b: failed"));
  base::Error pending = failWith(kKindPending, false, base::Error("deploy c: still running"));
  base::Error later = failWith(kKindPending, false, base::Error("deploy d: still queued"));
  base::Error interrupted = base::Error::Wrap("deploy e: interrupted", base::Canceled());
  base::Error interrupted2 = base::Error::Wrap("deploy f: interrupted", base::Canceled());
  // `errs` holds the error of each service in order, nothing for one that settled. `want` is the
  // expected text, or nothing when the release succeeded.
  struct Case {
    std::string name;
    std::vector<std::optional<base::Error>> errs;
    std::optional<std::string> want;
  };
  // The cases cover the three ranks and the order within each: an interruption wins from either
  // position, a failure wins over an earlier pending service, and equals are decided by service
  // order, except that interruptions are all named.
  std::vector<Case> cases = {
      {"all settled", {std::nullopt, std::nullopt}, std::nullopt},
      {"first failure in order", {std::nullopt, deploy, push}, deploy.message()},
      {"failure after a pending one", {pending, std::nullopt, deploy}, deploy.message()},
      {"only pending: the first", {std::nullopt, later, pending}, later.message()},
      {"interrupted before pending", {pending, interrupted}, interrupted.message()},
      {"interrupted before a failure", {interrupted, deploy}, interrupted.message()},
      {"every interrupted service",
       {interrupted, push, interrupted2},
       "deploy e: interrupted\ndeploy f: interrupted"},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<Released> services;
    // The state is left empty, because verdict looks at nothing but the error.
    for (const auto& e : c.errs) services.push_back({{}, e});
    std::optional<base::Error> got = verdict(services);
    // Stops the test if only one side has a value, since both are dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->message(), *c.want) << c.name;
    }
  }
  EXPECT_TRUE(isPending(pending));
  EXPECT_FALSE(isPending(deploy));
  // The words alone do not make an error pending; it takes a Failure of that kind in the chain.
  EXPECT_FALSE(isPending(base::Error("still running")));
}

// A push that records when it runs, how many run at once, and fails for chosen images.
struct FakePush {
  // Guards `order`, `running` and `most`, which up to three push workers change at the same time.
  std::mutex mu;
  std::vector<std::string> order;  // local images in the order their pushes began
  int running = 0;
  // The highest value `running` has reached, which shows how many pushes overlapped.
  int most = 0;
  std::set<std::string> failing;
  // Long enough for pushes started one after another to overlap.
  std::chrono::milliseconds hold{100ms};

  PushFunc fn() {
    // The lambda returns a plain digest string where PushFunc wants a Pushed; the constructor of
    // Pushed that takes a digest alone makes the conversion possible.
    return [this](const base::Context&, const std::string& local, const deployable::Service& svc,
                  const backends::PushProgress&) -> base::Result<std::string> {
      {
        std::lock_guard lock(mu);
        order.push_back(local);
        most = std::max(most, ++running);
      }
      bool fails = failing.contains(local);
      // A failing push ends after 10 ms while the others hold on for 100 ms, so its failure is
      // recorded before any of them frees a slot.
      std::this_thread::sleep_for(fails ? 10ms : hold);
      std::lock_guard lock(mu);
      --running;
      if (fails)
        return base::Fail(failWith(kKindPush, true, base::Errorf("push {}: refused", svc.Name)));
      // The digest repeats the last character of the image name, so "img2" gives 64 times '2' and
      // a digest shows which image it came from.
      return "sha256:" + std::string(64, local.back());
    };
  }
};

TEST(PushImagesTest, EachImageOnceUnderItsFirstServiceAtMostThreeAtATime) {
  std::vector<deployable::Service> svcs;
  std::map<std::string, std::string> images;
  // Seven services over five images: "api" and "worker" share one, "a" and "z" another.
  for (auto [name, image] : std::vector<std::pair<std::string, std::string>>{{"a", "img1"},
                                                                             {"api", "img2"},
                                                                             {"db", "img3"},
                                                                             {"web", "img4"},
                                                                             {"worker", "img2"},
                                                                             {"x", "img5"},
                                                                             {"z", "img1"}}) {
    // The images are keyed by service name, while the order of the pushes follows the service
    // list.
    svcs.push_back(service(name));
    images[name] = image;
  }
  FakePush push;
  Result result = pushed(svcs, "");
  task::Task root = task::New("deploy");
  pushImages(base::Context::Background(), svcs, images, root, push.fn(), result);
  // Each image once; the order within a batch of concurrent pushes is the threads' own.
  std::sort(push.order.begin(), push.order.end());
  EXPECT_EQ(push.order, (std::vector<std::string>{"img1", "img2", "img3", "img4", "img5"}));
  // Equality shows that the limit is reached as well as kept; pushes made one at a time would give
  // 1.
  EXPECT_EQ(push.most, 3);
  // "worker" has the digit of "api" and "z" that of "a", because a shared image hands its digest
  // to each of its services.
  const std::map<std::string, char> digitOf = {
      {"a", '1'}, {"api", '2'}, {"db", '3'}, {"web", '4'}, {"worker", '2'}, {"x", '5'}, {"z", '1'}};
  for (const Released& r : result.Services) {
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.State.Digest, "sha256:" + std::string(64, digitOf.at(r.State.Name)))
        << r.State.Name;
  }
  task::Node tree = root.Snapshot();
  std::vector<std::string> labels;
  for (const task::Node& n : tree.Children) {
    labels.push_back(n.Label);
    EXPECT_EQ(n.Status, task::StatusDone);
  }
  // Five tasks for seven services, since "worker" and "z" have none of their own. The order is
  // fixed because the calling thread creates the tasks, not the workers.
  EXPECT_EQ(labels,
            (std::vector<std::string>{"push a", "push api", "push db", "push web", "push x"}));
  EXPECT_EQ(tree.Children[1].Lines, (std::vector<std::string>{"same image as worker"}));
}

// A failed push lets the pushes under way finish but starts no more; every service of the failed
// image carries the failure.
TEST(PushImagesTest, FailureStartsNoFurtherPush) {
  std::vector<deployable::Service> svcs;
  std::map<std::string, std::string> images;
  // "a" and "e" share the image that fails, and "d" has the fourth image, which must wait for a
  // slot.
  for (auto [name, image] : std::vector<std::pair<std::string, std::string>>{
           {"a", "img1"}, {"b", "img2"}, {"c", "img3"}, {"d", "img4"}, {"e", "img1"}}) {
    svcs.push_back(service(name));
    images[name] = image;
  }
  FakePush push;
  push.failing = {"img1"};
  Result result = pushed(svcs, "");
  task::Task root = task::New("deploy");
  pushImages(base::Context::Background(), svcs, images, root, push.fn(), result);
  std::sort(push.order.begin(), push.order.end());
  // The slot "img4" waits for is first freed by the failed push of "img1", so the failure is seen
  // and "img4" never begins.
  EXPECT_EQ(push.order, (std::vector<std::string>{"img1", "img2", "img3"}));
  ASSERT_TRUE(result.Services[0].Err);
  EXPECT_EQ(result.Services[0].Err->message(), "push a: refused");
  ASSERT_TRUE(result.Services[4].Err);
  // The message names "a", under whose name the image was pushed, although the entry belongs to
  // "e".
  EXPECT_EQ(result.Services[4].Err->message(), "push a: refused");
  EXPECT_EQ(result.Services[1].State.Digest, "sha256:" + std::string(64, '2'));
  // A push that was never started leaves neither an error nor a digest. Run is kept from deploying
  // such a service by the verdict on the whole result.
  EXPECT_FALSE(result.Services[3].Err);
  EXPECT_EQ(result.Services[3].State.Digest, "");
  task::Node tree = root.Snapshot();
  ASSERT_EQ(tree.Children.size(), 3u);
  EXPECT_EQ(tree.Children[0].Status, task::StatusFailed);
  // Both were under way when "img1" failed and were left to finish.
  EXPECT_EQ(tree.Children[1].Status, task::StatusDone);
  EXPECT_EQ(tree.Children[2].Status, task::StatusDone);
  EXPECT_EQ(verdict(result.Services)->message(), "push a: refused");
}

TEST(BuildConfigTest, MembersInKeyOrderOnlyWhenSet) {
  deployable::Service s;
  s.Name = "db";
  EXPECT_EQ(buildConfig(s).dump(), "{}");
  // Set but empty, unlike the unset list above, so the member appears.
  s.PublicPorts = std::vector<deployable::PublicPort>{};
  EXPECT_EQ(buildConfig(s).dump(), R"({"public_ports":[]})");
  // The fields are set in an order of their own to show that the output does not depend on it.
  s.Kind = "stateful";
  s.StartCommand = "run";
  s.PublicPorts = std::vector<deployable::PublicPort>{{8080, "http"}};
  s.Volume = deployable::Volume{"db.data", "/data", 5};
  EXPECT_EQ(
      buildConfig(s).dump(),
      R"({"kind":"stateful","public_ports":[{"port":8080,"type":"http"}],)"
      R"("start_command":"run","volume":{"mount_path":"/data","name":"db.data","size_gb":5}})");
}

// A missing image stops the release before anything is pushed, whatever its position.
TEST(RunTest, RefusesBeforePushing) {
  // The server is never started: a refusal has to come before any request is made.
  FakePlatform p;
  task::Task root = task::New("deploy");
  Outcome o = release::Run(base::Context::Background(), p.target(), {}, {}, root);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->message(), "deployable has no services");
  deployable::Service a = service("a");
  // The quote in the name shows that the error text escapes it.
  deployable::Service s = service("w\"eb");
  // "a" has an image and "w\"eb" an empty one. The bad service comes last, so a check made service
  // by service while pushing would have started on "a" already.
  o = release::Run(base::Context::Background(), p.target(), {a, s},
                   {{"a", "sha256:" + std::string(64, 'a')}, {"w\"eb", ""}}, root);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->message(), "service \"w\\\"eb\": no materialized image");
  EXPECT_FALSE(o.result);
  // A push creates its task before it starts, so an empty tree shows that none was begun.
  EXPECT_TRUE(root.Snapshot().Children.empty());
}

TEST(DigestTest, ManifestDigestAndDigests) {
  EXPECT_TRUE(isManifestDigest("sha256:" + std::string(64, 'a')));
  EXPECT_FALSE(isManifestDigest("web:latest"));
  // One character short of the required length, with the right prefix.
  EXPECT_FALSE(isManifestDigest("sha256:" + std::string(63, 'a')));
  Result r;
  // The repeated "a" shows that the later digest is kept, and "b" that a service without a digest
  // is still listed, with an empty one.
  r.Services = {
      {{.Name = "a", .Digest = "x"}, {}}, {{.Name = "b"}, {}}, {{.Name = "a", .Digest = "y"}, {}}};
  EXPECT_EQ(r.Digests(), (std::map<std::string, std::string>{{"a", "y"}, {"b", ""}}));
}

}  // namespace
}  // namespace zemko::platform::release
