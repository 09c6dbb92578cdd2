// Feeds arbitrary contents and limits to the bounded file reader: a file within the limit is read
// exactly, a larger one is refused with the size message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/net_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string broke =
      zemko::testing::CheckBoundedRead(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!broke.empty()) {
    std::fprintf(stderr, "%s\n", broke.c_str());
    __builtin_trap();
  }
  return 0;
}
