// The Docker daemon connection shared by the image, build and push clients: settings from the
// standard Docker variables, API version negotiation, streamed JSON-lines answers and the raw
// connection of an upgraded request.
#pragma once

#include <sys/uio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace zemko::base {

// The Engine API versions this client speaks: every request it sends and every answer it reads
// is right from 1.24 (Engine 1.12) to 1.52 (Engine 29.0).
inline constexpr std::string_view kDockerMaxAPIVersion = "1.52";
inline constexpr std::string_view kDockerMinAPIVersion = "1.24";
// The version assumed when the daemon's ping names none.
inline constexpr std::string_view kDockerFallbackAPIVersion = "1.24";

// Payload of the error for a daemon that speaks no API version this client speaks: nothing is
// wrong with the connection, so the advice differs from an unreachable daemon's.
struct DockerVersionMismatch {
  std::string daemon_min, daemon_max;
};

// Where and how the daemon is reached, as the Docker tools choose it: DOCKER_HOST; else the
// current Docker context (DOCKER_CONTEXT, else currentContext in the configuration folder's
// config.json) with its stored endpoint and TLS material; else the default socket. Without a
// context, DOCKER_CERT_PATH turns TLS on and any non-empty DOCKER_TLS_VERIFY turns verification
// on (with the configuration folder's ca.pem, cert.pem and key.pem when no folder is named). TLS
// applies to tcp:// hosts only. DOCKER_API_VERSION fixes the API version.
struct DockerSettings {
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
};

Result<DockerSettings> DockerSettingsFromEnv();

// A byte stream pushes its chunks into the sink until its end (success), a read error (that
// error), or the sink returning false (success: the sink knows why it stopped).
using ByteSink = std::function<bool(std::string_view chunk)>;
using ByteStream = std::function<Status(const ByteSink& sink)>;

// Reads `stream` line by line: a line ends at "\n" and a trailing "\r" is dropped. The line buffer
// starts at 64 KiB and grows to 4 MiB; a longer line ends the reading with an error. `on_line`
// returning false stops the reading (success).
Status ReadLines(const ByteStream& stream, const std::function<bool(std::string_view)>& on_line);

// The raw, bidirectional connection left after an HTTP upgrade (plain socket or TLS), in
// non-blocking mode. Owned by one thread at a time.
class RawConn {
 public:
  virtual ~RawConn() = default;
  virtual int fd() const = 0;
  // Bytes read (0 at the end of the stream), nullopt when nothing is available right now.
  virtual Result<std::optional<size_t>> Read(char* buf, size_t n) = 0;
  // Bytes written, possibly 0 when the socket cannot take more right now.
  virtual Result<size_t> Write(const char* buf, size_t n) = 0;
  // Whether WriteV sends several buffers in one call. Connections that cannot (TLS, which would
  // make a record of each) leave it false; their WriteV writes the first buffer only.
  virtual bool Gathers() const { return false; }
  // Like Write, for the buffers in order.
  virtual Result<size_t> WriteV(const iovec* iov, int n) {
    return n > 0 ? Write(static_cast<const char*>(iov[0].iov_base), iov[0].iov_len) : size_t{0};
  }
  // Ends the connection in both directions; reads then see the end of the stream.
  virtual void Shutdown() = 0;
  // Bytes that arrived behind the upgrade answer; they belong to the new protocol.
  std::string leftover;
};

class DockerClient {
 public:
  // Reads the settings from the environment. The error is the cause for "docker client: %w".
  static Result<DockerClient> FromEnv();
  // FromEnv, then Ping: a client that has reached the daemon and agreed on the API version.
  // Settings errors come wrapped as "docker client: %w"; a ping failure comes as it is.
  static Result<DockerClient> Connect();
  explicit DockerClient(DockerSettings s);

  // GET /_ping within 5 seconds; adopts min(our maximum, the daemon's Api-Version) unless
  // DOCKER_API_VERSION fixed it. A daemon that cannot be reached gives the Docker tools' message;
  // one whose versions do not meet ours fails with a DockerVersionMismatch payload.
  Status Ping(const Context& ctx);

  const std::string& version() const { return version_; }
  // The ping's Builder-Version: "2" when the engine builds with BuildKit, "1" when BuildKit is
  // turned off, "" when it did not say (older engines, and Podman).
  const std::string& builder_version() const { return builder_version_; }
  const DockerSettings& settings() const { return settings_; }

  // A request to "/v<version>" + path (path holds the query too), with the connection filled in.
  HttpRequest NewRequest(std::string method, std::string_view path) const;
  // One exchange collecting the whole answer.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;
  // One exchange whose 2xx body flows into `sink`. A transport failure before the answer's
  // headers, or a non-2xx answer, is a failure to start: it lands in `start_error`, nothing
  // reaches the sink and the call succeeds. Errors while reading the body are returned.
  Status Stream(const Context& ctx, const HttpRequest& req, const ByteSink& sink,
                std::optional<Error>& start_error) const;
  // Sends `method` `path` with Connection: Upgrade and `upgrade` as the protocol, and returns the
  // connection once the daemon has answered 101. Nothing is sent behind the request.
  Result<std::unique_ptr<RawConn>> Hijack(const Context& ctx, std::string_view path,
                                          std::string_view upgrade, const Headers& headers) const;

 private:
  std::string baseURL() const;
  // A new connection to the daemon for an upgraded request.
  Result<std::unique_ptr<RawConn>> dial(const Context& ctx) const;
  DockerSettings settings_;
  std::string version_;
  std::string builder_version_;
};

// The error of a non-2xx answer as the Docker Go client words it: "Error response from daemon: "
// and the JSON "message" member (or the body text).
Error DaemonError(const HttpResponse& resp);

// The command that reaches an ssh:// engine: ssh with a connection time limit and no terminal,
// the host after "--", and `docker [--host unix://<path>] system dial-stdio` run remotely.
std::vector<std::string> SSHCommand(const DockerSettings& s);

// Advice for a user whose default daemon socket does not answer and who named no other: the
// rootless daemon's socket and Podman's Docker-compatible service, each with the DOCKER_HOST
// that chooses it. Sockets that exist on this machine are named as found; nothing is used
// without the user's say. "" when DOCKER_HOST or a context chose the endpoint.
std::string OtherEngineHint();

// Compares dotted version texts numerically per component (1.9 < 1.10).
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace zemko::base
