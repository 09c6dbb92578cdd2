// End-to-end fixture for the platform commands: a zemko-devplatform on a loopback port with its
// own data folder, a temporary HOME, and helpers to run zemko against it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "support/process.h"
#include "support/require.h"

namespace zemko::e2e {

using nlohmann::json;
using testing::Child;
using testing::ProcessOptions;
using testing::ProcessResult;

// A manifest whose deployment "main" runs one service "web" from a pulled image.
inline constexpr const char* kOneImageManifest = R"(resources:
  web:
    type: service
    image: nginx:alpine
  main:
    type: deployment
    services:
      web: { from: web }
)";

inline std::string DevplatformBin() {
#ifdef ZEMKO_DEVPLATFORM_PATH
  return ZEMKO_DEVPLATFORM_PATH;
#else
  return "";
#endif
}

// One running zemko-devplatform with a data folder of its own.
class Devplatform {
 public:
  explicit Devplatform(const std::string& data, std::vector<std::string> extra = {}) : data_(data) {
    std::vector<std::string> argv = {DevplatformBin(), "--data", data, "--port", "0",
                                     "--step-ms",      "200"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{});
    origin_ = child_->WaitForLine("https://");
  }
  ~Devplatform() { Stop(); }
  void Stop() {
    if (child_) {
      child_->Stop();
      log_ = child_->err();
      child_.reset();
    }
  }
  const std::string& origin() const { return origin_; }
  // host:port, the sign-in host.
  std::string host() const { return origin_.substr(8); }
  std::string cert() const { return data_ + "/cert.pem"; }
  // The request log (standard error), complete once stopped.
  std::string log() const { return child_ ? child_->err() : log_; }
  // Reads the devplatform's standard error until it holds `needle`; false after `timeout`.
  bool WaitForLog(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return child_ && child_->WaitForErr(needle, timeout);
  }

  // An HTTPS exchange that trusts the devplatform's certificate.
  base::HttpResponse Request(const std::string& method, const std::string& path_or_url,
                             const std::string& body = "", const std::string& bearer = "") const {
    base::HttpRequest req;
    req.method = method;
    req.url = path_or_url.starts_with("http") ? path_or_url : origin_ + path_or_url;
    req.body = body;
    req.send_body = method == "POST";
    req.ca_file = cert();
    req.timeout = std::chrono::seconds(10);
    if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
    auto resp = base::HttpDo(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : base::HttpResponse{};
  }
  json Admin(const std::string& path, const json& body) const {
    std::string key = testing::ReadFile(data_ + "/admin.key");
    while (!key.empty() && key.back() == '\n') key.pop_back();
    auto resp = Request("POST", path, body.dump(), key);
    EXPECT_EQ(resp.status / 100, 2) << resp.body;
    return json::parse(resp.body, nullptr, false);
  }
  // The one-time code the sign-in page asks for, as its file holds it now.
  std::string SignInCode() const {
    std::string code = testing::ReadFile(data_ + "/signin.code");
    while (!code.empty() && code.back() == '\n') code.pop_back();
    return code;
  }
  std::string Token(const std::string& email = "dev@zemko.localhost", int64_t ttl = 3600) const {
    return Admin("/admin/token", {{"email", email}, {"ttl_seconds", ttl}})["token"];
  }
  // Creates project `name` and links the folder `dir` to it by writing its link file, as
  // `zemko link` would; returns the project's slug.
  std::string CreateLinkedProject(const std::string& dir, const std::string& name) const {
    const std::string slug = Admin("/admin/projects", {{"name", name}})["slug"];
    std::filesystem::create_directories(dir + "/.zemko");
    testing::WriteFile(dir + "/.zemko/deploy.json", json{{"project_slug", slug},
                                                         {"project_name", name},
                                                         {"gateway_url", origin_ + "/gw/" + slug},
                                                         {"platform_url", origin_}}
                                                        .dump());
    return slug;
  }

 private:
  std::string data_;
  std::string origin_;
  std::string log_;
  std::unique_ptr<Child> child_;
};

// A temporary HOME and data folder with one devplatform; run zemko with the platform selected.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZEMKO_REQUIRE_PEER(!DevplatformBin().empty(), "zemko-devplatform");
    root_ = testing::MakeTempDir("zemko-platform-e2e-");
    home_ = root_ + "/home";
    project_ = root_ + "/proj";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(project_);
    testing::WriteFile(project_ + "/zemko.yaml", "services: {}\n");
    dev_ = std::make_unique<Devplatform>(root_ + "/dev");
    ASSERT_FALSE(dev_->origin().empty()) << "devplatform did not start";
  }
  void TearDown() override {
    dev_.reset();
    if (!root_.empty()) testing::RemoveAll(root_);
  }

  std::map<std::string, std::optional<std::string>> Env(const std::string& token = "") const {
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home_},
        {"SSL_CERT_FILE", dev_->cert()},
        {"ZEMKO_PLATFORM_URL", dev_->origin()},
        {"ZEMKO_AUTH_HOST", std::nullopt},
        {"ZEMKO_ACCESS_TOKEN", std::nullopt},
        {"ZEMKO_PROJECT_URL", std::nullopt},
        {"ZEMKO_PROJECT_DOMAIN", std::nullopt},
        {"http_proxy", std::nullopt},
        {"https_proxy", std::nullopt},
        {"HTTPS_PROXY", std::nullopt},
    };
    if (!token.empty()) env["ZEMKO_ACCESS_TOKEN"] = token;
    return env;
  }

  ProcessResult Zemko(const std::vector<std::string>& args, const std::string& token = "",
                      const std::string& stdin_data = "", const std::string& cwd = "") const {
    ProcessOptions opts;
    opts.env = Env(token);
    opts.stdin_data = stdin_data;
    opts.cwd = cwd.empty() ? project_ : cwd;
    opts.timeout = std::chrono::seconds(60);
    std::vector<std::string> argv = {testing::ZemkoBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProcess(argv, opts);
  }

  std::string root_, home_, project_;
  std::unique_ptr<Devplatform> dev_;
};

}  // namespace zemko::e2e
