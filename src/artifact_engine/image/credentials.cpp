#include "artifact_engine/image/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/command_conn.h"
#include "base/env.h"
#include "base/exit_now.h"
#include "base/quote.h"

extern char** environ;

namespace zemko::artifact_engine::image {

namespace {

constexpr std::string_view kNotFound = "credentials not found in native keychain";

std::string configDir() {
  if (auto d = base::GetenvRaw("DOCKER_CONFIG"); d && !d->empty()) return *d;
  auto home = base::HomeDir();
  return home ? *home + "/.docker" : ".docker";
}

std::string stringMember(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct HelperOutput {
  int exit_status = 0;
  std::string out;
};

// Runs `program` `arg` with `input` on standard input and collects standard output; standard
// error goes to the user's terminal. The helper runs in a process group of its own, so that when
// the context ends the whole group is killed: a shell-script helper's own children would
// otherwise outlive it and keep its output open.
base::Result<HelperOutput> runHelper(const base::Context& ctx, const std::string& program,
                                     const std::string& arg, const std::string& input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0)
    return base::Fail(base::Errorf("pipe: {}", std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::Fail(base::Errorf("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawnattr_t attr;
  engine::InitHelperSpawnAttr(&attr);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()),
                          nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    if (rc == ENOENT) {
      return base::Fail(
          base::Errorf("exec: {}: executable file not found in $PATH", base::quote(program)));
    }
    return base::Fail(base::Errorf("exec: {}: {}", base::quote(program), std::strerror(rc)));
  }
  // Leaving at once (a second interrupt) must not leave the helper's group running either.
  base::ExitAction killGroup([pid] { ::kill(-pid, SIGKILL); });
  // The key is short: one write fits in the pipe.
  ssize_t w = ::write(in[1], input.data(), input.size());
  (void)w;
  ::close(in[1]);

  HelperOutput result;
  char buf[4096];
  bool killed = false;
  for (;;) {
    if (ctx.Done()) {
      // Nothing more is read once the helper is killed: a descendant that left its group may
      // still hold the pipe open.
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n == 0) continue;
    if (n < 0 && errno == EINTR) continue;
    ssize_t r = ::read(out[0], buf, sizeof buf);
    if (r > 0) {
      result.out.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out[0]);
  // A helper may close its output and still run: the wait for its exit is cancellable too.
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (r == 0 && !killed && ctx.Done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(killed ? 1 : 20));
  }
  killGroup.Release();
  if (killed) return base::Fail(ctx.Err().value_or(base::Canceled()));
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

base::Result<AuthConfig> fromHelper(const base::Context& ctx, const std::string& helper,
                                    const std::string& key) {
  auto run = runHelper(ctx, "docker-credential-" + helper, "get", key);
  if (!run) return base::Fail(run.error());
  std::string out(base::TrimSpace(run->out));
  if (run->exit_status != 0) {
    if (out == kNotFound) return AuthConfig{};
    return base::Fail(base::Errorf("error getting credentials - err: exit status {}, out: `{}`",
                                   run->exit_status, out));
  }
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object()) {
    return base::Fail(base::Errorf("error getting credentials - err: invalid answer from {}",
                                   base::quote("docker-credential-" + helper)));
  }
  AuthConfig a;
  std::string user = stringMember(j, "Username");
  std::string secret = stringMember(j, "Secret");
  if (user == "<token>") {
    a.IdentityToken = secret;
  } else {
    a.Username = user;
    a.Password = secret;
  }
  return a;
}

// Reduces a legacy key ("https://host:port/v1/") to its host.
std::string keyHost(std::string_view key) {
  if (key.starts_with("http://")) key.remove_prefix(7);
  if (key.starts_with("https://")) key.remove_prefix(8);
  return std::string(key.substr(0, key.find('/')));
}

}  // namespace

base::Result<DockerConfig> ParseDockerConfig(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("invalid JSON");
  DockerConfig cfg;
  cfg.CredsStore = stringMember(j, "credsStore");
  if (auto h = j.find("credHelpers"); h != j.end() && h->is_object()) {
    for (const auto& [k, v] : h->items()) {
      if (v.is_string()) cfg.CredHelpers[k] = v.get<std::string>();
    }
  }
  if (auto a = j.find("auths"); a != j.end() && a->is_object()) {
    for (const auto& [k, v] : a->items()) {
      if (!v.is_object()) continue;
      AuthConfig ac;
      ac.Username = stringMember(v, "username");
      ac.Password = stringMember(v, "password");
      ac.IdentityToken = stringMember(v, "identitytoken");
      ac.RegistryToken = stringMember(v, "registrytoken");
      ac.ServerAddress = k;
      if (std::string auth = stringMember(v, "auth"); !auth.empty()) {
        auto decoded = base::Base64Decode(auth);
        if (!decoded) return base::Fail(base::Errorf("invalid auth for {}", base::quote(k)));
        auto colon = decoded->find(':');
        if (colon == std::string::npos) return base::Fail("Invalid auth configuration file");
        ac.Username = decoded->substr(0, colon);
        ac.Password = decoded->substr(colon + 1);
        while (!ac.Password.empty() && ac.Password.back() == '\0') ac.Password.pop_back();
      }
      cfg.Auths[k] = ac;
    }
  }
  return cfg;
}

DockerConfig LoadDockerConfig() {
  const std::string path = configDir() + "/config.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    std::fprintf(stderr, "WARNING: Error loading config file: %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return {};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto cfg = ParseDockerConfig(ss.str());
  if (!cfg) {
    std::fprintf(stderr, "WARNING: Error loading config file: %s: %s\n", path.c_str(),
                 cfg.error().message().c_str());
    return {};
  }
  return *cfg;
}

base::Result<AuthConfig> LookupCredentials(const base::Context& ctx, const DockerConfig& cfg,
                                           const std::string& key) {
  if (auto h = cfg.CredHelpers.find(key); h != cfg.CredHelpers.end()) {
    return fromHelper(ctx, h->second, key);
  }
  if (!cfg.CredsStore.empty()) return fromHelper(ctx, cfg.CredsStore, key);
  if (auto a = cfg.Auths.find(key); a != cfg.Auths.end()) return a->second;
  for (const auto& [k, v] : cfg.Auths) {
    if (keyHost(k) == key) return v;
  }
  return AuthConfig{};
}

std::string EncodeAuthConfig(const AuthConfig& a) {
  // The members in a fixed order (ordered_json keeps the order written), so the same
  // credentials always encode to the same header.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!a.Username.empty()) j["username"] = a.Username;
  if (!a.Password.empty()) j["password"] = a.Password;
  if (!a.ServerAddress.empty()) j["serveraddress"] = a.ServerAddress;
  if (!a.IdentityToken.empty()) j["identitytoken"] = a.IdentityToken;
  if (!a.RegistryToken.empty()) j["registrytoken"] = a.RegistryToken;
  return base::Base64URLEncode(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                               true);
}

}  // namespace zemko::artifact_engine::image
