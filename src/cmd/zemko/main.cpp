#include "internal/cli/run.h"

namespace zemko::buildinfo {
extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kDate;
}  // namespace zemko::buildinfo

int main(int argc, char** argv) {
  zemko::cli::SetBuildInfo(zemko::buildinfo::kVersion, zemko::buildinfo::kCommit,
                           zemko::buildinfo::kDate);
  return zemko::cli::Run(argc, argv);
}
