#include "artifact_engine/document/document.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/quote.h"

namespace zemko::artifact_engine::document {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// What the string encoder must do with a byte: copy it, escape it, or look at the UTF-8
// sequence it starts.
enum ByteClass : unsigned char { kCopy = 0, kEscape = 1, kMultiByte = 2 };

constexpr std::array<unsigned char, 256> makeByteClasses() {
  std::array<unsigned char, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  t['<'] = kEscape;
  t['>'] = kEscape;
  t['&'] = kEscape;
  for (int b = 0x80; b < 0x100; ++b) t[b] = kMultiByte;
  return t;
}
constexpr std::array<unsigned char, 256> kByteClass = makeByteClasses();
constexpr char kHexDigits[] = "0123456789abcdef";

// The escape of each ASCII byte the encoder must escape, padded to eight bytes so that it is
// written with one fixed-size copy, and its length.
struct escapeText {
  char text[8];
  unsigned char size;
};
constexpr std::array<escapeText, 128> makeEscapes() {
  std::array<escapeText, 128> t{};
  auto set = [&](unsigned char b, const char* text) {
    unsigned char n = 0;
    for (; text[n] != 0; ++n) t[b].text[n] = text[n];
    t[b].size = n;
  };
  for (int b = 0; b < 0x20; ++b) {
    const char u[] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 0x0F], 0};
    set(static_cast<unsigned char>(b), u);
  }
  set('\b', "\\b");
  set('\f', "\\f");
  set('\n', "\\n");
  set('\r', "\\r");
  set('\t', "\\t");
  set('"', "\\\"");
  set('\\', "\\\\");
  set('<', "\\u003c");
  set('>', "\\u003e");
  set('&', "\\u0026");
  return t;
}
constexpr std::array<escapeText, 128> kEscapes = makeEscapes();

// Writes the escape of one ASCII byte and returns the new end; up to eight bytes are written.
inline char* writeEscapedByte(char* w, unsigned char b) {
  const escapeText& e = kEscapes[b];
  std::memcpy(w, e.text, sizeof e.text);
  return w + e.size;
}

// The length of the valid UTF-8 sequence of two or three bytes at s[i] (other than U+2028 and
// U+2029, which are escaped), or 0 when the slower general decoder must look at it.
inline size_t plainMultiByte(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t left = s.size() - i;
  if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    return left >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  }
  if (p[0] >= 0xE0 && p[0] <= 0xEF && left >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
    // Overlong forms (E0 80..9F), surrogates (ED A0..BF) and E2 80 A8/A9 go the slow way.
    if (p[0] == 0xE0 && p[1] < 0xA0) return 0;
    if (p[0] == 0xED && p[1] >= 0xA0) return 0;
    if (p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) return 0;
    return 3;
  }
  return 0;
}

// Canonical layout of the shortest round-trip digits of |v|: exponent form outside
// [1e-6, 1e21), plain decimal inside it.
void appendFinite(std::string& out, double v) {
  if (std::signbit(v)) out += '-';
  const double a = std::fabs(v);
  if (a == 0) {
    out += '0';
    return;
  }
  // Scientific shortest form: d[.ddd]e(+|-)XX[X].
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const size_t e_pos = sci.find('e');
  char digits[32];
  size_t n = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[n++] = c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);

  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, exp10 < 0 ? -exp10 : exp10);
    out.append(eb, er.ptr - eb);
    return;
  }
  const int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<size_t>(point) - n, '0');
  } else {
    out.append(digits, point);
    out += '.';
    out.append(digits + point, n - point);
  }
}

// Writes the canonical form into out; with a hasher, full chunks are hashed and dropped as it
// goes, so a digest never holds the whole encoding in memory.
class Encoder {
 public:
  Encoder(std::string& out, Hasher* hasher) : out_(out), hasher_(hasher) {}

  Status value(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
      case T::null:
        out_ += "null";
        return {};
      case T::boolean:
        out_ += v.get_ref<const bool&>() ? "true" : "false";
        return {};
      case T::string:
        AppendCanonicalString(out_, v.get_ref<const std::string&>());
        spill();
        return {};
      case T::number_integer:
        return AppendCanonicalNumber(out_, static_cast<double>(v.get<std::int64_t>()));
      case T::number_unsigned:
        return AppendCanonicalNumber(out_, static_cast<double>(v.get<std::uint64_t>()));
      case T::number_float:
        return AppendCanonicalNumber(out_, v.get<double>());
      case T::array: {
        out_ += '[';
        bool first = true;
        for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) {
          if (!first) out_ += ',';
          first = false;
          if (auto st = value(e); !st) return st;
        }
        out_ += ']';
        return {};
      }
      case T::object: {
        // nlohmann::json keeps members in a std::map ordered by std::string's comparison, which
        // compares chars as unsigned bytes: exactly the canonical order.
        out_ += '{';
        const auto& members = v.get_ref<const nlohmann::json::object_t&>();
        for (auto it = members.begin(); it != members.end();) {
          // The tree's nodes are scattered on the heap: start loading the next member's key and
          // value while this one is written.
          const auto next = std::next(it);
          if (next != members.end()) {
            __builtin_prefetch(next->first.data());
            if (next->second.is_string()) {
              __builtin_prefetch(next->second.get_ref<const std::string&>().data());
            }
          }
          if (it != members.begin()) out_ += ',';
          AppendCanonicalString(out_, it->first);
          out_ += ':';
          if (auto st = value(it->second); !st) return st;
          it = next;
        }
        out_ += '}';
        return {};
      }
      case T::binary:
        return Fail("no JSON form for binary data");
      case T::discarded:
        return Fail("no JSON form for a discarded value");
    }
    return Fail("no JSON form for this value");
  }

  void finish() {
    if (hasher_ != nullptr) {
      hasher_->Update(out_);
      out_.clear();
    }
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  void spill() {
    if (hasher_ != nullptr && out_.size() >= kChunk) {
      hasher_->Update(out_);
      out_.clear();
    }
  }

  std::string& out_;
  Hasher* hasher_;
};

