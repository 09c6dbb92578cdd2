/*
 * Walks a folder tree on disk, reads single files from it and reproduces it in a temporary folder.
 * One recursive walker, working relative to open descriptors, applies the exclusions and ignore
 * rules and hands files and symbolic links to a visitor. Walk passes these on to the caller, while
 * Materialize links or copies them into a folder owned by a TempTree. Opening a file confines the
 * lookup to the root as it happens; Resolve instead compares real paths afterwards.
 */
#include "artifact_engine/directory/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "artifact_engine/directory/gitignore.h"
#include "base/confined.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/text.h"

namespace zemko::artifact_engine::directory {
namespace {

using base::CleanPath;
using base::Fd;
using base::JoinPath;
using base::PathError;
using base::SysErrno;

const base::Error& escapeError() {
  static const base::Error e("path escapes from parent");
  return e;
}

base::Error escapes(std::string_view name) {
  return base::Errorf("openat {}: {}", name, escapeError());
}

Result<Fd> openBeneath(int rootfd, std::string_view name) {
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO with no writer, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  int fd = base::OpenBeneath(rootfd, name, O_RDONLY | O_NOCTTY | O_NONBLOCK,
                             base::LinkRule::FollowInside);
  if (fd >= 0) return Fd(fd);
  // EXDEV is taken to mean that the name leads outside rootfd, and gets its own error text.
  if (errno == EXDEV) return base::Fail(escapes(name));
  return base::Fail(PathError("openat", name, errno));
}

bool excluded(const std::vector<std::string>& exclude, std::string_view rel) {
  for (const std::string& e : exclude) {
    if (rel == e) return true;
    // The slash check limits a match to whole path components: "build" excludes "build/a" but not
    // "builder".
    if (rel.size() > e.size() && rel.starts_with(e) && rel[e.size()] == '/') return true;
  }
  return false;
}

// An entry of the walk with the folder descriptor it was found in, so that the materialiser can
// work relative to descriptors instead of resolving full paths again.
struct RawEntry {
  // Borrowed, like the other fields: the walker reuses its path buffers and closes the descriptor
  // after the folder, so a visitor must copy whatever it keeps.
  int dirfd;
  const char* name;
  std::string_view rel;
  const struct stat& st;
  std::string_view full;
};
using RawVisitor = std::function<Status(const RawEntry&)>;

// The error of a cancelled walk or copy, or nullopt while `ctx` is live (always without one).
std::optional<base::Error> stopped(const base::Context* ctx) {
  if (ctx == nullptr) return std::nullopt;
  return ctx->Err();
}

struct Walker {
  const std::vector<std::string>& exclude;
  const GitIgnore* ignore;
  const RawVisitor& visit;
  const base::Context* ctx;  // checked once per entry, so a large tree stops promptly

  // Takes ownership of fd on every path: closedir closes it once the stream exists, and the
  // failure branch closes it directly. Each level of nesting holds one descriptor open during the
  // recursion.
  Status dir(int fd, const std::string& full, const std::string& rel) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int err = errno;
      ::close(fd);
      return base::Fail(PathError("open", full, err));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, so errno is cleared before each call to
    // tell them apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
      // Reading one huge folder may take long before the first entry is visited, so cancellation
      // is also checked every 1,024 names.
      if (names.size() % 1024 == 0) {
        if (auto err = stopped(ctx)) {
          ::closedir(d);
          return base::Fail(*err);
        }
      }
      errno = 0;
    }
    int readErr = errno;
    // The stream is kept open for the descriptor; closed at the end of this folder.
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    if (readErr != 0) return base::Fail(PathError("readdirent", full, readErr));
    // Makes the order independent of the file system. Sorting is per folder, not over full paths:
    // "a/b" comes before "a.txt", because the folder "a" sorts ahead of "a.txt".
    std::sort(names.begin(), names.end());

    std::string childRel, childFull, matchPath;
    for (const std::string& name : names) {
      if (auto err = stopped(ctx)) return base::Fail(*err);
      childRel = rel.empty() ? name : rel + "/" + name;
      childFull = full == "/" ? "/" + name : full + "/" + name;
      // Tested before the stat, so an excluded entry is never examined, and an excluded folder is
      // skipped with all its content.
      if (excluded(exclude, childRel)) continue;
      struct stat st;
      // Describes a symbolic link itself, so a link to a folder is visited as a link and not
      // entered.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(PathError("lstat", childFull, errno));
      }
      bool isDir = S_ISDIR(st.st_mode);
      if (ignore != nullptr) {
        matchPath = childRel;
        // The trailing slash tells the matcher that this is a folder. An ignored folder is not
        // entered, so no rule can bring back a file below it.
        if (isDir) matchPath += '/';
        if (ignore->Match(matchPath)) continue;
      }
      if (isDir) {
        // If the folder was replaced by a link since the stat, O_NOFOLLOW makes this fail instead
        // of leading the walk elsewhere.
        int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return base::Fail(PathError("open", childFull, errno));
        if (auto s = dir(sub, childFull, childRel); !s) return s;
        continue;
      }
      // Sockets, FIFOs and devices are passed over without an error. Folders are not reported
      // either, so a visitor learns nothing of an empty one.
      if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      if (auto s = visit(RawEntry{fd, name.c_str(), childRel, st, childFull}); !s) return s;
    }
    return {};
  }
};

