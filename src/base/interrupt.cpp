/*
 * Turns a signal into a cancelled context by way of a pipe: the handler just writes the signal's
 * number as one byte, and a watcher thread reads it, where it can cancel the context or leave the
 * process. The pipe's write end and the previous handlers are globals, so one scope must end
 * before the next begins. The destructor first restores the handlers, then sends a zero byte,
 * which no signal number equals, and joins the watcher before closing the pipe.
 */
#include "base/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/exit_now.h"

namespace zemko::base {

namespace {

std::atomic<int> g_write_fd{-1};
struct sigaction g_old_int, g_old_term;

void onSignal(int sig) {
  int saved = errno;
  int fd = g_write_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

const Error& Interrupted() {
  static const Error e = Error::Wrap("interrupted", Canceled());
  return e;
}

InterruptScope::InterruptScope(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_write_fd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
  watcher_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{pipe_[0], POLLIN, 0};
      int n = ::poll(&p, 1, 100);
      if (n <= 0) continue;
      unsigned char b = 0;
      while (::read(pipe_[0], &b, 1) == 1) {
        if (b == 0) return;  // the scope is closing
        // exchange returns the old value, so the second signal leaves: SIGTERM, 15, gives 143.
        if (interrupted_.exchange(true)) ExitNow(128 + b);
        signal_.store(b);
        cancel_(Interrupted());
      }
    }
  });
}

InterruptScope::~InterruptScope() {
  if (pipe_[0] < 0) return;
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  g_write_fd.store(-1);
  unsigned char zero = 0;
  [[maybe_unused]] ssize_t n = ::write(pipe_[1], &zero, 1);
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace zemko::base
