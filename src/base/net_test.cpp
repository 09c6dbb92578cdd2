// The URL parser, the proxy rules, the answer limits of the HTTP client and the bounded file
// reader, against real loopback servers and real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/http.h"
#include "base/proxy.h"
#include "base/url.h"
#include "support/fuzz_inputs.h"
#include "support/hostile_answers.h"
#include "support/net_checks.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"

namespace zemko::base {
namespace {

using testing::RawHttpServer;

TEST(URL, SplitsWithoutDecoding) {
  struct Case {
    std::string in;
    std::string scheme, userinfo, host, port, path, query;
    bool has_userinfo = false;
  };
  const std::vector<Case> cases = {
      {"https://API.example:8443/a/b?x=1#f", "https", "", "api.example", "8443", "/a/b", "x=1"},
      {"http://[::1]:80/cb", "http", "", "::1", "80", "/cb", ""},
      {"HTTP://h", "http", "", "h", "", "", ""},
      // Two "@": everything before the last one is user-info, and the URL is refused for sending.
      {"https://x@127.0.0.1:7001@127.0.0.1:7002/gw/shop", "https", "x@127.0.0.1:7001", "127.0.0.1",
       "7002", "/gw/shop", "", true},
      {"/callback?state=s&token=t", "", "", "", "", "/callback", "state=s&token=t"},
      {"localhost:3128", "localhost", "", "", "", "3128", ""},
      {"http://a%2fb/", "http", "", "a%2fb", "", "/", ""},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->has_userinfo, c.has_userinfo) << c.in;
    EXPECT_EQ(u->userinfo, c.userinfo) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->query, c.query) << c.in;
  }
  for (const char* bad :
       {"http://h/\x01", "http://h /", "http://[::1/", "http://h:8o/", "1x://h", "://h"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

// ParseServerURL accepts less than ParseURL: the address with two "@" parses in the test above and
// is refused here, since two readers could take different parts of it for the host.
TEST(URL, ServerURLsAreUnambiguous) {
  struct Case {
    std::string in;
    std::string why;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"https://gw.example", ""},
      {"http://127.0.0.1:7002/gw/shop", ""},
      {"https://[::1]:443/x", ""},
      {"https://x@127.0.0.1:7001@127.0.0.1:7002/gw/shop",
       "a user name or password before the host is not accepted"},
      {"https://user:pw@gw.example", "a user name or password before the host is not accepted"},
      {"https://@gw.example", "a user name or password before the host is not accepted"},
      {"gw.example", "no scheme"},
      {"https:///path", "no host"},
      {"https://gw.example:0", "port out of range"},
      {"https://gw.example:65536", "port out of range"},
      {"https://a%2fb.example", "invalid character \"%\" in host"},
      {"https://a\\b.example", "invalid character \"\\\\\" in host"},
      {"https://[fe80::1%25eth0]/", "invalid IPv6 address"},
  };
  for (const Case& c : cases) {
    auto u = ParseServerURL(c.in);
    if (c.why.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(u) << c.in << ": " << u.error().message();
    } else {
      ASSERT_FALSE(u) << c.in;
      EXPECT_EQ(u.error().message(), c.why) << c.in;
    }
  }
  for (const char* h :
       {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"localhost.example", "128.0.0.1", "::2", "0.0.0.0", "example.com"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(Proxy, RulesOfTheDockerTools) {
  struct Case {
    std::string no_proxy, url, want;
  };
  const std::string hp = "http://hp:3128", sp = "http://sp:3128";
  const std::vector<Case> cases = {
      {"", "http://api.example/x", hp},
      {"", "https://api.example/x", sp},
      {"", "ftp://api.example/x", ""},
      // This machine is never proxied, whatever NO_PROXY says.
      {"", "http://127.0.0.1:8080/", ""},
      {"", "http://127.9.9.9/", ""},
      {"", "http://localhost:1/", ""},
      {"", "http://[::1]:2375/", ""},
      {"*", "https://api.example", ""},
      {" * ", "https://api.example", ""},
      {"api.example", "https://api.example", ""},
      {"api.example", "https://eu.api.example", ""},
      {"api.example", "https://xapi.example", sp},
      {".api.example", "https://api.example", sp},
      {".api.example", "https://eu.api.example", ""},
      {"*.api.example", "https://api.example", sp},
      {"*.api.example", "https://eu.api.example", ""},
      {"API.Example", "https://api.example", ""},
      {"other.example, api.example", "https://api.example", ""},
      {"api.example:443", "https://api.example/", ""},
      {"api.example:8443", "https://api.example/", sp},
      {"api.example:8443", "https://api.example:8443/", ""},
      {"10.0.0.0/8", "http://10.1.2.3:2375/", ""},
      {"10.0.0.0/8", "http://11.1.2.3:2375/", hp},
      {"10.1.2.3", "http://10.1.2.3/", ""},
      {"10.1.2.3:2376", "http://10.1.2.3:2375/", hp},
      {"10.1.2.3:2375", "http://10.1.2.3:2375/", ""},
      {"fd00::/8", "http://[fd12::1]/", ""},
      {"[fd12::1]:80", "http://[fd12::1]/", ""},
      {"fd12::1", "http://[fd12::1]:81/", ""},
      {"10.0.0.0/33", "http://10.1.2.3/", hp},
      {":80, ,", "http://api.example/", hp},
  };
  for (const Case& c : cases) {
    // The three settings are the proxy for http, the one for https and the NO_PROXY list, in that
    // order.
    EXPECT_EQ(ProxyFor({"http://hp:3128", "http://sp:3128", c.no_proxy}, c.url), c.want)
        << "NO_PROXY=" << c.no_proxy << " " << c.url;
  }
  EXPECT_EQ(ProxyFor({"hp:3128", "", ""}, "http://api.example"), "http://hp:3128");
  EXPECT_EQ(ProxyFor({"socks5://sp:1080", "", ""}, "http://api.example"), "socks5://sp:1080");
  EXPECT_EQ(ProxyFor({"http://hp:3128", "", ""}, "https://api.example"), "");
}

// Sets environment variables for one test and puts the old values back.
using EnvVars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A variable given without a value is unset. The environment belongs to the whole process, so an
// instance must outlive the requests that depend on it; a second one made later in the same test
// is destroyed first and puts back what the first had set.
class Env {
 public:
  explicit Env(const EnvVars& vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      // The old value is copied before setenv, which may invalidate the pointer from getenv.
      // nullopt keeps a variable that was unset apart from one that was empty.
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  ~Env() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string okAnswer() { return testing::JSONAnswer(200, "{}"); }

// A real proxy listener: what reaches it is recorded and answered, so the test sees which
// requests went through it.
TEST(Proxy, LoopbackGoesDirectAndOtherHostsThroughTheProxy) {
  RawHttpServer proxy([](int fd, const std::string&, const std::atomic<bool>& alive) {
    RawHttpServer::WriteAll(fd, okAnswer(), alive);
  });
  RawHttpServer platform([](int fd, const std::string&, const std::atomic<bool>& alive) {
    RawHttpServer::WriteAll(fd, okAnswer(), alive);
  });
  // Both spellings of each name are set or cleared, so the settings of the machine running the
  // test cannot change the outcome.
  Env env(EnvVars{{"http_proxy", proxy.url()},
                  {"HTTP_PROXY", std::nullopt},
                  {"https_proxy", proxy.url()},
                  {"HTTPS_PROXY", std::nullopt},
                  {"NO_PROXY", std::nullopt},
                  {"no_proxy", std::nullopt},
                  {"ALL_PROXY", std::nullopt},
                  {"all_proxy", std::nullopt}});
  // NO_PROXY is unset here, so the built-in loopback rule alone keeps these two requests, and the
  // Authorization header in them, away from the proxy.
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    HttpRequest req;
    req.url = "http://" + host + ":" + std::to_string(platform.port()) + "/api/projects";
    req.headers.emplace_back("Authorization", "Bearer secret");
    auto resp = HttpDo(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
  }
  EXPECT_EQ(platform.heads().size(), 2u);
  EXPECT_TRUE(proxy.heads().empty()) << proxy.heads().front();

  // A host elsewhere goes through the proxy (which answers for it: nothing leaves the machine).
  HttpRequest far;
  far.url = "http://platform.example/api/projects";
  auto resp = HttpDo(Context::Background(), far);
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(proxy.heads().size(), 1u);
  // A request meant for a proxy carries the whole URL in its first line; a direct one would carry
  // just the path.
  EXPECT_TRUE(proxy.heads()[0].starts_with("GET http://platform.example/api/projects HTTP/1.1"))
      << proxy.heads()[0];

  // Unless NO_PROXY names it: then it is asked for directly (and cannot be found).
  Env direct(EnvVars{{"no_proxy", "example"}});
  // The entry "example" covers platform.example as a subdomain. The request is the same as before
  // and only the environment has changed, so HttpDo has to read it at each call; the unchanged
  // count of one shows that the proxy was not asked.
  auto refused = HttpDo(Context::Background(), far);
  EXPECT_FALSE(refused);
  EXPECT_EQ(proxy.heads().size(), 1u);
}

// Each answer breaks the limit in its own way: the first is small on the wire and grows when
// decompressed, the second has no end, and the third is 2 MiB of spaces against a limit of 1 MiB.
TEST(Http, AnswersAreBoundedBeforeAndAfterDecompression) {
  testing::HostilePeers peers(64 << 20);  // 64 KiB that expand to 64 MiB; an endless answer
  const RawHttpServer& bomber = peers.bomber;
  const RawHttpServer& endless = peers.endless;
  RawHttpServer big([](int fd, const std::string&, const std::atomic<bool>& alive) {
    RawHttpServer::WriteAll(fd, testing::JSONAnswer(200, std::string(2 << 20, ' ')), alive);
  });
  struct Case {
    std::string name, url;
    size_t max_body;
  };
  for (const Case& c : {Case{"compression bomb", bomber.url(), size_t{1} << 20},
                        Case{"endless body", endless.url(), size_t{1} << 20},
                        Case{"long announced body", big.url(), size_t{1} << 20}}) {
    HttpRequest req;
    req.url = c.url;
    req.max_body = c.max_body;
    // Ends the exchange should the size limit fail to stop the endless answer; the exact message
    // below then tells the two endings apart.
    req.timeout = std::chrono::seconds(60);
    auto resp = HttpDo(Context::Background(), req);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(resp.error().message(), "Get \"" + c.url + "\": answer larger than 1 MiB") << c.name;
    EXPECT_NE(resp.error().find<NetworkError>(), nullptr) << c.name;
  }
  // Within the limit the decompressed answer arrives whole.
  HttpRequest req;
  req.url = bomber.url();
  // The limit is inclusive: the body expands to exactly 64 MiB, the same as max_body.
  req.max_body = size_t{64} << 20;
  auto resp = HttpDo(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body.size(), size_t{64} << 20);
}

// No max_body is set and on_body keeps returning true, so the time limit is what has to end this
// exchange.
TEST(Http, TimeLimitCoversTheWholeBodyAndSaysWhereItRanOut) {
  RawHttpServer endless([](int fd, const std::string&, const std::atomic<bool>& alive) {
    testing::EndlessChunkedAnswer(fd, alive);
  });
  HttpRequest req;
  req.url = endless.url();
  req.timeout = std::chrono::seconds(1);
  size_t got = 0;
  req.on_body = [&](std::string_view chunk) {
    got += chunk.size();
    return true;
  };
  auto resp = HttpDo(Context::Background(), req);
  ASSERT_FALSE(resp);
  const std::string& msg = resp.error().message();
  EXPECT_NE(msg.find("no complete answer within 1s (body still arriving after "), std::string::npos)
      << msg;
  EXPECT_EQ(msg.find("awaiting headers"), std::string::npos) << msg;
  EXPECT_GT(got, 0u);
  const NetworkError* n = resp.error().find<NetworkError>();
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->timeout);
}

// Links are followed and judged by their target: "to-small" reads as the file, "zero" is refused
// as a device. /dev/zero would never end and opening a fifo with no writer can block, so a reader
// without the file type check could hang here.
TEST(File, OnlyRegularFilesOfBoundedSize) {
  testing::TempDir tmp("zemko-file-test-");
  const std::string dir = tmp.path;
  std::ofstream(dir + "/small") << "{\"a\": 1}";
  std::ofstream(dir + "/big") << std::string(2000, 'x');
  std::filesystem::create_symlink("/dev/zero", dir + "/zero");
  std::filesystem::create_symlink("small", dir + "/to-small");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir + "/folder");

  // Two layers come back: the Result fails when the path cannot be read as asked, and the optional
  // inside it is empty when there is no such file, so a missing file is not an error.
  auto small = ReadRegularFile(dir + "/small", 1000);
  ASSERT_TRUE(small && *small);
  EXPECT_EQ(**small, "{\"a\": 1}");
  auto linked = ReadRegularFile(dir + "/to-small", 1000);
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ(**linked, "{\"a\": 1}");
  auto missing = ReadRegularFile(dir + "/missing", 1000);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  struct Case {
    std::string name, want;
  };
  for (const Case& c : {Case{"big", "read " + dir + "/big: larger than 1000 bytes"},
                        Case{"zero", "read " + dir + "/zero: not a regular file"},
                        Case{"fifo", "read " + dir + "/fifo: not a regular file"},
                        Case{"folder", "read " + dir + "/folder: not a regular file"}}) {
    auto r = ReadRegularFile(dir + "/" + c.name, 1000);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(LimitText(4 << 20), "4 MiB");
  EXPECT_EQ(LimitText(64 << 10), "64 KiB");
}

// The inputs kept for the fuzz targets of the proxy rules and the bounded reader.
TEST(NetFuzzInputs, KeepTheirProperties) {
  // The check returns "" when the properties hold and otherwise a text that the failed comparison
  // prints, next to the name of the input.
  for (const auto& [name, input] : testing::FuzzInputs(ZEMKO_TESTDATA_DIR "/proxy_rules_fuzz")) {
    EXPECT_EQ(testing::CheckProxyRules(input), "") << name;
  }
  for (const auto& [name, input] : testing::FuzzInputs(ZEMKO_TESTDATA_DIR "/bounded_read_fuzz")) {
    EXPECT_EQ(testing::CheckBoundedRead(input), "") << name;
  }
}

}  // namespace
}  // namespace zemko::base
