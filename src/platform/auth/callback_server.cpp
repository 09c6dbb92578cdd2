/*
 * Serves HTTP from one thread built around poll. Listen binds a socket and starts Impl::loop,
 * which accepts connections, reads each up to the end of its request head, passes the parsed
 * request to the handler and writes the answer. A Conn goes from reading to writing to lingering,
 * with a held stage in between when the handler returns nullopt. Release and the destructor set
 * their fields under `mu`, then write to the eventfd so that poll returns and the loop looks at
 * them. The connections belong to the loop alone and need no lock.
 */
#include "platform/auth/callback_server.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace zemko::platform::auth {
namespace {

using Clock = std::chrono::steady_clock;

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

std::string wire(const CallbackResponse& r) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n{}",
      r.Status, reason(r.Status), r.ContentType, r.Body.size(), r.Body);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for most negative values, and
  // bytes above 0x7F are negative where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The request line and the Host header of a complete head; nullopt when it is malformed.
std::optional<CallbackRequest> parseHead(std::string_view head) {
  size_t eol = head.find('\n');
  std::string_view line = trim(head.substr(0, eol));
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // One space or none leaves no room for a target. In "GET /cb?state=x HTTP/1.1" the spaces are at
  // 3 and 15, so the target is the 11 characters from 4.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  CallbackRequest req;
  req.Target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (req.Target.empty() || req.Target.front() != '/') return std::nullopt;
  size_t q = req.Target.find('?');
  req.Path = req.Target.substr(0, q);
  req.Query = q == std::string::npos ? "" : req.Target.substr(q + 1);
  // The head comes without its closing blank line, so the last header has no '\n' and runs to the
  // end. Lines without a colon are passed over, and of several Host headers the last one wins.
  while (eol != std::string_view::npos) {
    size_t start = eol + 1;
    eol = head.find('\n', start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    size_t colon = h.find(':');
    if (colon != std::string_view::npos && lower(trim(h.substr(0, colon))) == "host") {
      req.Host = std::string(trim(h.substr(colon + 1)));
    }
  }
  return req;
}

// At most one of the three flags is set; with none set, the head is still being read.
struct Conn {
  int fd;
  Clock::time_point deadline;  // for the head, then for writing the answer
  std::string in;
  std::string out;
  size_t written = 0;
  bool held = false;       // waiting for Release
  bool writing = false;    // the answer is going out
  bool lingering = false;  // the answer is out: what the client still sends is read and dropped
                           // until it closes, so that closing does not reset the connection
                           // before the client has read the answer
};

}  // namespace

struct CallbackServer::Impl {
  int listener = -1;
  int wake = -1;  // an eventfd: Release and the destructor wake the loop through it
  int port = 0;
  Handler handler;
  CallbackLimits limits;
  std::mutex mu;
  std::optional<CallbackResponse> released;  // under mu
  bool stopping = false;                     // under mu
  std::jthread thread;

  // The loop polls both descriptors, so it must have ended or never started by now:
  // ~CallbackServer joins the thread first, and Listen's error returns come before the thread is
  // started.
  ~Impl() {
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
  }

  void signal() {
    uint64_t one = 1;
    // The result can be ignored: a write that would block means the counter is full, so the loop
    // is due to wake anyway. Several signals before a read merge into one.
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }

  // Only queues the answer, with a fresh deadline; the loop sends it through writeTo.
  void answer(Conn& c, const CallbackResponse& r) {
    c.out = wire(r);
    c.written = 0;
    c.writing = true;
    c.held = false;
    c.deadline = Clock::now() + limits.HeadTime;
  }

