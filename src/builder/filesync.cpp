#include "builder/filesync.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/quote.h"
#include "builder/patterns.h"

namespace zemko::builder {

namespace {

std::vector<std::string> values(const Metadata& md, const std::string& key) {
  std::vector<std::string> out;
  auto [lo, hi] = md.equal_range(key);
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  return out;
}

struct Walker {
  const ExcludeMatcher& exclude;
  const IncludeMatcher& include;
  std::vector<Entry>& out;
  const std::function<bool()>& stop;

  base::Status walk(int dir_fd, const std::string& rel_dir, bool all_included) {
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
      bool children_all = all_included;
      if (!all_included) {
        auto m = include.Test(rel);
        if (m == IncludeMatcher::Match::kNone) continue;
        children_all = m == IncludeMatcher::Match::kFull;
      }
      if (!exclude.empty() && exclude.Matches(rel)) {
        if (!is_dir || !exclude.HasExceptionBelow(rel)) continue;
      }
      Entry e;
      e.path = rel;
      e.mode = goFileMode(st.st_mode);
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
      out.push_back(std::move(e));
      if (is_dir) {
        int sub =
            ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          result = base::Fail(base::Errorf("open {}: {}", base::quote(rel), std::strerror(errno)));
          break;
        }
        if (auto st2 = walk(sub, rel, children_all); !st2) {
          result = st2;
          break;
        }
      }
    }
    ::closedir(d);
    return result;
  }
};

}  // namespace

uint32_t goFileMode(uint32_t m) {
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
  ExcludeMatcher exclude(values(md, "exclude-patterns"));
  IncludeMatcher include(fd_, values(md, "include-patterns"), values(md, "followpaths"));
  std::vector<Entry> out;
  int dup = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return base::Fail(base::Errorf("open {}: {}", dir_, std::strerror(errno)));
  Walker w{exclude, include, out, stop};
  if (auto st = w.walk(dup, "", include.everything()); !st) return base::Fail(st.error());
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
  const std::string path(rel);
  // O_NONBLOCK: a FIFO put in place of a file must not hang the open.
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // The kernel refuses any symbolic link and any way out of the folder in one call.
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, fd_, path.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // Older kernels: one element at a time, each opened without following links.
    int cur = fd_;
    for (size_t start = 0;;) {
      size_t slash = path.find('/', start);
      const bool last = slash == std::string::npos;
      std::string part = path.substr(start, last ? std::string::npos : slash - start);
      int next = ::openat(cur, part.c_str(), flags | (last ? 0 : O_DIRECTORY));
      int err = errno;
      if (cur != fd_) ::close(cur);
      if (next < 0) {
        errno = err;
        break;
      }
      cur = next;
      if (last) {
        fd = cur;
        break;
      }
      start = slash + 1;
    }
  }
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
