#include <csignal>

#include "internal/cli/run.h"

namespace zemko::buildinfo {
extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kDate;
}  // namespace zemko::buildinfo

int main(int argc, char** argv) {
  // A peer that closes its end first (a daemon, a credential helper) must show as a write error
  // to handle, not end the process before it reports and cleans up.
  std::signal(SIGPIPE, SIG_IGN);
  zemko::cli::SetBuildInfo(zemko::buildinfo::kVersion, zemko::buildinfo::kCommit,
                           zemko::buildinfo::kDate);
  return zemko::cli::Run(argc, argv);
}