  // Reads what has arrived; answers once the head is complete. False when the connection ends.
  bool readFrom(Conn& c) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (c.held || c.writing || c.lingering) continue;  // nothing after the head is looked at
      c.in.append(buf, static_cast<size_t>(n));
      size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) end = c.in.find("\n\n");
      if ((end == std::string::npos ? c.in.size() : end) > limits.HeadBytes) {
        answer(c, {431, "text/plain; charset=utf-8", "request head too large\n"});
        return true;
      }
      if (end == std::string::npos) continue;
      auto req = parseHead(std::string_view(c.in).substr(0, end));
      if (!req) {
        answer(c, {400, "text/plain; charset=utf-8", "malformed request\n"});
        return true;
      }
      // `mu` is not held during the call, so a handler may call Release without a deadlock.
      if (auto r = handler(*req)) {
        answer(c, *r);
        return true;
      }
      c.held = true;
      c.deadline = Clock::time_point::max();
      // Release may have come before this connection was held, so its response is looked for here.
      // One that comes later wakes the loop, which answers held connections at the top of its next
      // pass.
      std::lock_guard lock(mu);
      if (released) answer(c, *released);
      return true;
    }
  }

  // Writes what the socket takes; once the answer is out, the connection lingers. False when the
  // connection failed.
  bool writeTo(Conn& c) {
    while (c.written < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      c.written += static_cast<size_t>(n);
    }
    ::shutdown(c.fd, SHUT_WR);
    c.writing = false;
    c.lingering = true;
    // Lingers two seconds at most and never past the deadline already set: if writing took 4 of 5
    // seconds, 1 is left.
    c.deadline = std::min(c.deadline, Clock::now() + std::chrono::seconds(2));
    return true;
  }

  void acceptAll(std::list<Conn>& conns) {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (conns.size() >= limits.Connections) {
        // Make room: the oldest connection still waiting for its head goes first.
        auto victim = std::find_if(conns.begin(), conns.end(), [](const Conn& c) {
          return !c.held && !c.writing && !c.lingering;
        });
        if (victim == conns.end()) {
          ::close(fd);
          continue;
        }
        ::close(victim->fd);
        conns.erase(victim);
      }
      conns.push_back(Conn{fd, Clock::now() + limits.HeadTime});
    }
  }

  void loop() {
    // A list keeps the pointers in `order` valid while other connections are erased.
    std::list<Conn> conns;
    std::vector<pollfd> fds;
    std::vector<Conn*> order;
    std::optional<Clock::time_point> drainEnd;  // set once stopping: answers going out may finish
    for (;;) {
      {
        std::lock_guard lock(mu);
        // Must come before the stopping step: a held connection answered here is already in the
        // writing state there and is kept, where otherwise it would be closed unanswered.
        if (released) {
          for (Conn& c : conns) {
            if (c.held) answer(c, *released);
          }
        }
        if (stopping && !drainEnd) {
          drainEnd = Clock::now() + std::chrono::seconds(2);
          for (auto it = conns.begin(); it != conns.end();) {
            if (it->writing || it->lingering) {
              it->deadline = std::min(it->deadline, *drainEnd);
              ++it;
            } else {
              ::close(it->fd);
              it = conns.erase(it);
            }
          }
        }
      }
      if (drainEnd && conns.empty()) break;
      // Connections past their deadline are closed; a written one is done.
      const auto now = Clock::now();
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->deadline <= now) {
          ::close(it->fd);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      fds.clear();
      order.clear();
      fds.push_back({listener, static_cast<short>(drainEnd ? 0 : POLLIN), 0});
      fds.push_back({wake, POLLIN, 0});
      auto next = Clock::time_point::max();
      for (Conn& c : conns) {
        // POLLOUT is asked for only while writing, as an idle socket with room reports it at once
        // and the loop would spin.
        fds.push_back({c.fd, static_cast<short>(c.writing ? POLLIN | POLLOUT : POLLIN), 0});
        order.push_back(&c);
        next = std::min(next, c.deadline);
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        // Rounded up: 0.4 ms left becomes 1, where 0 would make poll return before the deadline
        // and spin until it passed.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      // The read resets the counter, or poll would return at once from then on. The fields are
      // checked after it, at the top of the next pass, so a signal that arrives before the read is
      // not lost.
      if (fds[1].revents != 0) {
        uint64_t n;
        [[maybe_unused]] ssize_t r = ::read(wake, &n, sizeof n);
      }
      std::vector<Conn*> done;
      for (size_t i = 0; i < order.size(); ++i) {
        Conn& c = *order[i];
        // Slots 0 and 1 are the listener and the eventfd, so connection i is in slot i + 2.
        const short ev = fds[i + 2].revents;
        if (ev == 0) continue;
        bool keep = true;
        if ((ev & (POLLIN | POLLHUP | POLLERR)) != 0) keep = readFrom(c);
        if (keep && c.writing) keep = writeTo(c);
        if (!keep) done.push_back(&c);
      }
      for (Conn* c : done) {
        ::close(c->fd);
        conns.remove_if([c](const Conn& x) { return &x == c; });
      }
      // Accepting comes last because it may erase a connection that `order` still points to.
      if (fds[0].revents != 0) acceptAll(conns);
    }
    for (Conn& c : conns) ::close(c.fd);
  }
};

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackServer::~CallbackServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->signal();
  // The loop uses Impl through a raw pointer, so it has to end before impl_ is freed. Until then
  // the handler may still be called, and whatever it refers to must outlive the server.
  if (impl_->thread.joinable()) impl_->thread.join();
}

int CallbackServer::Port() const { return impl_->port; }

void CallbackServer::Release(CallbackResponse response) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = std::move(response);
  }
  impl_->signal();
}

base::Result<std::unique_ptr<CallbackServer>> CallbackServer::Listen(const std::string& host,
                                                                     Handler handler,
                                                                     CallbackLimits limits) {
  auto fail = [&](int err) {
    return base::Fail(fmt::format("bind loopback callback on {}: {}", host, std::strerror(err)));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), "0", &hints, &found); rc != 0) {
    return base::Fail(fmt::format("bind loopback callback on {}: {}", host, ::gai_strerror(rc)));
  }
  auto impl = std::make_unique<Impl>();
  int err = EADDRNOTAVAIL;
  // Stops at the first address that can be bound, so a name with several addresses is served on
  // just one. If none works, `err` holds the last failure.
  for (addrinfo* a = found; a != nullptr && impl->listener < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      err = errno;
      ::close(fd);
      continue;
    }
    impl->listener = fd;
  }
  ::freeaddrinfo(found);
  if (impl->listener < 0) return fail(err);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return fail(errno);
  }
  impl->port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake < 0) return fail(errno);
  impl->handler = std::move(handler);
  impl->limits = limits;
  Impl* raw = impl.get();
  // Started last, because the loop reads the descriptors, handler and limits without a lock. The
  // raw pointer stays valid when `impl` is moved, as only its ownership changes hands.
  impl->thread = std::jthread([raw] { raw->loop(); });
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

}  // namespace zemko::platform::auth
