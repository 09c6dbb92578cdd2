/*
 * Checks how the Docker variables become an endpoint, TLS files and an API version, how a ping
 * settles the version put into request paths, and how a daemon's error answer is worded. Settings
 * come from the process environment, so the cases that choose variables hold a scoped guard that
 * must be built before the settings are read. Negotiation runs against an in-process HTTP server,
 * and cancellation against a listener that never answers. The last case talks to the real daemon
 * that DOCKER_HOST names and compares the result with what that daemon reports.
 */
#include "base/docker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/env.h"
#include "support/loopback_server.h"
#include "support/require.h"
#include "support/stall_listener.h"

namespace zemko::base {
namespace {

// Sets the Docker variables for one case and restores them afterwards.
using Vars = std::map<std::string, std::string>;

// The constructor clears four variables before it sets the given ones, so a developer's own
// DOCKER_HOST cannot leak into a case. Only those four are saved: a name outside the list would
// stay set after the case. The environment belongs to the whole process, so guards must not
// overlap.
class DockerEnv {
 public:
  explicit DockerEnv(const std::map<std::string, std::string>& vars) {
    for (const char* name :
         {"DOCKER_HOST", "DOCKER_API_VERSION", "DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~DockerEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  // nullopt records that the variable was unset, which differs from set but empty; the destructor
  // unsets the first kind and writes back the second.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DockerSettings, HostForms) {
  struct Case {
    std::string host;
    std::string unix_socket, tcp_host;
    int port;
    std::string base;
  };
  const Case cases[] = {
      {"", "/var/run/docker.sock", "", 0, ""},
      {"unix:///tmp/d.sock", "/tmp/d.sock", "", 0, ""},
      {"unix://", "/var/run/docker.sock", "", 0, ""},
      {"tcp://127.0.0.1:2375", "", "127.0.0.1", 2375, ""},
      {"tcp://example.com", "", "example.com", 2375, ""},
      {"tcp://[::1]:1234/base/", "", "::1", 1234, "/base"},
  };
  for (const auto& c : cases) {
    // An empty host in the table means DOCKER_HOST stays unset, not that it is set to an empty
    // text.
    DockerEnv env(c.host.empty() ? std::map<std::string, std::string>{}
                                 : std::map<std::string, std::string>{{"DOCKER_HOST", c.host}});
    auto s = DockerSettingsFromEnv();
    ASSERT_TRUE(s.has_value()) << c.host << ": " << ErrorText(s);
    EXPECT_EQ(s->unix_socket, c.unix_socket) << c.host;
    EXPECT_EQ(s->tcp_host, c.tcp_host) << c.host;
    EXPECT_EQ(s->tcp_port, c.port) << c.host;
    EXPECT_EQ(s->base_path, c.base) << c.host;
    EXPECT_FALSE(s->tls);
  }
  // In order: a foreign scheme, no scheme at all, a missing host, and a port that is not a number.
  for (const char* bad : {"http://x", "example.com:2375", "tcp://:12", "tcp://h:port"}) {
    DockerEnv env(Vars{{"DOCKER_HOST", bad}});
    auto s = DockerSettingsFromEnv();
    EXPECT_FALSE(s.has_value()) << bad;
  }
}

TEST(DockerSettings, TlsAndVersion) {
  char tmpl[] = "/tmp/zemko-docker-certs-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  {
    // The folder exists but is still empty, so of the three missing files the error names ca.pem.
    // DOCKER_CERT_PATH alone is enough to have the files looked for.
    DockerEnv env(Vars{{"DOCKER_HOST", "tcp://localhost"}, {"DOCKER_CERT_PATH", dir}});
    EXPECT_EQ(ErrorText(DockerSettingsFromEnv()), "could not read TLS file \"" + dir + "/ca.pem\"");
  }
  // One letter is no certificate, yet the settings below load: they need the files to be readable
  // and leave the contents unparsed.
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) std::ofstream(dir + "/" + f) << "x";
  {
    DockerEnv env(Vars{
        {"DOCKER_HOST", "tcp://localhost"}, {"DOCKER_CERT_PATH", dir}, {"DOCKER_TLS_VERIFY", "0"}});
    auto s = DockerSettingsFromEnv();
    ASSERT_TRUE(s.has_value()) << ErrorText(s);
    EXPECT_TRUE(s->tls);
    EXPECT_TRUE(s->verify);  // any non-empty value turns verification on
    // With TLS on, the port left out of the host becomes 2376 instead of 2375.
    EXPECT_EQ(s->tcp_port, 2376);
    EXPECT_EQ(s->ca_file, dir + "/ca.pem");
    DockerClient c(*s);
    HttpRequest r = c.NewRequest("GET", "/images/x/json");
    // No ping has run yet, so the path carries this client's highest version, 1.52.
    EXPECT_EQ(r.url, "https://localhost:2376/v1.52/images/x/json");
    EXPECT_TRUE(r.verify_peer);
  }
  {
    DockerEnv env(Vars{{"DOCKER_API_VERSION", "1.40"}});
    auto s = DockerSettingsFromEnv();
    ASSERT_TRUE(s.has_value());
    DockerClient c(*s);
    // A unix socket has no host name, so the URL carries the fixed name "docker". The version from
    // the variable applies without a ping.
    EXPECT_EQ(c.NewRequest("POST", "/build").url, "http://docker/v1.40/build");
  }
  {
    DockerEnv env(Vars{{"DOCKER_API_VERSION", "abc"}});
    EXPECT_EQ(ErrorText(DockerSettingsFromEnv()),
              "invalid DOCKER_API_VERSION \"abc\" (want a version such as 1.41)");
  }
  std::filesystem::remove_all(dir);
}

TEST(DockerSettings, VersionOrder) {
  // Compared as text, "1.9" would come after "1.10"; by number, 9 is below 10.
  EXPECT_LT(CompareVersions("1.9", "1.10"), 0);
  EXPECT_EQ(CompareVersions("1.41", "1.41"), 0);
  EXPECT_GT(CompareVersions("1.45", "1.41"), 0);
  // The first component decides, even when the texts differ in length.
  EXPECT_GT(CompareVersions("2", "1.99"), 0);
}

// The wording falls back in three steps: the JSON message, then the body without its final
// newline, then the status code when the body is empty.
TEST(DaemonError, MessageOrBody) {
  HttpResponse r;
  r.status = 404;
  r.body = "{\"message\":\"No such image: x:1\"}\n";
  EXPECT_EQ(DaemonError(r).message(), "Error response from daemon: No such image: x:1");
  r.body = "client version 1.11 is too old\n";
  EXPECT_EQ(DaemonError(r).message(), "Error response from daemon: client version 1.11 is too old");
  r.body = "";
  EXPECT_EQ(DaemonError(r).message(), "Error response from daemon: status 404");
}

// A stand-in daemon answering the ping with a given Api-Version (and /version with a minimum).
TEST(DaemonPing, AdoptsTheHighestCommonVersionOrExplains) {
  struct Case {
    std::string api, min;
    std::string adopted;  // empty when the ping must fail
    std::string error;
  };
  // The outcome is the lower of 1.52 and the daemon's version: 1.41 gives 1.41, 1.60 gives 1.52,
  // and no version gives 1.24. It fails when the ranges do not meet, either because the daemon's
  // minimum 1.55 is above 1.52 or because its maximum 1.20 is below 1.24.
  const std::vector<Case> cases = {
      {"1.41", "1.12", "1.41", ""},
      {"1.51", "1.44", "1.51", ""},
      {"1.52", "1.44", "1.52", ""},
      {"1.60", "1.40", "1.52", ""},
      {"", "", "1.24", ""},
      {"1.60", "1.55", "",
       "speaks Engine API versions 1.55 to 1.60; zemko speaks 1.24 to 1.52 — upgrade zemko, or set "
       "DOCKER_API_VERSION to a version both speak"},
      {"1.20", "1.12", "",
       "speaks Engine API version 1.20 at most; zemko speaks 1.24 to 1.52 — upgrade Docker"},
  };
  for (const Case& c : cases) {
    testing::LoopbackServer daemon;
    daemon.server().Get("/_ping", [&](const httplib::Request&, httplib::Response& res) {
      // An empty version leaves the header out, which is what leads to the assumed 1.24.
      if (!c.api.empty()) res.set_header("Api-Version", c.api);
      res.set_content("OK", "text/plain");
    });
    // The ping's header gives only the highest version; the minimum quoted in the 1.55 case comes
    // from here.
    daemon.server().Get("/version", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ApiVersion\":\"" + c.api + "\",\"MinAPIVersion\":\"" + c.min + "\"}",
                      "application/json");
    });
    daemon.start();
    DockerEnv env(Vars{{"DOCKER_HOST", "tcp://127.0.0.1:" + daemon.url().substr(17)}});
    auto client = DockerClient::FromEnv();
    ASSERT_TRUE(client.has_value()) << ErrorText(client);
    auto ping = client->Ping(Context::Background());
    if (c.adopted.empty()) {
      ASSERT_FALSE(ping.has_value()) << c.api;
      EXPECT_NE(ping.error().message().find(c.error), std::string::npos) << ping.error().message();
      EXPECT_NE(ping.error().find<DockerVersionMismatch>(), nullptr);
    } else {
      ASSERT_TRUE(ping.has_value()) << c.api << ": " << ErrorText(ping);
      EXPECT_EQ(client->version(), c.adopted) << c.api;
      // The closing slash makes the version match whole: "/v1.5/" is not found in
      // "/v1.52/version".
      EXPECT_NE(client->NewRequest("GET", "/version").url.find("/v" + c.adopted + "/"),
                std::string::npos);
    }
  }
  // DOCKER_API_VERSION wins over negotiation.
  testing::LoopbackServer daemon;
  daemon.server().Get("/_ping", [](const httplib::Request&, httplib::Response& res) {
    // 1.51 lies within the client's range, so negotiation would have chosen it; ending at 1.43
    // shows that the variable decided.
    res.set_header("Api-Version", "1.51");
    res.set_content("OK", "text/plain");
  });
  daemon.start();
  DockerEnv env(Vars{{"DOCKER_HOST", "tcp://127.0.0.1:" + daemon.url().substr(17)},
                     {"DOCKER_API_VERSION", "1.43"}});
  auto client = DockerClient::FromEnv();
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->Ping(Context::Background()).has_value());
  EXPECT_EQ(client->version(), "1.43");
}

