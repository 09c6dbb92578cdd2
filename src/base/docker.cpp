/*
 * Finds the Docker daemon from the environment or the stored Docker context, connects to it over a
 * Unix socket, TCP, TLS or an ssh command, and speaks its Engine API. DockerSettingsFromEnv
 * settles the address once, and the client builds its URLs, requests and raw connections from
 * those settings. Ping should come before other requests, since it agrees on the API version that
 * NewRequest and Hijack put into their paths. Ordinary requests go through the HTTP client; Hijack
 * writes its own HTTP upgrade on a raw non-blocking connection and then hands that connection
 * over. Failures to reach the daemon are reworded in one place, so that they name the host in use.
 */
#include "base/docker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/command_conn.h"
#include "base/env.h"
#include "base/json_member.h"
#include "base/quote.h"

namespace zemko::base {

namespace {

// ReadLines reserves this much at the start, and also lets this many consumed bytes gather before
// it moves the rest of its buffer.
constexpr size_t kLineStart = 64 * 1024;
// The longest unfinished line ReadLines holds; beyond it the read fails instead of growing the
// buffer without end.
constexpr size_t kLineMax = 4 * 1024 * 1024;
constexpr auto kPingTimeout = std::chrono::seconds(5);

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The whole text must be a number from 1 to 65535: "80x" stops before the end, "0" and "65536" are
// out of range, and an empty text has no digits.
Result<int> parsePort(std::string_view s) {
  int port = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || p != s.data() + s.size() || port <= 0 || port > 65535) {
    return Fail(fmt::format("invalid port {}", quote(s)));
  }
  return port;
}

// Takes the oldest entry from this thread's OpenSSL error queue. Reads, writes and the handshake
// clear the queue beforehand, so the entry belongs to the call that just failed.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "tls failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits until fd is ready for `events` or the context ends; checks the context every 100 ms.
Status waitFd(const Context& ctx, int fd, short events) {
  for (;;) {
    if (auto e = ctx.Err()) return Fail(*e);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, 100);
    // poll also returns a positive count for an error or a hang-up. That counts as ready: the
    // caller's next read or write then reports what happened.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Fail(Errorf("poll: {}", std::strerror(errno)));
  }
}

// A plain stream socket that it owns and closes. Reads and writes tell "not now" apart from
// failure, so callers can wait with waitFd and try again.
class PlainConn : public RawConn {
 public:
  // `dialed`, when set, is what serves the far end; it is released after the socket is closed.
  explicit PlainConn(int fd, std::unique_ptr<DialedConn> dialed = nullptr)
      : fd_(fd), dialed_(std::move(dialed)) {}
  ~PlainConn() override {
    ::close(fd_);
    dialed_.reset();
  }
  int fd() const override { return fd_; }
  // An empty optional means nothing has arrived yet, while a value of 0 means the peer closed its
  // side. Callers must not mix them up: the first is retried, the second ends the stream.
  Result<std::optional<size_t>> Read(char* buf, size_t n) override {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return std::optional<size_t>(static_cast<size_t>(r));
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<size_t>();
    return Fail(Errorf("read: {}", std::strerror(errno)));
  }
  Result<size_t> Write(const char* buf, size_t n) override {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would
    // end the process.
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<size_t>(r);
    // Zero means the socket's buffer is full and nothing was taken; writeAll then waits until the
    // socket is writable.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
    return Fail(Errorf("write: {}", std::strerror(errno)));
  }
  bool Gathers() const override { return true; }
  // Sends several buffers in one call. It may take only part of them, even ending inside one, so
  // the caller must advance by the returned count.
  Result<size_t> WriteV(const iovec* iov, int n) override {
    msghdr msg{};
    // msghdr has no const field for the buffers, but sendmsg only reads them.
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
    return Fail(Errorf("write: {}", std::strerror(errno)));
  }
  // Ends traffic both ways, which wakes a poll on this socket, but keeps the descriptor open. Its
  // number therefore cannot be given to another file while someone still uses it; the destructor
  // closes it.
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::unique_ptr<DialedConn> dialed_;
};

