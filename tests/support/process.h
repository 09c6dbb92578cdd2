// Runs a built executable for end-to-end tests and collects what it wrote.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zemko::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  std::string out;  // standard output
  std::string err;  // standard error
  bool timed_out = false;
};

struct ProcessOptions {
  std::string cwd;                                        // empty: the current folder
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::string stdin_data;                                 // written, then standard input is closed
  std::chrono::milliseconds timeout{60000};               // the process is killed after this
};

// Runs `argv` (argv[0] a path) to its end, or until the timeout kills it and its process group,
// and returns what it wrote.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// A child process in a process group of its own, whose standard output and error are read as
// they come (for commands that print a URL and then wait, or that a test interrupts), and whose
// standard input is a pipe. The destructor kills the group and reaps the child.
class Child {
 public:
  Child(const std::vector<std::string>& argv,
        const std::map<std::string, std::optional<std::string>>& env_changes,
        const std::string& cwd = "");
  // `extra_env` is set on top of this process's environment.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
        const std::string& cwd = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard output until it holds a line starting with `prefix`; returns that line
  // (without the newline), or "" after `timeout`.
  std::string WaitForLine(const std::string& prefix,
                          std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Reads both streams until standard error contains `needle`; false after `timeout` or when
  // the process has closed its output.
  bool WaitForErr(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Writes `text` to standard input as the child reads it, while its output is collected; with
  // `close` standard input is closed once all of it is written.
  void WriteStdin(const std::string& text, bool close = false);
  void CloseStdin();

  // Waits for the exit and collects the rest of the output; after `timeout` the process group is
  // killed. Returns the exit status, or 128 + the signal number.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Asks the process to stop (SIGTERM) and waits for it.
  int Stop();
  void Signal(int sig);

  int pid() const { return pid_; }
  // Whether the process was ended by a signal rather than exiting (after Wait).
  bool killed() const { return killed_; }
  // Whether Wait's timeout ran out.
  bool timed_out() const { return timed_out_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void pump(int ms);
  bool reading() const { return out_fd_ >= 0 || err_fd_ >= 0; }

  int pid_ = -1;
  bool killed_ = false, timed_out_ = false;
  int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
  std::string out_, err_;
  std::string pending_in_;  // not yet written to standard input
  bool close_in_ = false;   // close standard input once pending_in_ is written
};

// This process's environment with `changes` applied (a value sets, nullopt unsets), as
// "KEY=value" entries sorted by key, for posix_spawn.
std::vector<std::string> EnvironmentWith(
    const std::map<std::string, std::optional<std::string>>& changes);

// The path of the built zemko executable (set by the build) and a fresh temporary folder.
std::string ZemkoBin();
std::string MakeTempDir(const std::string& prefix = "zemko-e2e-");
void RemoveAll(const std::string& path);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace zemko::testing
