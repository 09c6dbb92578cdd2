// zemko deploy of deployments with several services, end to end: the real Docker daemon, the
// local registry and zemko-devplatform.
#include <chrono>

#include "deploy_fixture.h"

namespace zemko::e2e {
namespace {

using Clock = std::chrono::system_clock;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

class ServicesTest : public ThreeServicesTest {
 protected:
  ServicesTest() {
    web_instance_extra_ = "        public_ports:\n          - port: 8080\n            type: http\n";
  }

  json Deployments(const std::string& service) const {
    return State()["projects"][slug_]["services"][service]["deployments"];
  }

  // The services as the JSON document lists them, by name.
  static std::map<std::string, json> byName(const json& doc) {
    std::map<std::string, json> out;
    for (const json& s : doc["services"]) out[s["name"]] = s;
    return out;
  }
};

// Every rollout takes four steps of a second: long enough to tell one rollout from three.
class SlowRolloutTest : public ServicesTest {
 protected:
  SlowRolloutTest() { step_ms_ = "1000"; }
  static constexpr int64_t kRolloutMs = 4000;

  // Waits until the follows have read their tasks twice (the second read, two seconds after the
  // first, finds them scheduling) and are waiting for the third.
  void WaitForSecondPoll(Child& zemko) const {
    ASSERT_TRUE(zemko.WaitForErr("Scheduling", std::chrono::seconds(120)))
        << zemko.out() << zemko.err();
    WaitForTaskReads({"cache", "web", "worker"}, 2);
  }
};

// The shared image is pushed once, every service is registered in order with its digest, the
// three rollouts run side by side, and --json puts one document on standard output while the
// stream and the final tree go to standard error.
TEST_F(SlowRolloutTest, ThreeServicesTwoImagesOneDeploy) {
  const std::string log_before = RegistryLog();
  ProcessResult r = Deploy(Options(), {"--json"});
  const int64_t ended = nowMillis();
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // Pushes: one per distinct image, under the first service that uses it.
  EXPECT_EQ(ManifestPuts("web", log_before), 1);
  EXPECT_EQ(ManifestPuts("worker", log_before), 0);
  EXPECT_EQ(ManifestPuts("cache", log_before), 1);
  const std::string web_digest = RegistryDigest("web");
  const std::string cache_digest = RegistryDigest("cache");
  ASSERT_TRUE(web_digest.starts_with("sha256:")) << web_digest;
  ASSERT_TRUE(cache_digest.starts_with("sha256:")) << cache_digest;

  // Registered in deployable order, each with its image's digest and its own key.
  json cache = Deployments("cache"), web = Deployments("web"), worker = Deployments("worker");
  ASSERT_EQ(cache.size(), 1u);
  ASSERT_EQ(web.size(), 1u);
  ASSERT_EQ(worker.size(), 1u);
  EXPECT_LT(cache[0]["id"], web[0]["id"]);
  EXPECT_LT(web[0]["id"], worker[0]["id"]);
  EXPECT_EQ(cache[0]["request"]["image_digest"], cache_digest);
  EXPECT_EQ(web[0]["request"]["image_digest"], web_digest);
  EXPECT_EQ(worker[0]["request"]["image_digest"], web_digest);
  EXPECT_EQ(worker[0]["request"]["config"], json::parse(R"({"start_command":"/work"})"));
  EXPECT_NE(web[0]["request"]["idempotency_key"], worker[0]["request"]["idempotency_key"]);
  EXPECT_NE(cache[0]["request"]["idempotency_key"], web[0]["request"]["idempotency_key"]);

  // Followed together: from the first request to the end about one rollout (the follow polls
  // every two seconds), where one after another would take three.
  const int64_t first = cache[0]["task"]["created_ms"];
  EXPECT_GE(ended - first, kRolloutMs);
  EXPECT_LT(ended - first, 2 * kRolloutMs) << r.err;

  // The tree on standard error: one build of two images, two pushes, three deploys.
  for (const char* line :
       {"✓ build  2 image(s)", "✓ push cache  ", "✓ push web  ", "✓ deploy cache  running",
        "✓ deploy web  running", "✓ deploy worker  running"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  EXPECT_EQ(r.err.find("push worker"), std::string::npos) << r.err;

  // The document, field by field.
  json doc = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_EQ(doc["project"], "shop");
  EXPECT_EQ(doc["detached"], false);
  EXPECT_EQ(doc["rollouts"], "");
  EXPECT_EQ(doc["platform"], dev_->origin());
  EXPECT_EQ(doc["error"], nullptr);
  EXPECT_EQ(doc["exit_status"], 0);
  std::vector<json> records = ReleaseRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(doc["deployable"], records[0]["deployable"]);
  EXPECT_EQ(records[0]["services"],
            json({{"cache", cache_digest}, {"web", web_digest}, {"worker", web_digest}}));
  ASSERT_EQ(doc["services"].size(), 3u);
  std::vector<std::string> names;
  for (const json& s : doc["services"]) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"cache", "web", "worker"}));
  const std::map<std::string, std::string> digests = {
      {"cache", cache_digest}, {"web", web_digest}, {"worker", web_digest}};
  for (const json& s : doc["services"]) {
    const std::string name = s["name"];
    EXPECT_EQ(s["status"], "running") << name;
    EXPECT_EQ(s["version"], 1) << name;
    EXPECT_EQ(s["replicas"], json::parse(R"({"requested":1,"effective":1,"observed":1})"));
    EXPECT_EQ(s["image_digest"], digests.at(name)) << name;
    EXPECT_EQ(s["warnings"], json::array()) << name;
    EXPECT_EQ(s["failure"], nullptr) << name;
    EXPECT_EQ(s["deploying"], "") << name;
    EXPECT_EQ(s["lifecycle"], "active") << name;
  }
  EXPECT_EQ(byName(doc)["web"]["endpoints"],
            json::parse(R"([{"address":"https://web--)" + slug_ +
                        R"(.localhost","port":8080,"type":"http"}])"));
  EXPECT_EQ(byName(doc)["worker"]["endpoints"], json::array());

