// A stand-in for the daemon's end of an upgraded connection: reads deliver a given byte string in
// pieces and then the end of the stream, writes are counted and discarded. Its descriptor is
// /dev/null, which is always ready, so a poll loop never waits on it. For replaying and fuzzing
// what a daemon may send over a BuildKit session.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "engine/hijack.h"

namespace zemko::testing {

class InputConn : public engine::RawConn {
 public:
  // `quiet`: how long the other side must have written nothing before the stream ends.
  explicit InputConn(std::string input,
                     std::chrono::milliseconds quiet = std::chrono::milliseconds(200))
      : input_(std::move(input)), quiet_(quiet) {
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  ~InputConn() override { ::close(fd_); }
  int fd() const override { return fd_; }
  // Every other read finds nothing, as a socket does between packets, so the reader's loop also
  // takes its turns of writing and waking in between. Once the input is used up, the end of the
  // stream comes only after the other side has written nothing for a moment, so that answers
  // still being prepared (a file being served) go out first.
  base::Result<std::optional<size_t>> Read(char* buf, size_t n) override {
    ready_ = !ready_;
    if (!ready_) return std::optional<size_t>();
    auto now = std::chrono::steady_clock::now();
    if (off_ == input_.size()) {
      if (now - last_activity_ < quiet_) return std::optional<size_t>();
      return std::optional<size_t>(0);
    }
    size_t take = std::min({n, input_.size() - off_, size_t{4096}});
    input_.copy(buf, take, off_);
    off_ += take;
    last_activity_ = now;
    return std::optional<size_t>(take);
  }
  base::Result<size_t> Write(const char*, size_t n) override {
    written_ += n;
    last_activity_ = std::chrono::steady_clock::now();
    return n;
  }
  void Shutdown() override {}
  // The bytes the other side wrote.
  size_t written() const { return written_; }

 private:
  std::string input_;
  std::chrono::milliseconds quiet_;
  size_t off_ = 0;
  bool ready_ = true;
  int fd_ = -1;
  size_t written_ = 0;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
};

// The bytes a daemon sends before anything else on the session: the HTTP/2 client preface.
inline const std::string kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace zemko::testing
