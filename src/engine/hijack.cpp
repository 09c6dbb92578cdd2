/*
 * Opens a fresh connection to the daemon, sends an HTTP upgrade request over it and hands the raw
 * byte stream to the caller once the daemon answers 101. Hijack gets its connection from dial,
 * which picks a helper command, a Unix socket or TCP, with TLS on top when configured. By then the
 * descriptor is non-blocking, so reads and writes go through PlainConn or TlsConn and fall back on
 * waitFd when the socket isn't ready. That wait is also where cancellation is noticed. Bytes that
 * arrive behind the answer's head are kept in leftover.
 */
#include "engine/hijack.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/tls.h"
#include "engine/command_conn.h"

namespace zemko::engine {

using base::Context;
using base::Error;
using base::Fail;
using base::HttpResponse;
using base::Result;
using base::Status;

namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits until fd is ready for `events` or the context ends; checks the context every 100 ms.
Status waitFd(const Context& ctx, int fd, short events) {
  for (;;) {
    // Checked before poll, so an ended context fails the wait even when the descriptor is already
    // ready.
    if (auto e = ctx.Err()) return Fail(*e);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, 100);
    // Error and hang-up conditions also count as ready here; the caller learns of them from its
    // next call on the descriptor.
    if (n > 0) return {};
    // An interrupted poll isn't a failure: the loop goes round and looks at the context again.
    if (n < 0 && errno != EINTR) return Fail(base::Errorf("poll: {}", std::strerror(errno)));
  }
}

// Owns the descriptor and passes bytes through unchanged.
class PlainConn : public RawConn {
 public:
  // `dialed`, when set, is what serves the far end; it is released after the socket is closed.
  explicit PlainConn(int fd, std::unique_ptr<base::DialedConn> dialed = nullptr)
      : fd_(fd), dialed_(std::move(dialed)) {}
  ~PlainConn() override {
    ::close(fd_);
    dialed_.reset();
  }
  int fd() const override { return fd_; }
  // Three outcomes besides an error: a positive count is data, 0 is the end of the stream, and an
  // empty optional means nothing can be read yet. An interrupted call is reported like the last,
  // so the caller waits and tries again.
  Result<std::optional<size_t>> Read(char* buf, size_t n) override {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return std::optional<size_t>(static_cast<size_t>(r));
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<size_t>();
    return Fail(base::Errorf("read: {}", std::strerror(errno)));
  }
  Result<size_t> Write(const char* buf, size_t n) override {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would by
    // default end the process.
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<size_t>(r);
    // Here 0 means that nothing was taken for now, not that the stream ended.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
    return Fail(base::Errorf("write: {}", std::strerror(errno)));
  }
  bool Gathers() const override { return true; }
  // Sends several buffers in one call. The count may end in the middle of a buffer, so the caller
  // has to advance across the array by that many bytes.
  Result<size_t> WriteV(const iovec* iov, int n) override {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
    return Fail(base::Errorf("write: {}", std::strerror(errno)));
  }
  // Ends both directions but keeps the descriptor open until the destructor, so its number can't
  // be reused while someone still polls it.
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::unique_ptr<base::DialedConn> dialed_;
};