// The build session's connection to a TCP daemon that never answers ends within 200 ms of
// cancellation instead of waiting for the system's connection time-out.
TEST(DaemonHijack, CancellationEndsAConnectionAttempt) {
  testing::StallListener daemon(/*full_backlog=*/true);
  DockerEnv env(Vars{{"DOCKER_HOST", "tcp://" + daemon.host()}});
  auto client = DockerClient::FromEnv();
  ASSERT_TRUE(client.has_value()) << ErrorText(client);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Clock::time_point cancelled;
  std::jthread canceller([&, c = cancel] {
    // The pause gives Hijack time to be waiting in its connection attempt when the cancellation
    // comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelled = Clock::now();
    c();
  });
  auto conn = client->Hijack(ctx, "/session", "h2c", {});
  auto returned = Clock::now();
  // The join comes before `cancelled` is read, because the other thread writes it. `returned` is
  // taken earlier so that the join does not count towards the 200 ms.
  canceller.join();
  ASSERT_FALSE(conn.has_value());
  // A return before the cancellation would make the difference below negative and pass it;
  // requiring the Canceled error rules that out.
  EXPECT_TRUE(conn.error().is(Canceled())) << conn.error().message();
  EXPECT_LT(returned - cancelled, std::chrono::milliseconds(200));
}

