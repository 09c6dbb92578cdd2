// Feeds arbitrary command lines (arguments separated by NUL bytes) to the flag grammar with a
// text flag, a boolean flag and a usage text: parsing must never crash, and the positional
// arguments it leaves appear in the command line in the same order (flags may stand before,
// between and after them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/cli/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  zemko::cli::FlagSet fs("fuzz");
  std::string out;
  fs.SetOutput(&out);
  fs.SetUsageLines({"Usage: zemko fuzz [--dir <path>] [--json] [resource]"});
  fs.String("dir", ".", "project directory");
  fs.Bool("json", false, "print JSON");
  auto outcome = fs.Parse(args);
  if (outcome.proceed) {
    size_t found = 0;
    for (const std::string& a : args) {
      if (found < fs.NArg() && a == fs.Args()[found]) ++found;
    }
    if (found != fs.NArg()) std::abort();
  }
  return 0;
}
