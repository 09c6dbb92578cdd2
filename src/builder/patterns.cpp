#include "builder/patterns.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/path.h"

namespace zemko::builder {

namespace {

// One "[...]" class of filepath.Match at pattern[i] (just after "["); sets `matched` for `c` and
// returns the index after "]", or npos when the class is malformed.
size_t matchClass(std::string_view p, size_t i, char c, bool& matched) {
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (true) {
    if (i >= p.size()) return std::string_view::npos;
    if (p[i] == ']' && !first) break;
    first = false;
    char lo = p[i];
    if (lo == '\\') {
      if (++i >= p.size()) return std::string_view::npos;
      lo = p[i];
    }
    ++i;
    char hi = lo;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      hi = p[i];
      if (hi == '\\') {
        if (++i >= p.size()) return std::string_view::npos;
        hi = p[i];
      }
      ++i;
    }
    if (lo <= c && c <= hi) hit = true;
  }
  matched = hit != negate;
  return i + 1;
}

bool matchHere(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0;
  size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size() || pi < p.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        star_p = ++pi;
        star_s = si;
        continue;
      }
      if (si < s.size()) {
        char c = s[si];
        if (pc == '?' && c != '/') {
          ++pi;
          ++si;
          continue;
        }
        if (pc == '[') {
          bool m = false;
          size_t next = matchClass(p, pi + 1, c, m);
          if (next == std::string_view::npos) return false;
          if (m && c != '/') {
            pi = next;
            ++si;
            continue;
          }
        } else if (pc == '\\' && pi + 1 < p.size()) {
          if (p[pi + 1] == c) {
            pi += 2;
            ++si;
            continue;
          }
        } else if (pc != '?' && pc == c) {
          ++pi;
          ++si;
          continue;
        }
      }
    }
    // Backtrack: let the last "*" swallow one more character, never a "/".
    if (star_p != std::string_view::npos && star_s < s.size() && s[star_s] != '/') {
      pi = star_p;
      si = ++star_s;
      continue;
    }
    return false;
  }
  return true;
}

std::vector<std::string> splitSlash(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    out.emplace_back(p.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Docker's conversion of an ignore pattern into a regular expression.
std::string dockerRegex(std::string_view p) {
  std::string re = "^";
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '*') {
      if (i + 1 < p.size() && p[i + 1] == '*') {
        ++i;
        if (i + 1 < p.size() && p[i + 1] == '/') ++i;
        re += i + 1 >= p.size() ? ".*" : "(.*/)?";
      } else {
        re += "[^/]*";
      }
    } else if (c == '?') {
      re += "[^/]";
    } else if (std::string_view(".+()|{}$").find(c) != std::string_view::npos) {
      re += '\\';
      re += c;
    } else if (c == '\\') {
      if (i + 1 < p.size()) {
        re += RE2::QuoteMeta(std::string(1, p[++i]));
      } else {
        re += "\\\\";
      }
    } else {
      re += c;
    }
  }
  return re + "$";
}

}  // namespace

bool goMatch(std::string_view pattern, std::string_view name) { return matchHere(pattern, name); }

struct ExcludeMatcher::Pattern {
  bool exclusion = false;
  std::string text;  // cleaned, without "!"
  size_t dirs = 0;   // number of path elements
  std::unique_ptr<RE2> re;
};

ExcludeMatcher::ExcludeMatcher(const std::vector<std::string>& patterns) {
  for (const std::string& raw : patterns) {
    std::string_view trimmed = raw;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
      trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
      trimmed.remove_suffix(1);
    if (trimmed.empty()) continue;
    std::string p = base::CleanPath(trimmed);
    auto pat = std::make_shared<Pattern>();
    if (p[0] == '!') {
      if (p.size() == 1) continue;
      pat->exclusion = true;
      p = p.substr(1);
    }
    pat->text = p;
    pat->dirs = splitSlash(p).size();
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_dot_nl(true);
    pat->re = std::make_unique<RE2>(dockerRegex(p), opts);
    if (!pat->re->ok()) continue;
    patterns_.push_back(std::move(pat));
  }
}

