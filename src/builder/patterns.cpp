#include "builder/patterns.h"

#include <cstring>

#include "base/path.h"
#include "base/quote.h"

namespace zemko::builder {

namespace {

constexpr std::string_view kBadPattern = "syntax error in pattern";
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// Decodes the UTF-8 character at s[i]; an invalid or truncated sequence is U+FFFD of width 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& width) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  width = 1;
  if (c < 0x80) return c;
  size_t n = 0;
  char32_t r = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  width = n;
  return r;
}

bool invalidAt(std::string_view s, size_t i, size_t& width) {
  return decodeRune(s, i, width) == 0xFFFD && width == 1;
}

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD, which is how the
// expressions see such bytes.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    if (invalidAt(s, i, w)) {
      out += kReplacementChar;
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    if (invalidAt(s, i, w)) return false;
    i += w;
  }
  return true;
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Trims white space, Unicode spaces included, from both ends.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t w;
    if (!isUnicodeSpace(decodeRune(s, 0, w))) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last character.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t w;
    char32_t r = decodeRune(s, start, w);
    if (start + w != s.size() || !isUnicodeSpace(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

// One range bound of a class at p[i]: a character, "\"-escaped or not, that is neither "-" nor
// "]" and that more pattern follows. Advances `i`; false when the bound is malformed.
bool classBound(std::string_view p, size_t& i, char32_t& r) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    if (++i >= p.size()) return false;
  }
  size_t w;
  r = decodeRune(p, i, w);
  if (r == 0xFFFD && w == 1) return false;
  i += w;
  return i < p.size();
}

// Matches the class that starts at p[i] (just after "[") against `c` (ignored when `have` is
// false); advances `i` past "]". False when the class is malformed.
bool matchClass(std::string_view p, size_t& i, char32_t c, bool have, bool& hit) {
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool in = false;
  for (int ranges = 0;; ++ranges) {
    if (i < p.size() && p[i] == ']' && ranges > 0) {
      ++i;
      break;
    }
    char32_t lo, hi;
    if (!classBound(p, i, lo)) return false;
    hi = lo;
    if (p[i] == '-') {
      ++i;
      if (!classBound(p, i, hi)) return false;
    }
    if (lo <= c && c <= hi) in = true;
  }
  hit = have && in != negate;
  return true;
}

// Matches the star-free `chunk` at the start of `s`; on success `rest` is what follows. The whole
// chunk is checked for well-formedness even after a mismatch: `bad` reports a malformed one.
bool matchChunk(std::string_view chunk, std::string_view s, std::string_view& rest, bool& bad) {
  bool failed = false;
  size_t i = 0;
  while (i < chunk.size()) {
    if (s.empty()) failed = true;
    const char pc = chunk[i];
    if (pc == '[') {
      char32_t r = 0;
      if (!failed) {
        size_t w;
        r = decodeRune(s, 0, w);
        s.remove_prefix(w);
      }
      ++i;
      bool hit = false;
      if (!matchClass(chunk, i, r, !failed, hit)) {
        bad = true;
        return false;
      }
      if (!hit) failed = true;
    } else if (pc == '?') {
      if (!failed) {
        if (s[0] == '/') failed = true;
        size_t w;
        decodeRune(s, 0, w);
        s.remove_prefix(w);
      }
      ++i;
    } else {
      if (pc == '\\' && ++i >= chunk.size()) {
        bad = true;
        return false;
      }
      if (!failed) {
        if (chunk[i] != s[0]) failed = true;
        s.remove_prefix(1);
      }
      ++i;
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

// Splits off the leading stars and the chunk up to the next star outside a class.
void nextChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '*' && !in_class) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// True unless some chunk of `pattern` is malformed.
bool restIsValid(std::string_view pattern) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk, rest;
    nextChunk(pattern, star, chunk);
    bool bad = false;
    matchChunk(chunk, "", rest, bad);
    if (bad) return false;
  }
  return true;
}

// The escapes an expression may hold differ slightly between expression engines; "\C" (any byte)
// is one our engine knows that the patterns' expression language does not.
bool acceptedEscape(char c) { return c != 'C'; }

// Builds the match rule of a cleaned pattern: plain patterns compare text, "**" leading or
// trailing a plain pattern makes a suffix or prefix test, anything else becomes an expression
// where "*" and "?" stay inside one path element and "**" spans any number of them.
void compile(PatternMatcher::Pattern& pat) {
  using Kind = PatternMatcher::Pattern::Kind;
  std::string_view p = pat.text;
  // A byte-order mark in front plays no part in the expression.
  if (p.starts_with("\xEF\xBB\xBF")) p.remove_prefix(3);
  Kind kind = Kind::kExact;
  std::string re = "^";
  bool ok = true;
  bool first = true;
  for (size_t i = 0; i < p.size();) {
    const bool at_start = first;
    first = false;
    const char c = p[i];
    size_t w;
    if (c == '*') {
      ++i;
      if (i < p.size() && p[i] == '*') {
        ++i;
        if (i < p.size() && p[i] == '/') ++i;
        if (i < p.size()) {
          re += "(.*/)?";
          kind = Kind::kRegexp;
        } else if (kind == Kind::kExact) {
          kind = Kind::kPrefix;
        } else {
          re += ".*";
          kind = Kind::kRegexp;
        }
        if (at_start) kind = Kind::kSuffix;
      } else {
        re += "[^/]*";
        kind = Kind::kRegexp;
      }
    } else if (c == '?') {
      re += "[^/]";
      kind = Kind::kRegexp;
      ++i;
    } else if (c != '\0' && std::strchr(".+()|{}$", c) != nullptr) {
      re += '\\';
      re += c;
      ++i;
    } else if (c == '\\') {
      ++i;
      if (i < p.size()) {
        if (!acceptedEscape(p[i])) ok = false;
        re += '\\';
        re += invalidAt(p, i, w) ? kReplacementChar : p.substr(i, w);
        i += w;
        kind = Kind::kRegexp;
      } else {
        re += '\\';
      }
    } else if (c == '[' || c == ']') {
      re += c;
      kind = Kind::kRegexp;
      ++i;
    } else {
      re += invalidAt(p, i, w) ? kReplacementChar : p.substr(i, w);
      i += w;
    }
  }
  pat.kind = kind;
  if (kind != Kind::kRegexp || !ok) return;
  re += '$';
  RE2::Options opts;
  opts.set_log_errors(false);
  auto compiled = std::make_shared<RE2>(re, opts);
  if (compiled->ok()) pat.re = std::move(compiled);
}

}  // namespace

