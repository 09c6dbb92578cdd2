/*
 * Starts child processes with optional pipes to their standard streams, and waits for, signals and
 * stops them. Start hands our pipe ends and the pid to a Process; Wait polls through reap, which
 * records the exit status once, and Stop escalates from waiting to SIGTERM to SIGKILL.
 * RunWithInput chains these: it writes the input, closes it, reads the output until its end and
 * then waits for the exit. The destructor closes the pipes but does not end or reap the child, so
 * an owner has to call Wait or Stop.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/exit_now.h"
#include "base/quote.h"

extern char** environ;

namespace zemko::base {

namespace {

// Setting -1 makes a second call harmless, as in Start, where cleanup can run after the child's
// ends are closed.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<Process> Process::Start(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty()) return Fail(Error("no command to run"));
  // The child's ends of the pipes, closed here once it has them.
  int child[3] = {-1, -1, -1};
  int ours[3] = {-1, -1, -1};
  auto cleanup = [&] {
    for (int i = 0; i < 3; ++i) {
      closeFd(child[i]);
      closeFd(ours[i]);
    }
  };
  const StdStream* streams[3] = {&opts.in, &opts.out, &opts.err};
  for (int i = 0; i < 3; ++i) {
    if (streams[i]->kind != StdStream::kPipe) continue;
    int p[2];
    // O_CLOEXEC keeps the child from inheriting our ends too: holding the write end of its own
    // input, it would never see that input end. The copies made by dup2 do not carry the flag.
    if (::pipe2(p, O_CLOEXEC) != 0) {
      int e = errno;
      cleanup();
      return Fail(Errorf("pipe: {}", std::strerror(e)));
    }
    child[i] = i == 0 ? p[0] : p[1];
    ours[i] = i == 0 ? p[1] : p[0];
    if (i != 0) ::fcntl(ours[i], F_SETFL, ::fcntl(ours[i], F_GETFL) | O_NONBLOCK);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind) {
      case StdStream::kInherit:
        break;
      case StdStream::kNull:
        posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case StdStream::kPipe:
        posix_spawn_file_actions_adddup2(&fa, child[i], i);
        break;
      case StdStream::kFd:
        posix_spawn_file_actions_adddup2(&fa, streams[i]->fd, i);
        break;
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored in a newly executed program, so SIGPIPE is put back to its
  // default for the child.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (opts.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // 0 makes the child's pid the group's number, which Signal relies on when it sends to -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While we hold the write end of an output pipe, reading it never reaches the end.
  for (int& fd : child) closeFd(fd);
  // posix_spawnp returns the error number rather than setting errno.
  if (rc != 0) {
    cleanup();
    if (rc == ENOENT) {
      return Fail(Errorf("exec: {}: executable file not found in $PATH", quote(argv[0])));
    }
    return Fail(Errorf("exec: {}: {}", quote(argv[0]), std::strerror(rc)));
  }
  Process p;
  p.pid_ = pid;
  p.own_group_ = opts.own_group;
  p.in_ = ours[0];
  p.out_ = ours[1];
  p.err_ = ours[2];
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_),
      own_group_(o.own_group_),
      in_(o.in_),
      out_(o.out_),
      err_(o.err_),
      reaped_(o.reaped_),
      status_(o.status_),
      signal_(o.signal_) {
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = -1;
}

Process::~Process() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

void Process::CloseIn() { closeFd(in_); }

bool Process::reap(bool block) {
  if (reaped_ || pid_ <= 0) return true;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    // Any other waitpid failure also counts as reaped, so Wait cannot loop on a child that is
    // gone. A child killed by signal 9 gets status 137.
    reaped_ = true;
    if (r == pid_) {
      signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + signal_;
    }
    return true;
  }
}

Result<std::optional<int>> Process::Wait(const Context& ctx, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Short naps at first, as most children end quickly, then a steady pace.
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    // Checked before the context, so a child that has ended reports its status even after a
    // cancellation.
    if (reap(false)) return std::optional<int>(status_);
    if (auto e = ctx.Err()) return Fail(*e);
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return std::optional<int>();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(nap, end - now));
    nap = std::min(nap * 2, std::chrono::milliseconds(20));
  }
}

void Process::Signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (pid_ <= 0 || reaped_) return;
  ::kill(own_group_ ? -pid_ : pid_, sig);
}

int Process::Stop(std::chrono::milliseconds exit_grace, std::chrono::milliseconds term_grace) {
  // Wait gets a context that never ends, as Stop also runs after a cancellation.
  const Context never = Context::Background();
  const std::pair<int, std::chrono::milliseconds> steps[] = {
      {0, exit_grace}, {SIGTERM, term_grace}, {SIGKILL, std::chrono::seconds(5)}};
  for (auto [sig, limit] : steps) {
    if (sig != 0) Signal(sig);
    auto done = Wait(never, limit);
    if (done && *done) return **done;
  }
  reap(true);
  return status_;
}

Result<RunOutput> RunWithInput(const Context& ctx, const std::vector<std::string>& argv,
                               std::string_view input, size_t max_out) {
  ProcessOptions opts;
  opts.in = StdStream::Pipe();
  opts.out = StdStream::Pipe();
  auto started = Process::Start(argv, opts);
  if (!started) return Fail(started.error());
  Process& p = *started;
  // Leaving at once (a second interrupt) must not leave the child's group running either.
  ExitAction killGroup([pid = p.pid()] { ::kill(-pid, SIGKILL); });
  // Input is written before any output is read: it must be small enough for the pipe (a key, a
  // short request).
  ssize_t w = ::write(p.in(), input.data(), input.size());
  (void)w;
  p.CloseIn();

  RunOutput result;
  char buf[4096];
  for (;;) {
    if (ctx.Done()) {
      // Nothing more is read once the group is killed: a descendant that left it may still hold
      // the pipe open.
      p.Signal(SIGKILL);
      p.Stop(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
      killGroup.Release();
      return Fail(ctx.Err().value_or(Canceled()));
    }
    pollfd pfd{p.out(), POLLIN, 0};
    int n = ::poll(&pfd, 1, 100);
    if (n == 0 || (n < 0 && errno == EINTR)) continue;
    ssize_t r = ::read(p.out(), buf, sizeof buf);
    if (r > 0) {
      // Output beyond max_out is read and dropped, since a child facing a full pipe would block.
      if (result.out.size() < max_out) result.out.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  // A child may close its output and still run: the wait for its exit is cancellable too.
  for (;;) {
    // The 24 hours bound one round only: an empty result starts the next wait.
    auto done = p.Wait(ctx, std::chrono::hours(24));
    if (!done) {
      p.Signal(SIGKILL);
      p.Stop(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
      killGroup.Release();
      return Fail(done.error());
    }
    if (*done) {
      result.status = **done;
      break;
    }
  }
  // The child is reaped and its pid may be reused, so the exit action must not stay armed.
  killGroup.Release();
  return result;
}

}  // namespace zemko::base