Status walkRaw(const std::string& root, const Options& opts, const RawVisitor& visit,
               const base::Context* ctx) {
  auto wrap = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("walk {}: {}", root, cause));
  };
  std::optional<GitIgnore> ignore;
  if (opts.Gitignore) {
    std::string path = root == "/" ? "/.gitignore" : root + "/.gitignore";
    // Only the root's own ignore file is read. If it is missing or cannot be read, the walk goes
    // on without ignore rules.
    Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (f.ok()) {
      if (auto content = base::ReadRegularFd(f.get(), path, kMaxOpenSize)) {
        ignore = GitIgnore::Parse(*content);
      }
    }
  }
  // Kept as a plain descriptor because w.dir takes it over and closes it.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return wrap(PathError("open", root, errno));
  Walker w{opts.Exclude, ignore ? &*ignore : nullptr, visit, ctx};
  if (auto s = w.dir(fd, root, ""); !s) return wrap(s.error());
  return {};
}

std::string tempRoot() {
  // A TMPDIR that is set but empty counts as unset.
  if (auto t = base::GetenvRaw("TMPDIR"); t && !t->empty()) return *t;
  return "/tmp";
}

// Creates folders below the materialised root as files arrive, keeping the descriptor of the
// folder that receives files at the moment (a depth-first walk fills one folder at a time).
class TargetDirs {
 public:
  explicit TargetDirs(std::string root) : root_(std::move(root)) {}

  // The descriptor of the folder `relDir` ("" for the root), created with 0755 as needed.
  Result<int> open(std::string_view relDir) {
    // The returned descriptor stays owned by cur_, so it is valid only until a call for another
    // folder.
    if (cur_.ok() && relDir == curRel_) return cur_.get();
    // Emptied first, so that after a failure below the check above cannot match a stale folder.
    cur_.reset();
    std::string path = root_;
    size_t i = 0;
    // Creates one component per round: "a/b/c" makes "a", "a/b" and "a/b/c", skipping the mkdir
    // for those already in made_.
    while (i < relDir.size()) {
      size_t j = relDir.find('/', i);
      if (j == std::string_view::npos) j = relDir.size();
      path += '/';
      path.append(relDir.substr(i, j - i));
      std::string_view prefix = relDir.substr(0, j);
      if (!made_.contains(std::string(prefix))) {
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
          return base::Fail(PathError("mkdir", path, errno));
        }
        made_.emplace(prefix);
      }
      i = j + 1;
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return base::Fail(PathError("open", path, errno));
    cur_ = std::move(fd);
    curRel_ = relDir;
    return cur_.get();
  }

 private:
  std::string root_;
  std::unordered_set<std::string> made_;
  Fd cur_;
  std::string curRel_;
};

Status copyFile(const base::Context& ctx, const RawEntry& e, int dstDir,
                const std::string& target) {
  Fd in(::openat(e.dirfd, e.name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.ok()) return base::Fail(PathError("open", e.full, errno));
  // Only the execute bits matter: 0700 becomes 0755 and 0640 becomes 0644, each then reduced by
  // the process's umask.
  mode_t mode = (e.st.st_mode & 0111) != 0 ? 0755 : 0644;
  Fd out(::openat(dstDir, e.name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out.ok()) return base::Fail(PathError("open", target, errno));
  char buf[65536];
  while (true) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathError("read", e.full, errno));
    }
    if (n == 0) break;
    // write may accept fewer bytes than asked, so the rest of the buffer is offered again.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(PathError("write", target, errno));
      }
      off += w;
    }
  }
  // Closed by hand because close can report a late write error, which the destructor of Fd could
  // not return; release prevents a second close.
  if (::close(out.release()) != 0) return base::Fail(PathError("close", target, errno));
  return {};
}

// Removes `path` and everything below it. Another thread may still be adding files while the
// process leaves at once, so the removal is repeated until the folder is gone.
void removeTree(const std::string& path, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // Success is judged by the path being gone, not by ec, which is ignored. symlink_status looks
    // at the path itself without following a link.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
  }
}

}  // namespace

// The undo action holds its own copy of the path, so it still names the right folder after this
// object is moved or cleared.
TempTree::TempTree(std::string path)
    : path_(std::move(path)), undo_([p = path_] { removeTree(p, 50); }) {}

TempTree& TempTree::operator=(TempTree&& other) noexcept {
  if (this != &other) {
    // The tree held so far is removed before the new one is taken over. The other object is left
    // with an empty path, which makes its Cleanup do nothing.
    Cleanup();
    path_ = std::exchange(other.path_, {});
    undo_ = std::move(other.undo_);
  }
  return *this;
}

void TempTree::Cleanup() {
  if (path_.empty()) return;
  removeTree(path_, 1);
  path_.clear();
  // Released last, so the undo action is still held while the removal runs.
  undo_.Release();
}

