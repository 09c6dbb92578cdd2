// zemko against hostile peers on this machine: platforms whose answers never end or expand
// without bound, link files that lead to devices, URLs with user-info, a proxy that must not see
// requests to this machine, and a link file that must be read once per command.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <filesystem>

#include "platform_fixture.h"
#include "support/hostile_answers.h"
#include "support/raw_http_server.h"

namespace zemko::e2e {
namespace {

namespace fs = std::filesystem;
using testing::RawHttpServer;

// A folder linked to project "shop" of the platform at `origin`, whose gateway is `gateway`.
void writeLink(const std::string& dir, const std::string& origin, const std::string& gateway) {
  fs::create_directories(dir + "/.zemko");
  testing::WriteFile(dir + "/.zemko/deploy.json", json{{"project_slug", "shop"},
                                                       {"project_name", "shop"},
                                                       {"gateway_url", gateway},
                                                       {"platform_url", origin}}
                                                      .dump());
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::MakeTempDir("zemko-hostile-e2e-");
    fs::create_directories(root_ + "/home");
    testing::WriteFile(root_ + "/zemko.yaml", "services: {}\n");
  }
  void TearDown() override { testing::RemoveAll(root_); }

  ProcessResult zemko(const std::vector<std::string>& args, const std::string& origin,
                      std::map<std::string, std::optional<std::string>> extra = {}) const {
    ProcessOptions opts;
    opts.env = {{"HOME", root_ + "/home"},
                {"ZEMKO_PLATFORM_URL", origin},
                {"ZEMKO_ACCESS_TOKEN", "secret-token"},
                {"ZEMKO_PROJECT_URL", std::nullopt},
                {"ZEMKO_STORE_DIR", root_ + "/store"},
                {"http_proxy", std::nullopt},
                {"HTTP_PROXY", std::nullopt},
                {"https_proxy", std::nullopt},
                {"HTTPS_PROXY", std::nullopt}};
    for (auto& [k, v] : extra) opts.env[k] = v;
    opts.cwd = root_;
    opts.timeout = std::chrono::seconds(90);
    std::vector<std::string> argv = {testing::ZemkoBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProcess(argv, opts);
  }

  std::string root_;
};

TEST_F(HostileTest, OversizedAndEndlessAnswersEndAsUnreachable) {
  testing::HostilePeers peers(size_t{64} << 20);
  for (const RawHttpServer* s : {&peers.bomber, &peers.endless}) {
    writeLink(root_, s->url(), s->url() + "/gw");
    ProcessResult r = zemko({"status"}, s->url());
    EXPECT_EQ(r.status, 9) << r.out << r.err;
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find("answer larger than 4 MiB"), std::string::npos) << all;
    EXPECT_EQ(all.find("awaiting headers"), std::string::npos) << all;
  }
}

TEST_F(HostileTest, LinkFileThatIsNoRegularFileIsRefused) {
  fs::create_directories(root_ + "/.zemko");
  const std::string file = root_ + "/.zemko/deploy.json";
  fs::create_symlink("/dev/zero", file);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, std::vector<std::string>{"status", "--json"}}) {
    ProcessResult r = zemko(args, "http://127.0.0.1:9");
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    // The link file is named as the command found it, under --dir (by default ".").
    EXPECT_NE((r.out + r.err).find("read ./.zemko/deploy.json: not a regular file"),
              std::string::npos)
        << r.out << r.err;
  }
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  ProcessResult r = zemko({"status"}, "http://127.0.0.1:9");
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_FALSE(r.timed_out);
}

// The platform of these tests: a project list naming `gateway` for "shop", and empty answers.
class FakePlatform {
 public:
  explicit FakePlatform(std::function<std::string()> gateway)
      : server_([this](int fd, const std::string& head, const std::atomic<bool>& alive) {
          std::string body = R"({"services": [], "volumes": []})";
          if (head.starts_with("GET /api/projects ")) {
            body = json{{"projects",
                         {{{"name", "shop"}, {"slug", "shop"}, {"gateway_url", gateway_()}}}}}
                       .dump();
          }
          RawHttpServer::WriteAll(fd, testing::JSONAnswer(200, body), alive);
        }),
        gateway_(std::move(gateway)) {}
  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }
  std::vector<std::string> heads() const { return server_.heads(); }

 private:
  RawHttpServer server_;
  std::function<std::string()> gateway_;
};

