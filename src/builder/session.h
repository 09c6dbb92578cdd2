// The client side of a BuildKit session: after the daemon's "/session" upgrade the daemon is the
// HTTP/2 and gRPC client and we are the server. We answer health checks, serve the file-sync
// DiffCopy call for our named folders and answer every other method UNIMPLEMENTED.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "engine/hijack.h"
#include "base/error.h"
#include "builder/builder.h"
#include "builder/filesync.h"

namespace zemko::builder {

class Session {
 public:
  // A session with a fresh random ID (hex digits: the daemon cuts IDs at ":").
  // The session serves `sources` by name to file-sync calls and `secrets` by id to the build's
  // secret mounts; an id it does not hold is answered NOT_FOUND.
  Session(std::string shared_key, std::map<std::string, std::shared_ptr<Source>> sources,
          std::map<std::string, std::string> secrets = {}, RegistryLogin login = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const;
  // The headers of the "/session" upgrade request.
  base::Headers UpgradeHeaders() const;

  // Serves the session on `conn` until Close, the end of the context (its error is returned),
  // the daemon closing the connection (success) or a connection failure (returned). Every call
  // still open is ended and every thread it started is joined before it returns.
  base::Status Run(const base::Context& ctx, engine::RawConn& conn);
  // Ends Run; safe from any thread, also before Run starts.
  void Close();

  // Health checks answered so far (for tests and diagnostics).
  int HealthChecks() const;
  // Bytes of file contents sent to the daemon so far; safe from any thread.
  uint64_t FileBytesSent() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zemko::builder
