// Coverage feedback for libFuzzer from g++'s -fsanitize-coverage=trace-pc: each call site's
// address is folded into a table of 8-bit counters that libFuzzer reads as inline counters.
// (Our C++23 code needs g++; clang 14's libFuzzer runtime works with it through this table.)
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr size_t kCounters = size_t{1} << 18;
uint8_t counters[kCounters];

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
} registerCounters;

}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_coverage)) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint8_t& c = counters[(pc ^ (pc >> 18)) & (kCounters - 1)];
  c = static_cast<uint8_t>(c + 1);
}

// g++'s trace-cmp also reports floating-point comparisons, which libFuzzer has no hooks for:
// accept and drop them.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
