/*
 * Runs a child process for the tests, feeding its stdin and collecting its stdout and stderr in
 * memory. The constructor spawns it with three pipes. There is no reader thread: bytes move only
 * inside pump(), which the wait and write methods call, so output piles up in the pipes between
 * calls. Wait() drains the output before it reaps the child, and RunProcess strings the steps
 * together for a single run. The remaining helpers deal with the environment, the binary's path
 * and temporary files.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zemko::testing {

// Each name appears once in the result, in name order. An entry splits at its first '=', so
// "A=b=c" gives A the value "b=c". A change without a value removes the variable, while an empty
// string sets it to empty.
std::vector<std::string> EnvironmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

namespace {

std::map<std::string, std::optional<std::string>> asChanges(
    const std::map<std::string, std::string>& extra) {
  return {extra.begin(), extra.end()};
}

}  // namespace

Child::Child(const std::vector<std::string>& argv,
             const std::map<std::string, std::optional<std::string>>& env_changes,
             const std::string& cwd) {
  int in[2], out[2], err[2];
  // Close-on-exec leaves the child just the copies made by dup2 below. If it inherited the write
  // end of its own stdin, it would never see end of input.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_strings = EnvironmentWith(env_changes);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The pointers in args and envp point into these strings, so both vectors must stay unchanged
  // until the spawn.
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group whose id is its pid, so kill(-pid_) also reaches
  // descendants that stay in it.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends, or its own copies of the write ends would keep the
  // output pipes from ever reaching end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  // A child that stops reading its input must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  pid_ = pid;
  in_fd_ = in[1];
  // A blocking write to a full pipe could deadlock with a child that is itself blocked on output
  // nobody reads.
  fcntl(in_fd_, F_SETFL, O_NONBLOCK);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::Child(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& extra_env, const std::string& cwd)
    : Child(argv, asChanges(extra_env), cwd) {}

Child::~Child() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_fd_, err_fd_, in_fd_}) {
    if (fd >= 0) close(fd);
  }
}

std::string Child::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // `start` stays at the first unfinished line: with "a\nrea" it rests at 2, and once "dy\n"
  // arrives the line is seen whole as "ready". Each call searches from the beginning again, so an
  // earlier line can match twice.
  for (size_t start = 0;;) {
    for (size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = out_.substr(start, nl - start);
      if (line.starts_with(prefix)) return line;
    }
    if (std::chrono::steady_clock::now() > deadline || !reading()) return "";
    pump(100);
  }
}

bool Child::WaitForErr(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (err_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !reading()) return false;
    pump(100);
  }
  return true;
}

void Child::WriteStdin(const std::string& text, bool close_after) {
  // Text is queued, and pump(0) writes what the pipe takes now; the rest goes out during later
  // waits.
  pending_in_ += text;
  close_in_ = close_in_ || close_after;
  pump(0);
}

void Child::CloseStdin() {
  pending_in_.clear();
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

// Returns the exit code, or 128 plus the signal number, so SIGKILL (9) gives 137. A second call
// returns -1, as the child is already reaped.
int Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (reading()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timed_out_ = true;
      kill(-pid_, SIGKILL);
      break;
    }
    pump(static_cast<int>(std::min<long>(left, 200)));
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  killed_ = WIFSIGNALED(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Child::Stop() {
  Signal(SIGTERM);
  return Wait(std::chrono::seconds(10));
}

void Child::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void Child::pump(int ms) {
  if (in_fd_ >= 0 && pending_in_.empty() && close_in_) CloseStdin();
  pollfd fds[3];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  // Polled only with data queued: an idle pipe is writable and would make poll return at once,
  // turning the waits into busy loops.
  if (in_fd_ >= 0 && !pending_in_.empty()) fds[n++] = {in_fd_, POLLOUT, 0};
  if (n == 0 || poll(fds, n, ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == in_fd_) {
      ssize_t w = write(in_fd_, pending_in_.data(), pending_in_.size());
      if (w > 0) pending_in_.erase(0, static_cast<size_t>(w));
      // A failed write, such as EPIPE after the child closed its input, discards whatever is still
      // queued.
      if (w < 0 || (pending_in_.empty() && close_in_)) CloseStdin();
      continue;
    }
    char buf[65536];
    ssize_t r = read(fds[i].fd, buf, sizeof buf);
    const bool is_out = fds[i].fd == out_fd_;
    if (r > 0) {
      (is_out ? out_ : err_).append(buf, static_cast<size_t>(r));
    } else {
      // End of file or a read error retires the descriptor; -1 keeps it out of later polls.
      close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  Child child(argv, opts.env, opts.cwd);
  if (opts.stdin_data.empty()) {
    child.CloseStdin();
  } else {
    child.WriteStdin(opts.stdin_data, /*close=*/true);
  }
  ProcessResult result;
  result.status = child.Wait(opts.timeout);
  result.timed_out = child.timed_out();
  result.out = child.out();
  result.err = child.err();
  return result;
}

std::string ZemkoBin() {
  if (const char* b = std::getenv("ZEMKO_BIN")) return b;
#ifdef ZEMKO_BIN_PATH
  return ZEMKO_BIN_PATH;
#else
  return "build/zemko";
#endif
}

std::string MakeTempDir(const std::string& prefix) {
  // mkdtemp replaces the six X's in place, so tmpl then holds the real name.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

}  // namespace zemko::testing