  // zemko status --json reads the same back, with the digest the platform reports.
  ProcessOptions o = Options();
  ProcessResult st = testing::RunProcess({testing::ZemkoBin(), "status", "--json"}, o);
  ASSERT_EQ(st.status, 0) << st.out << st.err;
  EXPECT_EQ(st.err, "");
  json sdoc = json::parse(st.out, nullptr, false);
  ASSERT_TRUE(sdoc.is_object()) << st.out;
  EXPECT_EQ(sdoc["project"], "shop");
  EXPECT_FALSE(sdoc.contains("deployable"));
  EXPECT_EQ(sdoc["volumes"], json::array());
  EXPECT_EQ(sdoc["exit_status"], 0);
  for (const auto& [name, s] : byName(sdoc)) {
    EXPECT_EQ(s, byName(doc)[name]) << name;
  }
  EXPECT_EQ(byName(sdoc).size(), 3u);
}

// One task fails: the others settle, the failing one carries its failure, the exit is 8. Without
// a terminal and without ZEMKO_PROGRESS nothing but the document is written.
TEST_F(ServicesTest, OneTaskFailsTheOthersSettle) {
  dev_->Admin("/admin/faults", {{"task", "fail"}});  // the next task: the first in order, cache
  ProcessOptions o = Options();
  o.env["ZEMKO_PROGRESS"] = std::nullopt;
  ProcessResult r = Deploy(o, {"--json"});
  EXPECT_EQ(r.status, 8) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  json doc = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  EXPECT_EQ(doc["exit_status"], 8);
  EXPECT_EQ(doc["error"]["code"], "deploy_failed");
  EXPECT_EQ(doc["error"]["retryable"], true);
  const std::string message =
      "rollout failed: the new version did not become healthy (injected fault)";
  EXPECT_EQ(doc["error"]["message"], message);
  auto services = byName(doc);
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services["cache"]["failure"],
            json({{"kind", "deploy_failed"}, {"message", message}, {"retryable", true}}));
  EXPECT_EQ(services["cache"]["status"], "");
  EXPECT_TRUE(services["cache"]["image_digest"].get<std::string>().starts_with("sha256:"));
  for (const char* name : {"web", "worker"}) {
    EXPECT_EQ(services[name]["status"], "running") << name;
    EXPECT_EQ(services[name]["failure"], nullptr) << name;
  }
  // Not everything settled: no release record.
  EXPECT_TRUE(ReleaseRecords().empty());
}

