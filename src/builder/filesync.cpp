#include "builder/filesync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <set>

#include "base/confined.h"
#include "base/context.h"
#include "base/http.h"
#include "base/path.h"
#include "base/quote.h"
#include "builder/patterns.h"

namespace zemko::builder {

namespace {

// Opens `rel` (a relative slash path; "." is the folder itself) below `root_fd`, refusing any
// symbolic link on the way and any way out of the folder. Sets errno on failure.
int openBeneath(int root_fd, const std::string& rel, int flags) {
  return base::OpenBeneath(root_fd, rel, flags, base::LinkRule::Refuse);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir.empty() || dir == "." ? name : dir + "/" + name;
}

// True when the name holds "*", "?" or "[" that no "\" escapes.
bool hasWildcards(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\') {
      ++i;
    } else if (name[i] == '*' || name[i] == '?' || name[i] == '[') {
      return true;
    }
  }
  return false;
}

// Sorted paths without those below another path of the list (and, as the first one is compared
// with "", without rooted ones); nullopt when "." is one of them, which stands for everything.
std::optional<std::vector<std::string>> dropNested(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::string last;
  for (const std::string& s : in) {
    if (s == ".") return std::nullopt;
    if (s.starts_with(last + "/")) continue;
    out.push_back(s);
    last = s;
  }
  return out;
}

// Resolves followpaths into include paths inside the root: each path element that is a
// symbolic link adds the link and continues at its target, taken relative to the root so that
// nothing outside it is ever named. A last element with wildcards stands for every name it
// matches, and every link among those is followed too.
class linkResolver {
 public:
  explicit linkResolver(int root_fd) : root_fd_(root_fd) {}

  void add(std::string p, int depth = 0) {
    if (depth > 64) return;
    p = base::CleanPath("./" + p);
    std::string current = ".";
    while (true) {
      size_t slash = p.find('/');
      current = base::CleanPath(current + "/" + p.substr(0, slash));
      auto targets = readLinks(current, true);
      p = slash == std::string::npos ? "" : p.substr(slash + 1);
      if ((p.empty() || targets) && resolved_.contains(current)) return;
      if (targets) {
        resolved_.insert(current);
        for (const std::string& t : *targets) add(p.empty() ? t : t + "/" + p, depth + 1);
        return;
      }
      if (p.empty()) {
        resolved_.insert(current);
        return;
      }
    }
  }

  // Sorted, without nested paths; nullopt when the root itself was named.
  std::optional<std::vector<std::string>> paths() const {
    return dropNested(std::vector<std::string>(resolved_.begin(), resolved_.end()));
  }

