// A matcher of git's ignore-file language: comments, negation, anchoring, "*", "?", brackets,
// "**" across folders and a trailing "/" for folders only; the last matching pattern decides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zemko::artifact_engine::directory {

class GitIgnore {
 public:
  // Compiles the lines of one ignore file, in file order.
  static GitIgnore Compile(const std::vector<std::string>& lines);
  // Splits `content` at every "\n" and compiles the lines.
  static GitIgnore Parse(std::string_view content);

  // True when `rel` ("/"-separated, relative to the ignore file's folder, with a trailing "/"
  // for a folder) is left out: by the last pattern matching it, or because a folder above it is
  // left out (no negation brings back a file inside an ignored folder).
  bool Match(std::string_view rel) const;

  bool Empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;  // without the leading "!" or "/" and the trailing "/"
    bool negate = false;
    bool dirOnly = false;
    bool anchored = false;  // holds a "/" before its end: matched against the whole path
  };
  // The deciding pattern's verdict for exactly this path: 1 ignored, -1 kept, 0 no match.
  int decide(std::string_view path, bool isDir) const;

  std::vector<Pattern> patterns_;
};

// git's wildmatch with path semantics: "*", "?" and brackets stop at "/", "**" between slashes
// (or at either end) matches any number of folders.
bool WildMatch(std::string_view pattern, std::string_view text);

}  // namespace zemko::artifact_engine::directory