// Owns the descriptor, the SSL_CTX and the SSL, and maps OpenSSL's results onto the same return
// values as PlainConn.
class TlsConn : public RawConn {
 public:
  TlsConn(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
  ~TlsConn() override {
    // SSL_set_fd leaves the descriptor with its owner, so SSL_free doesn't close it and the
    // destructor must.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  int fd() const override { return fd_; }
  Result<std::optional<size_t>> Read(char* buf, size_t n) override {
    // SSL_get_error also looks at the thread's error queue, so an old entry left there could turn
    // a mere "want read" into a failure.
    ERR_clear_error();
    int r = SSL_read(ssl_, buf, static_cast<int>(n));
    if (r > 0) return std::optional<size_t>(static_cast<size_t>(r));
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return std::optional<size_t>();
    // Either a proper TLS close or a transport that ended with no queued error counts as end of
    // stream, reported as 0.
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
      return std::optional<size_t>(0);
    }
    return Fail(base::Errorf("tls read: {}", base::TlsErrorText()));
  }
  Result<size_t> Write(const char* buf, size_t n) override {
    ERR_clear_error();
    int r = SSL_write(ssl_, buf, static_cast<int>(n));
    if (r > 0) return static_cast<size_t>(r);
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return size_t{0};
    return Fail(base::Errorf("tls write: {}", base::TlsErrorText()));
  }
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
};

Result<int> dialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero, which the zeroed addr supplies. With the 108-byte
  // sun_path of Linux, a path of 107 bytes passes and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path)
    return Fail(base::Errorf("socket path too long: {}", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(base::Errorf("socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(base::Errorf("dial unix {}: connect: {}", path, std::strerror(err)));
  }
  return fd;
}

Result<int> dialTcp(const Context& ctx, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res); rc != 0) {
    return Fail(base::Errorf("dial tcp {}:{}: {}", host, port, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(res, ::freeaddrinfo);
  int last = 0;
  // Tries the resolved addresses in order and returns the first that connects; an ended context
  // stops the whole search.
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    // Connects without blocking, so that cancellation ends a connection attempt at once.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (auto w = waitFd(ctx, fd, POLLOUT); !w) {
        ::close(fd);
        return Fail(w.error());
      }
      // Writability only says that the attempt is over. SO_ERROR tells how it went, and copying it
      // into errno lets the code below treat immediate and delayed failures alike.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    last = errno;
    ::close(fd);
  }
  return Fail(base::Errorf("dial tcp {}:{}: connect: {}", host, port, std::strerror(last)));
}

// The TLS side of a connection, set up as every TLS connection of zemko is (base/tls.h).
Result<std::unique_ptr<RawConn>> wrapTls(const Context& ctx, int fd, const Settings& s) {
  const base::TlsClientSettings settings = s.TlsClient();
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  if (sctx == nullptr) {
    ::close(fd);
    return Fail(Error(base::TlsErrorText()));
  }
  // From here on, each failure path must release the context and the descriptor, since wrapTls
  // took over fd. SSL_free accepts null, so failures before SSL_new pass no session.
  auto fail = [&](Error err, SSL* ssl = nullptr) -> Result<std::unique_ptr<RawConn>> {
    SSL_free(ssl);
    SSL_CTX_free(sctx);
    ::close(fd);
    return Fail(std::move(err));
  };
  if (auto ok = base::ConfigureTlsClient(sctx, settings); !ok) return fail(ok.error());
  // The session's send buffer grows and moves between a write that could not complete and its
  // retry; partial writes let the caller advance by what was taken.
  SSL_CTX_set_mode(sctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL* ssl = SSL_new(sctx);
  if (ssl == nullptr) return fail(Error(base::TlsErrorText()));
  SSL_set_fd(ssl, fd);
  base::SetTlsServerName(ssl, s.tcp_host, settings.verify);
  // Must precede the handshake: only then does SSL_connect return to the loop instead of blocking,
  // which lets waitFd notice cancellation.
  setNonBlocking(fd);
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto w = waitFd(ctx, fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) {
        return fail(w.error(), ssl);
      }
      continue;
    }
    std::string text = "tls handshake: " + base::TlsErrorText();
    // A rejected certificate adds its specific reason in parentheses to the general handshake
    // error.
    if (long v = SSL_get_verify_result(ssl); v != X509_V_OK) {
      text += fmt::format(" ({})", X509_verify_cert_error_string(v));
    }
    return fail(Error(text), ssl);
  }
  return std::unique_ptr<RawConn>(new TlsConn(fd, sctx, ssl));
}

Status writeAll(const Context& ctx, RawConn& c, std::string_view data) {
  while (!data.empty()) {
    auto n = c.Write(data.data(), data.size());
    if (!n) return Fail(n.error());
    // Nothing was taken, so wait for room and offer the same bytes again.
    if (*n == 0) {
      if (auto w = waitFd(ctx, c.fd(), POLLOUT); !w) return w;
      continue;
    }
    data.remove_prefix(*n);
  }
  return {};
}

// A new connection to the daemon for an upgraded request.
Result<std::unique_ptr<RawConn>> dial(const Context& ctx, const Settings& settings_) {
  // The SSH setting wins over both the Unix socket and TCP.
  if (!settings_.ssh_host.empty()) {
    auto dialed = DialCommand(ctx, SSHCommand(settings_));
    if (!dialed) return Fail(ConnectError(settings_, dialed.error()));
    auto fd = dialUnix((*dialed)->SocketPath());
    if (!fd) return Fail(ConnectError(settings_, fd.error()));
    // The reference stays valid after the move below, because only the owning pointer changes
    // hands, not the object.
    base::DialedConn& far = **dialed;
    auto conn = std::make_unique<PlainConn>(*fd, std::move(*dialed));
    // Connecting to a listening Unix socket completes before the other side accepts, so this one
    // thread can do both, in this order.
    if (auto a = far.Accept(); !a) return Fail(ConnectError(settings_, a.error()));
    setNonBlocking(*fd);
    return std::unique_ptr<RawConn>(std::move(conn));
  }
  Result<int> fd = settings_.unix_socket.empty()
                       ? dialTcp(ctx, settings_.tcp_host, settings_.tcp_port)
                       : dialUnix(settings_.unix_socket);
  if (!fd) {
    // After cancellation the plain error is returned, without being presented as a connection
    // problem.
    if (ctx.Done()) return Fail(fd.error());
    return Fail(ConnectError(settings_, fd.error(), true));
  }
  if (settings_.tls) return wrapTls(ctx, *fd, settings_);
  setNonBlocking(*fd);
  return std::unique_ptr<RawConn>(new PlainConn(*fd));
}

}  // namespace

