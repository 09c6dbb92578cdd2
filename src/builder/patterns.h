// The path filters the daemon asks the file-sync sender to apply: Docker's ignore-file patterns
// (exclude-patterns, with "**" and "!" exceptions) and the include-patterns and followpaths
// prefixes matched with Go's filepath.Match rules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zemko::builder {

// Go's filepath.Match with "/" separators: "*" and "?" never match "/", "[...]" classes with "^"
// negation and ranges, "\" escapes. A malformed pattern matches nothing.
bool goMatch(std::string_view pattern, std::string_view name);

// Docker's ignore-file matcher: patterns tried in order, the last one that matches decides, a
// leading "!" makes an exception; a pattern also matches an entry below a folder it matches.
class ExcludeMatcher {
 public:
  explicit ExcludeMatcher(const std::vector<std::string>& patterns);
  bool empty() const { return patterns_.empty(); }
  bool Matches(std::string_view path) const;
  // True when some exception pattern lies below `dir`, so an excluded folder must still be
  // entered and its children tested one by one.
  bool HasExceptionBelow(std::string_view dir) const;

 private:
  struct Pattern;
  std::vector<std::shared_ptr<Pattern>> patterns_;
};

// The include set: include-patterns and followpaths (with the targets of symbolic links met on
// a followpaths path, resolved inside `root_fd`'s folder). An empty set means everything.
class IncludeMatcher {
 public:
  enum class Match { kNone, kPartial, kFull };
  IncludeMatcher(int root_fd, const std::vector<std::string>& include_patterns,
                 const std::vector<std::string>& follow_paths);
  bool everything() const { return !patterns_; }
  Match Test(std::string_view path) const;

 private:
  std::optional<std::vector<std::string>> patterns_;
};

}  // namespace zemko::builder
