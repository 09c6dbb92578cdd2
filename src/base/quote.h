// Texts shown in messages: quoted names, and outside text made safe for the terminal.
#pragma once

#include <string>
#include <string_view>

namespace zemko::base {

// A text in double quotes, as messages name things (the %q of the message formats): \a \b \f \n
// \r \t \v \\ \", other control bytes and DEL as \xNN, non-printable runes as \uNNNN or
// \UNNNNNNNN, each byte of invalid UTF-8 as \xNN, printable runes (non-ASCII included) copied as
// they are.
std::string quote(std::string_view s);

// Text that zemko did not write itself (platform answers, the daemon's output, values from the
// manifest and the link file) in the form it is shown to people: its control characters are made
// visible, so that it cannot drive the terminal (set the title, write the clipboard, clear the
// screen). C0 controls and DEL read \a \b \t \n \v \f \r or \xNN; C1 controls and the
// characters that reorder or separate lines of text (U+061C, U+200E, U+200F, U+2028 to U+202E,
// U+2066 to U+2069) read \uNNNN; each byte of invalid UTF-8 reads \xNN. Everything else,
// backslashes included, is unchanged, and a visible text stays as it is when made visible again.
std::string Visible(std::string_view s);
// The same for a text that spans lines: each "\n" stays a line break.
std::string VisibleLines(std::string_view s);

// Decodes one UTF-8 rune at s[i]; returns the rune and its length, or (0xFFFD, 1) for an invalid
// byte.
struct DecodedRune {
  char32_t rune;
  size_t size;
  bool valid;
};
DecodedRune decodeRune(std::string_view s, size_t i);
void appendRune(std::string& out, char32_t r);
bool isPrint(char32_t r);

}  // namespace zemko::base
