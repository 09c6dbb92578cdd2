#include "base/docker.h"
#include "base/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace zemko::base {
namespace {

// Sets the Docker variables for one case and restores them afterwards.
using Vars = std::map<std::string, std::string>;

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
    DockerEnv env(Vars{{"DOCKER_HOST", "tcp://localhost"}, {"DOCKER_CERT_PATH", dir}});
    EXPECT_EQ(ErrorText(DockerSettingsFromEnv()), "could not read TLS file \"" + dir + "/ca.pem\"");
  }
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) std::ofstream(dir + "/" + f) << "x";
  {
    DockerEnv env(Vars{
        {"DOCKER_HOST", "tcp://localhost"}, {"DOCKER_CERT_PATH", dir}, {"DOCKER_TLS_VERIFY", "0"}});
    auto s = DockerSettingsFromEnv();
    ASSERT_TRUE(s.has_value()) << ErrorText(s);
    EXPECT_TRUE(s->tls);
    EXPECT_TRUE(s->verify);  // any non-empty value turns verification on
    EXPECT_EQ(s->tcp_port, 2376);
    EXPECT_EQ(s->ca_file, dir + "/ca.pem");
    DockerClient c(*s);
    HttpRequest r = c.NewRequest("GET", "/images/x/json");
    EXPECT_EQ(r.url, "https://localhost:2376/v1.41/images/x/json");
    EXPECT_TRUE(r.verify_peer);
  }
  {
    DockerEnv env(Vars{{"DOCKER_API_VERSION", "1.40"}});
    auto s = DockerSettingsFromEnv();
    ASSERT_TRUE(s.has_value());
    DockerClient c(*s);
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
  EXPECT_LT(CompareVersions("1.9", "1.10"), 0);
  EXPECT_EQ(CompareVersions("1.41", "1.41"), 0);
  EXPECT_GT(CompareVersions("1.45", "1.41"), 0);
  EXPECT_GT(CompareVersions("2", "1.99"), 0);
}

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

TEST(DaemonPing, NegotiatesTheVersion) {
  if (!Getenv("DOCKER_HOST")) GTEST_SKIP() << "DOCKER_HOST is not set";
  auto c = DockerClient::FromEnv();
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->Ping(Context::Background()).has_value());
  EXPECT_LE(CompareVersions(c->version(), kDockerMaxAPIVersion), 0);
  EXPECT_GE(CompareVersions(c->version(), "1.30"), 0);
}

}  // namespace
}  // namespace zemko::base
