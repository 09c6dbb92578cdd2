/*
 * Reads whole regular files up to a size limit and builds errors for file operations.
 * ReadRegularFile opens the path, leaves the checks and the reading to ReadRegularFd, and closes
 * the descriptor itself. A file of the wrong kind or size gives an error with an UnfitFile
 * payload, while a failed system call in these two readers gives plain text.
 */
#include "base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace zemko::base {

namespace {

Error tooLarge(const std::string& name, size_t limit) {
  return Error::WithPayload(fmt::format("read {}: larger than {}", name, LimitText(limit)),
                            UnfitFile{});
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error::WithPayload(fmt::format("{} {}: {}", op, path, ErrnoText(err)), SysErrno{err});
}

// Uses a unit only when it divides evenly: 1572864 bytes are 1.5 MiB and so read "1536 KiB".
std::string LimitText(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// Checks the open descriptor, not the path, so the file tested is the file read. The caller still
// has to close fd.
Result<std::string> ReadRegularFd(int fd, const std::string& name, size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(fmt::format("stat {}: {}", name, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error::WithPayload(fmt::format("read {}: not a regular file", name), UnfitFile{}));
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) return Fail(tooLarge(name, limit));
  // The file may grow while it is read: one byte past the limit is enough to know.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // With limit 10 and 10 bytes read, want is 1: reading 0 bytes then means the file fits,
    // reading 1 that it is too large.
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("read {}: {}", name, std::strerror(errno)));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return Fail(tooLarge(name, limit));
  }
}

Result<std::optional<std::string>> ReadRegularFile(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a named pipe would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  auto text = ReadRegularFd(fd, path, limit);
  ::close(fd);
  if (!text) return Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace zemko::base
