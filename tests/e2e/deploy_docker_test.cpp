// zemko deploy end to end: the real Docker daemon, the local registry and zemko-devplatform.
#include "artifact_engine/digest.h"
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
       8,
       {"deploy main", "✓ push web", "✗ deploy web", "deploy_failed", "context canceled"}},
  };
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

namespace zemko::e2e {
namespace {

// Processes whose command line holds `needle`, waiting up to `grace` for them to go.
int lingering(const std::string& needle, std::chrono::milliseconds grace) {
  auto end = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string cmd = testing::ReadFile((e.path() / "cmdline").string());
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (cmd.find(needle) != std::string::npos) ++n;
    }
    if (n == 0 || std::chrono::steady_clock::now() >= end) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The engine chosen by a Docker context, reached over ssh:// or guarded by TLS deploys as the
// local socket does. The sshd and the TLS listener of the test services front Engine 20.10.
TEST_F(DeployCommandTest, RemoteEnginesDeployLikeTheLocalSocket) {
  ZEMKO_REQUIRE_PEER(daemon_, "a Docker daemon (DOCKER_HOST) and a registry (ZEMKO_TEST_REGISTRY)");
  const std::string ssh_host = env("ZEMKO_TEST_SSH_HOST"), ssh_dir = env("ZEMKO_TEST_SSH_DIR");
  const std::string tls_host = env("ZEMKO_TEST_DOCKER_TLS_HOST");
  const std::string tls_dir = env("ZEMKO_TEST_DOCKER_TLS_DIR");
  ZEMKO_REQUIRE_PEER(!ssh_host.empty() && !tls_host.empty(),
                     "an sshd and a TLS listener in front of a daemon (ZEMKO_TEST_SSH_HOST, "
                     "ZEMKO_TEST_DOCKER_TLS_HOST)");
  if (env("ZEMKO_TEST_ENGINE") == "engine-current") GTEST_SKIP() << "runs with engine-20.10";
  std::string engines = env("ZEMKO_TEST_DOCKER_ENGINES"), local;
  for (size_t at = engines.find("engine-20.10="); at != std::string::npos;) {
    local = engines.substr(at + 13, engines.find(' ', at) - at - 13);
    break;
  }
  ASSERT_FALSE(local.empty()) << engines;

  // Docker contexts as the Docker CLI stores them: one at the daemon, one at nothing.
  const std::string config = root_ + "/docker";
  auto context = [&](const std::string& name, const std::string& host) {
    std::string id = artifact_engine::Sum(name).substr(7);
    fs::create_directories(config + "/contexts/meta/" + id);
    testing::WriteFile(config + "/contexts/meta/" + id + "/meta.json",
                       json{{"Name", name}, {"Endpoints", {{"docker", {{"Host", host}}}}}}.dump());
  };
  context("good", local);
  context("dead", "unix://" + root_ + "/dead.sock");
  testing::WriteFile(config + "/config.json", json{{"currentContext", "good"}}.dump());

  // A context larger than the socket buffers, so that writes to the daemon must wait.
  std::string big(40 << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big.replace(i, 16, base::RandomHex(8));
  testing::WriteFile(project_ + "/web/big.bin", big);
  testing::WriteFile(project_ + "/web/Dockerfile", "FROM scratch\nCOPY . /srv/\n");

  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    int exit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ssh",
       {{"DOCKER_HOST", ssh_host}, {"PATH", ssh_dir + "/bin:" + env("PATH")}},
       0,
       "✓ deploy web"},
      {"tls",
       {{"DOCKER_HOST", tls_host},
        {"DOCKER_CERT_PATH", tls_dir + "/client"},
        {"DOCKER_TLS_VERIFY", "1"}},
       0,
       "✓ deploy web"},
      {"current context",
       {{"DOCKER_HOST", std::nullopt}, {"DOCKER_CONFIG", config}},
       0,
       "✓ deploy web"},
      {"DOCKER_CONTEXT at nothing",
       {{"DOCKER_HOST", std::nullopt}, {"DOCKER_CONFIG", config}, {"DOCKER_CONTEXT", "dead"}},
       6,
       "Cannot connect to the Docker daemon at unix://" + root_ + "/dead.sock"},
      {"unknown DOCKER_CONTEXT",
       {{"DOCKER_HOST", std::nullopt}, {"DOCKER_CONFIG", config}, {"DOCKER_CONTEXT", "nosuch"}},
       6,
       "Docker context \"nosuch\" (set by DOCKER_CONTEXT) does not exist"},
  };
  for (const Case& c : cases) {
    testing::WriteFile(project_ + "/web/index.html", base::RandomHex(16));
    ProcessOptions o = Options();
    for (const auto& [k, v] : c.env) o.env[k] = v;
    ProcessResult r = Deploy(o);
    EXPECT_EQ(r.status, c.exit) << c.name << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.want), std::string::npos) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(TmpEmpty()) << c.name;
    EXPECT_EQ(lingering("dial-stdio", std::chrono::seconds(3)), 0) << c.name;
  }

  // A build over ssh that waits for its base image, interrupted, leaves no ssh behind.
  Stall stall;
  testing::WriteFile(project_ + "/web/Dockerfile", "FROM " + stall.host() + "/e2e/base:1\n");
  std::map<std::string, std::string> childEnv;
  for (const auto& [k, v] : Options().env) childEnv[k] = v.value_or("");
  childEnv["DOCKER_HOST"] = ssh_host;
  childEnv["PATH"] = ssh_dir + "/bin:" + env("PATH");
  testing::WriteFile(project_ + "/web/index.html", base::RandomHex(16));
  Child zemko({testing::ZemkoBin(), "deploy"}, childEnv, project_);
  ASSERT_TRUE(zemko.WaitForErr("build ./web", std::chrono::seconds(60))) << zemko.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_GT(lingering("dial-stdio", std::chrono::milliseconds(0)), 0) << "no ssh during the build";
  zemko.Signal(SIGINT);
  int status = zemko.Wait(std::chrono::seconds(30));
  EXPECT_EQ(status, 6) << zemko.out() << zemko.err();
  EXPECT_NE(zemko.out().find("context canceled"), std::string::npos) << zemko.out();
  EXPECT_TRUE(TmpEmpty());
  EXPECT_EQ(lingering("dial-stdio", std::chrono::seconds(3)), 0);
}

}  // namespace
}  // namespace zemko::e2e