Result<Directory> At(std::string_view path, Options opts) {
  std::string abs;
  if (!path.empty() && path[0] == '/') {
    abs = CleanPath(path);
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return base::Fail(PathError("getwd", "", ec.value()));
    // A relative path is fixed against the current folder now, so a later change of folder does
    // not affect the Directory.
    abs = JoinPath(cwd.string(), path);
  }
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) return base::Fail(PathError("stat", abs, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("{} is not a directory", abs));
  return Directory(std::move(abs), std::move(opts));
}

Result<std::string> Directory::Open(std::string_view name) const {
  // O_PATH is enough, since this descriptor only serves as the starting point of the lookup.
  Fd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return base::Fail(PathError("open", root_, errno));
  auto f = openBeneath(root.get(), name);
  if (!f) return base::Fail(f.error());
  return base::ReadRegularFd(f->get(), std::string(name), kMaxOpenSize);
}

namespace {

Result<std::string> realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return base::Fail(PathError("realpath", path, errno));
  std::string out(real);
  // realpath allocated the buffer with malloc, so it must be given back with free.
  std::free(real);
  return out;
}

bool within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  // Equality is tested first, so the index is in range once starts_with holds. "/a/b" is within
  // "/a" but "/ab" is not; "/" needs its own case because it already ends in a slash.
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

Result<std::string> Directory::Resolve(std::string_view name) const {
  // The root is resolved too, because it may itself be reached through links and would then not
  // match the target's real path.
  auto root = realPath(root_);
  if (!root) return base::Fail(root.error());
  auto target = realPath(JoinPath(root_, name));
  if (!target) return base::Fail(target.error());
  if (within(*target, *root)) return target;
  // The Escape payload lets Subtree tell this case from a path that merely fails to resolve.
  return base::Fail(base::Error::WithPayload(
      fmt::format("{} leads outside {}, to {}", base::quote(name), *root, base::quote(*target)),
      Escape{std::string(name), *target}));
}

Result<Directory> Directory::Subtree(std::string_view name) const {
  // A path that does not resolve gets the status error of At below.
  if (auto real = Resolve(name); !real && real.error().find<Escape>() != nullptr) {
    return base::Fail(real.error());
  }
  // The options carry over, but exclusions are now matched relative to the subtree, and the ignore
  // file is the one in its top folder.
  return At(JoinPath(root_, name), opts_);
}

Status Directory::Walk(const Visitor& visit) const {
  RawVisitor raw = [&](const RawEntry& e) { return visit(WalkEntry{e.rel, e.st, e.full}); };
  // Without a context the walk cannot be cancelled from outside; the visitor ends it early by
  // returning an error, which comes back wrapped with the root.
  return walkRaw(root_, opts_, raw, nullptr);
}

Result<TempTree> Directory::Materialize(const base::Context& ctx) const {
  std::string pattern = tempRoot() + "/zemko-tree-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(PathError("mkdirtemp", pattern, errno));
  }
  TempTree tree(pattern);  // removed on every way out unless handed to the caller
  TargetDirs dirs(tree.Path());
  std::string target;
  std::string linkText(PATH_MAX, '\0');
  RawVisitor visit = [&](const RawEntry& e) -> Status {
    size_t slash = e.rel.rfind('/');
    // For "a/b/c.go" the parent is "a/b"; for "c.go" it is empty, which TargetDirs takes as the
    // root.
    std::string_view parent = slash == std::string_view::npos ? "" : e.rel.substr(0, slash);
    auto dst = dirs.open(parent);
    if (!dst) return base::Fail(dst.error());
    target = tree.Path() + "/" + std::string(e.rel);
    if (S_ISLNK(e.st.st_mode)) {
      ssize_t n = ::readlinkat(e.dirfd, e.name, linkText.data(), linkText.size());
      if (n < 0) return base::Fail(PathError("readlink", e.full, errno));
      // readlinkat adds no terminating zero, so n sets the length. The text is reproduced as it
      // stands, so a relative link now resolves from its place in the new tree.
      std::string text(linkText.data(), static_cast<size_t>(n));
      int rc;
      do {
        rc = ::symlinkat(text.c_str(), *dst, e.name);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        // Saved before the message is built, as the calls made there may change errno.
        int err = errno;
        return base::Fail(base::Error::WithPayload(
            fmt::format("symlink {} {}: {}", text, target, base::ErrnoText(err)), SysErrno{err}));
      }
      return {};
    }
    int rc;
    do {
      // A hard link shares the file with the source: writing to it in place changes the original
      // as well.
      rc = ::linkat(e.dirfd, e.name, *dst, e.name, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    // Any failed link falls back to a copy, for instance when the temporary folder is on another
    // file system, where hard links are impossible.
    return copyFile(ctx, e, *dst, target);
  };
  if (auto s = walkRaw(root_, opts_, visit, &ctx); !s) return base::Fail(s.error());
  return tree;
}

}  // namespace zemko::artifact_engine::directory
