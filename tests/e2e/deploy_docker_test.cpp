// zemko deploy end to end: the real Docker daemon, the local registry and zemko-devplatform.
#include "deploy_fixture.h"

namespace zemko::e2e {
namespace {

TEST_F(DeployCommandTest, BuiltServiceSettles) {
  ZEMKO_REQUIRE_PEER(daemon_, "a Docker daemon (DOCKER_HOST) and a registry (ZEMKO_TEST_REGISTRY)");
  ProcessResult r = Deploy(Options());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> out = lines(r.out);
  ASSERT_GE(out.size(), 8u) << r.out;
  EXPECT_NE(out[0].find("deploy main"), std::string::npos) << r.out;
  const char* children[] = {"plan", "link", "build", "push web", "deploy web"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(out[i + 1].find(children[i]), std::string::npos) << i << "\n" << r.out;
  }
  EXPECT_EQ(out[6], "") << r.out;
  EXPECT_NE(r.out.find("shop"), std::string::npos);
  EXPECT_NE(r.out.find(dev_->origin()), std::string::npos);
  EXPECT_NE(r.out.find("running"), std::string::npos) << r.out;

  std::string digest = RegistryDigest("web");
  ASSERT_TRUE(digest.starts_with("sha256:")) << digest;
  json st = State();
  json deployments = st["projects"][slug_]["services"]["web"]["deployments"];
  ASSERT_EQ(deployments.size(), 1u) << st.dump();
  json req = deployments[0]["request"];
  EXPECT_EQ(req["image_digest"], digest);
  EXPECT_EQ(req["config"], json::parse(R"({"public_ports":[{"port":8080,"type":"http"}]})"));
  std::string key = req["idempotency_key"];
  EXPECT_TRUE(std::regex_match(
      key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << key;

  std::vector<json> records = ReleaseRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["services"]["web"], digest);
  EXPECT_EQ(records[0]["target"], dev_->origin() + "/gw/" + slug_);
  EXPECT_TRUE(std::regex_match(records[0]["released_at"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(DeployCommandTest, PulledServiceSettles) {
  ZEMKO_REQUIRE_PEER(daemon_, "a Docker daemon (DOCKER_HOST) and a registry (ZEMKO_TEST_REGISTRY)");
  // A one-file base image made here and pushed to the local registry.
  std::string ref = PushedImage("e2e/pulled:1", "x");
  manifest("web:\n    type: service\n    image: " + ref + "\n");
  ProcessResult r = Deploy(Options());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("push web"), std::string::npos) << r.out;
  EXPECT_EQ(
      State()["projects"][slug_]["services"]["web"]["deployments"][0]["request"]["image_digest"],
      RegistryDigest("web"));
}

TEST_F(DeployCommandTest, FailureTable) {
  struct Case {
    std::string name;
    std::function<void(ProcessOptions&)> setup;
    int exit;
    std::vector<std::string> want;
    std::vector<std::string> args = {};
  };
  std::vector<Case> cases = {
      {"resource unknown", [](ProcessOptions&) {}, 5, {"manifest", "nope"}, {"nope"}},
      {"manifest missing",
       [&](ProcessOptions&) { fs::remove(project_ + "/zemko.yaml"); },
       5,
       {"manifest", "zemko.yaml"}},
      {"two services",
       [&](ProcessOptions&) {
         manifest("web:\n    type: service\n    build: web\n",
                  "      web:\n        from: web\n      web2:\n        from: web\n");
       },
       0,
       {"✓ build  1 image(s)", "✓ push web", "✓ deploy web  running", "✓ deploy web2  running"}},
      {"empty deployment",
       [&](ProcessOptions&) {
         manifest("web:\n    type: service\n    build: web\n", "        {}\n");
       },
       5,
       {"✗ plan", "manifest", "must instantiate at least one service"}},
      {"no daemon",
       [&](ProcessOptions& o) { o.env["DOCKER_HOST"] = "unix://" + root_ + "/no.sock"; },
       6,
       {"docker daemon: ",
        "deploy pulls and builds images through the local Docker daemon, which is not reachable",
        "start the daemon: systemctl start docker — or install it: ",
        "re-run `zemko deploy` once the daemon is up"}},
      {"failing build",
       [&](ProcessOptions&) {
         testing::WriteFile(project_ + "/web/Dockerfile", "FROM scratch\nCOPY missing.txt /\n");
       },
       6,
       {"✗ build ./web"}},
      {"image pull fails",
       [&](ProcessOptions&) {
         manifest("web:\n    type: service\n    image: " + registry_ + "/e2e/missing:1\n");
       },
       6,
       {"✗ build", "✗ pull " + registry_ + "/e2e/missing:1"}},
      {"registry refuses the push",
       [&](ProcessOptions& o) { o.env["ZEMKO_REGISTRY_HOST"] = "127.0.0.1:1"; },
       7,
       {"push web: "}},
      {"platform answers 503",
       [&](ProcessOptions&) {
         dev_->Admin("/admin/faults", {{"fail_requests", 1}});
       },
       9,
       {"unreachable", "503"}},
      {"platform unreachable while linking",
       [&](ProcessOptions&) {
         fs::remove_all(project_ + "/.zemko");
         dev_->Admin("/admin/faults", {{"fail_requests", 1}});
       },
       9,
       {"✗ link", "unreachable — retryable"}},
      {"link file unreadable",
       [&](ProcessOptions&) { testing::WriteFile(project_ + "/.zemko/deploy.json", "{not json"); },
       70,
       {"✗ link", "internal"}},
      {"state left unread",
       [&](ProcessOptions& o) { o.env["ZEMKO_PROJECT_URL"] = dev_->origin() + "/gw/" + slug_; },
       0,
       {"✓ deploy web",
        "state unread — the platform read path did not answer; run `zemko status`"}},
      {"release record not written",
       [&](ProcessOptions& o) {
         testing::WriteFile(root_ + "/store-file", "");
         o.env["ZEMKO_STORE_DIR"] = root_ + "/store-file";
       },
       0,
       {"✓ deploy web", "release record not written: "}},
      {"task fails",
       [&](ProcessOptions&) {
         dev_->Admin("/admin/faults", {{"task", "fail"}});
       },
       8,
       {"deploy_failed"}},
      {"not signed in",
       [&](ProcessOptions& o) { o.env["ZEMKO_ACCESS_TOKEN"] = std::nullopt; },
       3,
       {"auth", "no access token for platform"}},
      {"not linked, no projects",
       [&](ProcessOptions& o) {
         fs::remove_all(project_ + "/.zemko");
         o.env["ZEMKO_ACCESS_TOKEN"] = dev_->Token("nobody@zemko.localhost");
       },
       4,
       {"not_linked"}},
  };
  // The rows that end before any daemon call run on every machine.
  const std::set<std::string> no_daemon = {"resource unknown",
                                           "manifest missing",
                                           "empty deployment",
                                           "no daemon",
                                           "platform unreachable while linking",
                                           "link file unreadable",
                                           "not signed in",
                                           "not linked, no projects"};
  if (!daemon_) {
    std::erase_if(cases, [&](const Case& c) { return !no_daemon.contains(c.name); });
    if (testing::InCI())
      ADD_FAILURE() << "a Docker daemon and a registry are not available under CI";
  }
  const std::string manifest_text = testing::ReadFile(project_ + "/zemko.yaml");
  const std::string dockerfile = testing::ReadFile(project_ + "/web/Dockerfile");
  const std::string link = testing::ReadFile(project_ + "/.zemko/deploy.json");
  for (const Case& c : cases) {
    testing::WriteFile(project_ + "/zemko.yaml", manifest_text);
    testing::WriteFile(project_ + "/web/Dockerfile", dockerfile);
    fs::create_directories(project_ + "/.zemko");
    testing::WriteFile(project_ + "/.zemko/deploy.json", link);
    ProcessOptions o = Options();
    c.setup(o);
    ProcessResult r = Deploy(o, c.args);
    EXPECT_EQ(r.status, c.exit) << c.name << "\n" << r.out << r.err;
    std::string all = r.out + r.err;
    for (const std::string& w : c.want) {
      EXPECT_NE(all.find(w), std::string::npos) << c.name << ": " << w << "\n" << r.out << r.err;
    }
    EXPECT_TRUE(TmpEmpty()) << c.name;
    if (c.exit == 5) {
      EXPECT_EQ(r.out.find("link"), std::string::npos) << r.out;
    }
  }
}

// An interrupt cancels the run wherever it is; zemko still prints the final tree with the
// interrupted phase failed, exits with that phase's status, and leaves neither temporary folders
// nor processes behind. A second signal is absorbed.
TEST_F(DeployCommandTest, InterruptLeavesNothingBehind) {
  ZEMKO_REQUIRE_PEER(daemon_, "a Docker daemon (DOCKER_HOST) and a registry (ZEMKO_TEST_REGISTRY)");
  struct Case {
    std::string name;
    std::function<void(ProcessOptions&)> setup;
    std::string running;  // stream text that shows the phase is under way
    std::vector<int> signals;
    int exit;
    std::vector<std::string> want;  // in standard output
  };
  Stall stall;
  const std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  // A credential helper that never answers and keeps a child of its own, as a shell script does.
  testing::WriteFile(bin + "/docker-credential-zemkohang", "#!/bin/sh\nsleep 300\necho '{}'\n");
  fs::permissions(bin + "/docker-credential-zemkohang", fs::perms::owner_all);
  std::vector<Case> cases = {
      {"build waits for its base image",
       [&](ProcessOptions&) {
         testing::WriteFile(project_ + "/web/Dockerfile",
                            "FROM " + stall.host() + "/e2e/base:1\nCOPY index.html /index.html\n");
       },
       "build ./web",
       {SIGINT},
       6,
       {"deploy main", "build", "✗ build", "context canceled"}},
      {"pull waits for its credential helper",
       [&](ProcessOptions& o) {
         manifest("web:\n    type: service\n    image: " + registry_ + "/e2e/hang:1\n");
         fs::create_directories(root_ + "/docker");
         testing::WriteFile(root_ + "/docker/config.json",
                            json{{"credHelpers", {{registry_, "zemkohang"}}}}.dump());
         o.env["DOCKER_CONFIG"] = root_ + "/docker";
         o.env["PATH"] = bin + ":" + env("PATH");
       },
       "pull ",
       {SIGINT, SIGINT},
       6,
       {"deploy main", "✗ build"}},
      {"deployment task never settles",
       [&](ProcessOptions&) {
         dev_->Admin("/admin/faults", {{"task", "hang"}});
       },
       "deploy web",
       {SIGTERM, SIGINT},
       130,
       {"deploy main", "✓ push web", "✗ deploy web", "interrupted",
        "the rollout goes on on the platform; see `zemko status`"}},
  };
  // The rows that end before any daemon call run on every machine.
  const std::set<std::string> no_daemon = {"resource unknown",
                                           "manifest missing",
                                           "two services",
                                           "no daemon",
                                           "platform unreachable while linking",
                                           "link file unreadable",
                                           "not signed in",
                                           "not linked, no projects"};
  if (!daemon_) {
    std::erase_if(cases, [&](const Case& c) { return !no_daemon.contains(c.name); });
    if (testing::InCI())
      ADD_FAILURE() << "a Docker daemon and a registry are not available under CI";
  }
  const std::string manifest_text = testing::ReadFile(project_ + "/zemko.yaml");
  const std::string dockerfile = testing::ReadFile(project_ + "/web/Dockerfile");
  Subreaper reaper;
  const std::set<pid_t> before = childrenOf(::getpid());
  for (const Case& c : cases) {
    testing::WriteFile(project_ + "/zemko.yaml", manifest_text);
    testing::WriteFile(project_ + "/web/Dockerfile", dockerfile);
    // Fresh content each run, so the daemon's build cache cannot end the build first.
    testing::WriteFile(project_ + "/web/index.html", base::RandomHex(16));
    ProcessOptions o = Options();
    c.setup(o);
    std::map<std::string, std::string> childEnv;
    for (const auto& [k, v] : o.env) childEnv[k] = v.value_or("");
    Child zemko({testing::ZemkoBin(), "deploy"}, childEnv, project_);
    ASSERT_TRUE(zemko.WaitForErr(c.running, std::chrono::seconds(120)))
        << c.name << "\n"
        << zemko.out() << zemko.err();
    // Let the phase get well into its wait before the interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int sig : c.signals) zemko.Signal(sig);
    int status = zemko.Wait(std::chrono::seconds(60));
    EXPECT_EQ(status, c.exit) << c.name << "\n" << zemko.out() << zemko.err();
    for (const std::string& w : c.want) {
      EXPECT_NE(zemko.out().find(w), std::string::npos) << c.name << ": " << w << "\n"
                                                        << zemko.out() << zemko.err();
    }
    EXPECT_TRUE(TmpEmpty()) << c.name;
    std::set<pid_t> after = childrenOf(::getpid());
    std::vector<pid_t> orphans;
    for (pid_t p : after) {
      if (!before.contains(p)) orphans.push_back(p);
    }
    for (pid_t p : orphans) {
      ADD_FAILURE() << c.name << ": left behind: "
                    << testing::ReadFile("/proc/" + std::to_string(p) + "/cmdline");
      ::kill(p, SIGKILL);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    for (const auto& e : fs::directory_iterator(tmp_)) fs::remove_all(e.path());
  }
}

}  // namespace
}  // namespace zemko::e2e
