// The build context as a tar archive, for engines that take the context as the body of the build
// request instead of asking for files over a session. The archive holds exactly the entries the
// session would serve (the same ignore rules), and is produced on demand, a buffer at a time, so
// that a large context never sits in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "builder/filesync.h"

namespace zemko::builder {

class ContextTar {
 public:
  // Entries of `src` in listing order; each regular file is opened only when its turn comes.
  // `extra` files (name and content) follow at the end, for a Dockerfile that lives outside the
  // context or is left out by the ignore rules.
  ContextTar(std::shared_ptr<Source> src, std::vector<Entry> entries,
             std::vector<std::pair<std::string, std::string>> extra = {});
  ~ContextTar();
  ContextTar(const ContextTar&) = delete;
  ContextTar& operator=(const ContextTar&) = delete;

  // Fills up to n bytes of buf; 0 at the end of the archive. A file that shrank since it was
  // listed, or cannot be opened, is an error naming it.
  base::Result<size_t> Read(char* buf, size_t n);
  // File bytes put out so far (headers and padding left out).
  uint64_t FileBytes() const { return file_bytes_.load(std::memory_order_relaxed); }

 private:
  base::Status next();
  void header(const std::string& name, char type, uint32_t mode, uint64_t size, int64_t mtime,
              const std::string& linkname);

  std::shared_ptr<Source> src_;
  std::vector<Entry> entries_;
  std::vector<std::pair<std::string, std::string>> extra_;
  size_t index_ = 0;
  std::string pending_;  // headers, padding, an extra file's content: bytes due before the file
  int fd_ = -1;
  uint64_t left_ = 0;  // bytes of the open file still to read
  uint64_t pad_ = 0;   // zero bytes due after them
  std::string name_;   // the open file, for messages
  bool finished_ = false;
  std::atomic<uint64_t> file_bytes_{0};
};

// The ignore-file patterns of a .dockerignore text: one per line, white space trimmed, blank lines
// and lines starting with "#" left out.
std::vector<std::string> ParseIgnoreFile(std::string_view text);

}  // namespace zemko::builder