namespace zemko::e2e {
namespace {

// A TCP relay to the TLS engine that drops each connection once the client has sent `limit`
// bytes: a daemon that closes the build session midway, while zemko is still writing.
constexpr const char* kDroppingRelay = R"PY(
import socket, sys, threading
target, limit = int(sys.argv[1]), int(sys.argv[2])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print("port", listener.getsockname()[1], flush=True)
def relay(src, dst, counted, both):
    sent = 0
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
            sent += len(data)
            if counted and sent > limit:
                break
    except OSError:
        pass
    for s in both:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
while True:
    client, _ = listener.accept()
    upstream = socket.create_connection(("127.0.0.1", target))
    pair = (client, upstream)
    threading.Thread(target=relay, args=(client, upstream, True, pair), daemon=True).start()
    threading.Thread(target=relay, args=(upstream, client, False, pair), daemon=True).start()
)PY";

TEST_F(DeployCommandTest, EngineClosingTheSessionMidBuildIsABuildError) {
  ZEMKO_REQUIRE_PEER(daemon_, "a Docker daemon (DOCKER_HOST) and a registry (ZEMKO_TEST_REGISTRY)");
  const std::string tls_host = env("ZEMKO_TEST_DOCKER_TLS_HOST");
  const std::string tls_dir = env("ZEMKO_TEST_DOCKER_TLS_DIR");
  ZEMKO_REQUIRE_PEER(!tls_host.empty(), "a TLS listener in front of a daemon");
  if (env("ZEMKO_TEST_ENGINE") == "engine-current") GTEST_SKIP() << "runs with engine-20.10";
  Child relay({"/usr/bin/python3", "-c", kDroppingRelay, tls_host.substr(tls_host.rfind(':') + 1),
               std::to_string(8 << 20)},
              {});
  std::string port = relay.WaitForLine("port ");
  ASSERT_FALSE(port.empty());
  std::string big(40 << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big.replace(i, 16, base::RandomHex(8));
  testing::WriteFile(project_ + "/web/big.bin", big);
  testing::WriteFile(project_ + "/web/Dockerfile", "FROM scratch\nCOPY . /srv/\n");
  ProcessOptions o = Options();
  o.env["DOCKER_HOST"] = "tcp://127.0.0.1:" + port.substr(5);
  o.env["DOCKER_CERT_PATH"] = tls_dir + "/client";
  o.env["DOCKER_TLS_VERIFY"] = "1";
  // The certificate names 127.0.0.1, which the relay's address is too.
  ProcessResult r = Deploy(o);
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_NE(r.out.find("✗ build ./web"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(TmpEmpty());
}

}  // namespace
}  // namespace zemko::e2e
