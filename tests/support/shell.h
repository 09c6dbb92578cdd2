// Runs a shell command for tests that prepare or inspect state with other tools (the Docker
// client, python3), collecting what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zemko::testing {

struct ShellResult {
  int status = -1;  // exit status; -1 when the shell could not run or was killed
  std::string out;  // standard output, with standard error unless it was discarded
};

// The Docker CLI that tests prepare and inspect images with, as a shell command prefix: the current
// CLI with its build plugin when the test services provide it (it speaks to both daemons), else
// Debian's.
inline std::string DockerCLI() {
  const char* cli = std::getenv("ZEMKO_TEST_DOCKER_CLI");
  if (cli == nullptr || *cli == '\0') return "/usr/bin/docker";
  std::string out;
  if (const char* cfg = std::getenv("ZEMKO_TEST_DOCKER_CLI_CONFIG"); cfg != nullptr && *cfg)
    out = "DOCKER_CONFIG='" + std::string(cfg) + "' ";
  return out + "'" + cli + "'";
}

// "docker build" through the test CLI as the engine of this run builds: with BuildKit, or the
// classic way on an engine without it (scripts/test names Podman's service engine-podman).
inline std::string DockerBuild() {
  const char* e = std::getenv("ZEMKO_TEST_ENGINE");
  const bool classic = e != nullptr && std::string_view(e) == "engine-podman";
  return std::string(classic ? "DOCKER_BUILDKIT=0 " : "DOCKER_BUILDKIT=1 ") + DockerCLI() +
         " build";
}

// Runs `cmd` through /bin/sh. Standard error joins the output, or is discarded when
// `withStderr` is false (for output that is parsed).
inline ShellResult Sh(const std::string& cmd, bool withStderr = true) {
  ShellResult r;
  FILE* p = ::popen((cmd + (withStderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The path of a program found on PATH, or "" when there is none.
inline std::string FindProgram(const std::string& name) {
  ShellResult r = Sh("command -v '" + name + "'", false);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.status == 0 ? r.out : std::string();
}

}  // namespace zemko::testing
