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

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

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
