// Feeds arbitrary bytes to the form in which outside text is shown: whatever comes in, what comes
// out is valid UTF-8 holding no character that a terminal obeys (only line breaks when asked to
// keep them), showing it again changes nothing, and a harmless text passes unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/quote.h"

namespace {

bool obeyed(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// True when `s` is valid UTF-8 whose only obeyed characters are line breaks, if allowed; counts
// the obeyed characters of an input in `count`.
bool harmless(const std::string& s, bool newlines, size_t* count = nullptr) {
  bool ok = true;
  for (size_t i = 0; i < s.size();) {
    auto d = zemko::base::decodeRune(s, i);
    if (!d.valid || (obeyed(d.rune) && !(newlines && d.rune == '\n'))) {
      ok = false;
      if (count != nullptr) ++*count;
    }
    i += d.size;
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  for (bool lines : {false, true}) {
    const std::string out = lines ? zemko::base::VisibleLines(in) : zemko::base::Visible(in);
    if (!harmless(out, lines)) std::abort();
    const std::string again = lines ? zemko::base::VisibleLines(out) : zemko::base::Visible(out);
    if (again != out) std::abort();
    if (harmless(in, lines) && out != in) std::abort();
  }
  return 0;
}
