// A stand-in for the daemon's end of an upgraded connection: reads deliver a given byte string in
// pieces and then the end of the stream, writes are counted and discarded. Its descriptor is
// /dev/null, which is always ready, so a poll loop never waits on it. For replaying and fuzzing
// what a daemon may send over a BuildKit session.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "engine/hijack.h"

namespace zemko::testing {

class InputConn : public engine::RawConn {
 public:
  // `until`: once the input is used up, the stream ends when this holds of the connection
  // (checked on each read, on the reader's thread), so that a test can wait for the answer it
  // expects before the other side goes away. Without it the stream ends as soon as the input is
  // used up. `guard` bounds that wait, so that an answer that never comes ends the stream and fails
  // the test's own checks rather than hanging it.
  explicit InputConn(std::string input, std::function<bool(const InputConn&)> until = {},
                     std::chrono::milliseconds guard = std::chrono::seconds(10))
      : input_(std::move(input)), until_(std::move(until)), guard_(guard) {
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  ~InputConn() override { ::close(fd_); }
  int fd() const override { return fd_; }
  // Every other read finds nothing, as a socket does between packets, so the reader's loop also
  // takes its turns of writing and waking in between.
  base::Result<std::optional<size_t>> Read(char* buf, size_t n) override {
    ready_ = !ready_;
    if (!ready_) return std::optional<size_t>();
    if (off_ == input_.size()) return atEnd();
    size_t take = std::min({n, input_.size() - off_, size_t{4096}});
    input_.copy(buf, take, off_);
    off_ += take;
    if (off_ == input_.size()) used_up_ = std::chrono::steady_clock::now();
    return std::optional<size_t>(take);
  }
  base::Result<size_t> Write(const char*, size_t n) override {
    written_ += n;
    return n;
  }
  void Shutdown() override {}
  // The bytes the other side wrote.
  size_t written() const { return written_; }
  // Whether the stream ended because the guard ran out before `until` held.
  bool guard_ran_out() const { return guard_ran_out_; }

 private:
  std::optional<size_t> atEnd() {
    if (!until_ || until_(*this)) return 0;
    if (std::chrono::steady_clock::now() - used_up_ < guard_) return std::nullopt;
    guard_ran_out_ = true;
    return 0;
  }

  std::string input_;
  std::function<bool(const InputConn&)> until_;
  std::chrono::milliseconds guard_;
  size_t off_ = 0;
  bool ready_ = true;
  int fd_ = -1;
  size_t written_ = 0;
  bool guard_ran_out_ = false;
  std::chrono::steady_clock::time_point used_up_ = std::chrono::steady_clock::now();
};

// The bytes a daemon sends before anything else on the session: the HTTP/2 client preface.
inline const std::string kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace zemko::testing