base::Result<bool> globMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk, rest;
    nextChunk(pattern, star, chunk);
    // A trailing star takes the rest of the element.
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    bool bad = false;
    bool ok = matchChunk(chunk, name, rest, bad);
    if (bad) return base::Fail(std::string(kBadPattern));
    // The last chunk must use up the name.
    if (ok && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    bool found = false;
    if (star) {
      // Let the star take one more byte each time, never a "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        if (!matchChunk(chunk, name.substr(i + 1), rest, bad)) continue;
        if (pattern.empty() && !rest.empty()) continue;
        name = rest;
        found = true;
        break;
      }
    }
    if (found) continue;
    if (!restIsValid(pattern)) return base::Fail(std::string(kBadPattern));
    return false;
  }
  return name.empty();
}

std::string cleanIgnorePattern(std::string_view value) {
  const auto cleaned = [](std::string_view path) {
    return base::CleanPath(path) == path && (path == "/" || !path.starts_with('/'));
  };
  // A cleaned absolute path may itself start with "!".
  if (value == "!" || cleaned(value) || (value.starts_with('!') && cleaned(value.substr(1))))
    return std::string(value);
  std::string_view p = trimSpace(value);
  const bool exception = p.starts_with('!');
  if (exception) p = trimSpace(p.substr(1));
  std::string out;
  if (!p.empty()) {
    out = base::CleanPath(p);
    if (out.size() > 1 && out[0] == '/') out.erase(0, 1);
  }
  return exception ? "!" + out : out;
}

base::Result<bool> PatternMatcher::Pattern::Match(std::string_view path) const {
  switch (kind) {
    case Kind::kExact:
      return path == text;
    case Kind::kPrefix:
      return path.starts_with(std::string_view(text).substr(0, text.size() - 2));
    case Kind::kSuffix: {
      // "**/name" also matches "name" itself at the top.
      std::string_view suffix = std::string_view(text).substr(2);
      return path.ends_with(suffix) || (suffix.starts_with('/') && path == suffix.substr(1));
    }
    case Kind::kRegexp:
      break;
  }
  if (!re) return base::Fail(base::Errorf("{} {}", kBadPattern, base::quote(text)));
  if (isValidUtf8(path)) return RE2::PartialMatch(path, *re);
  return RE2::PartialMatch(validUtf8(path), *re);
}

base::Result<PatternMatcher> PatternMatcher::New(const std::vector<std::string>& patterns) {
  PatternMatcher m;
  for (const std::string& raw : patterns) {
    std::string_view trimmed = trimSpace(raw);
    if (trimmed.empty()) continue;
    Pattern pat;
    pat.text = base::CleanPath(trimmed);
    if (pat.text[0] == '!') {
      if (pat.text.size() == 1) return base::Fail("illegal exclusion pattern: \"!\"");
      pat.exclusion = true;
      m.exclusions_ = true;
      pat.text.erase(0, 1);
    }
    if (auto valid = globMatch(pat.text, "."); !valid) {
      return base::Fail(base::Errorf("{} {}", kBadPattern, base::quote(pat.text)));
    }
    compile(pat);
    m.patterns_.push_back(std::move(pat));
  }
  return m;
}

base::Result<bool> PatternMatcher::MatchesUsingParentResults(std::string_view path,
                                                             const MatchInfo& parent,
                                                             MatchInfo& info) const {
  const bool inherited = !parent.matched.empty();
  info.matched.assign(patterns_.size(), false);
  bool matched = false;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    const Pattern& pat = patterns_[i];
    bool hit = inherited && parent.matched[i];
    if (!hit) {
      // Only a pattern that could change the answer is tried.
      if (pat.exclusion != matched) continue;
      auto m = pat.Match(path);
      if (!m) return base::Fail(m.error());
      hit = *m;
      // Without the parent's results, every folder above the path is tried in turn.
      for (size_t slash = path.find('/'); !hit && !inherited && slash != std::string_view::npos;
           slash = path.find('/', slash + 1)) {
        auto up = pat.Match(path.substr(0, slash));
        hit = up && *up;
      }
    }
    info.matched[i] = hit;
    if (hit) matched = !pat.exclusion;
  }
  return matched;
}

std::string_view withoutTrailingGlob(std::string_view pattern) {
  if (pattern.ends_with("/**")) pattern.remove_suffix(3);
  if (pattern.ends_with("/*")) pattern.remove_suffix(2);
  return pattern;
}

bool hasGlobChars(std::string_view pattern) {
  return pattern.find_first_of("*[]?^\\") != std::string_view::npos;
}

}  // namespace zemko::builder