Result<std::unique_ptr<RawConn>> Hijack(const Context& ctx, const Client& client,
                                        std::string_view path, std::string_view upgrade,
                                        const base::Headers& headers) {
  auto dialed = dial(ctx, client.settings());
  if (!dialed) return Fail(dialed.error());
  std::unique_ptr<RawConn> conn = std::move(*dialed);

  // The path needs its own leading slash, as none is added after the version. With an empty base
  // path, version 1.40 and path "/a/b", the line reads "POST /v1.40/a/b HTTP/1.1".
  std::string request = fmt::format(
      "POST {}/v{}{} HTTP/1.1\r\nHost: docker\r\nUser-Agent: zemko\r\nContent-Length: 0\r\n"
      "Connection: Upgrade\r\nUpgrade: {}\r\n",
      client.settings().base_path, client.version(), path, upgrade);
  for (const auto& [k, v] : headers) request += fmt::format("{}: {}\r\n", k, v);
  request += "\r\n";
  if (auto w = writeAll(ctx, *conn, request); !w) return Fail(w.error());

  // Read the answer's head; whatever follows it already belongs to the upgraded protocol.
  std::string head;
  char buf[4096];
  size_t end = std::string::npos;
  // Searches the whole head after each read, so a terminator split between two reads is still
  // found.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    // Tested before reading, so the head can grow past 64 KiB by less than one more 4096-byte
    // buffer before it is refused.
    if (head.size() > 64 * 1024) return Fail(Error("upgrade answer too long"));
    auto n = conn->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (!n->has_value()) {
      if (auto w = waitFd(ctx, conn->fd(), POLLIN); !w) return Fail(w.error());
      continue;
    }
    if (**n == 0) return Fail(Error("connection closed during upgrade"));
    head.append(buf, **n);
  }
  // For "HTTP/1.1 101 X\r\n\r\nabc", end is 14 and leftover becomes "abc". The caller must consume
  // it before calling Read, or those bytes are lost.
  conn->leftover = head.substr(end + 4);
  head.resize(end);
  std::string_view status_line = std::string_view(head).substr(0, head.find("\r\n"));
  if (!status_line.starts_with("HTTP/1.1 101") && !status_line.starts_with("HTTP/1.0 101")) {
    // A refusal carries a JSON message after the head; take what has arrived.
    HttpResponse resp;
    auto sp = status_line.find(' ');
    // From "HTTP/1.1 404 Not Found" atol gets "404 Not Found" and stops at the space, giving 404.
    // A line without a space gives 0.
    resp.status = sp == std::string_view::npos
                      ? 0
                      : std::atol(std::string(status_line.substr(sp + 1)).c_str());
    resp.body = conn->leftover;
    return Fail(DaemonError(resp));
  }
  return conn;
}

}  // namespace zemko::engine