 private:
  // The targets of the link at `p` (or of the links whose names match its last element), as
  // rooted paths; nullopt when there is no such link.
  std::optional<std::vector<std::string>> readLinks(const std::string& p, bool wildcards) {
    if (p == "." || p == "/") return std::nullopt;
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
    const std::string base = p.substr(slash + 1);
    if (wildcards && hasWildcards(base)) {
      std::optional<std::vector<std::string>> out;
      for (const std::string& name : listNames(dir)) {
        auto m = globMatch(base, name);
        if (!m || !*m) continue;
        if (auto t = readLinks(joinPath(dir, name), false)) {
          if (!out) out.emplace();
          out->insert(out->end(), t->begin(), t->end());
        }
      }
      return out;
    }
    int dfd = openBeneath(root_fd_, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return std::nullopt;
    struct stat st {};
    std::string link(PATH_MAX, '\0');
    ssize_t n = -1;
    if (::fstatat(dfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      n = ::readlinkat(dfd, base.c_str(), link.data(), link.size());
    ::close(dfd);
    if (n < 0) return std::nullopt;
    link.resize(static_cast<size_t>(n));
    link = base::CleanPath(link);
    if (link.starts_with('/')) return std::vector<std::string>{link};
    return std::vector<std::string>{base::CleanPath("/" + dir + "/" + link)};
  }

  std::vector<std::string> listNames(const std::string& dir) const {
    std::vector<std::string> names;
    int fd = openBeneath(root_fd_, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return names;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  int root_fd_;
  std::set<std::string> resolved_;
};

// The path filters of one call.
struct Filter {
  std::optional<PatternMatcher> include, exclude;
  // No include pattern (and no exception) holds a glob character before a trailing "/**" or
  // "/*": a folder can then be passed over unless some pattern lies below it.
  bool literal_includes = true, literal_exceptions = true;

  static base::Result<Filter> Make(int root_fd, const Metadata& md) {
    Filter f;
    std::vector<std::string> includes = MetadataValues(md, "include-patterns");
    if (md.contains("followpaths")) {
      linkResolver links(root_fd);
      for (const std::string& p : MetadataValues(md, "followpaths")) links.add(p);
      if (auto targets = links.paths()) {
        includes.insert(includes.end(), targets->begin(), targets->end());
        includes = dropNested(includes).value_or(std::vector<std::string>{});
      }
    }
    if (!includes.empty()) {
      auto m = PatternMatcher::New(includes);
      if (!m) return base::Fail(base::Errorf("invalid include patterns: {}", m.error()));
      f.include = std::move(*m);
      for (const auto& p : f.include->Patterns())
        if (!p.exclusion && hasGlobChars(withoutTrailingGlob(p.text))) f.literal_includes = false;
    }
    std::vector<std::string> excludes = MetadataValues(md, "exclude-patterns");
    for (std::string& p : excludes) p = cleanIgnorePattern(p);
    if (!excludes.empty()) {
      auto m = PatternMatcher::New(excludes);
      if (!m) return base::Fail(base::Errorf("invalid exclude patterns: {}", m.error()));
      f.exclude = std::move(*m);
      for (const auto& p : f.exclude->Patterns())
        if (p.exclusion && hasGlobChars(withoutTrailingGlob(p.text))) f.literal_exceptions = false;
    }
    return f;
  }
};

// True when some pattern of the kind asked for (exceptions or not) lies below folder `dir`.
bool patternBelow(const PatternMatcher& m, const std::string& dir, bool exceptions) {
  const std::string prefix = dir + "/";
  for (const auto& p : m.Patterns()) {
    if (p.exclusion != exceptions) continue;
    if ((std::string(withoutTrailingGlob(p.text)) + "/").starts_with(prefix)) return true;
  }
  return false;
}

struct Walker {
  const Filter& filter;
  std::vector<Entry>& out;
  const std::function<bool()>& stop;

  // A folder on the way down to the current entry.
  struct Folder {
    Entry entry;
    bool sent = false;
    MatchInfo include, exclude;
  };
  std::vector<Folder> up;

  // Sends the entry after the folders above it that were held back.
  void send(Entry e) {
    for (Folder& f : up) {
      if (f.sent) continue;
      out.push_back(f.entry);
      f.sent = true;
    }
    out.push_back(std::move(e));
  }

  // Tests `rel` against the patterns. `skip`: the entry itself is not sent; false return: the
  // entry is passed over with everything below it.
  base::Result<bool> test(const std::string& rel, bool is_dir, bool& skip, MatchInfo& inc,
                          MatchInfo& exc) const {
    skip = false;
    static const MatchInfo kNone;
    if (filter.include) {
      auto m = filter.include->MatchesUsingParentResults(
          rel, up.empty() ? kNone : up.back().include, inc);
      if (!m) return base::Fail(base::Errorf("match include patterns: {}", m.error()));
      if (!*m) {
        if (is_dir && filter.literal_includes && !patternBelow(*filter.include, rel, false))
          return false;
        skip = true;
      }
    }
    if (filter.exclude) {
      auto m = filter.exclude->MatchesUsingParentResults(
          rel, up.empty() ? kNone : up.back().exclude, exc);
      if (!m) return base::Fail(base::Errorf("match exclude patterns: {}", m.error()));
      if (*m) {
        if (is_dir && filter.literal_exceptions && !patternBelow(*filter.exclude, rel, true))
          return false;
        skip = true;
      }
    }
    return true;
  }

  base::Status walk(int dir_fd, const std::string& rel_dir) {
    DIR* d = ::fdopendir(dir_fd);
    if (d == nullptr) {
      int err = errno;
      ::close(dir_fd);
      return base::Fail(base::Errorf("open {}: {}", base::quote(rel_dir), std::strerror(err)));
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    std::sort(names.begin(), names.end());  // byte-wise
    base::Status result;
    for (const std::string& name : names) {
      if (stop && stop()) {
        result = base::Fail(base::Canceled());
        break;
      }
      std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      struct stat st {};
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // vanished meanwhile
        result = base::Fail(base::Errorf("lstat {}: {}", base::quote(rel), std::strerror(errno)));
        break;
      }
      if (S_ISSOCK(st.st_mode)) continue;
      const bool is_dir = S_ISDIR(st.st_mode);
      bool skip = false;
      MatchInfo inc, exc;
      auto wanted = test(rel, is_dir, skip, inc, exc);
      if (!wanted) {
        result = base::Fail(wanted.error());
        break;
      }
      if (!*wanted) continue;
      Entry e;
      e.path = rel;
      e.mode = wireFileMode(st.st_mode);
      e.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      if (S_ISLNK(st.st_mode)) {
        std::string link(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(::dirfd(d), name.c_str(), link.data(), link.size());
        if (n < 0) {
          result =
              base::Fail(base::Errorf("readlink {}: {}", base::quote(rel), std::strerror(errno)));
          break;
        }
        link.resize(static_cast<size_t>(n));
        e.linkname = link;
        e.size = n;
      } else if (!is_dir) {
        e.size = st.st_size;
      }
      if (!is_dir) {
        if (!skip) send(std::move(e));
        continue;
      }
      if (!skip) send(e);
      int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        // A folder that is not sent may be unreadable.
        if (skip && (errno == EACCES || errno == EPERM)) continue;
        result = base::Fail(base::Errorf("open {}: {}", base::quote(rel), std::strerror(errno)));
        break;
      }
      up.push_back({std::move(e), !skip, std::move(inc), std::move(exc)});
      auto st2 = walk(sub, rel);
      up.pop_back();
      if (!st2) {
        result = st2;
        break;
      }
    }
    ::closedir(d);
    return result;
  }
};

bool parseTrue(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

}  // namespace

std::vector<std::string> MetadataValues(const Metadata& md, const std::string& key) {
  auto marker = md.lower_bound(key + "-encoded");
  const bool encoded =
      marker != md.end() && marker->first == key + "-encoded" && parseTrue(marker->second);
  std::vector<std::string> out;
  auto [lo, hi] = md.equal_range(key);
  for (auto it = lo; it != hi; ++it) {
    out.push_back(encoded ? base::QueryUnescape(it->second).value_or("") : it->second);
  }
  return out;
}

uint32_t wireFileMode(uint32_t m) {
  uint32_t out = m & 0777;
  switch (m & S_IFMT) {
    case S_IFDIR:
      out |= 1u << 31;
      break;
    case S_IFLNK:
      out |= 1u << 27;
      break;
    case S_IFIFO:
      out |= 1u << 25;
      break;
    case S_IFSOCK:
      out |= 1u << 24;
      break;
    case S_IFBLK:
      out |= 1u << 26;
      break;
    case S_IFCHR:
      out |= (1u << 26) | (1u << 21);
      break;
    default:
      break;
  }
  if (m & S_ISUID) out |= 1u << 23;
  if (m & S_ISGID) out |= 1u << 22;
  if (m & S_ISVTX) out |= 1u << 20;
  return out;
}

base::Result<std::shared_ptr<Source>> Source::Open(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", dir, std::strerror(errno)));
  return std::shared_ptr<Source>(new Source(fd, dir));
}

Source::~Source() { ::close(fd_); }

base::Result<std::vector<Entry>> Source::List(const Metadata& md,
                                              const std::function<bool()>& stop) const {
  auto filter = Filter::Make(fd_, md);
  if (!filter) return base::Fail(filter.error());
  std::vector<Entry> out;
  int dup = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return base::Fail(base::Errorf("open {}: {}", dir_, std::strerror(errno)));
  Walker w{*filter, out, stop, {}};
  if (auto st = w.walk(dup, ""); !st) return base::Fail(st.error());
  return out;
}

base::Result<int> Source::OpenFile(std::string_view rel) const {
  // Plain relative names only: no empty, "." or ".." element.
  for (size_t start = 0;;) {
    size_t slash = rel.find('/', start);
    std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") {
      return base::Fail(base::Errorf("invalid path {}", base::quote(rel)));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // O_NONBLOCK: a FIFO put in place of a file must not hang the open.
  int fd = openBeneath(fd_, std::string(rel), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return base::Fail(base::Errorf("open {}: {}", base::quote(rel), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::Errorf("open {}: not a regular file", base::quote(rel)));
  }
  return fd;
}

}  // namespace zemko::builder
