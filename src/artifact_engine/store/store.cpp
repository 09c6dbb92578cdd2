/*
 * Stores documents as files named after the digest of their canonical bytes, below
 * "objects/sha256" in the root folder. Open creates that folder, and PutDocument relies on it
 * being there. New content goes to a temporary file beside its target and is renamed into place,
 * so the final name does not show a half-written file. Errors carry the failed operation and the
 * path.
 */
#include "artifact_engine/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/path.h"
#include "base/text.h"

namespace zemko::artifact_engine::store {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// Empty parts are skipped, so an empty root gives the relative path "objects/sha256" and not one
// that starts at "/".
std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  return base::CleanPath(out);
}

std::string dirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut, so the folder of "/file" is "/" and not an empty string.
  return base::CleanPath(path.substr(0, slash + 1));
}

// Creates path and its missing parents. Like a recursive mkdir, but an existing non-folder on the
// way is reported as "not a directory" against the path that is not a folder.
Status mkdirAll(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder is accepted as a folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(base::PathError("mkdir", path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // The search starts before any trailing slashes: for "a/b/" the parent is "a", not "a/b". A
  // slash at index 0 ends the recursion, as the root needs no creating.
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (auto st_parent = mkdirAll(parent); !st_parent) return st_parent;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    // Saved at once, because the lstat below may overwrite errno.
    const int err = errno;
    // Another process may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(base::PathError("mkdir", path, err));
  }
  return {};
}

std::string randomDecimal() {
  const std::string bytes = base::RandomBytes(4);
  uint32_t v = 0;
  // Reading the bytes as unsigned avoids sign extension; the bytes 0, 0, 1, 2 give 258.
  for (unsigned char b : bytes) v = (v << 8) | b;
  return std::to_string(v);
}

}  // namespace

Result<std::string> DefaultRoot() {
  // The environment variable comes first, so the home folder need not be known when it is set.
  if (auto dir = base::Getenv("ZEMKO_STORE_DIR")) return *dir;
  auto home = base::HomeDir();
  if (!home) return Fail(home.error());
  return joinPath({*home, ".zemko", "store"});
}

Result<Store> Open(const std::string& root) {
  if (auto st = mkdirAll(joinPath({root, "objects", "sha256"})); !st) {
    return Fail(base::Errorf("open store {}: {}", root, st.error()));
  }
  return Store(root);
}

std::string Store::objectPath(const artifact_engine::Digest& digest) const {
  return joinPath({root_, "objects", "sha256", Hex(digest)});
}

Result<artifact_engine::Digest> Store::PutDocument(const document::Document& doc) const {
  auto bytes = doc.Canonical();
  if (!bytes) return Fail(bytes.error());
  artifact_engine::Digest digest = Sum(*bytes);
  const std::string path = objectPath(digest);
  struct stat st;
  // The name is the digest of the content, so an existing file is taken to hold the same bytes and
  // is not written again. If two processes both find it missing, each renames its own complete
  // copy into place.
  if (::stat(path.c_str(), &st) != 0) {
    if (auto written = writeAtomic(path, *bytes); !written) return Fail(written.error());
  }
  return digest;
}

Status writeAtomic(const std::string& path, std::string_view bytes) {
  const std::string dir = dirOf(path);
  std::string tmp;
  int fd = -1;
  // Another name is tried only if the chosen one already exists; any other error ends the loop at
  // once.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // The temporary file shares the target's folder, because rename cannot move a file to another
    // file system.
    tmp = joinPath({dir, ".tmp-" + randomDecimal()});
    // O_EXCL makes the open fail on an existing name, so two writers cannot share one temporary
    // file.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(base::PathError("open", tmp, errno));

  size_t done = 0;
  // write may accept fewer bytes than offered, so the loop continues from the count done so far. A
  // call interrupted by a signal is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close and unlink, which may change errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(base::PathError("write", tmp, err));
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that appeared late, so it has to succeed before the file gets
  // its final name.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(base::PathError("close", tmp, err));
  }
  // rename replaces an existing target in one step, so readers find either the old file or the
  // complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error(fmt::format("rename {} {}: {}", tmp, path, base::ErrnoText(err))));
  }
  return {};
}

}  // namespace zemko::artifact_engine::store
