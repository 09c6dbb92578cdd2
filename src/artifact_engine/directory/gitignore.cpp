/*
 * Decides whether a path is left out by a list of ignore patterns. Parse splits the text into
 * lines and Compile turns each usable line into a glob with flags. Match then asks decide about
 * each parent folder from the top down and finally about the path itself, so an ignored folder
 * settles everything below it. The globs are compared by a recursive, backtracking matcher.
 */
#include "artifact_engine/directory/gitignore.h"

#include <cstring>

#include "base/text.h"

namespace zemko::artifact_engine::directory {
namespace {

// kNoMatch lets an enclosing "*" try a later start. kAbortAll says no later start can help, and
// kAbortToStarStar that only a "**" may go on, past a "/".
enum MatchResult { kNoMatch, kMatch, kAbortAll, kAbortToStarStar };

// One bracket expression starting after "[" at p; sets `end` to the position after "]".
// Returns false for an unterminated bracket.
bool matchBracket(std::string_view pat, size_t p, char t, size_t& end, bool& matched) {
  bool negated = false;
  if (p < pat.size() && (pat[p] == '!' || pat[p] == '^')) {
    negated = true;
    ++p;
  }
  matched = false;
  bool first = true;
  while (p < pat.size()) {
    char c = pat[p];
    // A "]" in first place is an ordinary member: "[]a]" matches "]" or "a".
    if (c == ']' && !first) {
      end = p + 1;
      if (negated) matched = !matched;
      return true;
    }
    first = false;
    if (c == '\\' && p + 1 < pat.size()) c = pat[++p];
    char lo = c, hi = c;
    // A "-" right before the closing "]" is literal, so "[a-]" matches "a" or "-".
    if (p + 2 < pat.size() && pat[p + 1] == '-' && pat[p + 2] != ']') {
      hi = pat[p + 2];
      if (hi == '\\' && p + 3 < pat.size()) {
        hi = pat[p + 3];
        ++p;
      }
      p += 2;
    }
    // Compared as unsigned, so bytes above 127 sort after ASCII even where char is signed.
    if (static_cast<unsigned char>(t) >= static_cast<unsigned char>(lo) &&
        static_cast<unsigned char>(t) <= static_cast<unsigned char>(hi)) {
      matched = true;
    }
    ++p;
  }
  return false;
}

MatchResult doWild(std::string_view pat, size_t p, std::string_view text, size_t t) {
  for (; p < pat.size(); ++p, ++t) {
    char c = pat[p];
    // Also guards the text[t] reads below; "*" may still match nothing.
    if (t == text.size() && c != '*') return kAbortAll;
    switch (c) {
      case '\\':
        if (p + 1 < pat.size()) c = pat[++p];
        if (text[t] != c) return kNoMatch;
        break;
      case '?':
        if (text[t] == '/') return kNoMatch;
        break;
      case '[': {
        if (text[t] == '/') return kNoMatch;
        size_t end = 0;
        bool matched = false;
        if (!matchBracket(pat, p + 1, text[t], end, matched)) return kAbortAll;
        if (!matched) return kNoMatch;
        // The loop's own step then moves past the "]".
        p = end - 1;
        break;
      }
      case '*': {
        bool matchSlash = false;
        size_t first = p;
        while (p + 1 < pat.size() && pat[p + 1] == '*') ++p;
        if (p > first) {
          // "**" crosses folders only as a whole path element; elsewhere it is one "*".
          bool startsElement = first == 0 || pat[first - 1] == '/';
          bool endsElement = p + 1 == pat.size() || pat[p + 1] == '/';
          if (startsElement && endsElement) {
            if (p + 1 < pat.size() && doWild(pat, p + 2, text, t) == kMatch) return kMatch;
            matchSlash = true;
          }
        }
        ++p;
        if (p == pat.size()) {
          if (!matchSlash && text.find('/', t) != std::string_view::npos) return kNoMatch;
          return kMatch;
        }
        if (!matchSlash && pat[p] == '/') {
          size_t slash = text.find('/', t);
          if (slash == std::string_view::npos) return kNoMatch;
          t = slash;
          // Resume the loop on the "/" of both pattern and text.
          --p;
          // If the slash is at 0, the unsigned t wraps here and the loop's step brings it back to
          // 0.
          --t;
          break;
        }
        for (; t < text.size(); ++t) {
          MatchResult r = doWild(pat, p, text, t);
          if (r != kNoMatch) {
            // A "**" carries on after an inner "*" was stopped by a "/"; a single "*" passes that
            // result up.
            if (!matchSlash || r != kAbortToStarStar) return r;
          } else if (!matchSlash && text[t] == '/') {
            return kAbortToStarStar;
          }
        }
        return kAbortAll;
      }
      default:
        if (text[t] != c) return kNoMatch;
        break;
    }
  }
  return t == text.size() ? kMatch : kNoMatch;
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool WildMatch(std::string_view pattern, std::string_view text) {
  return doWild(pattern, 0, text, 0) == kMatch;
}

GitIgnore GitIgnore::Parse(std::string_view content) {
  std::vector<std::string> lines;
  for (std::string_view line : base::Split(content, '\n')) lines.emplace_back(line);
  return Compile(lines);
}

GitIgnore GitIgnore::Compile(const std::vector<std::string>& lines) {
  GitIgnore g;
  for (std::string line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing spaces are dropped unless escaped with a backslash.
    while (!line.empty() && line.back() == ' ') {
      // An odd count means the space itself is escaped; with two backslashes they escape each
      // other and the space goes.
      size_t backslashes = 0;
      for (size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
      if (backslashes % 2 == 1) break;
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') continue;
    Pattern p;
    if (line[0] == '!') {
      p.negate = true;
      line.erase(0, 1);
    }
    // Removed before the search for "/" below, so "build/" stays unanchored and matches at every
    // depth.
    if (!line.empty() && line.back() == '/') {
      p.dirOnly = true;
      line.pop_back();
    }
    if (line.find('/') != std::string::npos) {
      p.anchored = true;
      if (line[0] == '/') line.erase(0, 1);
    }
    // Lines such as "/" or "!" have nothing left to match.
    if (line.empty()) continue;
    p.glob = std::move(line);
    g.patterns_.push_back(std::move(p));
  }
  return g;
}

// Gives 1 for ignored, -1 for kept by a negation and 0 for no match. Scanning from the end makes
// the last matching line win.
int GitIgnore::decide(std::string_view path, bool isDir) const {
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dirOnly && !isDir) continue;
    std::string_view subject = it->anchored ? path : baseName(path);
    if (WildMatch(it->glob, subject)) return it->negate ? -1 : 1;
  }
  return 0;
}

bool GitIgnore::Match(std::string_view rel) const {
  if (patterns_.empty()) return false;
  bool isDir = !rel.empty() && rel.back() == '/';
  if (isDir) rel.remove_suffix(1);
  if (rel.empty()) return false;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    // A parent kept by a negation does not settle the matter; the levels below are still tested.
    if (decide(rel.substr(0, slash), true) == 1) return true;
  }
  return decide(rel, isDir) == 1;
}

}  // namespace zemko::artifact_engine::directory
