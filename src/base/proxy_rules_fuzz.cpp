// Feeds arbitrary NO_PROXY lists and URLs to the proxy rules and the URL parser: they must never
// crash, never proxy this machine, and a URL accepted for sending must read the same when its
// host and port are written again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/net_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string broke =
      zemko::testing::CheckProxyRules(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!broke.empty()) {
    std::fprintf(stderr, "%s\n", broke.c_str());
    __builtin_trap();
  }
  return 0;
}
