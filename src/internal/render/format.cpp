/*
 * Formats the small pieces of text that the renderers share: elapsed times, log entries, shortened
 * lines and the verdict label. Lengths are counted in code points, not bytes.
 */
#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "internal/render/render.h"

namespace zemko::render {

// Milliseconds are cut, so 999999999ns gives "999ms", while tenths of a second are rounded, so
// 59.96s gives "60.0s". Minutes never turn into hours: 3600s gives "60m00s".
std::string Duration(std::chrono::nanoseconds span) {
  using namespace std::chrono;
  if (span < 1s) return fmt::format("{}ms", duration_cast<milliseconds>(span).count());
  if (span < 1min) return fmt::format("{:.1f}s", duration<double>(span).count());
  return fmt::format("{}m{:02}s", duration_cast<minutes>(span).count(),
                     duration_cast<seconds>(span % 1min).count());
}

std::string durationLabel(int depth, const task::Node& n) {
  auto span = task::Duration(n);
  if (depth == 0 || span >= std::chrono::seconds(1)) return Duration(span);
  return std::string();
}

std::vector<std::string> entryLines(std::string_view entry) {
  while (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
  std::vector<std::string> lines;
  for (std::string_view line : base::Split(entry, '\n')) lines.push_back(base::Visible(line));
  return lines;
}

size_t runeCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); n++) i += base::decodeRune(text, i).size;
  return n;
}

// The ellipsis takes one of the w places: "hello!" at 5 keeps four code points and becomes
// "hell…". A negative w counts as 0 and gives an empty string.
std::string truncate(std::string_view text, int w) {
  if (w < 0) w = 0;
  // A text of at most w bytes has at most w code points.
  if (text.size() <= static_cast<size_t>(w) || runeCount(text) <= static_cast<size_t>(w)) {
    return std::string(text);
  }
  if (w == 0) return std::string();
  size_t end = 0;
  for (int kept = 0; kept < w - 1; kept++) end += base::decodeRune(text, end).size;
  std::string out(text.substr(0, end));
  out += "…";
  return out;
}

std::string Verdict::label() const {
  if (Code.empty()) return std::string();
  if (Retryable) return Code + " — retryable";
  return Code;
}

}  // namespace zemko::render
