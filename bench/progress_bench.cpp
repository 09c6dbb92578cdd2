// The progress display's budgets: one live frame (snapshot plus render) of a large tree, and a
// producer that logs a million lines while the line stream renders them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "internal/render/render.h"
#include "internal/render/stream.h"
#include "task/task.h"

using namespace zemko;

namespace {

// 200 running tasks, each with a full 100-line log (more lines were dropped) and a 10-line board.
task::Task bigTree() {
  task::Task root = task::New("deploy production");
  std::vector<task::Task> all{root};
  for (int i = 1; i < 200; i++) all.push_back(all[(i - 1) / 10].Child(fmt::format("task {}", i)));
  for (const task::Task& t : all) {
    for (int l = 0; l < 150; l++) t.Logf("step {:4}: fetching layer sha256:{:064x}", l, l);
    std::vector<std::string> board;
    for (int b = 0; b < 10; b++) board.push_back(fmt::format("… layer {} of 10 downloading", b));
    t.Display(board);
  }
  return root;
}

void BM_SnapshotAndLiveFrame(benchmark::State& state) {
  task::Task root = bigTree();
  int frame = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string view = render::live(frame++ % 10, 120, root.Snapshot());
    bytes = view.size();
    benchmark::DoNotOptimize(view);
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotAndLiveFrame)->Unit(benchmark::kMicrosecond);

void BM_Snapshot(benchmark::State& state) {
  task::Task root = bigTree();
  for (auto _ : state) benchmark::DoNotOptimize(root.Snapshot());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

constexpr int kProducerLines = 1000000;

struct rate {
  double wall = 0;  // lines per second of elapsed time
  double cpu = 0;   // lines per second of the producer thread's own CPU time
};

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// How fast one producer logs into a task, optionally with the line stream rendering the tree to
// /dev/null meanwhile. The CPU-time figure is the one to read on a loaded machine, where elapsed
// time mostly measures the other processes.
rate producerRate(bool withStream) {
  task::Task root = task::New("deploy");
  task::Task t = root.Child("build");
  std::ofstream sink("/dev/null");
  render::StopFunc stop = [] {};
  if (withStream) stop = render::runStream(root, sink);
  auto start = std::chrono::steady_clock::now();
  double cpu0 = threadCPU();
  for (int i = 0; i < kProducerLines; i++) t.Logf("step {}: layer downloaded", i);
  double cpu = threadCPU() - cpu0;
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.Done("");
  root.Done("");
  stop();
  return {kProducerLines / took, kProducerLines / cpu};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Best of three runs each, so one scheduling hiccup on a shared machine does not decide.
  rate alone, streamed;
  for (int run = 0; run < 3; run++) {
    rate a = producerRate(false), b = producerRate(true);
    alone = {std::max(alone.wall, a.wall), std::max(alone.cpu, a.cpu)};
    streamed = {std::max(streamed.wall, b.wall), std::max(streamed.cpu, b.cpu)};
  }
  std::printf(
      "producer: %d lines; elapsed: %.0f lines/s alone, %.0f lines/s while streaming, ratio %.2f; "
      "producer CPU: %.0f lines/s alone, %.0f lines/s while streaming, ratio %.2f\n",
      kProducerLines, alone.wall, streamed.wall, streamed.wall / alone.wall, alone.cpu,
      streamed.cpu, streamed.cpu / alone.cpu);
  return 0;
}
