// Environment and process helpers shared by every package.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zemko::base {

// The value of one of the program's own variables, trimmed of white space; nullopt when unset or
// empty after trimming.
std::optional<std::string> Getenv(const char* name);
// The raw value of any variable (Docker's own variables are read as the Docker tools read them).
std::optional<std::string> GetenvRaw(const char* name);

// The user's home folder from HOME; an error when it is not set.
Result<std::string> HomeDir();

std::string_view TrimSpace(std::string_view s);

// Cryptographically random bytes (OpenSSL).
std::string RandomBytes(size_t n);
// n random bytes written as 2n lowercase hexadecimal digits.
std::string RandomHex(size_t n);

std::string HexEncode(std::string_view bytes);
std::string Base64Encode(std::string_view bytes);                // standard alphabet, padded
std::string Base64URLEncode(std::string_view bytes, bool pad);   // URL alphabet
std::optional<std::string> Base64Decode(std::string_view text);  // standard, padded or not
std::optional<std::string> Base64URLDecode(std::string_view text);

// Joins with sep (strings.Join).
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// A byte count for people, in powers of 1000 with one decimal from kB on: "512 B", "1.5 MB".
std::string HumanBytes(uint64_t bytes);
// "<what> <bytes> (<rate>/s)" for a transfer under way since `elapsed`; the rate is left out
// before a tenth of a second has passed.
std::string TransferLine(std::string_view what, uint64_t bytes, std::chrono::nanoseconds elapsed);

}  // namespace zemko::base
