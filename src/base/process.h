// The one way zemko starts a child process: an argument vector looked up on PATH (never a shell),
// standard streams as the caller needs them, and a wait that the context can end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zemko::base {

// What a child's standard stream is: ours (inherited), /dev/null, a pipe whose other end the
// caller gets, or a descriptor of ours handed over.
struct StdStream {
  enum Kind { kInherit, kNull, kPipe, kFd };
  Kind kind = kInherit;
  int fd = -1;  // for kFd
  static StdStream Inherit() { return {}; }
  static StdStream Null() { return {kNull}; }
  static StdStream Pipe() { return {kPipe}; }
  static StdStream Fd(int fd) { return {kFd, fd}; }
};

struct ProcessOptions {
  StdStream in, out, err;
  // A process group of its own, so that it and its children can be ended together and a ctrl+c
  // at the terminal reaches zemko alone (which then ends the group).
  bool own_group = true;
};

// A started child. It holds no descriptor of ours but its standard streams: every descriptor zemko
// opens is close-on-exec. SIGPIPE is at its default in the child whatever zemko does with it.
class Process {
 public:
  // Starts argv[0] (looked up on PATH) with the environment of zemko. A program that is not found
  // fails as "exec: %q: executable file not found in $PATH", any other failure to start as
  // "exec: %q: <reason>".
  static Result<Process> Start(const std::vector<std::string>& argv, const ProcessOptions& opts);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) = delete;
  Process(const Process&) = delete;
  // Closes the pipe ends still held. It neither waits for nor ends the child: a caller that
  // started one to wait for does so, through Wait or Stop.
  ~Process();

  pid_t pid() const { return pid_; }
  // The caller's ends of the pipes asked for (-1 otherwise), non-blocking for the reading ones.
  // Owned by the Process until taken.
  int in() const { return in_; }
  int out() const { return out_; }
  int err() const { return err_; }
  void CloseIn();

  // Waits for the child's exit until `limit` has passed or `ctx` ends (then ctx's error). nullopt
  // when it still runs at the limit. The status is the exit code, or 128 + the signal's number.
  Result<std::optional<int>> Wait(const Context& ctx, std::chrono::milliseconds limit);
  // Sends `sig` to the child's group (to the child alone without a group of its own).
  void Signal(int sig);
  // Ends the child: `exit_grace` for it to exit on its own, then SIGTERM to its group and
  // `term_grace`, then SIGKILL; reaps it. The exit status, as Wait gives it.
  int Stop(std::chrono::milliseconds exit_grace, std::chrono::milliseconds term_grace);
  // Whether it has ended and been reaped; then its status as Wait gives it, and the signal that
  // ended it (0 when it exited).
  bool exited() const { return reaped_; }
  int status() const { return status_; }
  int signal() const { return signal_; }

 private:
  Process() = default;
  bool reap(bool block);
  pid_t pid_ = -1;
  bool own_group_ = true;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int signal_ = 0;
};

// Runs argv with `input` on its standard input and collects its standard output (at most
// `max_out` bytes are kept); standard error goes where ours goes. When ctx ends, the child's
// group is killed and ctx's error returned. Leaving zemko at once (a second interrupt) kills the
// group too.
struct RunOutput {
  int status = 0;
  std::string out;
};
Result<RunOutput> RunWithInput(const Context& ctx, const std::vector<std::string>& argv,
                               std::string_view input, size_t max_out = 1 << 20);

}  // namespace zemko::base
