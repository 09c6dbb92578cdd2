// The loopback HTTP server that receives the browser's sign-in callback. One thread watches every
// connection and reads without blocking, so a request is answered as soon as its head has arrived,
// whatever other connections do: a connection that sends slowly, or not at all, holds nothing but
// its own socket. A connection whose request head is not complete within a few seconds, or grows
// too large, is closed; when too many connections are open, the oldest still waiting for its head
// makes room.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace zemko::platform::auth {

struct CallbackRequest {
  std::string Target;  // path and query as received
  std::string Path;    // the target before any "?"
  std::string Query;   // the target after the first "?", or ""
  std::string Host;    // the Host header
};

struct CallbackResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

struct CallbackLimits {
  std::chrono::milliseconds HeadTime{5000};  // from accepting a connection to its whole head
  size_t HeadBytes = 8192;                   // the largest request head (431 above it)
  size_t Connections = 64;                   // open at once
};

class CallbackServer {
 public:
  // Answers a request at once, or returns nullopt to hold its connection until Release.
  // Called on the server's thread, one request at a time.
  using Handler = std::function<std::optional<CallbackResponse>(const CallbackRequest&)>;

  // Listens on `host` (a name or address of this machine) at a port the system chooses and
  // serves on a thread of its own until destroyed. Destroying it stops accepting and waits up to
  // two seconds for answers already going out, the released ones included.
  static base::Result<std::unique_ptr<CallbackServer>> Listen(const std::string& host,
                                                              Handler handler,
                                                              CallbackLimits limits = {});
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int Port() const;
  // Answers every held connection, and every one held from now on, with `response`.
  void Release(CallbackResponse response);

  struct Impl;

 private:
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zemko::platform::auth