// The TLS counterpart of PlainConn, with the same meaning of results. It owns the session, its
// context and the socket; SSL_set_fd does not pass the socket to OpenSSL, so the destructor closes
// it separately.
class TlsConn : public RawConn {
 public:
  TlsConn(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
  ~TlsConn() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  int fd() const override { return fd_; }
  Result<std::optional<size_t>> Read(char* buf, size_t n) override {
    // SSL_get_error looks at the thread's error queue as well as the result, so an entry left by
    // an earlier call would make a mere "try again" look like a failure.
    ERR_clear_error();
    int r = SSL_read(ssl_, buf, static_cast<int>(n));
    if (r > 0) return std::optional<size_t>(static_cast<size_t>(r));
    int e = SSL_get_error(ssl_, r);
    // A TLS read can need to write, and a write can need to read, for example during a key update.
    // Both answers therefore mean "no data yet" here.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return std::optional<size_t>();
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
      return std::optional<size_t>(0);
    }
    return Fail(Errorf("tls read: {}", opensslError()));
  }
  Result<size_t> Write(const char* buf, size_t n) override {
    ERR_clear_error();
    int r = SSL_write(ssl_, buf, static_cast<int>(n));
    if (r > 0) return static_cast<size_t>(r);
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return size_t{0};
    return Fail(Errorf("tls write: {}", opensslError()));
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
  // Room is kept for the ending zero byte, which the zeroed structure already supplies. With the
  // 108 bytes Linux gives sun_path, 107 is the longest accepted path.
  if (path.size() >= sizeof addr.sun_path) return Fail(Errorf("socket path too long: {}", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so the reason for the failed connect is saved first.
    int err = errno;
    ::close(fd);
    return Fail(Errorf("dial unix {}: connect: {}", path, std::strerror(err)));
  }
  return fd;
}

// Tries the resolved addresses in order and returns the first that connects. If one fails the next
// is tried, but a context that ends stops the whole attempt.
Result<int> dialTcp(const Context& ctx, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res); rc != 0) {
    return Fail(Errorf("dial tcp {}:{}: {}", host, port, ::gai_strerror(rc)));
  }
  // Frees the address list on every way out of the loop below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(res, ::freeaddrinfo);
  int last = 0;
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
      // Writable only means that the attempt has finished, not that it succeeded. SO_ERROR holds
      // the outcome, which goes into errno so that the common failure path below can record it.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    // The caller receives a blocking socket; dial and wrapTls set O_NONBLOCK themselves before the
    // connection is used.
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    last = errno;
    ::close(fd);
  }
  return Fail(Errorf("dial tcp {}:{}: connect: {}", host, port, std::strerror(last)));
}

// Takes over fd whatever happens: on success the TlsConn owns it, on failure it is closed here.
// The caller must not close it again.
Result<std::unique_ptr<RawConn>> wrapTls(const Context& ctx, int fd, const DockerSettings& s) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  if (sctx == nullptr) {
    ::close(fd);
    return Fail(Error(opensslError()));
  }
  // For failures before the session exists: it frees the context and the socket only. The
  // handshake loop below frees the session as well.
  auto fail = [&](std::string what) -> Result<std::unique_ptr<RawConn>> {
    std::string text = what + ": " + opensslError();
    SSL_CTX_free(sctx);
    ::close(fd);
    return Fail(Error(text));
  };
  SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
  // The session's send buffer grows and moves between a write that could not complete and its
  // retry; partial writes let the caller advance by what was taken.
  SSL_CTX_set_mode(sctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  // The chain file may hold intermediate certificates after the client's own, and all are sent. An
  // empty name skips the step.
  if (!s.cert_file.empty() && SSL_CTX_use_certificate_chain_file(sctx, s.cert_file.c_str()) != 1) {
    return fail("load client certificate");
  }
  if (!s.key_file.empty() &&
      SSL_CTX_use_PrivateKey_file(sctx, s.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail("load client key");
  }
  if (s.verify) {
    if (!s.ca_file.empty() &&
        SSL_CTX_load_verify_locations(sctx, s.ca_file.c_str(), nullptr) != 1) {
      return fail("load CA certificate");
    }
    // Without this a client finishes the handshake even when the server's certificate does not
    // verify.
    SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
  }
  SSL* ssl = SSL_new(sctx);
  SSL_set_fd(ssl, fd);
  if (s.verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    in6_addr a6{};
    in_addr a4{};
    if (inet_pton(AF_INET, s.tcp_host.c_str(), &a4) == 1 ||
        inet_pton(AF_INET6, s.tcp_host.c_str(), &a6) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(param, s.tcp_host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, s.tcp_host.c_str(), 0);
    }
  }
  SSL_set_tlsext_host_name(ssl, s.tcp_host.c_str());
  // Must come before SSL_connect: on a blocking socket the handshake would sit inside OpenSSL and
  // not notice that the context ended.
  setNonBlocking(fd);
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The handshake alternates between reading and writing, so each round waits for the
      // direction OpenSSL asked for. Waiting for the wrong one could stall, or spin on a socket
      // that is already writable.
      if (auto w = waitFd(ctx, fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) {
        SSL_free(ssl);
        SSL_CTX_free(sctx);
        ::close(fd);
        return Fail(w.error());
      }
      continue;
    }
    std::string text = "tls handshake: " + opensslError();
    SSL_free(ssl);
    SSL_CTX_free(sctx);
    ::close(fd);
    return Fail(Error(text));
  }
  return std::unique_ptr<RawConn>(new TlsConn(fd, sctx, ssl));
}

