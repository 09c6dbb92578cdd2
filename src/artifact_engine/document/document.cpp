#include "artifact_engine/document/document.h"

#include <array>
#include <charconv>
#include <cmath>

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

void appendEscapedByte(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 0x0F];
  }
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

Status appendValue(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      out += "null";
      return {};
    case T::boolean:
      out += v.get_ref<const bool&>() ? "true" : "false";
      return {};
    case T::string:
      AppendCanonicalString(out, v.get_ref<const std::string&>());
      return {};
    case T::number_integer:
      return AppendCanonicalNumber(out, static_cast<double>(v.get<std::int64_t>()));
    case T::number_unsigned:
      return AppendCanonicalNumber(out, static_cast<double>(v.get<std::uint64_t>()));
    case T::number_float:
      return AppendCanonicalNumber(out, v.get<double>());
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto st = appendValue(out, e); !st) return st;
      }
      out += ']';
      return {};
    }
    case T::object: {
      // nlohmann::json keeps members in a std::map ordered by std::string's comparison, which
      // compares chars as unsigned bytes: exactly the canonical order.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendCanonicalString(out, key);
        out += ':';
        if (auto st = appendValue(out, member); !st) return st;
      }
      out += '}';
      return {};
    }
    case T::binary:
      return Fail("json: unsupported type: binary");
    case T::discarded:
      return Fail("json: unsupported type: discarded");
  }
  return Fail("json: unsupported type");
}

}  // namespace

void AppendCanonicalString(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char cls = kByteClass[b];
    if (cls == kCopy) {
      ++i;
      continue;
    }
    if (cls == kMultiByte) {
      const base::DecodedRune r = base::decodeRune(s, i);
      if (r.valid && r.rune != 0x2028 && r.rune != 0x2029) {
        i += r.size;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (!r.valid) {
        out += "\\ufffd";
      } else {
        out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      }
      i += r.size;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    appendEscapedByte(out, b);
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

Status AppendCanonicalNumber(std::string& out, double v) {
  if (std::isnan(v)) return Fail("json: unsupported value: NaN");
  if (std::isinf(v))
    return Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  appendFinite(out, v);
  return {};
}

Status AppendCanonical(std::string& out, const nlohmann::json& value) {
  return appendValue(out, value);
}

Result<std::string> EncodeCanonical(const nlohmann::json& value) {
  std::string out;
  if (auto st = appendValue(out, value); !st) return Fail(st.error());
  return out;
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

Result<artifact_engine::Digest> Document::Digest() const {
  auto bytes = Canonical();
  if (!bytes) return Fail(bytes.error());
  return Sum(*bytes);
}

}  // namespace zemko::artifact_engine::document
