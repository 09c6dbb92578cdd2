#include "base/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/text.h"

namespace zemko::base {
namespace {

std::atomic<bool> byHandOnly{false};

int fail(int err) {
  errno = err;
  return -1;
}

void splitInto(std::string_view p, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  for (std::string_view part : Split(p, '/')) {
    if (!part.empty()) parts.emplace_back(part);
  }
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

// One element at a time, each opened without following links: a link is read and its text put in
// front of what is left (under FollowInside), and ".." steps back to the folder it came from, so
// neither can lead above the root.
int openByHand(int rootfd, std::string_view rel, int flags, LinkRule links) {
  std::deque<std::string> rest;
  splitInto(rel, rest, false);
  if (rest.empty()) rest.push_back(".");
  std::vector<Fd> parents;
  Fd cur(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
  if (!cur.ok()) return -1;
  int hops = 0;
  while (!rest.empty()) {
    std::string c = std::move(rest.front());
    rest.pop_front();
    if (c == "." && !rest.empty()) continue;
    if (c == "..") {
      if (parents.empty()) return fail(EXDEV);
      cur = std::move(parents.back());
      parents.pop_back();
      if (rest.empty()) rest.push_back(".");
      continue;
    }
    Fd probe(::openat(cur.get(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!probe.ok()) return -1;
    struct stat st;
    if (::fstat(probe.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (links == LinkRule::Refuse || ++hops > 40) return fail(ELOOP);
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(probe.get(), "", target.data(), target.size());
      if (n < 0) return -1;
      target.resize(static_cast<size_t>(n));
      if (target.empty() || target[0] == '/') return fail(EXDEV);
      splitInto(target, rest, true);
      if (rest.empty()) rest.push_back(".");
      continue;
    }
    if (rest.empty()) {
      // The last element; O_NOFOLLOW refuses a link swapped in since the probe.
      return ::openat(cur.get(), c.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    }
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    Fd next(::openat(cur.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return -1;
    parents.push_back(std::move(cur));
    cur = std::move(next);
  }
  return fail(ENOENT);
}

}  // namespace

int OpenBeneath(int rootfd, std::string_view rel, int flags, LinkRule links) {
  if (!rel.empty() && rel[0] == '/') return fail(EXDEV);
  if (!byHandOnly.load()) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (links == LinkRule::Refuse) how.resolve |= RESOLVE_NO_SYMLINKS;
    const std::string path(rel.empty() ? "." : rel);
    long fd;
    do {
      fd = ::syscall(SYS_openat2, rootfd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0) return static_cast<int>(fd);
    // ENOSYS: an older kernel; EPERM: a seccomp filter that does not know the call.
    if (errno != ENOSYS && errno != EPERM) return -1;
  }
  return openByHand(rootfd, rel, flags, links);
}

namespace internal {
void ForceOpenBeneathByHand(bool on) { byHandOnly.store(on); }
}  // namespace internal

}  // namespace zemko::base
