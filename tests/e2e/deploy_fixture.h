// The fixture of the zemko deploy end-to-end tests: a project linked to a zemko-devplatform that
// checks pushed images in the test registry, and helpers to inspect the platform, the registry
// and the object store afterwards.
#pragma once

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "base/env.h"
#include "platform_fixture.h"
#include "support/children.h"
#include "support/require.h"
#include "support/shell.h"
#include "support/stall_listener.h"
#include "support/wait.h"

namespace zemko::e2e {

namespace fs = std::filesystem;

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Waits until `sig`, sent to `pid`, is no longer pending: the process has taken it (or has
// ended). A second signal sent before that would merge with the first.
inline bool WaitUntilTaken(pid_t pid, int sig,
                           std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  const uint64_t bit = uint64_t{1} << (sig - 1);
  return testing::WaitUntil(
      [&] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        if (!in) return true;
        for (std::string line; std::getline(in, line);) {
          if (line.starts_with("State:") && line.find('Z') != std::string::npos) return true;
          if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) &&
              (std::stoull(line.substr(7), nullptr, 16) & bit) != 0) {
            return false;
          }
        }
        return true;
      },
      deadline);
}

// While it lives, processes orphaned below this one are re-parented to it instead of to init,
// so a helper that zemko leaves behind shows up as a new child of the test.
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Skips the test without a Docker daemon and a registry (a failure under CI).
#define ZEMKO_REQUIRE_DAEMON()                                       \
  ZEMKO_REQUIRE_PEER(daemon_,                                        \
                     "a Docker daemon (DOCKER_HOST) and a registry " \
                     "(ZEMKO_TEST_REGISTRY)")

class DeployCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZEMKO_REQUIRE_PEER(!DevplatformBin().empty(), "zemko-devplatform");
    // Without a daemon only the rows that never reach one run (see ZEMKO_REQUIRE_DAEMON).
    daemon_ = !env("DOCKER_HOST").empty() && !env("ZEMKO_TEST_REGISTRY").empty();
    registry_ = daemon_ ? env("ZEMKO_TEST_REGISTRY") : "127.0.0.1:1";
    root_ = testing::MakeTempDir("zemko-deploy-e2e-");
    home_ = root_ + "/home";
    project_ = root_ + "/proj";
    tmp_ = root_ + "/tmp";
    for (const std::string& d : {home_, project_ + "/web", tmp_}) fs::create_directories(d);
    dev_ = std::make_unique<Devplatform>(
        root_ + "/dev", std::vector<std::string>{"--registry", registry_, "--step-ms", step_ms_});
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
             {"https_proxy", std::nullopt},
             // A person's deploy; a test of what CI jobs get sets CI itself.
             {"CI", std::nullopt}};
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

  // Makes a one-file image holding `content` with the Docker CLI, pushes it to the test registry
  // as `repo_tag` and returns its reference there.
  std::string PushedImage(const std::string& repo_tag, const std::string& content) const {
    const std::string ref = registry_ + "/" + repo_tag;
    const std::string dir = testing::MakeTempDir("zemko-image-");
    testing::WriteFile(dir + "/f.txt", content);
    ProcessResult imp = testing::RunProcess(
        {"/bin/sh", "-c",
         "tar -C " + dir + " -cf - f.txt | " + testing::DockerCLI() + " import - " + ref +
             " >/dev/null && " + testing::DockerCLI() + " push " + ref + " >/dev/null"});
    testing::RemoveAll(dir);
    EXPECT_EQ(imp.status, 0) << imp.err;
    return ref;
  }

  // The registry's access log so far (empty without one); a later call's text starts with it.
  static std::string RegistryLog() {
    const std::string path = env("ZEMKO_TEST_REGISTRY_LOG");
    return path.empty() ? "" : testing::ReadFile(path);
  }
  // How many manifests were stored under repo:latest in the log after `before`.
  static int ManifestPuts(const std::string& repo, const std::string& before) {
    const std::string log = RegistryLog();
    const std::string needle = "\"PUT /v2/" + repo + "/manifests/latest HTTP/1.1\" 201";
    int n = 0;
    for (size_t at = log.find(needle, before.size()); at != std::string::npos;
         at = log.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

  // Waits until the platform has answered `reads` reads of the newest deployment task of each of
  // `services`: the event a test waits for to act between two polls of a follow.
  void WaitForTaskReads(const std::vector<std::string>& services, int reads) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      json state = State();
      bool all = true;
      for (const std::string& name : services) {
        const json& d = state["projects"][slug_]["services"][name]["deployments"];
        if (!d.is_array() || d.empty()) {
          all = false;
          break;
        }
        const std::string id = d.back()["task"]["id"];
        all = all && state["task_reads"].is_object() && state["task_reads"].value(id, 0) >= reads;
      }
      if (all) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the tasks were not read " << reads << " times: " << state["task_reads"].dump();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The devplatform's rollout step; a test fixture may slow it down.
  std::string step_ms_ = "200";
  bool daemon_ = false;
  std::string registry_, root_, home_, project_, tmp_, token_, slug_;
  std::unique_ptr<Devplatform> dev_;
};

// Three services over two images: "web" and "worker" run the image built from web/, "cache" a
// pulled one. Deployable order is by name: cache, web, worker.
class ThreeServicesTest : public DeployCommandTest {
 protected:
  void SetUp() override {
    DeployCommandTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ZEMKO_REQUIRE_DAEMON();
    // Fresh content, so that the image is pushed in this run and not found from an earlier one.
    cache_ref_ = PushedImage("e2e/cache:" + base::RandomHex(4), base::RandomHex(16));
    testing::WriteFile(project_ + "/web/index.html", base::RandomHex(16));
    manifest(
        "web:\n    type: service\n    build: web\n"
        "  worker:\n    type: service\n    build: web\n    start_command: /work\n"
        "  cache:\n    type: service\n    image: " +
            cache_ref_ + "\n",
        "      web:\n        from: web\n" + web_instance_extra_ +
            "      worker:\n        from: worker\n"
            "      cache:\n        from: cache\n");
  }

  // More of the "web" instance's mapping (lines indented by eight spaces).
  std::string web_instance_extra_;
  std::string cache_ref_;
};

inline std::vector<std::string> lines(const std::string& text) {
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

}  // namespace zemko::e2e
