// Where and how the Docker daemon is reached: the connection settings that the standard Docker
// variables and the current Docker context choose.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/tls.h"

namespace zemko::engine {

// Where and how the daemon is reached, as the Docker tools choose it: DOCKER_HOST; else the
// current Docker context (DOCKER_CONTEXT, else currentContext in the configuration folder's
// config.json) with its stored endpoint and TLS material; else the default socket. Without a
// context, DOCKER_CERT_PATH turns TLS on and any non-empty DOCKER_TLS_VERIFY turns verification
// on (with the configuration folder's ca.pem, cert.pem and key.pem when no folder is named). TLS
// applies to tcp:// hosts only. DOCKER_API_VERSION fixes the API version.
struct Settings {
  std::string host = "unix:///var/run/docker.sock";  // for messages
  std::string unix_socket;                           // set for unix:// hosts
  std::string tcp_host;                              // set for tcp:// hosts
  int tcp_port = 0;
  std::string base_path;  // "/base" of tcp://host:port/base, without trailing "/"
  // ssh://[user@]host[:port][/path]: each connection runs `ssh` with `docker system dial-stdio`.
  std::string ssh_user, ssh_host, ssh_path;
  int ssh_port = 0;     // 0: ssh's own default
  std::string context;  // the Docker context that chose the endpoint, "" for the environment
  bool tls = false;
  bool verify = false;
  std::string ca_file, cert_file, key_file;
  std::string fixed_version;  // DOCKER_API_VERSION: no negotiation

  // The TLS set-up of a tcp:// connection: no CA file means the system's trusted roots.
  base::TlsClientSettings TlsClient() const {
    return {verify ? ca_file : "", cert_file, key_file, verify};
  }
};

base::Result<Settings> SettingsFromEnv();

// The command that reaches an ssh:// engine: ssh with a connection time limit and no terminal,
// the host after "--", and `docker [--host unix://<path>] system dial-stdio` run remotely.
std::vector<std::string> SSHCommand(const Settings& s);

// Advice for a user whose default daemon socket does not answer and who named no other: the
// rootless daemon's socket and Podman's Docker-compatible service, each with the DOCKER_HOST
// that chooses it. Sockets that exist on this machine are named as found; nothing is used
// without the user's say. "" when DOCKER_HOST or a context chose the endpoint.
std::string OtherEngineHint();

}  // namespace zemko::engine
