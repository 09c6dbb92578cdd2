// A view of a project's source tree with some paths left out: safe reads of single files,
// narrowing to a sub-folder, and laying the visible files out in a temporary folder that can serve
// as a container build context.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exit_now.h"

namespace zemko::artifact_engine::directory {

// The largest file Directory::Open reads (the manifest, a Dockerfile, .gitignore).
inline constexpr size_t kMaxOpenSize = 1024 * 1024;

using base::Result;
using base::Status;

// What a view leaves out.
struct Options {
  // Paths relative to the root, "/"-separated, without a leading "./". An entry leaves out the
  // path itself and everything below it.
  std::vector<std::string> Exclude;
  // When set, the patterns of the root's ".gitignore" also leave paths out.
  bool Gitignore = false;
};

// A path that, with its symbolic links followed, leads outside the view's root: the path as
// asked for and the absolute path it leads to. Attached to the error that refuses it.
struct Escape {
  std::string Path;
  std::string Target;
};

// A folder on disk holding materialised files, removed with everything in it by Cleanup() or
// when the value is destroyed. Move-only: exactly one owner runs the clean-up.
// The folder is also removed if the process leaves at once (base::ExitNow).
class TempTree {
 public:
  TempTree() = default;
  explicit TempTree(std::string path);
  TempTree(TempTree&& other) noexcept
      : path_(std::exchange(other.path_, {})), undo_(std::move(other.undo_)) {}
  TempTree& operator=(TempTree&& other) noexcept;
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() { Cleanup(); }

  const std::string& Path() const { return path_; }
  // Removes the folder and everything in it, ignoring errors; later calls do nothing.
  void Cleanup();

 private:
  std::string path_;
  base::ExitAction undo_;
};

// One file handed to a walk's visitor: its "/"-separated path relative to the root, its status
// (of the link itself for a symbolic link) and its full path.
struct WalkEntry {
  std::string_view Rel;
  const struct stat& Stat;
  std::string_view Full;
};
using Visitor = std::function<Status(const WalkEntry&)>;

// An immutable view of a folder: its absolute, cleaned path and what it leaves out. Nothing is
// opened or cached while a Directory exists, so values are copied freely and shared by threads.
class Directory {
 public:
  const std::string& Path() const { return root_; }
  const Options& Opts() const { return opts_; }

  // The whole content of the file `name`, resolved strictly beneath the root: absolute names,
  // ".." that climbs above the root and symbolic links leading outside it are refused, and so is
  // anything but a regular file of at most kMaxOpenSize bytes. Exclusions do not apply.
  Result<std::string> Open(std::string_view name) const;

  // Where `name` leads once every symbolic link on the way is followed: its absolute path, which
  // must lie within the root's own resolved path. A path leading elsewhere is refused with an
  // error carrying Escape; a path that does not exist gives the file system's error.
  Result<std::string> Resolve(std::string_view name) const;

  // The view of the sub-folder `name` with the same options (exclusions are matched against paths
  // relative to the new root, and its own ".gitignore" is consulted). A name that leads outside
  // the root through symbolic links is refused as Resolve refuses it.
  Result<Directory> Subtree(std::string_view name) const;

  // Lays the visible files out in a new "zemko-tree-" temporary folder: files hard-linked (copied
  // when linking fails), symbolic links re-created with the same text. On failure nothing is left
  // behind. Cancelling the context stops the walk and any copy within one entry or one 64 KiB
  // chunk, with the context's error in the chain.
  Result<TempTree> Materialize(const base::Context& ctx) const;

  // Visits every visible regular file and symbolic link, depth first, entries of each folder in
  // ascending name order, without following links. Errors come back as "walk <root>: <cause>".
  Status Walk(const Visitor& visit) const;

  friend bool operator==(const Directory& a, const Directory& b) {
    return a.root_ == b.root_ && a.opts_.Exclude == b.opts_.Exclude &&
           a.opts_.Gitignore == b.opts_.Gitignore;
  }

 private:
  friend Result<Directory> At(std::string_view path, Options opts);
  Directory(std::string root, Options opts) : root_(std::move(root)), opts_(std::move(opts)) {}

  std::string root_;
  Options opts_;
};

// The view of the folder at `path` (made absolute against the working folder and cleaned). A
// status error is returned unchanged; a path that is not a folder gives "%s is not a directory".
Result<Directory> At(std::string_view path, Options opts = {});

}  // namespace zemko::artifact_engine::directory