bool ExcludeMatcher::Matches(std::string_view path) const {
  bool matched = false;
  std::string_view parent;
  std::vector<std::string> parent_dirs;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    parent = path.substr(0, slash);
    parent_dirs = splitSlash(parent);
  }
  for (const auto& pat : patterns_) {
    bool match = RE2::FullMatch(path, *pat->re);
    if (!match && !parent.empty() && pat->dirs <= parent_dirs.size()) {
      std::string prefix;
      for (size_t i = 0; i < pat->dirs; ++i) {
        if (i > 0) prefix += '/';
        prefix += parent_dirs[i];
      }
      match = RE2::FullMatch(prefix, *pat->re);
    }
    if (match) matched = !pat->exclusion;
  }
  return matched;
}

bool ExcludeMatcher::HasExceptionBelow(std::string_view dir) const {
  const std::string prefix = std::string(dir) + "/";
  for (const auto& pat : patterns_) {
    if (pat->exclusion && (pat->text + "/").starts_with(prefix)) return true;
  }
  return false;
}

namespace {

// Resolves the symbolic links met along `p` inside the root, as the file-sync sender does for
// followpaths: every link found adds its own path and its target (taken relative to the root,
// so nothing outside it is ever named).
void followLinks(int root_fd, const std::string& p, std::set<std::string>& out, int depth) {
  if (depth > 40) return;
  std::vector<std::string> parts = splitSlash(base::CleanPath(p));
  std::string current;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!current.empty()) current += '/';
    current += parts[i];
    if (current == "." || current == "..") continue;
    struct stat st {};
    if (::fstatat(root_fd, current.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode)) {
      continue;
    }
    char buf[4096];
    ssize_t n = ::readlinkat(root_fd, current.c_str(), buf, sizeof buf);
    if (n <= 0) continue;
    std::string link(buf, static_cast<size_t>(n));
    auto slash = current.rfind('/');
    std::string dir = slash == std::string::npos ? "" : current.substr(0, slash);
    // Taken as if the root were "/", so ".." can never climb out of it.
    std::string rooted = "/";
    if (!link.starts_with('/') && !dir.empty()) {
      rooted += dir;
      rooted += '/';
    }
    rooted += link;
    std::string target = base::CleanPath(rooted);
    target = target == "/" ? "" : target.substr(1);
    std::string rest;
    for (size_t k = i + 1; k < parts.size(); ++k) {
      if (!rest.empty()) rest += '/';
      rest += parts[k];
    }
    std::string next = base::JoinPath(target, rest);
    out.insert(current);
    if (next.empty()) {
      out.insert(".");
    } else if (!out.contains(next)) {
      followLinks(root_fd, next, out, depth + 1);
    }
    return;
  }
  out.insert(base::CleanPath(p));
}

}  // namespace

IncludeMatcher::IncludeMatcher(int root_fd, const std::vector<std::string>& include_patterns,
                               const std::vector<std::string>& follow_paths) {
  if (include_patterns.empty() && follow_paths.empty()) return;
  std::set<std::string> all;
  for (const std::string& p : include_patterns) all.insert(base::CleanPath(p));
  for (const std::string& p : follow_paths) followLinks(root_fd, p, all, 0);
  // Drop paths below another one in the set; "." (or "") means everything.
  std::vector<std::string> out;
  std::string last;
  for (const std::string& s : all) {
    if (s == "." || s.empty()) return;
    if (!last.empty() && s.starts_with(last + "/")) continue;
    out.push_back(s);
    last = s;
  }
  patterns_ = std::move(out);
}

IncludeMatcher::Match IncludeMatcher::Test(std::string_view path) const {
  if (!patterns_) return Match::kFull;
  const size_t depth = static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  Match result = Match::kNone;
  for (const std::string& pattern : *patterns_) {
    std::string_view cut = pattern;
    bool partial = false;
    if (static_cast<size_t>(std::count(pattern.begin(), pattern.end(), '/')) > depth) {
      // Keep the first depth+1 elements.
      size_t seen = 0, pos = 0;
      for (; pos < pattern.size(); ++pos) {
        if (pattern[pos] == '/' && seen++ == depth) break;
      }
      cut = std::string_view(pattern).substr(0, pos);
      partial = true;
    }
    if (goMatch(cut, path)) {
      if (!partial) return Match::kFull;
      result = Match::kPartial;
    }
  }
  return result;
}

}  // namespace zemko::builder