// Writes all of `data`, however small the pieces the connection takes. It relies on a non-blocking
// socket, since only the wait between writes watches the context.
Status writeAll(const Context& ctx, RawConn& c, std::string_view data) {
  while (!data.empty()) {
    auto n = c.Write(data.data(), data.size());
    if (!n) return Fail(n.error());
    if (*n == 0) {
      if (auto w = waitFd(ctx, c.fd(), POLLOUT); !w) return w;
      continue;
    }
    data.remove_prefix(*n);
  }
  return {};
}

// An empty `min` means only the daemon's newest version is known. If that is below zemko's oldest,
// Docker is the side to upgrade; otherwise zemko is. The payload lets callers recognise this case
// without reading the text.
Error versionMismatch(const std::string& host, const std::string& min, const std::string& max) {
  std::string theirs = min.empty() ? fmt::format("version {} at most", max)
                                   : fmt::format("versions {} to {}", min, max);
  std::string advice = CompareVersions(max, kDockerMinAPIVersion) < 0
                           ? "upgrade Docker"
                           : "upgrade zemko, or set DOCKER_API_VERSION to a version both speak";
  return Error::WithPayload(
      fmt::format("the Docker daemon at {} speaks Engine API {}; zemko speaks {} to {} — {}", host,
                  theirs, kDockerMinAPIVersion, kDockerMaxAPIVersion, advice),
      DockerVersionMismatch{min, max});
}

}  // namespace

namespace {

// The Docker client configuration folder: DOCKER_CONFIG, else ".docker" in the home folder.
std::string dockerConfigDir() {
  if (auto d = GetenvRaw("DOCKER_CONFIG"); d && !d->empty()) return *d;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.docker";
}

// Gives 64 lower-case hex digits. Docker names the folder of a stored context by this digest of
// the context's name.
std::string sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The endpoint a named Docker context stores: its host and, when the context holds TLS material,
// the folder of that material.
struct ContextEndpoint {
  std::string host;
  std::string tls_dir;  // empty: no TLS material
  bool skip_verify = false;
};

// Which context applies when DOCKER_HOST is unset: DOCKER_CONTEXT, else the configuration's
// currentContext; "default" (or none) means the environment and the default socket. `source`
// says where the name was set, for messages.
Result<std::optional<ContextEndpoint>> currentContext(std::string& name, std::string& source) {
  const std::string dir = dockerConfigDir();
  if (auto c = GetenvRaw("DOCKER_CONTEXT"); c && !c->empty()) {
    name = *c;
    source = "DOCKER_CONTEXT";
  } else {
    const std::string cfg = dir + "/config.json";
    auto text = readWhole(cfg);
    if (!text) return std::optional<ContextEndpoint>();  // no configuration: the default
    // Parsing with exceptions turned off gives a discarded value for broken JSON, which is_object
    // then rejects along with arrays and plain values.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object() || !StringMember(j, "currentContext", name)) {
      return Fail(
          Errorf("read Docker configuration {}: not a JSON object with a text "
                 "currentContext",
                 quote(cfg)));
    }
    source = "currentContext in " + cfg;
  }
  if (name.empty() || name == "default") return std::optional<ContextEndpoint>();

