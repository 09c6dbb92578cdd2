#include "engine/endpoint.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <charconv>
#include <optional>

#include "base/env.h"
#include "base/quote.h"
#include "engine/docker_context.h"

namespace zemko::engine {

using base::Errorf;
using base::Fail;
using base::GetenvRaw;
using base::quote;
using base::Result;
using base::Status;

namespace {

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<int> parsePort(std::string_view s) {
  int port = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || p != s.data() + s.size() || port <= 0 || port > 65535) {
    return Fail(fmt::format("invalid port {}", quote(s)));
  }
  return port;
}

// ssh://[user@]host[:port][/path]
Status parseSSHHost(std::string_view host, Settings& s) {
  std::string_view rest = host.substr(6);
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("unable to parse docker host {}: {}", quote(host), why));
  };
  if (rest.find_first_of("?#") != std::string_view::npos)
    return bad("no query or fragment allowed");
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    s.ssh_path = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
    if (s.ssh_path == "/") s.ssh_path.clear();
    // The path reaches the remote shell inside the `docker` command line: only characters that
    // no shell gives a meaning to are accepted (and the path is quoted as well, see SSHCommand).
    for (char c : s.ssh_path) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') ||
                         std::string_view("/._-+,:@=").find(c) != std::string_view::npos;
      if (!plain) {
        return bad(fmt::format(
            "the socket path {} holds {}, which the remote shell would interpret (a path of "
            "letters, digits and / . _ - + , : @ = is accepted)",
            quote(s.ssh_path), quote(std::string(1, c))));
      }
    }
  }
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    s.ssh_user = std::string(rest.substr(0, at));
    rest = rest.substr(at + 1);
    if (s.ssh_user.find(':') != std::string::npos)
      return bad("plain-text password is not supported");
    if (s.ssh_user.empty()) return bad("empty user name");
  }
  std::string_view hostpart = rest, portpart;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    hostpart = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return bad("unexpected text after ]");
      portpart = rest.substr(close + 2);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    hostpart = rest.substr(0, colon);
    portpart = rest.substr(colon + 1);
  }
  if (hostpart.empty()) return bad("no host");
  s.ssh_host = std::string(hostpart);
  if (!portpart.empty()) {
    auto port = parsePort(portpart);
    if (!port) return bad(port.error().message());
    s.ssh_port = *port;
  }
  return {};
}

// TLS material in `dir` (ca.pem, cert.pem, key.pem), each of which must be readable.
Status useTLSFolder(const std::string& dir, Settings& s) {
  s.tls = true;
  s.ca_file = dir + "/ca.pem";
  s.cert_file = dir + "/cert.pem";
  s.key_file = dir + "/key.pem";
  for (const std::string* f : {&s.ca_file, &s.cert_file, &s.key_file}) {
    if (!fileExists(*f)) return Fail(Errorf("could not read TLS file {}", quote(*f)));
  }
  return {};
}

}  // namespace

