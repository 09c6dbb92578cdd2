// A loopback TCP listener that never accepts, for tests of waits that must end on cancellation.
// With `full_backlog` its queue of pending connections is filled first, so that a further
// connection attempt gets no answer at all (the kernel drops its SYN) and `connect` hangs;
// otherwise a connection is established by the kernel and then nothing is ever read or written.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace zemko::testing {

class StallListener {
 public:
  explicit StallListener(bool full_backlog = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, full_backlog ? 0 : 64);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    if (!full_backlog) return;
    for (int i = 0; i < 3; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    // A queue of length zero is full once one connection waits in it.
    WaitForConnection(std::chrono::seconds(10));
  }
  ~StallListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  StallListener(const StallListener&) = delete;
  StallListener& operator=(const StallListener&) = delete;

  // Waits until a connection is waiting to be accepted (which it never will be): the event that
  // a peer has reached the listener. False after `timeout`.
  bool WaitForConnection(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace zemko::testing
