#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "engine/client.h"
#include "engine/docker_context.h"
#include "engine/hijack.h"
#include "engine/stream.h"
#include "engine/version.h"
#include "support/cancel_later.h"
#include "support/children.h"
#include "support/loopback_server.h"
#include "support/raw_http_server.h"
#include "support/require.h"
#include "support/stall_listener.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace zemko::engine {
namespace {

using namespace zemko::base;

// Sets the Docker variables for one case and restores them afterwards.
using Vars = std::map<std::string, std::string>;

class DockerEnv {
 public:
  explicit DockerEnv(const std::map<std::string, std::string>& vars) {
    for (const char* name : {"DOCKER_HOST", "DOCKER_API_VERSION", "DOCKER_CERT_PATH",
                             "DOCKER_TLS_VERIFY", "DOCKER_CONTEXT", "DOCKER_CONFIG"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    // No configuration of the user's own (and so no current context) unless a case names one.
    ::setenv("DOCKER_CONFIG", "/nonexistent/zemko-test-docker-config", 1);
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
    auto s = SettingsFromEnv();
    ASSERT_TRUE(s.has_value()) << c.host << ": " << ErrorText(s);
    EXPECT_EQ(s->unix_socket, c.unix_socket) << c.host;
    EXPECT_EQ(s->tcp_host, c.tcp_host) << c.host;
    EXPECT_EQ(s->tcp_port, c.port) << c.host;
    EXPECT_EQ(s->base_path, c.base) << c.host;
    EXPECT_FALSE(s->tls);
  }
}

TEST(DockerSettings, BadHostsSayWhatIsWrong) {
  struct Case {
    std::string host, message;
  };
  const Case cases[] = {
      {"http://x",
       R"(unable to parse docker host "http://x" (supported: unix://, tcp://, ssh://))"},
      {"example.com:2375",
       R"(unable to parse docker host "example.com:2375" (supported: unix://, tcp://, ssh://))"},
      {"tcp://:12", R"(unable to parse docker host "tcp://:12")"},
      {"tcp://[::1", R"(unable to parse docker host "tcp://[::1")"},
      {"tcp://h:port", R"(unable to parse docker host "tcp://h:port": invalid port "port")"},
      {"tcp://h:70000", R"(unable to parse docker host "tcp://h:70000": invalid port "70000")"},
      {"ssh://", R"(unable to parse docker host "ssh://": no host)"},
      {"ssh://u:pw@h",
       R"(unable to parse docker host "ssh://u:pw@h": plain-text password is not supported)"},
      {"ssh://@h", R"(unable to parse docker host "ssh://@h": empty user name)"},
      {"ssh://h?x=1", R"(unable to parse docker host "ssh://h?x=1": no query or fragment allowed)"},
      {"ssh://[::1]x", R"(unable to parse docker host "ssh://[::1]x": unexpected text after ])"},
      {"ssh://h:0", R"(unable to parse docker host "ssh://h:0": invalid port "0")"},
  };
  for (const auto& c : cases) {
    DockerEnv env(Vars{{"DOCKER_HOST", c.host}});
    EXPECT_EQ(ErrorText(SettingsFromEnv()), c.message) << c.host;
  }
}

TEST(DockerSettings, TlsAndVersion) {
  testing::TempDir certs("zemko-docker-certs-");
  const std::string& dir = certs.path;
  {
    DockerEnv env(Vars{{"DOCKER_HOST", "tcp://localhost"}, {"DOCKER_CERT_PATH", dir}});
    EXPECT_EQ(ErrorText(SettingsFromEnv()), "could not read TLS file \"" + dir + "/ca.pem\"");
  }
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) std::ofstream(dir + "/" + f) << "x";
  {
    DockerEnv env(Vars{
        {"DOCKER_HOST", "tcp://localhost"}, {"DOCKER_CERT_PATH", dir}, {"DOCKER_TLS_VERIFY", "0"}});
    auto s = SettingsFromEnv();
    ASSERT_TRUE(s.has_value()) << ErrorText(s);
    EXPECT_TRUE(s->tls);
    EXPECT_TRUE(s->verify);  // any non-empty value turns verification on
    EXPECT_EQ(s->tcp_port, 2376);
    EXPECT_EQ(s->ca_file, dir + "/ca.pem");
    Client c(*s);
    HttpRequest r = c.NewRequest("GET", "/images/x/json");
    EXPECT_EQ(r.url, "https://localhost:2376/v1.52/images/x/json");
    EXPECT_TRUE(r.verify_peer);
  }
  {
    DockerEnv env(Vars{{"DOCKER_API_VERSION", "1.40"}});
    auto s = SettingsFromEnv();
    ASSERT_TRUE(s.has_value());
    Client c(*s);
    EXPECT_EQ(c.NewRequest("POST", "/build").url, "http://docker/v1.40/build");
  }
  {
    DockerEnv env(Vars{{"DOCKER_API_VERSION", "abc"}});
    EXPECT_EQ(ErrorText(SettingsFromEnv()),
              "invalid DOCKER_API_VERSION \"abc\" (want a version such as 1.41)");
  }
}

// A Docker configuration folder holding contexts as the Docker CLI stores them.
class DockerConfig {
 public:
  const std::string& dir() const { return dir_; }
  // Stores context `name` with `host`; `tls` writes ca.pem, cert.pem and key.pem for it.
  void Context(const std::string& name, const std::string& host, bool tls = false,
               bool skip_verify = false) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(name.data(), name.size(), md, &len, EVP_sha256(), nullptr);
    std::string id;
    for (unsigned char c : md) id += fmt::format("{:02x}", c);
    std::filesystem::create_directories(dir_ + "/contexts/meta/" + id);
    nlohmann::json meta = {
        {"Name", name},
        {"Metadata", nlohmann::json::object()},
        {"Endpoints", {{"docker", {{"Host", host}, {"SkipTLSVerify", skip_verify}}}}}};
    std::ofstream(dir_ + "/contexts/meta/" + id + "/meta.json") << meta.dump();
    if (tls) {
      std::string t = dir_ + "/contexts/tls/" + id + "/docker";
      std::filesystem::create_directories(t);
      for (const char* f : {"/ca.pem", "/cert.pem", "/key.pem"}) std::ofstream(t + f) << "x";
      tls_dirs_[name] = t;
    }
  }
  void Current(const std::string& name) {
    std::ofstream(dir_ + "/config.json") << nlohmann::json{{"currentContext", name}}.dump();
  }
  std::string TlsDir(const std::string& name) { return tls_dirs_[name]; }
  // Makes the empty TLS folder of context `name`, for a case to fill with files of its choice.
  std::string EmptyTlsDir(const std::string& name) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(name.data(), name.size(), md, &len, EVP_sha256(), nullptr);
    std::string t = dir_ + "/contexts/tls/";
    for (unsigned char c : md) t += fmt::format("{:02x}", c);
    t += "/docker";
    std::filesystem::create_directories(t);
    return t;
  }

 private:
  testing::TempDir tmp_{"zemko-docker-config-"};
  std::string dir_ = tmp_.path;
  std::map<std::string, std::string> tls_dirs_;
};

TEST(DockerSettings, ContextsChooseTheEndpoint) {
  DockerConfig cfg;
  cfg.Context("remote", "tcp://10.0.0.9:2376", true);
  cfg.Context("lax", "tcp://10.0.0.8:2376", false, true);
  cfg.Context("local", "unix:///run/other.sock");
  cfg.Context("far", "ssh://me@build.example:2222");
  cfg.Current("local");
  struct Case {
    std::string name;
    Vars vars;
    std::string host;  // "" when an error is expected
    std::string error;
  };
  const std::vector<Case> cases = {
      {"current context", {}, "unix:///run/other.sock", ""},
      {"DOCKER_CONTEXT beats the configuration",
       {{"DOCKER_CONTEXT", "far"}},
       "ssh://me@build.example:2222",
       ""},
      {"DOCKER_HOST beats every context",
       {{"DOCKER_CONTEXT", "nosuch"}, {"DOCKER_HOST", "unix:///x.sock"}},
       "unix:///x.sock",
       ""},
      {"default means the environment",
       {{"DOCKER_CONTEXT", "default"}},
       "unix:///var/run/docker.sock",
       ""},
      {"unknown name in DOCKER_CONTEXT",
       {{"DOCKER_CONTEXT", "nosuch"}},
       "",
       "Docker context \"nosuch\" (set by DOCKER_CONTEXT) does not exist"},
  };
  for (const Case& c : cases) {
    Vars vars = c.vars;
    vars["DOCKER_CONFIG"] = cfg.dir();
    DockerEnv env(vars);
    auto s = SettingsFromEnv();
    if (c.host.empty()) {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.name << ": " << ErrorText(s);
    EXPECT_EQ(s->host, c.host) << c.name;
  }
  {
    cfg.Current("gone");
    DockerEnv env(Vars{{"DOCKER_CONFIG", cfg.dir()}});
    EXPECT_EQ(ErrorText(SettingsFromEnv())
                  .find("Docker context \"gone\" (set by "
                        "currentContext in " +
                        cfg.dir() + "/config.json) does not exist"),
              0u);
  }
  {
    // A context's TLS material turns TLS on for its tcp host, checked unless it skips checks.
    DockerEnv env(Vars{{"DOCKER_CONFIG", cfg.dir()}, {"DOCKER_CONTEXT", "remote"}});
    auto s = SettingsFromEnv();
    ASSERT_TRUE(s.has_value()) << ErrorText(s);
    EXPECT_TRUE(s->tls);
    EXPECT_TRUE(s->verify);
    EXPECT_EQ(s->ca_file, cfg.TlsDir("remote") + "/ca.pem");
    EXPECT_EQ(s->tcp_host, "10.0.0.9");
  }
  {
    DockerEnv env(Vars{{"DOCKER_CONFIG", cfg.dir()}, {"DOCKER_CONTEXT", "lax"}});
    auto s = SettingsFromEnv();
    ASSERT_TRUE(s.has_value()) << ErrorText(s);
    EXPECT_TRUE(s->tls);
    EXPECT_FALSE(s->verify);
  }
}

TEST(DockerSettings, TlsOnlyForTcpAndTheConfigurationFolderByDefault) {
  DockerConfig cfg;
  for (const char* f : {"/ca.pem", "/cert.pem", "/key.pem"}) std::ofstream(cfg.dir() + f) << "x";
  {
    // DOCKER_TLS_VERIFY alone: the configuration folder's certificates, checked.
    DockerEnv env(Vars{{"DOCKER_CONFIG", cfg.dir()},
                       {"DOCKER_TLS_VERIFY", "1"},
                       {"DOCKER_HOST", "tcp://127.0.0.1:2376"}});
    auto s = SettingsFromEnv();
    ASSERT_TRUE(s.has_value()) << ErrorText(s);
    EXPECT_TRUE(s->tls);
    EXPECT_TRUE(s->verify);
    EXPECT_EQ(s->cert_file, cfg.dir() + "/cert.pem");
    EXPECT_EQ(Client(*s).NewRequest("GET", "/x").url.substr(0, 8), "https://");
  }
  {
    // A unix socket stays plain whatever the TLS variables say.
    DockerEnv env(Vars{{"DOCKER_CERT_PATH", cfg.dir()},
                       {"DOCKER_TLS_VERIFY", "1"},
                       {"DOCKER_HOST", "unix:///tmp/d.sock"}});
    auto s = SettingsFromEnv();
    ASSERT_TRUE(s.has_value()) << ErrorText(s);
    EXPECT_FALSE(s->tls);
    EXPECT_TRUE(Client(*s).NewRequest("GET", "/x").cert_file.empty());
  }
}

TEST(DockerSettings, SSHHosts) {
  struct Case {
    std::string host;
    std::vector<std::string> argv;  // empty when the host is refused
  };
  const std::vector<Case> cases = {
      {"ssh://build.example",
       {"ssh", "-o", "ConnectTimeout=30", "-T", "--", "build.example", "docker", "system",
        "dial-stdio"}},
      {"ssh://me@10.1.2.3:2222/run/user/1000/docker.sock",
       {"ssh", "-o", "ConnectTimeout=30", "-T", "-l", "me", "-p", "2222", "--", "10.1.2.3",
        "docker", "--host", "'unix:///run/user/1000/docker.sock'", "system", "dial-stdio"}},
      {"ssh://h/var/run/docker-1.2_x+y,z:w@v=u.sock",
       {"ssh", "-o", "ConnectTimeout=30", "-T", "--", "h", "docker", "--host",
        "'unix:///var/run/docker-1.2_x+y,z:w@v=u.sock'", "system", "dial-stdio"}},
      {"ssh://[::1]:22",
       {"ssh", "-o", "ConnectTimeout=30", "-T", "-p", "22", "--", "::1", "docker", "system",
        "dial-stdio"}},
      {"ssh://-oProxyCommand=x",
       {"ssh", "-o", "ConnectTimeout=30", "-T", "--", "-oProxyCommand=x", "docker", "system",
        "dial-stdio"}},
      {"ssh://me:secret@host", {}},
      {"ssh://host:port", {}},
      {"ssh://", {}},
      {"ssh://host?x=1", {}},
      // The socket path reaches the remote shell: anything it could interpret is refused.
      {"ssh://root@host/path;touch${IFS}/tmp/x", {}},
      {"ssh://host/run/$(id)/docker.sock", {}},
      {"ssh://host/run/`id`", {}},
      {"ssh://host/a b", {}},
      {"ssh://host/a'b", {}},
      {"ssh://host/a\"b", {}},
      {"ssh://host/a|b", {}},
      {"ssh://host/a&b", {}},
      {"ssh://host/a\\b", {}},
      {"ssh://host/a*", {}},
      {"ssh://host/~root/s", {}},
      {"ssh://host/a%20b", {}},
  };
  for (const Case& c : cases) {
    DockerEnv env(Vars{{"DOCKER_HOST", c.host}});
    auto s = SettingsFromEnv();
    if (c.argv.empty()) {
      EXPECT_FALSE(s.has_value()) << c.host;
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.host << ": " << ErrorText(s);
    EXPECT_EQ(SSHCommand(*s), c.argv) << c.host;
    EXPECT_EQ(Client(*s).NewRequest("GET", "/x").url.substr(0, 14), "http://docker/");
  }
  DockerEnv env(Vars{{"DOCKER_HOST", "ssh://root@host/path;touch${IFS}/tmp/x"}});
  auto refused = SettingsFromEnv();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "unable to parse docker host \"ssh://root@host/path;touch${IFS}/tmp/x\": the socket "
            "path \"/path;touch${IFS}/tmp/x\" holds \";\", which the remote shell would "
            "interpret (a path of letters, digits and / . _ - + , : @ = is accepted)");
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

// A stand-in daemon answering the ping with a given Api-Version (and /version with a minimum).
TEST(DaemonPing, AdoptsTheHighestCommonVersionOrExplains) {
  struct Case {
    std::string api, min;
    std::string adopted;  // empty when the ping must fail
    std::string error;
  };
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
      if (!c.api.empty()) res.set_header("Api-Version", c.api);
      res.set_content("OK", "text/plain");
    });
    daemon.server().Get("/version", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ApiVersion\":\"" + c.api + "\",\"MinAPIVersion\":\"" + c.min + "\"}",
                      "application/json");
    });
    daemon.start();
    DockerEnv env(Vars{{"DOCKER_HOST", "tcp://127.0.0.1:" + daemon.url().substr(17)}});
    auto client = Client::FromEnv();
    ASSERT_TRUE(client.has_value()) << ErrorText(client);
    auto ping = client->Ping(Context::Background());
    if (c.adopted.empty()) {
      ASSERT_FALSE(ping.has_value()) << c.api;
      EXPECT_NE(ping.error().message().find(c.error), std::string::npos) << ping.error().message();
      EXPECT_NE(ping.error().find<VersionMismatch>(), nullptr);
    } else {
      ASSERT_TRUE(ping.has_value()) << c.api << ": " << ErrorText(ping);
      EXPECT_EQ(client->version(), c.adopted) << c.api;
      EXPECT_NE(client->NewRequest("GET", "/version").url.find("/v" + c.adopted + "/"),
                std::string::npos);
    }
  }
  // DOCKER_API_VERSION wins over negotiation.
  testing::LoopbackServer daemon;
  daemon.server().Get("/_ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Api-Version", "1.51");
    res.set_content("OK", "text/plain");
  });
  daemon.start();
  DockerEnv env(Vars{{"DOCKER_HOST", "tcp://127.0.0.1:" + daemon.url().substr(17)},
                     {"DOCKER_API_VERSION", "1.43"}});
  auto client = Client::FromEnv();
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->Ping(Context::Background()).has_value());
  EXPECT_EQ(client->version(), "1.43");
}

// The build session's connection to a TCP daemon that never answers ends within 200 ms of
// cancellation instead of waiting for the system's connection time-out.
TEST(DaemonHijack, CancellationEndsAConnectionAttempt) {
  testing::StallListener daemon(/*full_backlog=*/true);
  DockerEnv env(Vars{{"DOCKER_HOST", "tcp://" + daemon.host()}});
  auto client = Client::FromEnv();
  ASSERT_TRUE(client.has_value()) << ErrorText(client);
  auto [ctx, cancel] = WithCancel(Context::Background());
  testing::CancelLater canceller(cancel, std::chrono::milliseconds(300));
  auto conn = Hijack(ctx, *client, "/session", "h2c", {});
  auto returned = Clock::now();
  const Clock::time_point cancelled = canceller.at();
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().is(Canceled())) << conn.error().message();
  EXPECT_LT(returned - cancelled, std::chrono::milliseconds(200));
}

// A listening unix socket at `path`, as a running service leaves it.
int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd, 1), 0);
  return fd;
}

// Without a chosen endpoint, the hint names the sockets that exist and how to choose them; it
// points at Podman's places when no Podman socket exists; a chosen endpoint gets no hint.
TEST(OtherEngineHint, NamesSocketsThatExist) {
  testing::TempDir run;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", run.path.c_str(), 1);
  {
    DockerEnv env(Vars{});
    std::string hint = OtherEngineHint();
    EXPECT_NE(hint.find("using Podman? start its service"), std::string::npos) << hint;
    EXPECT_NE(hint.find("export DOCKER_HOST=unix://" + run.path + "/podman/podman.sock"),
              std::string::npos)
        << hint;
    EXPECT_EQ(hint.find("rootless"), std::string::npos) << hint;

    std::filesystem::create_directories(run.path + "/podman");
    int podman = listenAt(run.path + "/podman/podman.sock");
    int rootless = listenAt(run.path + "/docker.sock");
    hint = OtherEngineHint();
    EXPECT_NE(hint.find("Podman's Docker-compatible service listens at " + run.path +
                        "/podman/podman.sock: export DOCKER_HOST=unix://" + run.path +
                        "/podman/podman.sock"),
              std::string::npos)
        << hint;
    EXPECT_NE(hint.find("a rootless Docker daemon listens at " + run.path + "/docker.sock"),
              std::string::npos)
        << hint;
    EXPECT_EQ(hint.find("using Podman?"), std::string::npos) << hint;
    ::close(podman);
    ::close(rootless);
  }
  {
    DockerEnv env(Vars{{"DOCKER_HOST", "unix:///nowhere.sock"}});
    EXPECT_EQ(OtherEngineHint(), "");
  }
  if (restore) {
    ::setenv("XDG_RUNTIME_DIR", restore->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(DaemonPing, NegotiatesTheVersion) {
  ZEMKO_REQUIRE_PEER(Getenv("DOCKER_HOST"), "a Docker daemon (DOCKER_HOST)");
  auto c = Client::FromEnv();
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->Ping(Context::Background()).has_value());
  // The daemon's own highest version, read without a version in the path.
  HttpRequest req = c->NewRequest("GET", "");
  req.url = req.url.substr(0, req.url.rfind("/v")) + "/version";
  auto v = HttpDo(Context::Background(), req);
  ASSERT_TRUE(v.has_value()) << ErrorText(v);
  std::string theirs = nlohmann::json::parse(v->body).value("ApiVersion", "");
  ASSERT_FALSE(theirs.empty()) << v->body;
  std::string want =
      CompareVersions(theirs, kMaxAPIVersion) < 0 ? theirs : std::string(kMaxAPIVersion);
  EXPECT_EQ(c->version(), want) << "daemon API " << theirs;
  // Every request now goes out with that version, and the daemon accepts it.
  auto info = c->Do(Context::Background(), c->NewRequest("GET", "/version"));
  ASSERT_TRUE(info.has_value()) << ErrorText(info);
  EXPECT_EQ(info->status, 200) << info->body;
}

}  // namespace
}  // namespace zemko::engine

namespace zemko::engine {
namespace {

using namespace zemko::base;

// Prepends the test sshd's own `ssh` (its key, known hosts and configuration) to PATH.
class SSHPath {
 public:
  explicit SSHPath(const std::string& dir) : saved_(std::getenv("PATH")) {
    ::setenv("PATH", (dir + "/bin:" + saved_).c_str(), 1);
  }
  ~SSHPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// Our own child processes whose command line holds `needle`.
int countProcesses(const std::string& needle) {
  int n = 0;
  for (pid_t p : testing::ChildrenOf(::getpid())) {
    std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// Processes whose command line holds `needle`, after waiting up to 3 s for them to go (the remote
// side of a finished ssh session ends shortly after it).
int lingering(const std::string& needle) {
  testing::WaitUntil([&] { return countProcesses(needle) == 0; }, std::chrono::seconds(3));
  return countProcesses(needle);
}

TEST(DaemonOverSSH, RequestsAndUpgradesEachRunTheirOwnSSH) {
  auto host = Getenv("ZEMKO_TEST_SSH_HOST");
  auto dir = Getenv("ZEMKO_TEST_SSH_DIR");
  ZEMKO_REQUIRE_PEER(host && dir, "an sshd reaching a Docker daemon (ZEMKO_TEST_SSH_HOST)");
  SSHPath path(*dir);
  DockerEnv env(Vars{{"DOCKER_HOST", *host}});
  auto c = Client::FromEnv();
  ASSERT_TRUE(c.has_value()) << ErrorText(c);
  auto ping = c->Ping(Context::Background());
  ASSERT_TRUE(ping.has_value()) << ErrorText(ping);
  auto v = c->Do(Context::Background(), c->NewRequest("GET", "/version"));
  ASSERT_TRUE(v.has_value()) << ErrorText(v);
  EXPECT_EQ(v->status, 200);
  EXPECT_NE(v->body.find("\"ApiVersion\""), std::string::npos) << v->body;
  EXPECT_EQ(lingering("dial-stdio"), 0) << "an ssh outlived its request";
}

// The socket path of DOCKER_HOST goes to the remote shell quoted; a path the shell would
// interpret is refused before ssh runs, so the remote host runs nothing of it.
TEST(DaemonOverSSH, SocketPathReachesTheRemoteDockerAndNothingElse) {
  auto host = Getenv("ZEMKO_TEST_SSH_HOST");
  auto dir = Getenv("ZEMKO_TEST_SSH_DIR");
  auto engines = Getenv("ZEMKO_TEST_DOCKER_ENGINES");
  ZEMKO_REQUIRE_PEER(host && dir && engines,
                     "an sshd reaching a Docker daemon (ZEMKO_TEST_SSH_HOST)");
  // The sshd's sessions reach Engine 20.10, whose socket the remote docker names explicitly here.
  const std::string key = "engine-20.10=unix://";
  size_t at = engines->find(key);
  ASSERT_NE(at, std::string::npos) << *engines;
  std::string socket = engines->substr(at + key.size());
  socket = socket.substr(0, socket.find(' '));
  SSHPath path(*dir);
  {
    DockerEnv env(Vars{{"DOCKER_HOST", *host + socket}});
    auto c = Client::FromEnv();
    ASSERT_TRUE(c.has_value()) << ErrorText(c);
    auto ping = c->Ping(Context::Background());
    ASSERT_TRUE(ping.has_value()) << ErrorText(ping);
  }
  {
    // A socket path that does not exist there reaches the remote docker as it is written.
    DockerEnv env(Vars{{"DOCKER_HOST", *host + socket + ".missing"}});
    auto c = Client::FromEnv();
    ASSERT_TRUE(c.has_value()) << ErrorText(c);
    auto ping = c->Ping(Context::Background());
    ASSERT_FALSE(ping.has_value());
    EXPECT_NE(ping.error().message().find(socket + ".missing"), std::string::npos)
        << ping.error().message();
  }
  testing::TempDir markers("zemko-ssh-marker-");
  const std::string& marker_dir = markers.path;
  const std::string marker = marker_dir + "/ran";
  for (const std::string& hostile :
       {"/x;touch${IFS}" + marker, "/x$(touch${IFS}" + marker + ")", "/x`touch " + marker + "`",
        "/x|touch${IFS}" + marker, "/x\ntouch " + marker}) {
    DockerEnv env(Vars{{"DOCKER_HOST", *host + hostile}});
    auto c = Client::FromEnv();
    ASSERT_FALSE(c.has_value()) << hostile;
    EXPECT_NE(c.error().message().find("which the remote shell would interpret"), std::string::npos)
        << c.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The sshd and the TLS listener of the test services front Debian's Engine 20.10; with the
// current Engine selected for a run, these tests have run already.
bool remoteEnginesThisRun() {
  auto engine = Getenv("ZEMKO_TEST_ENGINE");
  return !engine || *engine == "engine-20.10";
}

TEST(DaemonOverSSH, FailuresShowWhatSSHSaidAndLeaveNoProcess) {
  auto host = Getenv("ZEMKO_TEST_SSH_HOST");
  auto dir = Getenv("ZEMKO_TEST_SSH_DIR");
  ZEMKO_REQUIRE_PEER(host && dir, "an sshd reaching a Docker daemon (ZEMKO_TEST_SSH_HOST)");
  if (!remoteEnginesThisRun()) GTEST_SKIP() << "runs with engine-20.10";
  // A second key that the server does not know, with its own ssh configuration.
  testing::TempDir other_dir("zemko-ssh-test-");
  const std::string& other = other_dir.path;
  std::filesystem::create_directories(other + "/bin");
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + other + "/id").c_str()), 0);
  std::ofstream(other + "/config")
      << "Host *\n  IdentityFile " << other << "/id\n  IdentitiesOnly yes\n  BatchMode yes\n"
      << "  UserKnownHostsFile " << *dir << "/known_hosts\n";
  std::ofstream(other + "/bin/ssh")
      << "#!/bin/sh\nexec /usr/bin/ssh -F " << other << "/config \"$@\"\n";
  std::filesystem::permissions(other + "/bin/ssh", std::filesystem::perms::owner_all);
  struct Case {
    std::string name, path_dir, host, want;
  };
  const std::string port = host->substr(host->rfind(':') + 1);
  const std::vector<Case> cases = {
      {"nothing listens", *dir, "ssh://root@127.0.0.1:1", "Connection refused"},
      {"unknown key", other, *host, "Permission denied"},
  };
  for (const Case& c : cases) {
    SSHPath path(c.path_dir);
    DockerEnv env(Vars{{"DOCKER_HOST", c.host}});
    auto client = Client::FromEnv();
    ASSERT_TRUE(client.has_value());
    auto ping = client->Ping(Context::Background());
    ASSERT_FALSE(ping.has_value()) << c.name;
    EXPECT_NE(ping.error().message().find("ssh exited with exit status 255"), std::string::npos)
        << c.name << ": " << ping.error().message();
    EXPECT_NE(ping.error().message().find(c.want), std::string::npos)
        << c.name << ": " << ping.error().message();
    EXPECT_EQ(lingering("dial-stdio"), 0) << c.name;
  }
}

// A tcp:// engine on this machine is reached directly even with proxies set: the proxy listener
// sees nothing (the registry credentials of a push travel to the engine in a header).
TEST(DaemonOverTLS, LoopbackEngineBypassesTheProxy) {
  auto host = Getenv("ZEMKO_TEST_DOCKER_TLS_HOST");
  auto dir = Getenv("ZEMKO_TEST_DOCKER_TLS_DIR");
  ZEMKO_REQUIRE_PEER(host && dir, "a Docker daemon with --tlsverify (ZEMKO_TEST_DOCKER_TLS_HOST)");
  if (!remoteEnginesThisRun()) GTEST_SKIP() << "runs with engine-20.10";
  testing::RawHttpServer proxy([](int fd, const std::string&, const std::atomic<bool>& alive) {
    testing::RawHttpServer::WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
                                     alive);
  });
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* v :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "no_proxy"}) {
    const char* old = std::getenv(v);
    saved[v] = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv(v);
  }
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  {
    DockerEnv env(Vars{{"DOCKER_HOST", *host},
                       {"DOCKER_CERT_PATH", *dir + "/client"},
                       {"DOCKER_TLS_VERIFY", "1"}});
    auto client = Client::FromEnv();
    ASSERT_TRUE(client.has_value()) << ErrorText(client);
    auto ping = client->Ping(Context::Background());
    EXPECT_TRUE(ping.has_value()) << ErrorText(ping);
  }
  for (const auto& [k, v] : saved) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
  EXPECT_TRUE(proxy.heads().empty()) << proxy.heads().front();
}

TEST(DaemonOverTLS, VerifiedBothWays) {
  auto host = Getenv("ZEMKO_TEST_DOCKER_TLS_HOST");
  auto dir = Getenv("ZEMKO_TEST_DOCKER_TLS_DIR");
  ZEMKO_REQUIRE_PEER(host && dir, "a Docker daemon with --tlsverify (ZEMKO_TEST_DOCKER_TLS_HOST)");
  if (!remoteEnginesThisRun()) GTEST_SKIP() << "runs with engine-20.10";
  struct Case {
    std::string name, certs;
    std::string want;  // "" when the ping must succeed
  };
  const std::vector<Case> cases = {
      {"client certificate and the right CA", "client", ""},
      {"another CA", "wrong-ca", "SSL certificate problem"},
  };
  for (const Case& c : cases) {
    DockerEnv env(Vars{{"DOCKER_HOST", *host},
                       {"DOCKER_CERT_PATH", *dir + "/" + c.certs},
                       {"DOCKER_TLS_VERIFY", "1"}});
    auto client = Client::FromEnv();
    ASSERT_TRUE(client.has_value()) << ErrorText(client);
    auto ping = client->Ping(Context::Background());
    if (c.want.empty()) {
      ASSERT_TRUE(ping.has_value()) << c.name << ": " << ErrorText(ping);
      auto v = client->Do(Context::Background(), client->NewRequest("GET", "/version"));
      ASSERT_TRUE(v.has_value()) << ErrorText(v);
      EXPECT_EQ(v->status, 200);
    } else {
      ASSERT_FALSE(ping.has_value()) << c.name;
      EXPECT_NE(
          ping.error().message().find("error during connect to the Docker daemon at " + *host),
          std::string::npos)
          << ping.error().message();
      EXPECT_NE(ping.error().message().find(c.want), std::string::npos) << ping.error().message();
    }
  }
  // A context with only the CA: the daemon asks for a client certificate that is not there.
  DockerConfig cfg;
  cfg.Context("tls", *host);
  const std::string id_dir = cfg.dir() + "/contexts/tls/";
  {
    unsigned char md[32];
    unsigned int len = 0;
    std::string name = "tls";
    EVP_Digest(name.data(), name.size(), md, &len, EVP_sha256(), nullptr);
    std::string id;
    for (unsigned char ch : md) id += fmt::format("{:02x}", ch);
    std::filesystem::create_directories(id_dir + id + "/docker");
    std::filesystem::copy_file(*dir + "/ca-only/ca.pem", id_dir + id + "/docker/ca.pem");
  }
  DockerEnv env(Vars{{"DOCKER_CONFIG", cfg.dir()}, {"DOCKER_CONTEXT", "tls"}});
  auto client = Client::FromEnv();
  ASSERT_TRUE(client.has_value()) << ErrorText(client);
  EXPECT_TRUE(client->settings().tls);
  auto ping = client->Ping(Context::Background());
  ASSERT_FALSE(ping.has_value());
  EXPECT_NE(ping.error().message().find("error during connect"), std::string::npos)
      << ping.error().message();
}

// A context whose TLS folder holds a client certificate but no ca.pem trusts the system's roots,
// which SSL_CERT_FILE names here: the ping (an HTTP exchange) and the upgraded /session
// connection of a build (a raw TLS connection) must trust the same ones, so that a context that
// passes the ping does not fail the build.
TEST(DaemonOverTLS, ContextWithoutCATrustsTheSystemRootsOnEveryConnection) {
  auto host = Getenv("ZEMKO_TEST_DOCKER_TLS_HOST");
  auto dir = Getenv("ZEMKO_TEST_DOCKER_TLS_DIR");
  ZEMKO_REQUIRE_PEER(host && dir, "a Docker daemon with --tlsverify (ZEMKO_TEST_DOCKER_TLS_HOST)");
  if (!remoteEnginesThisRun()) GTEST_SKIP() << "runs with engine-20.10";
  DockerConfig cfg;
  cfg.Context("client-only", *host);
  const std::string tls = cfg.EmptyTlsDir("client-only");
  for (const char* f : {"/cert.pem", "/key.pem"}) {
    std::filesystem::copy_file(*dir + "/client" + f, tls + f);
  }
  const base::Headers session = {{"X-Docker-Expose-Session-Uuid", "zemko-tls-test"},
                                 {"X-Docker-Expose-Session-Sharedkey", "zemko-tls-test"}};
  struct Case {
    std::string name, roots;
    std::string want;  // "" when both connections must succeed
  };
  const std::vector<Case> cases = {
      {"the engine's CA among the system's roots", *dir + "/ca-only/ca.pem", ""},
      {"another CA as the system's roots", *dir + "/other-ca.pem", "certificate verify failed"},
  };
  const char* old_file = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved =
      old_file ? std::optional<std::string>(old_file) : std::nullopt;
  for (const Case& c : cases) {
    ::setenv("SSL_CERT_FILE", c.roots.c_str(), 1);
    DockerEnv env(Vars{{"DOCKER_CONFIG", cfg.dir()}, {"DOCKER_CONTEXT", "client-only"}});
    auto client = Client::FromEnv();
    ASSERT_TRUE(client.has_value()) << ErrorText(client);
    EXPECT_TRUE(client->settings().verify);
    EXPECT_TRUE(client->settings().ca_file.empty());
    auto ping = client->Ping(Context::Background());
    auto conn = Hijack(Context::Background(), *client, "/session", "h2c", session);
    if (c.want.empty()) {
      EXPECT_TRUE(ping.has_value()) << c.name << ": " << ErrorText(ping);
      EXPECT_TRUE(conn.has_value()) << c.name << ": " << ErrorText(conn);
    } else {
      ASSERT_FALSE(ping.has_value()) << c.name;
      EXPECT_NE(ping.error().message().find("SSL certificate problem"), std::string::npos)
          << ping.error().message();
      ASSERT_FALSE(conn.has_value()) << c.name;
      EXPECT_NE(conn.error().message().find(c.want), std::string::npos) << conn.error().message();
    }
  }
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace zemko::engine
