// Feeds arbitrary bytes as the link file .zemko/deploy.json: reading it must never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/link/link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)zemko::platform::link::parseLink(".zemko/deploy.json", text);
  return 0;
}