  const std::string id = sha256Hex(name);
  const std::string meta_path = dir + "/contexts/meta/" + id + "/meta.json";
  auto meta = readWhole(meta_path);
  if (!meta) {
    return Fail(
        Errorf("Docker context {} (set by {}) does not exist: no {} — see `docker "
               "context ls`",
               quote(name), source, meta_path));
  }
  auto j = nlohmann::json::parse(*meta, nullptr, false);
  const nlohmann::json* ep = nullptr;
  // Each level is checked before it is indexed: operator[] would add a missing key as null, and
  // would throw on a value such as a string.
  if (j.is_object() && j.contains("Endpoints") && j["Endpoints"].is_object() &&
      j["Endpoints"].contains("docker") && j["Endpoints"]["docker"].is_object()) {
    ep = &j["Endpoints"]["docker"];
  }
  ContextEndpoint out;
  if (ep == nullptr || !StringMember(*ep, "Host", out.host)) {
    return Fail(Errorf("Docker context {} (set by {}): {} has no docker endpoint", quote(name),
                       source, meta_path));
  }
  // A missing or non-boolean member leaves verification on.
  if (auto v = ep->find("SkipTLSVerify"); v != ep->end() && v->is_boolean()) {
    out.skip_verify = v->get<bool>();
  }
  const std::string tls = dir + "/contexts/tls/" + id + "/docker";
  // One of the three files is enough to count as TLS material; DockerSettingsFromEnv later takes
  // just those that exist.
  for (const char* f : {"/ca.pem", "/cert.pem", "/key.pem"}) {
    if (fileExists(tls + f)) out.tls_dir = tls;
  }
  return std::optional<ContextEndpoint>(std::move(out));
}

// ssh://[user@]host[:port][/path]
Status parseSSHHost(std::string_view host, DockerSettings& s) {
  std::string_view rest = host.substr(6);
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("unable to parse docker host {}: {}", quote(host), why));
  };
  if (rest.find_first_of("?#") != std::string_view::npos)
    return bad("no query or fragment allowed");
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    s.ssh_path = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
    // A bare trailing slash names no socket, so the remote docker command uses its own default.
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
  // An IPv6 address has colons of its own, so a port can follow it only after brackets: [::1]:22
  // gives host ::1 and port 22. Without brackets the last colon separates the port.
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
  // Without a port, or with nothing after the colon, ssh_port keeps its initial value. SSHCommand
  // leaves out -p when it is 0, so ssh's own configuration decides.
  if (!portpart.empty()) {
    auto port = parsePort(portpart);
    if (!port) return bad(port.error().message());
    s.ssh_port = *port;
  }
  return {};
}

// TLS material in `dir` (ca.pem, cert.pem, key.pem), each of which must be readable.
Status useTLSFolder(const std::string& dir, DockerSettings& s) {
  s.tls = true;
  s.ca_file = dir + "/ca.pem";
  s.cert_file = dir + "/cert.pem";
  s.key_file = dir + "/key.pem";
  // All three files must exist here, unlike those of a stored context, where some may be missing.
  // This tests existence only; the contents are first read in a TLS connection.
  for (const std::string* f : {&s.ca_file, &s.cert_file, &s.key_file}) {
    if (!fileExists(*f)) return Fail(Errorf("could not read TLS file {}", quote(*f)));
  }
  return {};
}

}  // namespace

Result<DockerSettings> DockerSettingsFromEnv() {
  DockerSettings s;
  if (auto v = GetenvRaw("DOCKER_API_VERSION"); v && !v->empty()) {
    // The full text must match: 1.41 passes, while v1.41 and 1 do not.
    static const RE2 kVersion(R"(\d+\.\d+)");
    if (!RE2::FullMatch(*v, kVersion)) {
      return Fail(Errorf("invalid DOCKER_API_VERSION {} (want a version such as 1.41)", quote(*v)));
    }
    // A fixed version is used as given, and Ping then skips the version negotiation.
    s.fixed_version = *v;
  }

  // DOCKER_HOST wins; otherwise the current context, whose own TLS settings replace the
  // environment's.
  std::string host = GetenvRaw("DOCKER_HOST").value_or("");
  std::optional<ContextEndpoint> context;
  if (host.empty()) {
    std::string source;
    auto c = currentContext(s.context, source);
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
    // skip_verify alone also turns TLS on, without certificates. So files without the flag give
    // verified TLS, the flag gives unverified TLS, and neither gives plain TCP.
    s.tls = s.tls || context->skip_verify;
    s.verify = s.tls && !context->skip_verify;
  } else {
    // A certificate folder turns TLS on; DOCKER_TLS_VERIFY turns verification on, with the
    // configuration folder's certificates when no folder is named.
    std::string cert_path = GetenvRaw("DOCKER_CERT_PATH").value_or("");
    // Any non-empty value counts, even "0".
    const bool verify = !GetenvRaw("DOCKER_TLS_VERIFY").value_or("").empty();
    if (cert_path.empty() && verify) cert_path = dockerConfigDir();
    if (!cert_path.empty()) {
      if (auto t = useTLSFolder(cert_path, s); !t) return Fail(t.error());
      s.verify = verify;
    }
  }

  // Reached with an empty host when neither DOCKER_HOST nor a stored context supplied one.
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
  // Splits host and port as parseSSHHost does, and stores an IPv6 address without its brackets;
  // baseURL puts them back.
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
    // The ports Docker uses by convention, with and without TLS.
    s.tcp_port = s.tls ? 2376 : 2375;
  } else {
    auto port = parsePort(portpart);
    if (!port) return Fail(Errorf("unable to parse docker host {}: {}", quote(host), port.error()));
    s.tcp_port = *port;
  }
  return s;
}

