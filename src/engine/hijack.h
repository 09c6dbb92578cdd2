// The raw connection of an upgraded request: the daemon answers 101 and the connection then
// carries another protocol (BuildKit's session over HTTP/2).
#pragma once

#include <sys/uio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "engine/client.h"

namespace zemko::engine {

// The raw, bidirectional connection left after an HTTP upgrade (plain socket or TLS), in
// non-blocking mode. Owned by one thread at a time.
class RawConn {
 public:
  virtual ~RawConn() = default;
  virtual int fd() const = 0;
  // Bytes read (0 at the end of the stream), nullopt when nothing is available right now.
  virtual base::Result<std::optional<size_t>> Read(char* buf, size_t n) = 0;
  // Bytes written, possibly 0 when the socket cannot take more right now.
  virtual base::Result<size_t> Write(const char* buf, size_t n) = 0;
  // Whether WriteV sends several buffers in one call. Connections that cannot (TLS, which would
  // make a record of each) leave it false; their WriteV writes the first buffer only.
  virtual bool Gathers() const { return false; }
  // Like Write, for the buffers in order.
  virtual base::Result<size_t> WriteV(const iovec* iov, int n) {
    return n > 0 ? Write(static_cast<const char*>(iov[0].iov_base), iov[0].iov_len) : size_t{0};
  }
  // Ends the connection in both directions; reads then see the end of the stream.
  virtual void Shutdown() = 0;
  // Bytes that arrived behind the upgrade answer; they belong to the new protocol.
  std::string leftover;
};

// Sends `path` as a POST with Connection: Upgrade and `upgrade` as the protocol, over a new
// connection to the daemon of `client` (TLS by the shared set-up of base/tls.h), and returns the
// connection once the daemon has answered 101. Nothing is sent behind the request. A refusal is
// the daemon's error.
base::Result<std::unique_ptr<RawConn>> Hijack(const base::Context& ctx, const Client& client,
                                              std::string_view path, std::string_view upgrade,
                                              const base::Headers& headers);

}  // namespace zemko::engine
