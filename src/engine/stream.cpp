/*
 * Cuts chunks that may break anywhere into lines, keeping the unfinished tail in one buffer from
 * chunk to chunk.
 */
#include "engine/stream.h"

#include <optional>
#include <string>

namespace zemko::engine {

namespace {
constexpr size_t kLineStart = 64 * 1024;
}  // namespace

base::Status ReadLines(const base::ByteStream& stream,
                       const std::function<bool(std::string_view)>& on_line) {
  std::string buf;
  buf.reserve(kLineStart);
  size_t start = 0;  // first byte of the unfinished line
  bool stopped = false;
  std::optional<base::Error> too_long;
  // `line` points into buf, which later chunks change, so on_line must copy what it keeps.
  auto deliver = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!on_line(line)) stopped = true;
  };
  base::Status read = stream([&](std::string_view chunk) {
    // The tail kept so far holds no newline, so only the new bytes are searched.
    size_t scan = buf.size();
    buf.append(chunk);
    for (;;) {
      size_t nl = buf.find('\n', scan);
      if (nl == std::string::npos) break;
      deliver(std::string_view(buf).substr(start, nl - start));
      if (stopped) return false;
      start = nl + 1;
      scan = start;
    }
    if (buf.size() - start > kMaxLine) {
      too_long = base::Error("line longer than 4 MiB");
      return false;
    }
    // Erasing moves the tail, so it waits until 64 KiB are delivered or no tail is left.
    if (start > 0 && (start >= kLineStart || start == buf.size())) {
      buf.erase(0, start);
      start = 0;
    }
    return true;
  });
  if (too_long) return base::Fail(*too_long);
  // Tested before `read`, so a deliberate stop succeeds whatever status the stream returns.
  if (stopped) return {};
  if (!read) return read;
  if (start < buf.size()) deliver(std::string_view(buf).substr(start));
  return {};
}

}  // namespace zemko::engine
