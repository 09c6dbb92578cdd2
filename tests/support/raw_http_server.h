// A loopback TCP server that hands each connection's request head to a handler which writes
// whatever bytes it likes: for hostile answers (an endless body, a compression bomb) and for a
// proxy that records what reaches it. Connections are served one after another on one thread;
// the destructor stops the server and joins it.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zemko::testing {

class RawHttpServer {
 public:
  // Writes the answer to `fd`; returns when done (the connection is then closed). `alive` turns
  // false when the server is stopping, so that an endless answer can end.
  using Handler =
      std::function<void(int fd, const std::string& head, const std::atomic<bool>& alive)>;

  explicit RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawHttpServer() {
    alive_ = false;
    thread_.join();
    ::close(fd_);
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request heads received so far.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

  // Writes all of `bytes`; false once the peer has gone or the server stops.
  static bool WriteAll(int fd, std::string_view bytes, const std::atomic<bool>& alive) {
    while (!bytes.empty()) {
      if (!alive) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  void serve() {
    while (alive_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && alive_) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      handler_(c, head, alive_);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> alive_{true};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// An answer of `status` with a JSON body.
inline std::string JSONAnswer(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Writes a chunked answer whose body never ends (until the peer goes or the server stops).
inline void EndlessChunkedAnswer(int fd, const std::atomic<bool>& alive) {
  if (!RawHttpServer::WriteAll(fd,
                               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n",
                               alive)) {
    return;
  }
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  while (RawHttpServer::WriteAll(fd, chunk, alive)) {
  }
}

}  // namespace zemko::testing