// A push that fails stops the release before any service is registered.
TEST_F(ServicesTest, PushFailureRegistersNothing) {
  ProcessOptions o = Options();
  o.env["ZEMKO_REGISTRY_HOST"] = "127.0.0.1:1";
  ProcessResult r = Deploy(o);
  // The daemon cannot connect to the registry at all: it is out of reach (9), retryable.
  EXPECT_EQ(r.status, 9) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ build  2 image(s)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✗ push cache"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✗ push web"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unreachable — retryable"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("deploy cache"), std::string::npos) << r.out;
  EXPECT_EQ(State()["projects"][slug_]["services"], json::object());
  dev_->Stop();
  EXPECT_EQ(dev_->log().find("/deploy"), std::string::npos) << dev_->log();
}

// The platform goes away while the rollouts are followed: the platform is unreachable, exit 9.
TEST_F(SlowRolloutTest, PlatformGoesAwayMidFollow) {
  ProcessOptions o = Options();
  std::map<std::string, std::string> childEnv;
  for (const auto& [k, v] : o.env) childEnv[k] = v.value_or("");
  Child zemko({testing::ZemkoBin(), "deploy"}, childEnv, project_);
  ASSERT_NO_FATAL_FAILURE(WaitForSecondPoll(zemko));
  dev_->Stop();
  int status = zemko.Wait(std::chrono::seconds(30));
  EXPECT_EQ(status, 9) << zemko.out() << zemko.err();
  EXPECT_NE(zemko.out().find("unreachable — retryable"), std::string::npos) << zemko.out();
  EXPECT_NE(zemko.out().find("✗ deploy cache"), std::string::npos) << zemko.out();
  EXPECT_NE(zemko.out().find("cannot reach platform API at"), std::string::npos) << zemko.out();
}

