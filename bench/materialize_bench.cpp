// Materialize of a generated tree of 20,000 files in 2,000 folders, side by side with `cp -al`
// of the same tree; prints both and their ratio against the goal of 1.5.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "artifact_engine/directory/directory.h"

// posix_spawnp takes the environment explicitly; runCp passes this one on so that cp runs with the
// benchmark's own.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using zemko::artifact_engine::directory::At;

// The source tree is generated on the first call and shared by both benchmarks until main removes
// it. Folder number 1234 becomes pkg12/mod1234; 2,000 such folders with 10 files each give the
// 20,000 files.
const std::string& tree() {
  static const std::string root = [] {
    // mkdtemp replaces the six X characters inside p itself, so the template has to be a writable
    // string.
    std::string p = fs::temp_directory_path() / "zemko-bench-src-XXXXXX";
    std::string dir = ::mkdtemp(p.data());
    for (int d = 0; d < 2000; ++d) {
      std::string folder = dir + "/pkg" + std::to_string(d / 100) + "/mod" + std::to_string(d);
      fs::create_directories(folder);
      for (int f = 0; f < 10; ++f) {
        std::ofstream(folder + "/file" + std::to_string(f) + ".go") << "package mod\n";
      }
    }
    return dir;
  }();
  return root;
}

void runCp(const std::string& from, const std::string& to) {
  pid_t pid;
  const char* argv[] = {"cp", "-al", from.c_str(), to.c_str(), nullptr};
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::abort();
  }
  int status = 0;
  // Waiting here makes one timed iteration span the whole run of the child.
  waitpid(pid, &status, 0);
}

void BM_Materialize(benchmark::State& state) {
  auto dir = At(tree());
  for (auto _ : state) {
    auto out = dir->Materialize(zemko::base::Context::Background());
    if (!out) state.SkipWithError(out.error().message().c_str());
    state.PauseTiming();
    // Removing the links is kept off the clock, as only their creation is compared.
    out->Cleanup();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Materialize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

void BM_CpAl(benchmark::State& state) {
  std::string dst = fs::temp_directory_path() / "zemko-bench-cp";
  for (auto _ : state) {
    runCp(tree(), dst);
    state.PauseTiming();
    // The target must be gone before the next round: given an existing folder, cp would put the
    // copy inside it.
    fs::remove_all(dst);
    state.ResumeTiming();
  }
}
// Real time is needed because the work happens in a child process, whose processor time the
// benchmark does not count as its own.
BENCHMARK(BM_CpAl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double m = 0, c = 0;
  for (const auto& [name, t] : reporter.times) {
    // Matched by prefix, since the reported names carry suffixes for the iteration count and real
    // time.
    if (name.starts_with("BM_Materialize")) m = t;
    if (name.starts_with("BM_CpAl")) c = t;
  }
  // A filter on the command line can leave one time at 0, and then no ratio is printed.
  if (m > 0 && c > 0) {
    std::printf(
        "Materialize of 20000 files in 2000 folders: %.1f ms, cp -al: %.1f ms, ratio %.2f (goal <= "
        "1.50)\n",
        m, c, m / c);
  }
  fs::remove_all(tree());
  return 0;
}