// Cuts a stream of chunks into lines and passes on each one without its line ending. A line's view
// points into the buffer and is valid only during the callback. When the callback returns false,
// reading stops and the result is success.
Status ReadLines(const ByteStream& stream, const std::function<bool(std::string_view)>& on_line) {
  std::string buf;
  buf.reserve(kLineStart);
  size_t start = 0;  // first byte of the unfinished line
  bool stopped = false;
  std::optional<Error> too_long;
  auto deliver = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!on_line(line)) stopped = true;
  };
  Status read = stream([&](std::string_view chunk) {
    // The bytes already held were searched when they came, so the search starts at the new chunk.
    // A long line arriving in many pieces is thus scanned only once.
    size_t scan = buf.size();
    buf.append(chunk);
    for (;;) {
      size_t nl = buf.find('\n', scan);
      if (nl == std::string::npos) break;
      deliver(std::string_view(buf).substr(start, nl - start));
      if (stopped) return false;
      start = nl + 1;
      scan = start;
    }
    // Only the unfinished tail is measured, since all complete lines have been delivered by now.
    if (buf.size() - start > kLineMax) {
      too_long = Error("bufio.Scanner: token too long");
      return false;
    }
    // Erasing moves the remaining bytes to the front, so it waits until 64 KiB are consumed or
    // nothing remains to move. Erasing after every chunk would copy a long tail again and again.
    if (start > 0 && (start >= kLineStart || start == buf.size())) {
      buf.erase(0, start);
      start = 0;
    }
    return true;
  });
  // These two stops come from the callback above, and the stream may report them as a failure of
  // its own. They are therefore checked before its result.
  if (too_long) return Fail(*too_long);
  if (stopped) return {};
  if (!read) return read;
  // A last line without a newline still counts, but only after the stream ended well; a failed
  // read returns earlier and drops it.
  if (start < buf.size()) deliver(std::string_view(buf).substr(start));
  return {};
}

Result<DockerClient> DockerClient::FromEnv() {
  auto s = DockerSettingsFromEnv();
  if (!s) return Fail(s.error());
  return DockerClient(std::move(*s));
}

// Unlike FromEnv, this contacts the daemon: the Ping proves that it answers and leaves the agreed
// API version in the returned client.
Result<DockerClient> DockerClient::Connect() {
  auto docker = FromEnv();
  if (!docker) return Fail(Errorf("docker client: {}", docker.error()));
  if (auto ping = docker->Ping(Context::Background()); !ping) return Fail(ping.error());
  return docker;
}

DockerClient::DockerClient(DockerSettings s) : settings_(std::move(s)) {
  // Until Ping has run, requests assume the newest version zemko speaks, unless one is fixed.
  version_ =
      settings_.fixed_version.empty() ? std::string(kDockerMaxAPIVersion) : settings_.fixed_version;
}