Result<Settings> SettingsFromEnv() {
  Settings s;
  if (auto v = GetenvRaw("DOCKER_API_VERSION"); v && !v->empty()) {
    static const RE2 kVersion(R"(\d+\.\d+)");
    if (!RE2::FullMatch(*v, kVersion)) {
      return Fail(Errorf("invalid DOCKER_API_VERSION {} (want a version such as 1.41)", quote(*v)));
    }
    s.fixed_version = *v;
  }

  // DOCKER_HOST wins; otherwise the current context, whose own TLS settings replace the
  // environment's.
  std::string host = GetenvRaw("DOCKER_HOST").value_or("");
  std::optional<DockerContextEndpoint> context;
  if (host.empty()) {
    std::string source;
    auto c = CurrentDockerContext(s.context, source);
    if (!c) return Fail(c.error());
    context = std::move(*c);
  }
  if (context) {
    host = context->host;
    if (!context->tls_dir.empty()) {
      s.tls = true;
      for (auto [file, name] :
           {std::pair{&s.ca_file, "/ca.pem"}, std::pair{&s.cert_file, "/cert.pem"},
            std::pair{&s.key_file, "/key.pem"}}) {
        if (fileExists(context->tls_dir + name)) *file = context->tls_dir + name;
      }
    }
    s.tls = s.tls || context->skip_verify;
    s.verify = s.tls && !context->skip_verify;
  } else {
    // A certificate folder turns TLS on; DOCKER_TLS_VERIFY turns verification on, with the
    // configuration folder's certificates when no folder is named.
    std::string cert_path = GetenvRaw("DOCKER_CERT_PATH").value_or("");
    const bool verify = !GetenvRaw("DOCKER_TLS_VERIFY").value_or("").empty();
    if (cert_path.empty() && verify) cert_path = DockerConfigDir();
    if (!cert_path.empty()) {
      if (auto t = useTLSFolder(cert_path, s); !t) return Fail(t.error());
      s.verify = verify;
    }
  }

  if (host.empty()) host = "unix:///var/run/docker.sock";
  s.host = host;
  if (host.starts_with("unix://")) {
    // TLS applies to TCP connections only.
    s.tls = false;
    s.verify = false;
    s.unix_socket = host.substr(7);
    if (s.unix_socket.empty()) s.unix_socket = "/var/run/docker.sock";
    return s;
  }
  if (host.starts_with("ssh://")) {
    s.tls = false;
    s.verify = false;
    if (auto p = parseSSHHost(host, s); !p) return Fail(p.error());
    return s;
  }
  if (!host.starts_with("tcp://")) {
    return Fail(
        Errorf("unable to parse docker host {} (supported: unix://, tcp://, ssh://)", quote(host)));
  }
  std::string_view rest = std::string_view(host).substr(6);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    s.base_path = std::string(rest.substr(slash));
    while (s.base_path.ends_with('/')) s.base_path.pop_back();
    rest = rest.substr(0, slash);
  }
  std::string_view hostpart = rest, portpart;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos)
      return Fail(Errorf("unable to parse docker host {}", quote(host)));
    hostpart = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') portpart = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    hostpart = rest.substr(0, colon);
    portpart = rest.substr(colon + 1);
  }
  if (hostpart.empty()) return Fail(Errorf("unable to parse docker host {}", quote(host)));
  s.tcp_host = std::string(hostpart);
  if (portpart.empty()) {
    s.tcp_port = s.tls ? 2376 : 2375;
  } else {
    auto port = parsePort(portpart);
    if (!port) return Fail(Errorf("unable to parse docker host {}: {}", quote(host), port.error()));
    s.tcp_port = *port;
  }
  return s;
}

std::string OtherEngineHint() {
  auto settings = SettingsFromEnv();
  if (!settings || !settings->context.empty() || base::Getenv("DOCKER_HOST")) return "";
  auto exists = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  };
  const std::string runtime = base::Getenv("XDG_RUNTIME_DIR").value_or("");
  std::string hint;
  if (!runtime.empty() && exists(runtime + "/docker.sock")) {
    hint += fmt::format("a rootless Docker daemon listens at {0}: export DOCKER_HOST=unix://{0}\n",
                        runtime + "/docker.sock");
  }
  std::vector<std::string> podman;
  if (!runtime.empty()) podman.push_back(runtime + "/podman/podman.sock");
  podman.push_back("/run/podman/podman.sock");
  bool found = false;
  for (const auto& sock : podman) {
    if (!exists(sock)) continue;
    found = true;
    hint += fmt::format(
        "Podman's Docker-compatible service listens at {0}: export "
        "DOCKER_HOST=unix://{0}\n",
        sock);
  }
  if (!found) {
    hint += fmt::format(
        "using Podman? start its service (systemctl --user start podman.socket, or "
        "systemctl start podman.socket as root) and export DOCKER_HOST=unix://{}\n",
        fmt::join(podman, " or unix://"));
  }
  return hint;
}

std::vector<std::string> SSHCommand(const Settings& s) {
  std::vector<std::string> argv = {"ssh", "-o", "ConnectTimeout=30", "-T"};
  if (!s.ssh_user.empty()) argv.insert(argv.end(), {"-l", s.ssh_user});
  if (s.ssh_port != 0) argv.insert(argv.end(), {"-p", std::to_string(s.ssh_port)});
  argv.insert(argv.end(), {"--", s.ssh_host, "docker"});
  // ssh hands the remote command to the user's shell as one line: the path is single-quoted (it
  // holds no quote of its own, see parseSSHHost).
  if (!s.ssh_path.empty()) argv.insert(argv.end(), {"--host", "'unix://" + s.ssh_path + "'"});
  argv.insert(argv.end(), {"system", "dial-stdio"});
  return argv;
}

}  // namespace zemko::engine
