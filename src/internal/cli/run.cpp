#include "internal/cli/run.h"

#include <fmt/format.h>

#include <cstdio>

namespace zemko::cli {

namespace {
std::string g_version, g_commit, g_date;
}

void SetBuildInfo(std::string version, std::string commit, std::string date) {
  g_version = std::move(version);
  g_commit = std::move(commit);
  g_date = std::move(date);
}

int Run(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "version") {
    fmt::print("zemko {} (commit {}, built {})\n", g_version, g_commit, g_date);
    return 0;
  }
  fmt::print(stderr, "zemko: not built yet\n");
  return 1;
}

}  // namespace zemko::cli