// An interrupt ends every follow at once; each service is reported as it stood.
TEST_F(SlowRolloutTest, InterruptStopsEveryFollow) {
  ProcessOptions o = Options();
  std::map<std::string, std::string> childEnv;
  for (const auto& [k, v] : o.env) childEnv[k] = v.value_or("");
  Child zemko({testing::ZemkoBin(), "deploy", "--json"}, childEnv, project_);
  ASSERT_NO_FATAL_FAILURE(WaitForSecondPoll(zemko));
  auto signalled = std::chrono::steady_clock::now();
  zemko.Signal(SIGINT);
  int status = zemko.Wait(std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
  EXPECT_EQ(status, 130) << zemko.out() << zemko.err();
  for (const char* name : {"cache", "web", "worker"}) {
    EXPECT_NE(zemko.err().find(std::string("✗ deploy ") + name), std::string::npos) << name << "\n"
                                                                                    << zemko.err();
  }
  json doc = json::parse(zemko.out(), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << zemko.out();
  EXPECT_EQ(doc["exit_status"], 130);
  ASSERT_EQ(doc["services"].size(), 3u);
  for (const json& s : doc["services"]) {
    EXPECT_EQ(s["failure"]["kind"], "interrupted") << s.dump();
    EXPECT_EQ(s["failure"]["message"],
              "deploy " + s["name"].get<std::string>() +
                  ": interrupted — the rollout goes on on the platform; see `zemko status`");
    EXPECT_TRUE(s["deploying"].get<std::string>().starts_with("running: ")) << s.dump();
    EXPECT_TRUE(s["image_digest"].get<std::string>().starts_with("sha256:")) << s.dump();
  }
}

// ctrl+c typed in a real terminal while the rollouts are followed: the live view ends, the
// terminal is given back as it was, and zemko says the rollouts go on, with status 130.
TEST_F(SlowRolloutTest, CtrlCInATerminalDuringTheFollow) {
  const std::string tmux = testing::FindProgram("tmux");
  ZEMKO_REQUIRE_PEER(!tmux.empty(), "tmux");
  std::string script = "cd '" + project_ + "'\n";
  for (const auto& [k, v] : Options().env) {
    if (k == "ZEMKO_PROGRESS" || !v) {
      script += "unset " + k + "\n";
    } else {
      script += "export " + k + "='" + *v + "'\n";
    }
  }
  script +=
      testing::ZemkoBin() +
      " deploy\necho exit=$?\n"
      "stty -a | tr ' ' '\\n' | grep -x -e icanon -e -icanon -e echo -e -echo | tr '\\n' ' '\n"
      "echo; echo end\nsleep 600\n";
  testing::WriteFile(root_ + "/run.sh", script);
  const std::string tm = tmux + " -u -L zemko-e2e-" + std::to_string(::getpid());
  testing::RunProcess(
      {"/bin/sh", "-c", tm + " new-session -d -x 120 -y 50 -s d 'sh " + root_ + "/run.sh'"});
  auto capture = [&] {
    return testing::RunProcess({"/bin/sh", "-c", tm + " capture-pane -p -S - -t d"}).out;
  };
  auto waitFor = [&](const std::string& needle, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string pane;
    while (std::chrono::steady_clock::now() < end) {
      pane = capture();
      if (pane.find(needle) != std::string::npos) return pane;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no " << needle << " in:\n" << pane;
    return pane;
  };
  waitFor("Scheduling", std::chrono::seconds(120));
  testing::RunProcess({"/bin/sh", "-c", tm + " send-keys -t d C-c"});
  std::string pane = waitFor("\nend\n", std::chrono::seconds(30));
  const std::string cursor =
      testing::RunProcess({"/bin/sh", "-c", tm + " display -p -t d '#{cursor_flag}'"}).out;
  testing::RunProcess({"/bin/sh", "-c", tm + " kill-server"});
  EXPECT_NE(pane.find("✗ deploy main  interrupted  ("), std::string::npos) << pane;
  EXPECT_NE(pane.find("interrupted — the rollout goes on on the platform; see `zemko status`"),
            std::string::npos)
      << pane;
  EXPECT_NE(pane.find("\nexit=130\nicanon echo\nend\n"), std::string::npos) << pane;
  EXPECT_EQ(cursor, "1\n");
  for (const char* f : {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"}) {
    EXPECT_EQ(pane.find(f), std::string::npos) << "a spinner frame was left behind:\n" << pane;
  }
  // The platform carries the rollouts through.
  json web = Deployments("web");
  ASSERT_EQ(web.size(), 1u);
}

// The project's own example: five services, four images (the worker runs the api's), built and
// pulled through the daemon and deployed in one go. Its base images and its database and cache
// are stand-ins made here, so nothing is downloaded.
TEST_F(ServicesTest, StorefrontExampleDeploys) {
  const std::string example = std::string(ZEMKO_SOURCE_DIR) + "/examples/storefront";
  fs::remove_all(project_ + "/web");
  fs::copy(example, project_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  for (const char* base : {"nginx:alpine", "alpine:3.19"}) {
    const std::string dir = testing::MakeTempDir("zemko-base-");
    testing::WriteFile(dir + "/base.txt", std::string(base) + " stand-in " + base::RandomHex(8));
    ProcessResult imp =
        testing::RunProcess({"/bin/sh", "-c",
                             "tar -C " + dir + " -cf - base.txt | " + testing::DockerCLI() +
                                 " import - " + base + " >/dev/null"});
    testing::RemoveAll(dir);
    ASSERT_EQ(imp.status, 0) << imp.err;
  }
  std::string text = testing::ReadFile(project_ + "/zemko.yaml");
  for (const auto& [from, repo] : std::vector<std::pair<std::string, std::string>>{
           {"postgres:16-alpine", "postgres"}, {"redis:7-alpine", "redis"}}) {
    size_t at = text.find("image: " + from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at + 7, from.size(),
                 PushedImage("e2e/" + repo + ":" + base::RandomHex(4), base::RandomHex(16)));
  }
  testing::WriteFile(project_ + "/zemko.yaml", text);

  const std::string log_before = RegistryLog();
  ProcessResult r = Deploy(Options());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("deploy production"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ build  4 image(s)"), std::string::npos) << r.out;
  for (const char* name : {"api", "cache", "db", "web", "worker"}) {
    EXPECT_NE(r.out.find(std::string("✓ deploy ") + name + "  running"), std::string::npos)
        << name << "\n"
        << r.out;
    EXPECT_EQ(ManifestPuts(name, log_before), std::string(name) == "worker" ? 0 : 1) << name;
  }
  EXPECT_EQ(Deployments("worker")[0]["request"]["image_digest"],
            Deployments("api")[0]["request"]["image_digest"]);
  json volumes = State()["projects"][slug_]["volumes"];
  EXPECT_TRUE(volumes.contains("db.data")) << volumes.dump();
}

}  // namespace
}  // namespace zemko::e2e
