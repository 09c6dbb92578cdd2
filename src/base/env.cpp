/*
 * Small helpers used on their own: reading environment variables, making random bytes, encoding
 * text and wording sizes and rates. The public base64 functions are thin calls to one encode and
 * one decode, which are told the alphabet to use, and RandomHex is RandomBytes followed by
 * HexEncode. No helper keeps state of its own between calls. An optional result is empty for an
 * unset variable or malformed text, with no reason given.
 */
#include "base/env.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <stdexcept>

namespace zemko::base {

// Returns a view into the caller's text, so that storage must outlive the result.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view t = TrimSpace(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A variable that is set but empty gives an empty string here, not nullopt.
std::optional<std::string> GetenvRaw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::string> HomeDir() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return Fail("$HOME is not defined");
  return std::string(h);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // The system's random source failing is not recoverable; nothing secure can go on.
    std::abort();
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative index. 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // One or two bytes are left. "M" is 77, so v is 77 << 16: its top six bits are 19 (T), the next
  // six are 16 (Q), and padding completes "TQ==".
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

std::optional<std::string> decode(std::string_view in, const char* alphabet) {
  int table[256];
  for (int& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // A single character left over after groups of four holds only 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int v = table[c];
    if (v < 0) return std::nullopt;
    // Each character adds 6 bits, and a byte is taken as soon as 8 are there: bits goes to 6, then
    // 12 and down to 4, 10 and down to 2, 8 and down to 0. Bits shifted out at the top of acc have
    // already been written.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string Base64URLEncode(std::string_view bytes, bool pad) { return encode(bytes, kURL, pad); }
std::optional<std::string> Base64Decode(std::string_view text) { return decode(text, kStd); }
std::optional<std::string> Base64URLDecode(std::string_view text) { return decode(text, kURL); }

std::string HumanBytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  if (bytes < 1000) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes) / 1000;
  size_t unit = 0;
  // The bound is 999.95 because one decimal would round that to 1000.0: 999950 bytes become "1.0
  // MB", not "1000.0 kB". TB is the last unit, so its number may pass 1000.
  while (v >= 999.95 && unit + 1 < std::size(kUnits)) {
    v /= 1000;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string TransferLine(std::string_view what, uint64_t bytes, std::chrono::nanoseconds elapsed) {
  std::string line = fmt::format("{} {}", what, HumanBytes(bytes));
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Also keeps zero and negative times out of the division. 3000000 bytes in 2 s give "1.5 MB/s".
  if (seconds >= 0.1) {
    line += fmt::format(" ({}/s)", HumanBytes(static_cast<uint64_t>(bytes / seconds)));
  }
  return line;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace zemko::base
