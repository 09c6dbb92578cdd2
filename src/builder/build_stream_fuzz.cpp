// Feeds arbitrary bytes, whole and in small chunks that cut lines, to the reader of the daemon's
// build stream: it must never crash, hang or run out of memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "builder/builder.h"
#include "support/chunked_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (size_t chunk : zemko::testing::kReplayChunks) {
    (void)zemko::builder::drainBuildResponse(zemko::testing::ChunkedStream(bytes, chunk),
                                             [](std::string_view) {});
  }
  return 0;
}
