// The engine's streamed answers (pull, push and build progress) are JSON lines; this reads them.
#pragma once

#include <functional>
#include <string_view>

#include "base/byte_stream.h"
#include "base/error.h"

namespace zemko::engine {

// The longest line accepted: longer ones end the reading with an error.
inline constexpr size_t kMaxLine = 4 * 1024 * 1024;

// Reads `stream` line by line: a line ends at "\n" and a trailing "\r" is dropped. The line buffer
// starts at 64 KiB and grows to kMaxLine; a longer line ends the reading with the error "line
// longer than 4 MiB". `on_line` returning false stops the reading (success).
base::Status ReadLines(const base::ByteStream& stream,
                       const std::function<bool(std::string_view)>& on_line);

}  // namespace zemko::engine
