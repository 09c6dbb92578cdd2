#include "engine/command_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/env.h"
#include "base/process.h"
#include "base/quote.h"

namespace zemko::engine {

using base::Context;
using base::DialedConn;
using base::Error;
using base::Errorf;
using base::Fail;
using base::GetenvRaw;
using base::quote;
using base::Result;
using base::Status;
using base::TrimSpace;

namespace {

constexpr auto kExitGrace = std::chrono::milliseconds(200);
constexpr auto kTermGrace = std::chrono::milliseconds(500);
constexpr size_t kStderrMax = 16 * 1024;

class CommandConn : public DialedConn {
 public:
  CommandConn(const Context& ctx, std::vector<std::string> argv, std::string dir, int listener,
              int err_r, int err_w)
      : ctx_(ctx),
        argv_(std::move(argv)),
        dir_(std::move(dir)),
        path_(dir_ + "/s"),
        listener_(listener),
        err_r_(err_r),
        err_w_(err_w) {}
  ~CommandConn() override {
    ::close(listener_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
    if (err_w_ >= 0) ::close(err_w_);
    // The connection's other end is closed by now; a program that does not end on its own
    // is ended with its group.
    if (proc_) proc_->Stop(kExitGrace, kTermGrace);
    ::close(err_r_);
  }
  const std::string& SocketPath() const override { return path_; }

  Status Accept() override {
    int fd = -1;
    for (;;) {
      fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(Errorf("accept: {}", std::strerror(errno)));
      }
      if (auto e = ctx_.Err()) return Fail(*e);
      pollfd p{listener_, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    base::ProcessOptions opts;
    opts.in = base::StdStream::Fd(fd);
    opts.out = base::StdStream::Fd(fd);
    opts.err = base::StdStream::Fd(err_w_);
    auto started = base::Process::Start(argv_, opts);
    ::close(fd);
    ::close(err_w_);
    err_w_ = -1;
    if (!started) return Fail(started.error());
    proc_.emplace(std::move(*started));
    return {};
  }

  std::string Diagnostics() override {
    if (!proc_) return "";
    // A program that failed has usually exited by the time the transfer gives up; give it a
    // moment so that its last words and status are in.
    (void)proc_->Wait(Context::Background(), kExitGrace);
    drainStderr();
    std::string text(TrimSpace(stderr_));
    if (!proc_->exited()) return text;
    std::string how = proc_->signal() == 0 ? fmt::format("exit status {}", proc_->status())
                                           : fmt::format("signal {}", proc_->signal());
    return text.empty() ? fmt::format("{} exited with {}", argv_[0], how)
                        : fmt::format("{} exited with {}: {}", argv_[0], how, text);
  }

 private:
  void drainStderr() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_r_, buf, sizeof buf);
      if (n > 0) {
        if (stderr_.size() < kStderrMax) stderr_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }

  const Context& ctx_;
  std::vector<std::string> argv_;
  std::string dir_, path_;
  int listener_, err_r_, err_w_;
  std::optional<base::Process> proc_;
  std::string stderr_;
};

}  // namespace

Result<std::unique_ptr<DialedConn>> DialCommand(const Context& ctx,
                                                const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(Error("no command to run"));
  if (auto e = ctx.Err()) return Fail(*e);
  // The listening socket sits in a folder of our own (0700): no one else can connect to it.
  std::string tmp = GetenvRaw("TMPDIR").value_or("");
  if (tmp.empty()) tmp = "/tmp";
  std::string dir = tmp + "/zemko-conn-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return Fail(Errorf("mkdtemp: {}", std::strerror(errno)));
  auto fail = [&](std::string what) {
    int err = errno;
    ::rmdir(dir.c_str());
    return Fail(Errorf("{}: {}", what, std::strerror(err)));
  };
  const std::string path = dir + "/s";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return fail("listen " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return fail("socket");
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0) {
    auto f = fail("listen " + path);
    ::close(listener);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    return f;
  }
  int errp[2];
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    auto f = fail("pipe");
    ::close(listener);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    return f;
  }
  ::fcntl(errp[0], F_SETFL, ::fcntl(errp[0], F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<DialedConn>(new CommandConn(ctx, argv, dir, listener, errp[0], errp[1]));
}

}  // namespace zemko::engine
