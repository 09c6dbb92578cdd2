// zemko deploy end to end: the real Docker daemon, the local registry and zemko-devplatform.
#include <iostream>
#include <set>
#include <sstream>

#include "artifact_engine/digest.h"
#include "deploy_fixture.h"
#include "support/loopback_server.h"
#include "support/stall_listener.h"
#include "support/wait.h"

namespace zemko::e2e {
namespace {

TEST_F(DeployCommandTest, BuiltServiceSettles) {
  ZEMKO_REQUIRE_DAEMON();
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

// A build root reached through a symbolic link to another folder of the project builds as the
// folder itself would; one that leads out of the project stops the deploy before the daemon.
TEST_F(DeployCommandTest, BuildThroughLinksInsideTheProjectOnly) {
  ZEMKO_REQUIRE_DAEMON();
  fs::create_directory_symlink("web", project_ + "/site");
  manifest("web:\n    type: service\n    build: site\n");
  ProcessResult r = Deploy(Options());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(RegistryDigest("web").starts_with("sha256:"));

  const std::string outside = root_ + "/outside";
  fs::create_directories(outside);
  testing::WriteFile(outside + "/Dockerfile", "FROM scratch\nCOPY key /loot/\n");
  testing::WriteFile(outside + "/key", "secret\n");
  fs::remove(project_ + "/site");
  fs::create_directory_symlink(outside, project_ + "/site");
  r = Deploy(Options());
  EXPECT_EQ(r.status, 5) << r.out << r.err;
  EXPECT_NE(r.out.find("build root \"site\" leads outside the project folder, to \"" +
                       fs::canonical(outside).string() + "\""),
            std::string::npos)
      << r.out;
  EXPECT_EQ(State()["projects"][slug_]["services"]["web"]["deployments"].size(), 1u);
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(DeployCommandTest, PulledServiceSettles) {
  ZEMKO_REQUIRE_DAEMON();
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
      // The daemon cannot connect to the registry: out of reach, as the daemon's words say.
      {"registry refuses connections",
       [&](ProcessOptions& o) { o.env["ZEMKO_REGISTRY_HOST"] = "127.0.0.1:1"; },
       9,
       {"push web: ", "unreachable — retryable"}},
      {"platform answers 503",
       [&](ProcessOptions&) {
         // The project list that confirms the linked gateway passes; the deploy request fails,
         // and so do the two times it is sent again.
         dev_->Admin("/admin/faults", {{"pass_requests", 1}, {"fail_requests", 3}});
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

// The socket inodes that some process holds open.
std::set<std::string> heldSockets() {
  std::set<std::string> held;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
      std::string target = fs::read_symlink(fd.path(), ec).string();
      if (!ec && target.starts_with("socket:[")) held.insert(target.substr(8, target.size() - 9));
    }
  }
  return held;
}

// The connections the daemon still serves on its unix socket although their client end is gone
// (a build session or a request it did not close once zemko ended). Connections of clients that
// still run, such as other tests', do not count. -1 when the daemon is not on a unix socket.
int daemonConnections() {
  std::string host = env("DOCKER_HOST");
  if (!host.starts_with("unix://")) return -1;
  const std::string path = host.substr(7);
  // ss lists each connected socket with its peer's inode; the daemon's ends carry the path.
  ProcessResult r = testing::RunProcess({"/bin/sh", "-c", "exec ss -x -H"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::set<std::string> held = heldSockets();
  std::istringstream lines(r.out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string netid, state, recvq, sendq, local, inode, peer, peer_inode;
    f >> netid >> state >> recvq >> sendq >> local >> inode >> peer >> peer_inode;
    if (netid == "u_str" && state == "ESTAB" && local == path && !held.contains(peer_inode)) ++n;
  }
  return n;
}

// Orphans of zemko that the subreaper received since `before`; they are killed and reaped.
std::vector<std::string> leftBehind(const std::set<pid_t>& before) {
  std::vector<std::string> out;
  for (pid_t p : testing::ChildrenOf(::getpid())) {
    if (before.contains(p)) continue;
    out.push_back(testing::ReadFile("/proc/" + std::to_string(p) + "/cmdline"));
    ::kill(p, SIGKILL);
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return out;
}

// Waits that never end on their own: an interrupt cancels each. One signal stops the run and
// zemko still prints the final tree with the interrupted phase failed and "interrupted", exiting
// with 130; a second one while it is stopping exits at once with 128 + its number. Either way no
// temporary folder and no helper process is left behind.
TEST_F(DeployCommandTest, InterruptEndsWaitsThatNeverEnd) {
  ZEMKO_REQUIRE_DAEMON();
  struct Case {
    std::string name;
    std::function<void(ProcessOptions&)> setup;
    std::string running;            // stream text that shows the phase is under way
    std::function<bool()> waiting;  // waits until the phase is inside its wait; false if never
    std::vector<int> signals;
    std::set<int> exits;
    std::vector<std::string> want;  // in standard output, unless the status is 130
  };
  testing::StallListener stall;
  const std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  // A credential helper that never answers and keeps a child of its own, as a shell script does.
  const std::string helper_started = root_ + "/helper-started";
  testing::WriteFile(bin + "/docker-credential-zemkohang",
                     "#!/bin/sh\n: > '" + helper_started + "'\nsleep 300\necho '{}'\n");
  fs::permissions(bin + "/docker-credential-zemkohang", fs::perms::owner_all);
  std::vector<Case> cases = {
      {"build waits for its base image",
       [&](ProcessOptions&) {
         testing::WriteFile(project_ + "/web/Dockerfile",
                            "FROM " + stall.host() + "/e2e/base:1\nCOPY index.html /index.html\n");
       },
       "build ./web",
       [&] { return stall.WaitForConnection(std::chrono::seconds(60)); },
       {SIGINT},
       {130},
       {"deploy main", "✗ build",
        "interrupted during the build \u2014 nothing was pushed or deployed"}},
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
       [&] { return testing::WaitForPath(helper_started, std::chrono::seconds(60)); },
       // The second signal leaves at once if zemko is still stopping, else it has reported.
       {SIGINT, SIGINT},
       {130},
       {"deploy main", "✗ build"}},
      {"deployment task never settles",
       [&](ProcessOptions&) {
         dev_->Admin("/admin/faults", {{"task", "hang"}});
       },
       "deploy web",
       [&] {
         WaitForTaskReads({"web"}, 1);
         return !::testing::Test::HasFailure();
       },
       {SIGTERM},
       {130},
       {"deploy main", "✓ push web", "✗ deploy web", "interrupted",
        "the rollout goes on on the platform; see `zemko status`"}},
  };
  const std::string manifest_text = testing::ReadFile(project_ + "/zemko.yaml");
  const std::string dockerfile = testing::ReadFile(project_ + "/web/Dockerfile");
  Subreaper reaper;
  const std::set<pid_t> before = testing::ChildrenOf(::getpid());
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
    ASSERT_TRUE(c.waiting()) << c.name << ": the phase never reached its wait\n"
                             << zemko.out() << zemko.err();
    auto sent = std::chrono::steady_clock::now();
    for (size_t n = 0; n < c.signals.size(); ++n) {
      // Signals sent together would merge into one pending signal: a person presses twice.
      if (n > 0) {
        ASSERT_TRUE(WaitUntilTaken(zemko.pid(), c.signals[n - 1])) << c.name;
      }
      zemko.Signal(c.signals[n]);
    }
    int status = zemko.Wait(std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2)) << c.name;
    EXPECT_TRUE(c.exits.contains(status)) << c.name << ": status " << status << "\n"
                                          << zemko.out() << zemko.err();
    for (const std::string& w : zemko.out().empty() ? std::vector<std::string>{} : c.want) {
      EXPECT_NE(zemko.out().find(w), std::string::npos) << c.name << ": " << w << "\n"
                                                        << zemko.out() << zemko.err();
    }
    EXPECT_TRUE(TmpEmpty()) << c.name;
    for (const std::string& p : leftBehind(before)) ADD_FAILURE() << c.name << ": left " << p;
    for (const auto& e : fs::directory_iterator(tmp_)) fs::remove_all(e.path());
  }
}

// The local platform serves its project registry on its own host, relayed to the registry it was
// given, so a local deploy needs no ZEMKO_REGISTRY_HOST. A registry host that answers as
// something else is named as not being a container registry.
TEST_F(DeployCommandTest, LocalPlatformServesItsRegistry) {
  if (env("ZEMKO_TEST_ENGINE") == "engine-podman") {
    GTEST_SKIP() << "Podman trusts only the registries its registries.conf lists, and the local "
                    "platform's port is new each run";
  }
  ZEMKO_REQUIRE_DAEMON();
  ProcessOptions o = Options();
  o.env["ZEMKO_REGISTRY_HOST"] = std::nullopt;
  ProcessResult r = Deploy(o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The platform checked the pushed digest in the registry behind it before it accepted it.
  const std::string pushed = RegistryDigest("web");
  EXPECT_FALSE(pushed.empty());
  EXPECT_EQ(
      State()["projects"][slug_]["services"]["web"]["deployments"][0]["request"]["image_digest"],
      pushed);

  testing::LoopbackServer web;
  web.server().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html>not found</html>", "text/html");
  });
  web.start();
  const std::string host = web.url().substr(7);
  o.env["ZEMKO_REGISTRY_HOST"] = host;
  r = Deploy(o);
  EXPECT_EQ(r.status, 7) << r.out << r.err;
  EXPECT_NE(r.out.find("\"" + host + "\" is not a container registry (GET http://" + host +
                       "/v2/ answered 404) \u2014 set ZEMKO_REGISTRY_HOST to the host of the "
                       "project's registry"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(lines(r.out)[0].find("retryable"), std::string::npos) << r.out;
}

// ctrl+c or SIGTERM while the build waits for its base image, while the push waits for the
// registry, and while the deploy request is at the platform: each is "interrupted", exit 130, and
// says what may already have happened. The interrupt is sent once the peer has seen the step
// (a connection to the stalled registry, the request held at the platform), not after a delay.
TEST_F(DeployCommandTest, InterruptDuringBuildPushAndDeployRequest) {
  ZEMKO_REQUIRE_DAEMON();
  struct Case {
    std::string name;
    std::function<void(std::map<std::string, std::string>&)> setup;
    std::function<bool()> reached;  // the event that shows the step under way
    int signal;
    std::string root;       // the root line's verdict
    std::string happened;   // what the report says may already have happened
    bool maybe_registered;  // whether the platform may hold a deployment
  };
  testing::StallListener base_registry, push_registry;
  std::vector<Case> cases = {
      {"build",
       [&](std::map<std::string, std::string>&) {
         testing::WriteFile(project_ + "/web/Dockerfile",
                            "FROM " + base_registry.host() + "/e2e/base:1\nCOPY index.html /\n");
       },
       [&] { return base_registry.WaitForConnection(std::chrono::seconds(120)); }, SIGINT,
       "interrupted", "interrupted during the build \u2014 nothing was pushed or deployed", false},
      {"push",
       [&](std::map<std::string, std::string>& e) {
         e["ZEMKO_REGISTRY_HOST"] = push_registry.host();
         // The build would take its cache from the stalled registry and wait there.
         manifest("web:\n    type: service\n    build:\n      root: web\n      cache: false\n");
       },
       [&] { return push_registry.WaitForConnection(std::chrono::seconds(120)); }, SIGTERM,
       "interrupted", "push web: interrupted \u2014 nothing was deployed", false},
      {"deploy request",
       [&](std::map<std::string, std::string>&) {
         dev_->Admin("/admin/faults", {{"hold_deploy", true}});
       },
       [&] { return dev_->WaitForLog("deploy request held", std::chrono::seconds(120)); }, SIGINT,
       "interrupted",
       "deploy web: interrupted while its deploy request was under way \u2014 the platform may "
       "have accepted it; see `zemko status`",
       true},
  };
  const std::string dockerfile = testing::ReadFile(project_ + "/web/Dockerfile");
  ProcessOptions o = Options();
  for (const Case& c : cases) {
    manifest("web:\n    type: service\n    build: web\n");
    testing::WriteFile(project_ + "/web/Dockerfile", dockerfile);
    testing::WriteFile(project_ + "/web/index.html", base::RandomHex(16));
    std::map<std::string, std::string> childEnv;
    for (const auto& [k, v] : o.env) childEnv[k] = v.value_or("");
    c.setup(childEnv);
    Child zemko({testing::ZemkoBin(), "deploy"}, childEnv, project_);
    ASSERT_TRUE(c.reached()) << c.name << "\n" << zemko.out() << zemko.err();
    const auto sent = std::chrono::steady_clock::now();
    zemko.Signal(c.signal);
    int status = zemko.Wait(std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - sent;
    std::cout << "interrupt during the " << c.name << ": stopped in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LT(took, std::chrono::seconds(2)) << c.name;
    EXPECT_EQ(status, 130) << c.name << "\n" << zemko.out() << zemko.err();
    const std::vector<std::string> out = lines(zemko.out());
    ASSERT_FALSE(out.empty()) << c.name << "\n" << zemko.err();
    EXPECT_TRUE(out[0].starts_with("✗ deploy main  " + c.root + "  (")) << c.name << "\n"
                                                                        << zemko.out();
    EXPECT_EQ(out[0].find("retryable"), std::string::npos) << c.name;
    EXPECT_NE(zemko.out().find(c.happened), std::string::npos) << c.name << "\n" << zemko.out();
    if (c.name == "deploy request") {
      dev_->Admin("/admin/faults", {{"hold_deploy", false}});
    }
    if (!c.maybe_registered) {
      EXPECT_TRUE(State()["projects"][slug_]["services"].empty()) << c.name << "\n"
                                                                  << State().dump();
    }
  }
}

// A whole deploy interrupted at 30 points spread over its run: a built service with a large
// context (the temporary folder on another file system, so the context is copied), then a
// pulled service, each released and followed. The interrupt is a SIGINT, a SIGTERM, or a SIGINT
// followed by a second one while zemko stops. Every run ends within 2 s of the last signal, with
// the report (the final tree on standard output and the report's status) or with status 130
// after the second signal, and leaves no temporary folder, no child process and no connection
// to the daemon (no build session) behind.
TEST_F(DeployCommandTest, InterruptAtThirtyPointsLeavesNothingBehind) {
  ZEMKO_REQUIRE_DAEMON();
  ZEMKO_REQUIRE_PEER(fs::exists("/dev/shm"), "/dev/shm");
  const std::string shm = testing::MakeTempDir("/dev/shm/zemko-interrupt-");
  struct ShmGuard {
    std::string path;
    ~ShmGuard() { testing::RemoveAll(path); }
  } shm_guard{shm};

  // The large context: many small files in nested folders and one large file of random bytes.
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 100; ++f) {
      testing::WriteFile(project_ + "/web/src/d" + std::to_string(d) + "/f" + std::to_string(f),
                         base::RandomHex(64));
    }
  }
  testing::WriteFile(project_ + "/web/blob.bin", base::RandomBytes(24 << 20));
  testing::WriteFile(project_ + "/web/Dockerfile", "FROM scratch\nCOPY . /ctx/\n");
  const std::string built = "web:\n    type: service\n    build: web\n";

  // The pulled service's image: one file, imported and pushed to the registry once.
  const std::string ref = registry_ + "/e2e/interrupt-pulled:1";
  testing::WriteFile(root_ + "/f.txt", "x");
  ProcessResult imp = testing::RunProcess(
      {"/bin/sh", "-c",
       "tar -C " + root_ + " -cf - f.txt | " + testing::DockerCLI() + " import - " + ref +
           " >/dev/null && " + testing::DockerCLI() + " push " + ref + " >/dev/null"});
  ASSERT_EQ(imp.status, 0) << imp.err;
  const std::string pulled = "web:\n    type: service\n    image: " + ref + "\n";

  ProcessOptions base_options = Options();
  base_options.env["TMPDIR"] = shm;
  std::map<std::string, std::string> childEnv;
  for (const auto& [k, v] : base_options.env) childEnv[k] = v.value_or("");
  const int connections_before = daemonConnections();

  // One uninterrupted run of each (the second of the built one, once the daemon holds the
  // previous context) gives the length of the timeline the interrupts are spread over.
  auto runOnce = [&](const std::string& services) {
    manifest(services);
    testing::WriteFile(project_ + "/web/src/d0/f0", base::RandomHex(64));
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = testing::RunProcess({testing::ZemkoBin(), "deploy"}, base_options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return std::chrono::steady_clock::now() - start;
  };
  runOnce(built);
  const std::chrono::steady_clock::duration lengths[] = {runOnce(built), runOnce(pulled)};
  const std::string scenarios[] = {built, pulled};

  Subreaper reaper;
  const std::set<pid_t> before = testing::ChildrenOf(::getpid());
  const std::vector<std::vector<int>> kinds = {{SIGINT}, {SIGTERM}, {SIGINT, SIGINT}};
  constexpr int kPoints = 30;
  int reported = 0, exited_at_once = 0, finished = 0, before_start = 0;
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < kPoints; ++i) {
    const int scenario = i < kPoints / 2 ? 0 : 1;
    const int k = i % (kPoints / 2);
    const auto at = lengths[scenario] * (2 * k + 1) / kPoints;
    const std::vector<int>& signals = kinds[i % kinds.size()];
    const std::string what =
        "point " + std::to_string(i) + " (" + (scenario == 0 ? "built" : "pulled") + ", " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at).count()) +
        " ms, " + std::to_string(signals.size()) + " signal(s))";
    manifest(scenarios[scenario]);
    // Fresh content each run, so the build does the same work as the measured one.
    testing::WriteFile(project_ + "/web/src/d0/f0", base::RandomHex(64));
    Child zemko({testing::ZemkoBin(), "deploy"}, childEnv, project_);
    std::this_thread::sleep_for(at);
    auto sent = std::chrono::steady_clock::now();
    for (size_t n = 0; n < signals.size(); ++n) {
      if (n > 0) {
        ASSERT_TRUE(WaitUntilTaken(zemko.pid(), signals[n - 1])) << what;
      }
      zemko.Signal(signals[n]);
    }
    int status = zemko.Wait(std::chrono::seconds(30));
    auto took = std::chrono::steady_clock::now() - sent;
    if (status != 0) slowest = std::max(slowest, took);
    EXPECT_LT(took, std::chrono::seconds(2)) << what << "\n" << zemko.out() << zemko.err();
    if (zemko.killed() && zemko.out().empty() && zemko.err().empty()) {
      // The signal came while the process was still loading, before zemko could take it: it
      // ended as any program does then, before it had begun anything.
      ++before_start;
    } else if (status == 130 && signals.size() == 2) {
      ++exited_at_once;
    } else {
      // The report: the final tree (its root line) and the status the report gives.
      EXPECT_NE(zemko.out().find("deploy"), std::string::npos) << what << "\n" << zemko.err();
      // An interrupt at any point is "interrupted" (130), unless the deploy had finished.
      const std::set<int> report_statuses = {0, 130};
      EXPECT_TRUE(report_statuses.contains(status)) << what << ": status " << status << "\n"
                                                    << zemko.out() << zemko.err();
      status == 0 ? ++finished : ++reported;
    }
    EXPECT_TRUE(fs::is_empty(shm)) << what;
    for (const auto& e : fs::directory_iterator(shm)) fs::remove_all(e.path());
    for (const std::string& p : leftBehind(before)) ADD_FAILURE() << what << ": left " << p;
    // The daemon closes the build session and any request once zemko is gone.
    int open = daemonConnections();
    for (int w = 0; w < 40 && open > connections_before; ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      open = daemonConnections();
    }
    EXPECT_LE(open, connections_before) << what;
  }
  // Most points fall inside the run.
  EXPECT_GE(reported + exited_at_once, kPoints * 2 / 3)
      << reported << " reported, " << exited_at_once << " left at once, " << finished
      << " had finished";
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "interrupts over runs of " << ms(lengths[0]) << " ms (built) and " << ms(lengths[1])
            << " ms (pulled): " << reported << " reported, " << exited_at_once << " left at once, "
            << finished << " had finished, " << before_start
            << " came before zemko had started; slowest stop " << ms(slowest) << " ms\n";
}

}  // namespace
}  // namespace zemko::e2e

namespace zemko::e2e {
namespace {

// Our own children whose command line holds `needle`, waiting up to `grace` for them to go. With
// a Subreaper alive, whatever a finished zemko left running has become our child.
int lingering(const std::string& needle, std::chrono::milliseconds grace,
              pid_t parent = ::getpid()) {
  auto end = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int n = 0;
    for (pid_t p : testing::ChildrenOf(parent)) {
      std::string cmd = testing::ReadFile("/proc/" + std::to_string(p) + "/cmdline");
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
  ZEMKO_REQUIRE_DAEMON();
  const std::string ssh_host = env("ZEMKO_TEST_SSH_HOST"), ssh_dir = env("ZEMKO_TEST_SSH_DIR");
  const std::string tls_host = env("ZEMKO_TEST_DOCKER_TLS_HOST");
  const std::string tls_dir = env("ZEMKO_TEST_DOCKER_TLS_DIR");
  ZEMKO_REQUIRE_PEER(!ssh_host.empty() && !tls_host.empty(),
                     "an sshd and a TLS listener in front of a daemon (ZEMKO_TEST_SSH_HOST, "
                     "ZEMKO_TEST_DOCKER_TLS_HOST)");
  if (const std::string e = env("ZEMKO_TEST_ENGINE"); !e.empty() && e != "engine-20.10")
    GTEST_SKIP() << "runs with engine-20.10";
  Subreaper reaper;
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
  testing::StallListener stall;
  testing::WriteFile(project_ + "/web/Dockerfile", "FROM " + stall.host() + "/e2e/base:1\n");
  std::map<std::string, std::string> childEnv;
  for (const auto& [k, v] : Options().env) childEnv[k] = v.value_or("");
  childEnv["DOCKER_HOST"] = ssh_host;
  childEnv["PATH"] = ssh_dir + "/bin:" + env("PATH");
  testing::WriteFile(project_ + "/web/index.html", base::RandomHex(16));
  Child zemko({testing::ZemkoBin(), "deploy"}, childEnv, project_);
  ASSERT_TRUE(zemko.WaitForErr("build ./web", std::chrono::seconds(60))) << zemko.err();
  ASSERT_TRUE(stall.WaitForConnection(std::chrono::seconds(60))) << "the build never asked";
  EXPECT_GT(lingering("dial-stdio", std::chrono::milliseconds(0), zemko.pid()), 0)
      << "no ssh during the build";
  zemko.Signal(SIGINT);
  int status = zemko.Wait(std::chrono::seconds(30));
  EXPECT_EQ(status, 130) << zemko.out() << zemko.err();
  EXPECT_NE(zemko.out().find("interrupted during the build"), std::string::npos) << zemko.out();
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
  ZEMKO_REQUIRE_DAEMON();
  const std::string tls_host = env("ZEMKO_TEST_DOCKER_TLS_HOST");
  const std::string tls_dir = env("ZEMKO_TEST_DOCKER_TLS_DIR");
  ZEMKO_REQUIRE_PEER(!tls_host.empty(), "a TLS listener in front of a daemon");
  if (const std::string e = env("ZEMKO_TEST_ENGINE"); !e.empty() && e != "engine-20.10")
    GTEST_SKIP() << "runs with engine-20.10";
  Child relay({"/usr/bin/python3", "-c", kDroppingRelay, tls_host.substr(tls_host.rfind(':') + 1),
               std::to_string(8 << 20)},
              std::map<std::string, std::string>{});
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