// Suggests other sockets for users on the default address. It gives an empty text when a context
// or DOCKER_HOST already picks the engine, or when the settings themselves are invalid.
std::string OtherEngineHint() {
  auto settings = DockerSettingsFromEnv();
  if (!settings || !settings->context.empty() || Getenv("DOCKER_HOST")) return "";
  auto exists = [](const std::string& path) {
    struct stat st {};
    // An ordinary file or folder at that path does not count.
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  };
  const std::string runtime = Getenv("XDG_RUNTIME_DIR").value_or("");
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
    hint += fmt::format("Podman's Docker-compatible service listens at {0}: export "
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

// Builds the argument list that reaches the daemon through ssh. User me, host box and port 2222
// give: ssh -o ConnectTimeout=30 -T -l me -p 2222 -- box docker system dial-stdio. That remote
// command joins its standard input and output to the daemon's socket; -T asks for no terminal,
// which could alter the bytes.
std::vector<std::string> SSHCommand(const DockerSettings& s) {
  std::vector<std::string> argv = {"ssh", "-o", "ConnectTimeout=30", "-T"};
  if (!s.ssh_user.empty()) argv.insert(argv.end(), {"-l", s.ssh_user});
  if (s.ssh_port != 0) argv.insert(argv.end(), {"-p", std::to_string(s.ssh_port)});
  // After -- ssh reads no more options of its own, so the next word is always the host.
  argv.insert(argv.end(), {"--", s.ssh_host, "docker"});
  // ssh hands the remote command to the user's shell as one line: the path is single-quoted (it
  // holds no quote of its own, see parseSSHHost).
  if (!s.ssh_path.empty()) argv.insert(argv.end(), {"--host", "'unix://" + s.ssh_path + "'"});
  argv.insert(argv.end(), {"system", "dial-stdio"});
  return argv;
}

std::string DockerClient::baseURL() const {
  // The name "docker" only fills the place of a host here, as the connection is made through the
  // socket or the ssh command.
  if (!settings_.unix_socket.empty() || !settings_.ssh_host.empty()) {
    return "http://docker" + settings_.base_path;
  }
  // A colon in the host means an IPv6 address, which a URL needs in brackets: ::1 becomes [::1].
  std::string host = settings_.tcp_host.find(':') != std::string::npos
                         ? "[" + settings_.tcp_host + "]"
                         : settings_.tcp_host;
  return fmt::format("{}://{}:{}{}", settings_.tls ? "https" : "http", host, settings_.tcp_port,
                     settings_.base_path);
}

HttpRequest DockerClient::NewRequest(std::string method, std::string_view path) const {
  HttpRequest req;
  req.method = std::move(method);
  req.url = fmt::format("{}/v{}{}", baseURL(), version_, path);
  req.unix_socket = settings_.unix_socket;
  if (!settings_.ssh_host.empty()) {
    // The lambda owns its copy of the command, so the request may outlive this client.
    req.dial = [argv = SSHCommand(settings_)](const Context& ctx) {
      return DialCommand(ctx, argv);
    };
  }
  if (settings_.tls) {
    req.ca_file = settings_.verify ? settings_.ca_file : "";
    req.cert_file = settings_.cert_file;
    req.key_file = settings_.key_file;
    req.verify_peer = settings_.verify;
  }
  if (req.method == "POST") {
    req.send_body = true;
    req.headers.emplace_back("Content-Type", "text/plain");
  }
  return req;
}

namespace {
// Where nothing listens, the Docker tools' question; any other failure to reach the daemon (TLS,
// a helper that failed) says what went wrong.
Error connectError(const DockerSettings& s, const Error& cause, bool refused = false) {
  // `refused` is for callers whose error carries no NetworkError, such as dial with its own
  // sockets. The cause stays wrapped in both cases, so it can still be searched for.
  const NetworkError* n = cause.find<NetworkError>();
  if (refused || (n != nullptr && n->refused)) {
    return Error::Wrap(
        fmt::format("Cannot connect to the Docker daemon at {}. Is the docker daemon running?",
                    s.host),
        cause);
  }
  return Error::Wrap(
      fmt::format("error during connect to the Docker daemon at {}: {}", s.host, cause.message()),
      cause);
}
}  // namespace

// Rewords network failures only. An error after the context ended passes unchanged, so a cancelled
// request does not look like an unreachable daemon. An HTTP error status is left to the caller.
Result<HttpResponse> DockerClient::Do(const Context& ctx, const HttpRequest& req) const {
  auto resp = HttpDo(ctx, req);
  if (!resp && resp.error().find<NetworkError>() != nullptr && !ctx.Done()) {
    return Fail(connectError(settings_, resp.error()));
  }
  return resp;
}

// Checks that the daemon answers and picks the API version: the daemon's newest if zemko speaks
// it, otherwise zemko's newest, provided the daemon has not dropped it.
Status DockerClient::Ping(const Context& ctx) {
  auto [pctx, cancel] = WithTimeout(ctx, kPingTimeout);
  HttpRequest req = NewRequest("GET", "");
  // The path carries no version, because none has been agreed on yet.
  req.url = baseURL() + "/_ping";
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPingTimeout);
  auto resp = HttpDo(pctx, req);
  cancel();
  if (!resp) {
    // This tests the caller's context, not the one with the timeout. Five seconds without an
    // answer are thus reported as a connection failure, and only the caller's own cancellation
    // passes through as it is.
    if (ctx.Done()) return Fail(resp.error());
    return Fail(connectError(settings_, resp.error()));
  }
  if (resp->status < 200 || resp->status > 299) return Fail(DaemonError(*resp));
  builder_version_ = TrimSpace(resp->header("Builder-Version"));
  if (!settings_.fixed_version.empty()) return {};
  std::string theirs = resp->header("Api-Version");
  // A daemon that sends no version header is taken to speak the fallback version.
  if (theirs.empty()) theirs = kDockerFallbackAPIVersion;
  if (CompareVersions(theirs, kDockerMinAPIVersion) < 0) {
    // The minimum is passed empty, as this answer tells only the daemon's newest version.
    return Fail(versionMismatch(settings_.host, "", theirs));
  }
  if (CompareVersions(theirs, kDockerMaxAPIVersion) <= 0) {
    version_ = theirs;
    return {};
  }
  // A daemon newer than this client may have dropped our versions; only its version answer
  // tells its minimum.
  version_ = std::string(kDockerMaxAPIVersion);
  HttpRequest vreq = NewRequest("GET", "");
  vreq.url = baseURL() + "/version";
  vreq.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPingTimeout);
  auto [vctx, vcancel] = WithTimeout(ctx, kPingTimeout);
  auto vresp = HttpDo(vctx, vreq);
  vcancel();
  // This second question is optional: without a usable answer the client keeps zemko's newest
  // version, and a real mismatch shows up in later requests.
  if (!vresp || vresp->status != 200) return {};
  auto v = nlohmann::json::parse(vresp->body, nullptr, false);
  std::string min;
  if (!v.is_object() || !StringMember(v, "MinAPIVersion", min) || min.empty()) return {};
  // The daemon's oldest version is above zemko's newest, so they share none.
  if (CompareVersions(min, kDockerMaxAPIVersion) > 0) {
    return Fail(versionMismatch(settings_.host, min, theirs));
  }
  return {};
}

