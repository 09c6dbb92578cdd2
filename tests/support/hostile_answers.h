// Peers that answer without bound, for tests and benchmarks of how a client survives them: a
// compressed answer that expands far beyond any limit, and an answer that never ends. Users link
// zlib.
#pragma once

#include <zlib.h>

#include <atomic>
#include <string>

#include "support/raw_http_server.h"

namespace zemko::testing {

// gzip of `n` zero bytes: about a thousandth of `n`.
inline std::string GzipZeros(size_t n) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string in(n, '\0'), out(compressBound(n) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(n);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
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
