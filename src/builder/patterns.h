// The path patterns the daemon asks the file-sync sender to apply: the ignore-file rules of
// exclude-patterns and include-patterns ("**", "!" exceptions, results inherited from folders)
// and the shell-style globs met while resolving followpaths.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zemko::builder {

// Shell-style matching of a whole name with "/" separators: "*" and "?" never match "/", "[...]"
// classes take "^" for negation and ranges, "\" escapes the next character. A malformed pattern
// (an unclosed or empty class, a bad range, a trailing "\") is an error even when the name
// would not match anyway.
base::Result<bool> globMatch(std::string_view pattern, std::string_view name);

// An exclude pattern as a daemon that cleans ignore-file lines sends it. A value whose path (after
// a leading "!") is not in clean form or starts with "/" was sent uncleaned and is cleaned here
// the same way: trimmed, "!" kept in front of the trimmed rest, the path cleaned and a leading
// "/" dropped so that an absolute path names an entry of the context. Any other value is kept
// as it is: cleaning again could change a cleaned value whose path elements are white space.
std::string cleanIgnorePattern(std::string_view value);

// The per-pattern results for one path, which the entries below a folder inherit: a folder
// matched by a pattern makes everything below it matched by that pattern too.
struct MatchInfo {
  std::vector<bool> matched;  // empty: nothing known (the entry has no walked parent)
};

// An ordered list of ignore-file patterns; the last pattern that matches a path decides, and a
// pattern starting with "!" is an exception that takes a path back out.
class PatternMatcher {
 public:
  struct Pattern {
    enum class Kind { kExact, kPrefix, kSuffix, kRegexp };
    std::string text;  // trimmed and cleaned, without the leading "!"
    bool exclusion = false;
    Kind kind = Kind::kExact;
    std::shared_ptr<const RE2> re;  // kRegexp only; null when the expression does not compile
    base::Result<bool> Match(std::string_view path) const;
  };

  // Trims every pattern of white space, skips blank ones and cleans the rest as paths. A lone
  // "!" or a pattern that is not a valid glob is an error. A pattern whose expression does not
  // compile (an escape that means nothing) is accepted here and fails when it is first tried.
  static base::Result<PatternMatcher> New(const std::vector<std::string>& patterns);

  const std::vector<Pattern>& Patterns() const { return patterns_; }
  // True when some pattern is an exception.
  bool Exclusions() const { return exclusions_; }

  // Whether the last deciding pattern matches `path`, given the results of its parent folder
  // (empty for a top-level entry; empty for a nested one means every parent folder is tried).
  // `info` receives the results for the entries below `path`.
  base::Result<bool> MatchesUsingParentResults(std::string_view path, const MatchInfo& parent,
                                               MatchInfo& info) const;

 private:
  std::vector<Pattern> patterns_;
  bool exclusions_ = false;
};

// The pattern without a trailing "/**" or "/*": the folder a pattern lies in when it names
// everything below one.
std::string_view withoutTrailingGlob(std::string_view pattern);

// True when the pattern holds a character with a glob or escape meaning.
bool hasGlobChars(std::string_view pattern);

}  // namespace zemko::builder