// Keeps two kinds of failure apart. start_error is set when the stream never began, through a
// failed connection or an error status; the returned status reports a break after that. A sink
// that stops early is a success. Callers must check both.
Status DockerClient::Stream(const Context& ctx, const HttpRequest& req, const ByteSink& sink,
                            std::optional<Error>& start_error) const {
  HttpRequest r = req;
  long status = 0;
  bool sink_stopped = false;
  std::string error_body;
  // The status is recorded before the body arrives. If it is still 0 at the end, no answer came at
  // all.
  r.on_headers = [&](long st, const Headers&) { status = st; };
  r.on_body = [&](std::string_view chunk) {
    // The body of a refusal is an error message, not stream data, so it is gathered here and kept
    // from the sink.
    if (status < 200 || status > 299) {
      error_body.append(chunk);
      return true;
    }
    if (!sink(chunk)) {
      sink_stopped = true;
      return false;
    }
    return true;
  };
  auto resp = HttpDo(ctx, r);
  // Checked first, because a transfer that the sink broke off may come back as an error.
  if (sink_stopped) return {};
  if (!resp) {
    if (status == 0) {
      start_error = ctx.Done() ? resp.error() : connectError(settings_, resp.error());
      return {};
    }
    return Fail(resp.error());
  }
  if (resp->status < 200 || resp->status > 299) {
    // The body went to on_body, so the gathered text is put back for DaemonError to read.
    HttpResponse failed = *resp;
    failed.body = std::move(error_body);
    start_error = DaemonError(failed);
  }
  return {};
}

