// Peers that answer without bound, for tests and benchmarks of how a client survives them: a
// compressed answer that expands far beyond any limit, and an answer that never ends. Users link
// zlib.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "support/raw_http_server.h"

namespace zemko::testing {

// gzip of `n` zero bytes: about a thousandth of `n`. The zeros are fed in small pieces, so that
// making a bomb does not take the memory it expands to.
inline std::string GzipZeros(size_t n) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  static const std::string zeros(64 << 10, '\0');
  std::string out;
  char buf[64 << 10];
  size_t left = n;
  int flush = Z_NO_FLUSH;
  do {
    if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
      const size_t take = std::min(left, zeros.size());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(take);
      left -= take;
      if (left == 0) flush = Z_FINISH;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    deflate(&z, flush);
    out.append(buf, sizeof buf - z.avail_out);
  } while (flush != Z_FINISH || z.avail_out == 0);
  deflateEnd(&z);
  return out;
}

// Two servers: `bomber` answers every request with `expanded` zero bytes gzip-compressed as a JSON
// body, `endless` with a chunked JSON body that never ends.
struct HostilePeers {
  explicit HostilePeers(size_t expanded)
      : bomb(GzipZeros(expanded)),
        bomber([this](int fd, const std::string&, const std::atomic<bool>& alive) {
          RawHttpServer::WriteAll(
              fd,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
              "Content-Encoding: gzip\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
              alive);
        }),
        endless([](int fd, const std::string&, const std::atomic<bool>& alive) {
          EndlessChunkedAnswer(fd, alive);
        }) {}

  const std::string bomb;  // before the servers, which read it
  RawHttpServer bomber;
  RawHttpServer endless;
};

}  // namespace zemko::testing
