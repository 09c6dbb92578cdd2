// Canonical encoding plus digest of a 1 MB document, against plain SHA-256 of the same number of
// bytes in the same run. Prints the throughput ratio (goal: at least 0.4).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <map>
#include <string>

#include "artifact_engine/digest.h"
#include "artifact_engine/document/document.h"

namespace {

using nlohmann::json;
using zemko::artifact_engine::Sum;
using zemko::artifact_engine::document::Document;

// About 1 MB of canonical bytes: services with nested objects, arrays, numbers and strings that
// need escapes (quotes, newlines, <>&, control bytes, non-ASCII, U+2028).
const Document& sampleDocument() {
  static const Document doc = [] {
    Document d;
    d.Set("kind", "deployable");
    json services = json::array();
    size_t size = 0;
    for (int i = 0; size < 1'000'000; ++i) {
      json env = json::object();
      for (int k = 0; k < 8; ++k) {
        env[fmt::format("VAR_{}_{}", k, i)] = fmt::format(
            "value \"{}\" <with> & escapes\n\ttab é中 \u2028 line {} and some plain text to copy "
            "through the fast path of the string encoder",
            k, i);
      }
      json svc = {
          {"name", fmt::format("service-{}", i)},
          {"container", {{"source", {{"build", {{"root", "api"}, {"dockerfile", "Dockerfile"}}}}}}},
          {"env", env},
          {"start_command", "run --flag=1 \x01\x02"},
          {"public_ports", json::array({{{"port", 8080 + i}, {"type", "http"}}})},
          {"volume", {{"name", "svc.data"}, {"mount_path", "/data"}, {"size_gb", 10}}},
          {"ratio", 0.125 * i},
      };
      size += svc.dump().size();
      services.push_back(std::move(svc));
    }
    d.Set("services", std::move(services));
    return d;
  }();
  return doc;
}

size_t canonicalSize() {
  static const size_t n = sampleDocument().Canonical()->size();
  return n;
}

void BM_CanonicalDigest(benchmark::State& state) {
  const Document& doc = sampleDocument();
  for (auto _ : state) {
    auto digest = doc.Digest();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * canonicalSize()));
}
BENCHMARK(BM_CanonicalDigest)->Unit(benchmark::kMillisecond);

// For reference: the library's own compact serialiser (unsorted-key rules aside, the same work).
void BM_LibraryDump(benchmark::State& state) {
  const nlohmann::json& value = sampleDocument().AsJSON();
  for (auto _ : state) {
    std::string text = value.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * canonicalSize()));
}
BENCHMARK(BM_LibraryDump)->Unit(benchmark::kMillisecond);

void BM_RawSha256(benchmark::State& state) {
  const std::string bytes(canonicalSize(), 'x');
  for (auto _ : state) {
    auto digest = Sum(bytes);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RawSha256)->Unit(benchmark::kMillisecond);

// Keeps the processor seconds per iteration (steadier than wall time on a shared machine) of each
// benchmark to print the ratio after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0) per_iter_[r.benchmark_name()] = r.cpu_accumulated_time / r.iterations;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double perIter(const std::string& name) const {
    auto it = per_iter_.find(name);
    return it == per_iter_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> per_iter_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double canonical = reporter.perIter("BM_CanonicalDigest");
  const double raw = reporter.perIter("BM_RawSha256");
  if (canonical > 0 && raw > 0) {
    const double mb = static_cast<double>(canonicalSize()) / 1e6;
    fmt::print("document: {:.2f} MB canonical\n", mb);
    fmt::print("canonical+digest: {:.0f} MB/s, raw sha256: {:.0f} MB/s\n", mb / canonical,
               mb / raw);
    fmt::print("ratio canonical+digest / raw sha256: {:.2f} (goal >= 0.40)\n", raw / canonical);
  }
  benchmark::Shutdown();
  return 0;
}