// The index of the first byte at or after i that the string encoder must look at (a byte below
// 0x20, '"', '\\', '<', '>', '&' or a non-ASCII byte), or s.size().
size_t skipPlain(std::string_view s, size_t i) {
  const char* p = s.data();
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  // A bit per byte of the 16 at `at` that the encoder must look at.
  auto hits = [&](size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    // Signed comparison: control bytes and non-ASCII bytes (negative) are both below 0x20.
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, less));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, greater));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  while (i + 16 <= n) {
    if (const unsigned mask = hits(i); mask != 0) return i + __builtin_ctz(mask);
    i += 16;
  }
  if (i < n && n >= 16) {
    // The tail: the last 16 bytes of the string, without the ones already looked at.
    const size_t at = n - 16;
    const unsigned mask = hits(at) & (0xFFFFu << (i - at));
    return mask != 0 ? at + __builtin_ctz(mask) : n;
  }
#endif
  while (i < n && kByteClass[static_cast<unsigned char>(p[i])] == kCopy) ++i;
  return i;
}

}  // namespace

void AppendCanonicalString(std::string& out, std::string_view s) {
  const size_t old = out.size();
  // Room for the worst case, every byte a six-character escape (each written as an eight-byte
  // copy), so the loop writes without capacity checks; the string is cut back to what was
  // written.
  out.resize_and_overwrite(old + 6 * s.size() + 2 + 8, [&](char* buf, size_t) {
    char* w = buf + old;
    *w++ = '"';
    const char* p = s.data();
    size_t run = 0;  // start of the pending run of bytes copied as they are
    size_t i = 0;
    auto flush = [&] {
      std::memcpy(w, p + run, i - run);
      w += i - run;
    };
    while (i < s.size()) {
      i = skipPlain(s, i);
      if (i == s.size()) break;
      const auto b = static_cast<unsigned char>(p[i]);
      if (kByteClass[b] == kMultiByte) {
        if (const size_t n = plainMultiByte(s, i); n != 0) {
          i += n;
          continue;
        }
        const base::DecodedRune r = base::decodeRune(s, i);
        if (r.valid && r.rune != 0x2028 && r.rune != 0x2029) {
          i += r.size;
          continue;
        }
        flush();
        const char* esc = !r.valid ? "\\ufffd" : r.rune == 0x2028 ? "\\u2028" : "\\u2029";
        std::memcpy(w, esc, 6);
        w += 6;
        i += r.size;
        run = i;
        continue;
      }
      flush();
      w = writeEscapedByte(w, b);
      ++i;
      run = i;
    }
    flush();
    *w++ = '"';
    return static_cast<size_t>(w - buf);
  });
}

Status AppendCanonicalNumber(std::string& out, double v) {
  if (std::isnan(v)) return Fail("no JSON form for NaN");
  if (std::isinf(v)) return Fail(v > 0 ? "no JSON form for +Inf" : "no JSON form for -Inf");
  appendFinite(out, v);
  return {};
}

namespace {

template <typename Json>
Status appendIndented(std::string& out, const Json& v, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendCanonicalString(out, key);
        out += ": ";
        if (auto st = appendIndented(out, member, depth + 1); !st) return st;
      }
      newline(depth);
      out += '}';
      return {};
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        if (auto st = appendIndented(out, v[i], depth + 1); !st) return st;
      }
      newline(depth);
      out += ']';
      return {};
    }
    case Json::value_t::string:
      AppendCanonicalString(out, v.template get_ref<const std::string&>());
      return {};
    case Json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return {};
    case Json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return {};
    case Json::value_t::number_float:
      return AppendCanonicalNumber(out, v.template get<double>());
    case Json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    default:
      out += "null";
      return {};
  }
}

template <typename Json>
Result<std::string> encodeIndented(const Json& value) {
  std::string out;
  if (auto st = appendIndented(out, value, 0); !st) return Fail(st.error());
  return out;
}

}  // namespace

Result<std::string> EncodeIndented(const nlohmann::json& value) { return encodeIndented(value); }

Result<std::string> EncodeIndented(const nlohmann::ordered_json& value) {
  return encodeIndented(value);
}

Status AppendCanonical(std::string& out, const nlohmann::json& value) {
  return Encoder(out, nullptr).value(value);
}

Result<std::string> EncodeCanonical(const nlohmann::json& value) {
  std::string out;
  if (auto st = Encoder(out, nullptr).value(value); !st) return Fail(st.error());
  return out;
}

Result<Digest> DigestCanonical(const nlohmann::json& value) {
  std::string chunk;
  chunk.reserve(128 * 1024);
  Hasher hasher;
  Encoder enc(chunk, &hasher);
  if (auto st = enc.value(value); !st) return Fail(st.error());
  enc.finish();
  return hasher.Finish();
}

Result<Document> Document::FromObject(nlohmann::json object) {
  if (!object.is_object()) {
    return Fail(fmt::format("document must be a JSON object, not {}", object.type_name()));
  }
  Document d;
  d.members_ = std::move(object);
  return d;
}

const nlohmann::json& Document::Get(const std::string& key) const {
  static const nlohmann::json kNull;
  auto it = members_.find(key);
  return it == members_.end() ? kNull : *it;
}

Result<std::string> Document::Canonical() const { return EncodeCanonical(members_); }

Result<artifact_engine::Digest> Document::Digest() const { return DigestCanonical(members_); }

}  // namespace zemko::artifact_engine::document
