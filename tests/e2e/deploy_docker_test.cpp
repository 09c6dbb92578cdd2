// zemko deploy end to end: the real Docker daemon, the local registry and zemko-devplatform.
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "base/env.h"
#include "platform_fixture.h"
#include "support/require.h"
#include "support/shell.h"

namespace zemko::e2e {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A TCP listener that never accepts: a registry that takes the connection and never answers.
class Stall {
 public:
  Stall() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Stall() { ::close(fd_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The live processes whose parent is `parent`, from /proc.
std::set<pid_t> childrenOf(pid_t parent) {
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A zombie has ended already; it only waits to be reaped by its new parent.
    if (ppid == parent && state != "Z") out.insert(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// While it lives, processes orphaned below this one are re-parented to it instead of to init,
// so a helper that zemko leaves behind shows up as a new child of the test.
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

class DeployCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZEMKO_REQUIRE_PEER(!DevplatformBin().empty(), "zemko-devplatform");
    // Without a daemon only the rows that never reach one run (see RequireDaemon).
    daemon_ = !env("DOCKER_HOST").empty() && !env("ZEMKO_TEST_REGISTRY").empty();
    registry_ = daemon_ ? env("ZEMKO_TEST_REGISTRY") : "127.0.0.1:1";
    root_ = testing::MakeTempDir("zemko-deploy-e2e-");
    home_ = root_ + "/home";
    project_ = root_ + "/proj";
    tmp_ = root_ + "/tmp";
    for (const std::string& d : {home_, project_ + "/web", tmp_}) fs::create_directories(d);
    dev_ = std::make_unique<Devplatform>(root_ + "/dev",
                                         std::vector<std::string>{"--registry", registry_});
    ASSERT_FALSE(dev_->origin().empty());
    token_ = dev_->Token();
    slug_ = dev_->CreateLinkedProject(project_, "shop");
    testing::WriteFile(project_ + "/web/Dockerfile", "FROM scratch\nCOPY index.html /index.html\n");
    testing::WriteFile(project_ + "/web/index.html", "hello " + root_ + "\n");
    manifest("web:\n    type: service\n    build: web\n");
  }
  void TearDown() override {
    dev_.reset();
    if (!root_.empty()) testing::RemoveAll(root_);
  }

  // Writes zemko.yaml with the given service resource(s) and a deployment "main" of `web`.
  void manifest(const std::string& services,
                const std::string& instances =
                    "      web:\n        from: web\n        public_ports:\n          - port: "
                    "8080\n            type: http\n") {
    testing::WriteFile(project_ + "/zemko.yaml",
                       "default: main\nresources:\n  " + services +
                           "  main:\n    type: deployment\n    services:\n" + instances);
  }

  ProcessOptions Options(bool with_token = true) const {
    ProcessOptions o;
    o.env = {{"HOME", home_},
             {"TMPDIR", tmp_},
             {"SSL_CERT_FILE", dev_->cert()},
             {"ZEMKO_PLATFORM_URL", dev_->origin()},
             {"ZEMKO_REGISTRY_HOST", registry_},
             {"ZEMKO_STORE_DIR", root_ + "/store"},
             {"ZEMKO_PROGRESS", "1"},
             {"ZEMKO_ACCESS_TOKEN", with_token ? std::optional(token_) : std::nullopt},
             {"ZEMKO_AUTH_HOST", std::nullopt},
             {"ZEMKO_PROJECT_URL", std::nullopt},
             {"http_proxy", std::nullopt},
             {"https_proxy", std::nullopt}};
    o.cwd = project_;
    o.timeout = std::chrono::seconds(180);
    return o;
  }
  ProcessResult Deploy(const ProcessOptions& o, std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {testing::ZemkoBin(), "deploy"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testing::RunProcess(argv, o);
  }
  json State() const {
    std::string key = testing::ReadFile(root_ + "/dev/admin.key");
    while (!key.empty() && key.back() == '\n') key.pop_back();
    auto r = dev_->Request("GET", "/admin/state", "", key);
    return json::parse(r.body, nullptr, false);
  }
  // The digest the registry holds for repository:latest.
  std::string RegistryDigest(const std::string& repo) const {
    base::HttpRequest req;
    req.method = "HEAD";
    req.url = "http://" + registry_ + "/v2/" + repo + "/manifests/latest";
    req.headers = {{"Accept",
                    "application/vnd.docker.distribution.manifest.v2+json, "
                    "application/vnd.oci.image.manifest.v1+json, "
                    "application/vnd.oci.image.index.v1+json, "
                    "application/vnd.docker.distribution.manifest.list.v2+json"}};
    auto r = base::HttpDo(base::Context::Background(), req);
    return r ? r->header("Docker-Content-Digest") : "";
  }
  std::vector<json> ReleaseRecords() const {
    std::vector<json> out;
    std::string dir = root_ + "/store/objects/sha256";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
      json j = json::parse(testing::ReadFile(e.path()), nullptr, false);
      if (j.is_object() && j.value("kind", "") == "release") out.push_back(j);
    }
    return out;
  }
  bool TmpEmpty() const { return fs::is_empty(tmp_); }

  bool daemon_ = false;
  std::string registry_, root_, home_, project_, tmp_, token_, slug_;
  std::unique_ptr<Devplatform> dev_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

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
  std::string ref = registry_ + "/e2e/pulled:1";
  testing::WriteFile(tmp_ + "/../f.txt", "x");
  ProcessResult imp = testing::RunProcess(
      {"/bin/sh", "-c",
       "tar -C " + root_ + " -cf - f.txt | " + testing::DockerCLI() + " import - " + ref +
           " >/dev/null && " + testing::DockerCLI() + " push " + ref + " >/dev/null"});
  ASSERT_EQ(imp.status, 0) << imp.err;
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
       5,
       {"deployment \"main\" instantiates 2 services; multi-service deployments are not yet "
        "supported"}},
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
         // The project list that confirms the linked gateway passes; the deploy request fails.
         dev_->Admin("/admin/faults", {{"pass_requests", 1}, {"fail_requests", 1}});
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
