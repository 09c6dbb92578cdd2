// A byte stream that hands `bytes` over in chunks of `chunk` bytes (the last one shorter), as a
// daemon's answer arrives: for replaying and fuzzing the readers of the daemon's streams.
#pragma once

#include <string_view>

#include "base/byte_stream.h"

namespace zemko::testing {

inline base::ByteStream ChunkedStream(std::string_view bytes, size_t chunk) {
  return [bytes, chunk](const base::ByteSink& sink) -> base::Status {
    for (size_t off = 0; off < bytes.size(); off += chunk) {
      if (!sink(bytes.substr(off, chunk))) break;
    }
    return {};
  };
}

// The chunk sizes a stream is replayed with: all at once, and in small pieces that cut lines.
inline constexpr size_t kReplayChunks[] = {1 << 20, 7};

}  // namespace zemko::testing
