// A folder served to the daemon through BuildKit's file-sync protocol: the filtered listing in
// the order the receiver demands, and confined access to the files it then asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zemko::builder {

// gRPC call metadata: lower-case keys, one entry per value.
using Metadata = std::multimap<std::string, std::string>;

// The values of `key` in arrival order. When "<key>-encoded" says true, every value of the key
// was query-escaped by the daemon (it does so when any value holds a non-ASCII character) and is
// unescaped here; a value that does not unescape is empty. Otherwise values are taken as they
// are, "%" and "+" included.
std::vector<std::string> MetadataValues(const Metadata& md, const std::string& key);

// The file-sync protocol's mode word keeps the permission bits low and marks the file type with
// single high bits: folder 1<<31, symbolic link 1<<27, device 1<<26, named pipe 1<<25, socket
// 1<<24, character device 1<<21 (with the device bit), irregular 1<<19. An entry with none of the
// type bits is a regular file, the only kind whose content can be requested.
inline constexpr uint32_t kWireModeType = 0x8F280000;
// The st_mode of a file as the protocol's mode word.
uint32_t wireFileMode(uint32_t st_mode);

struct Entry {
  std::string path;   // relative, "/" separators
  uint32_t mode = 0;  // the protocol's mode word
  int64_t size = 0;
  int64_t mtime_ns = 0;
  std::string linkname;
  bool requestable() const { return (mode & kWireModeType) == 0; }
};

class Source {
 public:
  // Opens the folder; the error names what failed.
  static base::Result<std::shared_ptr<Source>> Open(const std::string& dir);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  const std::string& dir() const { return dir_; }
  // The entries to send for a call with this metadata (exclude-patterns, include-patterns,
  // followpaths): depth first, parents before children, names sorted byte-wise. A folder that
  // the patterns leave out is still entered when something below it may be taken back, and is
  // sent only in front of something below it that is. Symbolic links are listed as links, never
  // followed; sockets are left out. Malformed patterns are an error, some only once tried on a
  // path. `stop`, when given, is asked once per entry; when it says so the listing ends with
  // base::Canceled().
  base::Result<std::vector<Entry>> List(const Metadata& md,
                                        const std::function<bool()>& stop = {}) const;
  // Opens a regular file below the folder for reading, following no symbolic link on the way.
  base::Result<int> OpenFile(std::string_view rel) const;

 private:
  Source(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}
  int fd_;
  std::string dir_;
};

}  // namespace zemko::builder