TEST_F(HostileTest, UserInfoInPlatformAndGatewayURLsIsRefused) {
  RawHttpServer other([](int fd, const std::string&, const std::atomic<bool>& alive) {
    RawHttpServer::WriteAll(fd, testing::JSONAnswer(200, "{}"), alive);
  });
  std::string gateway;
  FakePlatform platform([&] { return gateway; });
  const std::string hostile = "http://x@127.0.0.1:" + std::to_string(platform.port()) +
                              "@127.0.0.1:" + std::to_string(other.port()) + "/gw/shop";

  // Linking: the platform names a gateway with user-info; nothing is written.
  gateway = hostile;
  ProcessResult link = zemko({"link", "shop"}, platform.url());
  EXPECT_EQ(link.status, 1) << link.err;
  EXPECT_NE(link.err.find("a user name or password before the host is not accepted"),
            std::string::npos)
      << link.err;
  EXPECT_FALSE(fs::exists(root_ + "/.zemko/deploy.json"));

  // Reading: a link file holding one stops before the token goes anywhere.
  writeLink(root_, platform.url(), hostile);
  const size_t before = platform.heads().size();
  ProcessResult status = zemko({"status"}, platform.url());
  EXPECT_EQ(status.status, 4) << status.out << status.err;
  EXPECT_NE((status.out + status.err).find("a user name or password before the host"),
            std::string::npos)
      << status.out << status.err;
  EXPECT_EQ(platform.heads().size(), before);
  EXPECT_TRUE(other.heads().empty());

  // A platform URL with user-info is refused as well.
  const std::string with_user = "http://u@127.0.0.1:" + std::to_string(platform.port());
  ProcessResult relink = zemko({"link", "shop"}, with_user);
  EXPECT_EQ(relink.status, 1) << relink.err;
  EXPECT_NE(relink.err.find("invalid platform URL"), std::string::npos) << relink.err;
  EXPECT_EQ(platform.heads().size(), before);
}

// Counts the openings of the link file while `run` runs.
size_t linkOpenings(const std::string& dir, const std::function<void()>& run) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, (dir + "/.zemko/deploy.json").c_str(), IN_OPEN), 0);
  run();
  size_t opens = 0;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* e = reinterpret_cast<inotify_event*>(buf + off);
      if (e->mask & IN_OPEN) ++opens;
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(fd);
  return opens;
}

TEST_F(HostileTest, ALinkFileIsReadOncePerCommand) {
  std::string gateway;
  FakePlatform platform([&] { return gateway; });
  gateway = platform.url() + "/gw/shop";
  writeLink(root_, platform.url(), gateway);
  testing::WriteFile(root_ + "/zemko.yaml", kOneImageManifest);
  ProcessResult status, deploy;
  EXPECT_EQ(linkOpenings(root_, [&] { status = zemko({"status"}, platform.url()); }), 1u);
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  // The deploy gets past its link phase and fails its build: no engine listens there.
  EXPECT_EQ(linkOpenings(root_,
                         [&] {
                           deploy = zemko({"deploy"}, platform.url(),
                                          {{"DOCKER_HOST", "unix://" + root_ + "/none.sock"},
                                           {"ZEMKO_PROGRESS", "plain"}});
                         }),
            1u);
  EXPECT_EQ(deploy.status, 6) << deploy.out << deploy.err;
}

// A real proxy listener that records what reaches it: requests to this machine never do.
TEST_F(HostileTest, RequestsToThisMachineBypassTheProxy) {
  RawHttpServer proxy([](int fd, const std::string&, const std::atomic<bool>& alive) {
    RawHttpServer::WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", alive);
  });
  std::string gateway;
  FakePlatform platform([&] { return gateway; });
  gateway = platform.url() + "/gw/shop";
  writeLink(root_, platform.url(), gateway);
  for (const char* var : {"http_proxy", "HTTP_PROXY"}) {
    ProcessResult r =
        zemko({"status"}, platform.url(),
              {{var, proxy.url()}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}});
    EXPECT_EQ(r.status, 0) << var << ": " << r.out << r.err;
  }
  EXPECT_TRUE(proxy.heads().empty()) << proxy.heads().front();
  EXPECT_FALSE(platform.heads().empty());
}

}  // namespace
}  // namespace zemko::e2e
