// Reading small files that someone else may have placed: the link file, the session file, the
// manifest. Only a regular file is read (a device such as /dev/zero, a pipe or a folder is
// refused, and opening a pipe never blocks), and only up to a limit, so a hostile file costs at
// most that much memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zemko::base {

// Payload of a refusal for what the file is (not a regular file, or larger than the limit), as
// opposed to a failure to read it: found with err.find<UnfitFile>().
struct UnfitFile {};

// The whole file at `path` (symbolic links followed), or nullopt when it does not exist. Errors
// name the path: "read <path>: not a regular file", "read <path>: larger than <limit>".
Result<std::optional<std::string>> ReadRegularFile(const std::string& path, size_t limit);

// The operating-system error behind a failed file operation, attached as a payload so callers
// can test for it (ENOENT, EACCES, ...).
struct SysErrno {
  int code;
};

// "<op> <path>: <reason>" with the errno attached as SysErrno.
Error PathError(std::string_view op, std::string_view path, int err);

// A size limit for messages: "4 MiB", "64 KiB", "100 bytes".
std::string LimitText(size_t bytes);

// The same for a file already open for reading; `name` is used in errors.
Result<std::string> ReadRegularFd(int fd, const std::string& name, size_t limit);

}  // namespace zemko::base
