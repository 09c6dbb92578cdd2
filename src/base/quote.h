// Go's %q: a text in double quotes with Go's escapes.
#pragma once

#include <string>
#include <string_view>

namespace zemko::base {

// Reproduces Go's strconv.Quote: \a \b \f \n \r \t \v \\ \", other control bytes and DEL as \xNN,
// non-printable runes as \uNNNN or \UNNNNNNNN, each byte of invalid UTF-8 as \xNN, printable
// runes (non-ASCII included) copied as they are.
std::string quote(std::string_view s);

// Decodes one UTF-8 rune at s[i]; returns the rune and its length, or (0xFFFD, 1) for an invalid
// byte (Go's utf8.DecodeRuneInString).
struct DecodedRune {
  char32_t rune;
  size_t size;
  bool valid;
};
DecodedRune decodeRune(std::string_view s, size_t i);
void appendRune(std::string& out, char32_t r);
bool isPrint(char32_t r);

}  // namespace zemko::base
