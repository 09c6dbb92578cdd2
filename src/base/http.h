// A small HTTP client over libcurl shared by the platform clients and the Docker daemon clients.
// The proxy comes from the environment by the rules of base/proxy.h (never for loopback, unix
// sockets or dialed connections); certificates are verified; every transfer aborts when its
// Context ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zemko::base {

// Payload marking a failure below the level of the response status (connection, name
// resolution, TLS, time-out, cancellation): found in a chain with err.find<NetworkError>().
struct NetworkError {
  std::string detail;
  bool timeout = false;
  bool refused = false;  // nothing listens there (connection refused, no such socket)
};

// Payload of a request error for an answer outside 200 to 299: the answer's status, found in a
// chain with err.find<HttpStatus>(). Deciding by this value, never by digits in a message, keeps a
// body that happens to quote a status from being read as that status.
struct HttpStatus {
  long Status = 0;
};

// The answer size limit of the platform's servers (the platform API and the project gateways):
// their JSON answers are kilobytes, so a few MiB leaves ample room.
inline constexpr size_t kMaxPlatformAnswer = 4 * 1024 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

// A connection that the caller provides instead of the transport's own (for example a helper
// process's standard input and output): the transport connects to a private unix socket, and
// Accept then joins that connection to the far end. Owned by the exchange, released when it ends.
class DialedConn {
 public:
  virtual ~DialedConn() = default;
  virtual const std::string& SocketPath() const = 0;
  // Called once the transport has connected to SocketPath.
  virtual Status Accept() = 0;
  // What the far end said about a failure (a helper process's standard error), or "".
  virtual std::string Diagnostics() { return ""; }
};
using Dialer = std::function<Result<std::unique_ptr<DialedConn>>(const Context& ctx)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Send the body (and Content-Length) even when it is empty, as POST and PUT do.
  bool send_body = false;
  // Total time for the exchange, body included; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // The largest answer body accepted, counted both as it arrives and after decompression; zero
  // means no limit. A larger answer ends the exchange with an error (a NetworkError payload).
  size_t max_body = 0;
  // Connect through this unix socket instead of TCP (the URL's host is then only a label).
  std::string unix_socket;
  // TLS client settings, applied by the shared set-up of base/tls.h; empty means the system's
  // defaults.
  std::string ca_file;  // empty: SSL_CERT_FILE when set, else the system's trusted roots
  std::string cert_file;
  std::string key_file;
  bool verify_peer = true;
  // When set, the exchange runs over the connection this returns (the URL's host is then only a
  // label, and no proxy applies).
  Dialer dial;
  // When set, the request body is produced by this instead of `body`, sent in chunks as it comes:
  // it fills up to n bytes of buf and returns how many, 0 at the end of the body. An error ends
  // the exchange with that error.
  std::function<Result<size_t>(char* buf, size_t n)> body_source;
  // When set, the body is handed over chunk by chunk instead of being collected; returning false
  // aborts the transfer (reported as a cancellation).
  std::function<bool(std::string_view chunk)> on_body;
  // Called once when the status line and headers are in, before any body chunk.
  std::function<void(long status, const Headers& headers)> on_headers;
};

struct HttpResponse {
  long status = 0;
  Headers headers;
  std::string body;  // empty when on_body was set
  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

// Performs one exchange. A transport failure is an error whose text is
// `<Method> "<url>": <cause>` with a NetworkError payload; cancellation keeps Canceled() or
// DeadlineExceeded() in the chain. Any HTTP status is a successful exchange.
Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req);

// Percent-encodes a query value (application/x-www-form-urlencoded: space as +).
std::string QueryEscape(std::string_view s);
// Percent-decodes a query value; nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace zemko::base
