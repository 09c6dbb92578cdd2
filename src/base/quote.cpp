/*
 * Turns arbitrary bytes into text that can be shown, either as a quoted string or as plain text
 * with its control characters spelled out. Both forms walk the input one rune at a time through
 * decodeRune, which reports a malformed byte as a rune of size 1, so the walk moves forward on any
 * input. They share the letter escapes and the \xNN form for invalid bytes, but choose differently
 * what else to escape: quote goes by isPrint, the Visible pair by the narrower hidden. No state is
 * kept between calls.
 */
#include "base/quote.h"

#include <fmt/format.h>

namespace zemko::base {

// Needs i < s.size(), since the lead byte is read unchecked. The lead byte fixes the sequence
// length, and the assembled value is then checked against the range that length may encode.
DecodedRune decodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  // Yields the six payload bits of the k-th following byte, or -1 when the text ends there or the
  // byte is no continuation, so a truncated sequence counts as invalid.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII. C3 A9 gives (3
  // << 6) | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 >= 0) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2, true};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      char32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
      // Refuses overlong forms (E0 80 80 would give 0) and surrogates (ED A0 80 would give
      // U+D800).
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      char32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
    }
  }
  // Callers must test `valid`, not the rune: a U+FFFD properly encoded in the input decodes to the
  // same value, but with size 3.
  return {0xFFFD, 1, false};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  struct Range {
    char32_t lo, hi;
  };
  // Runes that are not printable: controls, spaces other than U+0020, format characters,
  // line and paragraph separators, surrogates, private use and noncharacters.
  static constexpr Range kNotPrint[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},        {0x378, 0x379},     {0x380, 0x383},
      {0x38B, 0x38B},     {0x38D, 0x38D},      {0x3A2, 0x3A2},     {0x600, 0x605},
      {0x61C, 0x61C},     {0x6DD, 0x6DD},      {0x70F, 0x70F},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},    {0x110BD, 0x110BD}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const Range& rg : kNotPrint) {
    if (r >= rg.lo && r <= rg.hi) return false;
  }
  // Catches the last two code points of every plane, which the table lists only in part: 0x1FFFF &
  // 0xFFFE is 0xFFFE.
  return (r & 0xFFFE) != 0xFFFE;
}

namespace {

// The escape with a letter for a control character that has one (\a \b \f \n \r \t \v), else
// nullptr.
const char* letterEscape(char32_t r) {
  switch (r) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

// A byte that starts no valid rune is written as \xNN and stepped over; true when that happened.
bool escapeInvalidByte(const DecodedRune& d, std::string_view s, size_t& i, std::string& out) {
  if (d.valid) return false;
  out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
  i += 1;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    // Must come before the step below: it has already advanced i past the bad byte.
    if (escapeInvalidByte(d, s, i, out)) continue;
    const char32_t r = d.rune;
    i += d.size;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (const char* e = letterEscape(r)) {
      out += e;
      continue;
    }
    if (isPrint(r)) {
      appendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

namespace {

bool hidden(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

std::string visible(std::string_view s, bool keepNewlines) {
  size_t i = 0;
  // Most texts hold nothing to change: printable ASCII is copied in one piece.
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b >= 0x7F) {
      if (!(b == '\n' && keepNewlines)) break;
    }
    ++i;
  }
  // Only single-byte characters were passed so far, so i lies on a rune boundary and decoding can
  // start there.
  std::string out(s.substr(0, i));
  if (i == s.size()) return out;
  out.reserve(s.size() + 16);
  while (i < s.size()) {
    const DecodedRune d = decodeRune(s, i);
    if (escapeInvalidByte(d, s, i, out)) continue;
    const char32_t r = d.rune;
    if (!hidden(r) || (r == '\n' && keepNewlines)) {
      out.append(s.substr(i, d.size));
      i += d.size;
      continue;
    }
    i += d.size;
    if (const char* e = letterEscape(r)) {
      out += e;
      continue;
    }
    if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else {
      // Four digits are enough, as the highest rune that hidden accepts is U+2069.
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    }
  }
  return out;
}

}  // namespace

std::string Visible(std::string_view s) { return visible(s, false); }
std::string VisibleLines(std::string_view s) { return visible(s, true); }

}  // namespace zemko::base