// Opens a raw connection by whichever route the settings name, and returns it in non-blocking
// mode, as writeAll and the read loop in Hijack need.
Result<std::unique_ptr<RawConn>> DockerClient::dial(const Context& ctx) const {
  if (!settings_.ssh_host.empty()) {
    auto dialed = DialCommand(ctx, SSHCommand(settings_));
    if (!dialed) return Fail(connectError(settings_, dialed.error()));
    auto fd = dialUnix((*dialed)->SocketPath());
    if (!fd) return Fail(connectError(settings_, fd.error()));
    // The reference is taken before the pointer moves into the connection; the object stays where
    // it is, so `far` remains valid.
    DialedConn& far = **dialed;
    auto conn = std::make_unique<PlainConn>(*fd, std::move(*dialed));
    // Accept comes after the connect above, which gives it something to accept. If it fails,
    // `conn` closes the socket and then releases the command.
    if (auto a = far.Accept(); !a) return Fail(connectError(settings_, a.error()));
    setNonBlocking(*fd);
    return std::unique_ptr<RawConn>(std::move(conn));
  }
  Result<int> fd = settings_.unix_socket.empty()
                       ? dialTcp(ctx, settings_.tcp_host, settings_.tcp_port)
                       : dialUnix(settings_.unix_socket);
  if (!fd) {
    if (ctx.Done()) return Fail(fd.error());
    // These errors carry no NetworkError, so the flag asks for the "Is the docker daemon running?"
    // wording.
    return Fail(connectError(settings_, fd.error(), true));
  }
  if (settings_.tls) return wrapTls(ctx, *fd, settings_);
  setNonBlocking(*fd);
  return std::unique_ptr<RawConn>(new PlainConn(*fd));
}

// Sends a POST that asks for a protocol upgrade and returns the bare connection once the daemon
// agrees with status 101. The request is written by hand because the caller goes on using the same
// socket for its own protocol.
Result<std::unique_ptr<RawConn>> DockerClient::Hijack(const Context& ctx, std::string_view path,
                                                      std::string_view upgrade,
                                                      const Headers& headers) const {
  auto dialed = dial(ctx);
  if (!dialed) return Fail(dialed.error());
  std::unique_ptr<RawConn> conn = std::move(*dialed);

  std::string request = fmt::format(
      "POST {}/v{}{} HTTP/1.1\r\nHost: docker\r\nUser-Agent: zemko\r\nContent-Length: 0\r\n"
      "Connection: Upgrade\r\nUpgrade: {}\r\n",
      settings_.base_path, version_, path, upgrade);
  for (const auto& [k, v] : headers) request += fmt::format("{}: {}\r\n", k, v);
  request += "\r\n";
  if (auto w = writeAll(ctx, *conn, request); !w) return Fail(w.error());

  // Read the answer's head; whatever follows it already belongs to the upgraded protocol.
  std::string head;
  char buf[4096];
  size_t end = std::string::npos;
  // The whole head is searched each time, since the blank line that ends it may be split between
  // two reads. The size is checked before a read, so the head can exceed 64 KiB by at most one
  // buffer.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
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
  // One read may bring bytes from beyond the head. The 4 skips the blank line's \r\n\r\n; the user
  // of the connection must take `leftover` before reading from the socket.
  conn->leftover = head.substr(end + 4);
  head.resize(end);
  std::string_view status_line = std::string_view(head).substr(0, head.find("\r\n"));
  if (!status_line.starts_with("HTTP/1.1 101") && !status_line.starts_with("HTTP/1.0 101")) {
    // A refusal carries a JSON message after the head; take what has arrived.
    HttpResponse resp;
    auto sp = status_line.find(' ');
    // atol stops at the first non-digit, so "404 Not Found" gives 404. A line without a space
    // gives 0.
    resp.status = sp == std::string_view::npos
                      ? 0
                      : std::atol(std::string(status_line.substr(sp + 1)).c_str());
    resp.body = conn->leftover;
    return Fail(DaemonError(resp));
  }
  return conn;
}

// Prefers the "message" member of a JSON answer, then the trimmed body, then the bare status, so
// the text is never empty after its prefix.
Error DaemonError(const HttpResponse& resp) {
  std::string msg;
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    msg = j["message"].get<std::string>();
  } else {
    msg = std::string(TrimSpace(resp.body));
  }
  if (msg.empty()) msg = fmt::format("status {}", resp.status);
  return Error("Error response from daemon: " + msg);
}

// Compares part by part as numbers, so 1.9 comes before 1.41, which a text comparison would
// reverse. A missing part counts as 0, which makes 1.41 and 1.41.0 equal. Returns -1, 0 or 1.
int CompareVersions(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    // Cuts the first part off `s` and returns its value. A part without leading digits gives 0,
    // and digits followed by other text count up to that text.
    auto take = [](std::string_view& s) {
      size_t dot = s.find('.');
      std::string_view part = s.substr(0, dot);
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
      long v = 0;
      std::from_chars(part.data(), part.data() + part.size(), v);
      return v;
    };
    long x = take(a), y = take(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace zemko::base
