// The engine's costs on a layered graph of 10,000 trivial actions: declaration cost per action,
// scheduling overhead per action on the default worker count, and the peak number of threads the
// run adds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plex/plex.h"

namespace {

using namespace zemko;
using base::Context;
using base::Result;

constexpr int kLayers = 100;
constexpr int kWidth = 100;
constexpr int kFanIn = 4;

// Layer and Index together tell apart the 10,000 actions that share the name "step".
struct nodeKey {
  int Layer = 0;
  int Index = 0;
  ZEMKO_PLEX_FIELDS(nodeKey, Layer, Index)
};

// The group must be optional: actions of layer 0 are declared with no dependencies, so nothing
// feeds Prev there.
struct inputs : plex::In {
  std::vector<int64_t> Prev;
  static std::vector<plex::FieldDesc> PlexFields() {
    return {plex::Field("Prev", &inputs::Prev).Group("prev").Optional()};
  }
};

Result<int64_t> work(const Context&, inputs in) {
  int64_t sum = 1;
  for (int64_t v : in.Prev) sum += v;
  return sum;
}

// Declares the layered graph: each action takes kFanIn actions of the layer below through the
// group "prev"; one root gathers the top layer.
plex::Action<int64_t> declare() {
  std::vector<plex::Action<int64_t>> below;
  for (int l = 0; l < kLayers; ++l) {
    std::vector<plex::Action<int64_t>> layer;
    layer.reserve(kWidth);
    for (int i = 0; i < kWidth; ++i) {
      std::vector<plex::Dep> deps;
      for (int k = 0; k < kFanIn && !below.empty(); ++k) {
        // Wraps around at the edge of the layer: with i = 98 the four dependencies are 98, 99, 0
        // and 1. Every action of a lower layer is thus used by exactly four above it.
        deps.push_back(below[(i + k) % kWidth].InGroup("prev"));
      }
      layer.push_back(plex::Act("step", nodeKey{l, i}, &work, deps));
    }
    below = std::move(layer);
  }
  std::vector<plex::Dep> top;
  for (const auto& a : below) top.push_back(a.InGroup("prev"));
  return plex::Act("root", nullptr, &work, top);
}

// Reads the kernel's count for this process. The label "Threads:" is 8 characters long and stoi
// skips the blanks after it; 0 means that the line could not be read.
int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// 100 * 100 + 1 = 10,001, the extra one being the root; a double, so that the divisions below keep
// fractions.
constexpr double kActions = kLayers * kWidth + 1;

double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void BM_Declare(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto root = declare();
    // The clock is read before root is destroyed, so the counter covers declaration alone, while
    // the benchmark's own time includes the destruction.
    total += micros(std::chrono::steady_clock::now() - start);
    benchmark::DoNotOptimize(root);
  }
  state.counters["us_per_action"] = total / static_cast<double>(state.iterations()) / kActions;
}
BENCHMARK(BM_Declare)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Resolve(benchmark::State& state) {
  // The graph is declared once, outside the timing, and each iteration resolves it with a new
  // engine.
  auto root = declare();
  if (auto err = root.Err()) {
    state.SkipWithError(err->message().c_str());
    return;
  }
  int peak = 0;
  int baseline = 0;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = plex::New();
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::jthread sampler([&] {
      while (!done.load()) {
        // Only this thread writes seen, so a separate load and store lose no update. Peaks that
        // fall between two samples are missed.
        seen = std::max(seen.load(), threadCount());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    while (threadCount() == 0) {
    }
    baseline = threadCount();  // this thread, the sampler and whatever the process already had
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto r = plex::Resolve(Context::Background(), p, root);
    total += micros(std::chrono::steady_clock::now() - start);
    state.PauseTiming();
    // Must come before the join, because the sampler loops until it sees the flag.
    done = true;
    sampler.join();
    // Subtracting the baseline takes out the main thread, the sampler and earlier threads, leaving
    // those the run added.
    peak = std::max(peak, seen.load() - baseline);
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.ResumeTiming();
  }
  state.counters["us_per_action"] = total / static_cast<double>(state.iterations()) / kActions;
  state.counters["peak_added_threads"] = peak;
  state.counters["workers"] = plex::New()->workers;
}
// Elapsed time is the measure here because the default processor time covers the main thread
// alone, not threads started by the run.
BENCHMARK(BM_Resolve)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
