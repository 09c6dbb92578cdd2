/*
 * Turns written time spans into milliseconds and back. ParseDuration takes number and unit pairs
 * from left to right and adds them up, while FormatDuration splits a count into hours, minutes and
 * seconds. Neither keeps state between calls.
 */
#include "base/duration.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "base/quote.h"

namespace zemko::base {

base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail(Errorf("invalid duration {}", quote(text))); };
  double total_ms = 0;
  size_t i = 0;
  if (text.empty()) return invalid();
  while (i < text.size()) {
    size_t start = i;
    bool dot = false;
    while (i < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] == '.' && !dot))) {
      dot = dot || text[i] == '.';
      ++i;
    }
    std::string number(text.substr(start, i - start));
    // A sign or a stray letter leaves number empty, so "-5s" is refused here.
    if (number.empty() || number == ".") return invalid();
    // Takes the whole run of letters, so "ms" is not read as "m".
    size_t unit_start = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view unit = text.substr(unit_start, i - unit_start);
    double scale = 0;
    if (unit == "ms") {
      scale = 1;
    } else if (unit == "s") {
      scale = 1000;
    } else if (unit == "m") {
      scale = 60 * 1000;
    } else if (unit == "h") {
      scale = 3600 * 1000;
    } else {
      return invalid();
    }
    total_ms += std::strtod(number.c_str(), nullptr) * scale;
    // Far beyond any wait worth asking for; also keeps the sum a finite count.
    if (total_ms > 1e12) return invalid();
  }
  // Drops the fraction of a millisecond: "1.9ms" gives 1, and "0.5ms" gives 0, which is refused.
  auto ms = static_cast<int64_t>(total_ms);
  if (ms <= 0) return invalid();
  return std::chrono::milliseconds(ms);
}

std::string FormatDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  // Zero and negative spans also end here, for example as "0ms".
  if (ms < 1000) return fmt::format("{}ms", ms);
  // 5400000 ms gives h = 1, m = 90 % 60 = 30 and no seconds left: "1h30m0s".
  int64_t h = ms / 3600000, m = ms / 60000 % 60;
  int64_t sec_ms = ms % 60000;
  std::string secs = sec_ms % 1000 == 0 ? fmt::format("{}", sec_ms / 1000)
                                        : fmt::format("{:g}", static_cast<double>(sec_ms) / 1000);
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, secs);
  if (m > 0) return fmt::format("{}m{}s", m, secs);
  return secs + "s";
}

}  // namespace zemko::base