// No guard here: the caller's own variables choose the daemon. A DOCKER_API_VERSION among them
// would replace negotiation, so it must be unset or equal to the version expected below.
TEST(DaemonPing, NegotiatesTheVersion) {
  ZEMKO_REQUIRE_PEER(Getenv("DOCKER_HOST"), "a Docker daemon (DOCKER_HOST)");
  auto c = DockerClient::FromEnv();
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->Ping(Context::Background()).has_value());
  // The daemon's own highest version, read without a version in the path.
  HttpRequest req = c->NewRequest("GET", "");
  // The request was built with an empty path so that the last "/v" is the version's own; with
  // "/version" as the path, rfind would stop there and keep the version.
  req.url = req.url.substr(0, req.url.rfind("/v")) + "/version";
  auto v = HttpDo(Context::Background(), req);
  ASSERT_TRUE(v.has_value()) << ErrorText(v);
  std::string theirs = nlohmann::json::parse(v->body).value("ApiVersion", "");
  ASSERT_FALSE(theirs.empty()) << v->body;
  // A daemon at 1.47 should give 1.47, and one at 1.60 should give 1.52.
  std::string want = CompareVersions(theirs, kDockerMaxAPIVersion) < 0
                         ? theirs
                         : std::string(kDockerMaxAPIVersion);
  EXPECT_EQ(c->version(), want) << "daemon API " << theirs;
  // Every request now goes out with that version, and the daemon accepts it.
  auto info = c->Do(Context::Background(), c->NewRequest("GET", "/version"));
  ASSERT_TRUE(info.has_value()) << ErrorText(info);
  EXPECT_EQ(info->status, 200) << info->body;
}

}  // namespace
}  // namespace zemko::base
