#include "builder/session.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "base/quote.h"
#include "builder/auth.pb.h"
#include "builder/fsutil.pb.h"
#include "builder/secrets.pb.h"

namespace zemko::builder {

namespace {

constexpr std::string_view kHealthCheck = "/grpc.health.v1.Health/Check";
constexpr std::string_view kDiffCopy = "/moby.filesync.v1.FileSync/DiffCopy";
constexpr std::string_view kGetSecret = "/moby.buildkit.secrets.v1.Secrets/GetSecret";
constexpr std::string_view kCredentials = "/moby.filesync.v1.Auth/Credentials";
constexpr size_t kChunk = 32 * 1024;     // file data per DATA packet, as the Docker client
constexpr size_t kOutCap = 1024 * 1024;  // bytes a call may queue ahead of the socket
constexpr size_t kOutLow = kOutCap / 2;  // a call held back at the cap goes on below this
constexpr size_t kSendCap = 256 * 1024;  // bytes taken from HTTP/2 ahead of the socket
constexpr size_t kShareMin = 512;        // smaller slices of a message are copied, not referenced
constexpr int kMaxIov = 64;              // buffers per gathered write
constexpr int kStatusUnknown = 2;
constexpr int kStatusNotFound = 5;
constexpr int kStatusUnimplemented = 12;

std::string grpcFrame(std::string_view msg) {
  std::string f(5, '\0');
  const uint32_t n = static_cast<uint32_t>(msg.size());
  f[1] = static_cast<char>(n >> 24);
  f[2] = static_cast<char>(n >> 16);
  f[3] = static_cast<char>(n >> 8);
  f[4] = static_cast<char>(n);
  f.append(msg);
  return f;
}

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// A DATA packet written directly: the file chunks are the bulk of a transfer.
// Room left in front of file data for the gRPC prefix and the DATA packet's own fields.
constexpr size_t kDataHead = 5 + 2 + 6 + 6;

// Turns `buf` (kDataHead bytes of room, then `n` bytes of file data) into a framed DATA packet
// in place, so file contents are never copied on their way out; returns the frame's offset.
size_t frameData(std::string& buf, uint32_t id, size_t n) {
  std::string head;
  head += '\x08';
  head += '\x02';
  if (id != 0) {
    head += '\x18';
    putVarint(head, id);
  }
  if (n > 0) {
    head += '\x22';
    putVarint(head, n);
  }
  const uint32_t len = static_cast<uint32_t>(head.size() + n);
  const size_t start = kDataHead - head.size() - 5;
  buf[start] = 0;
  buf[start + 1] = static_cast<char>(len >> 24);
  buf[start + 2] = static_cast<char>(len >> 16);
  buf[start + 3] = static_cast<char>(len >> 8);
  buf[start + 4] = static_cast<char>(len);
  std::memcpy(buf.data() + start + 5, head.data(), head.size());
  buf.resize(kDataHead + n);
  return start;
}

std::string packetFrame(const fsutil::types::Packet& p) { return grpcFrame(p.SerializeAsString()); }

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

nghttp2_nv nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One gRPC call on one HTTP/2 stream. The loop thread owns the HTTP/2 side; a DiffCopy call's
// worker thread fills `out` and reads `in` under the mutex.
struct Call {
  int32_t id = 0;
  std::string path;
  Metadata md;
  std::string inbuf;                     // loop only: gRPC bytes not yet forming a message
  std::optional<std::string> secret_id;  // GetSecret: the id asked for, once the request is in
  std::string host;                      // Credentials: the registry host asked about

  std::mutex mu;
  std::condition_variable_any cv;
  struct Piece {
    std::shared_ptr<const std::string> data;  // shared with the output queue once taken
    size_t off = 0;                           // bytes before this are not (or no longer) to be sent
  };
  std::deque<Piece> out;  // framed messages waiting for HTTP/2
  size_t out_bytes = 0;   // bytes queued
  bool out_done = false;  // no more messages: trailers follow
  int status = 0;
  std::string message;
  bool closed = false;                 // the stream is gone or the session ends
  std::atomic<bool> abandoned{false};  // `closed`, readable without the mutex (the listing)
  bool deferred = false;               // the loop waits for data
  // DiffCopy: the listing, once the worker made it, and whether all of it is queued.
  std::shared_ptr<const std::vector<Entry>> entries;
  bool listing_sent = false;

  // DiffCopy, loop only: the files the receiver asked for and the one being sent.
  std::shared_ptr<Source> src;
  std::shared_ptr<const std::vector<Entry>> files;
  std::deque<uint32_t> wanted;
  int cur_fd = -1;
  uint32_t cur_id = 0;
  bool fin = false;  // the receiver has all it asked for once these are sent

  ~Call() {
    if (cur_fd >= 0) ::close(cur_fd);
  }
};

struct Session::Impl {
  std::string id;
  std::string shared_key;
  std::map<std::string, std::shared_ptr<Source>> sources;
  std::map<std::string, std::string> secrets;
  RegistryLogin login;
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<int> health_checks{0};
  std::atomic<uint64_t> file_bytes{0};  // file contents handed to the daemon so far

  // Loop state.
  nghttp2_session* h2 = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Call>> calls;
  std::vector<std::jthread> workers;

  void wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  }

  // Worker side: queue one message. A call that reached the cap waits until half of it is
  // sent, so that the worker and the loop take turns in large steps, not one per frame.
  bool push(Call& c, std::string frame, size_t start = 0) {
    std::unique_lock lock(c.mu);
    if (c.out_bytes >= kOutCap) c.cv.wait(lock, [&] { return c.closed || c.out_bytes <= kOutLow; });
    if (c.closed) return false;
    c.out_bytes += frame.size() - start;
    c.out.push_back({std::make_shared<const std::string>(std::move(frame)), start});
    if (c.deferred) {
      lock.unlock();
      wake();
    }
    return true;
  }

  // Loop side: queue one message without waiting; false once the call has ended.
  bool queue(Call& c, std::string frame, size_t start = 0) {
    std::lock_guard lock(c.mu);
    if (c.closed || c.out_done) return false;
    c.out_bytes += frame.size() - start;
    c.out.push_back({std::make_shared<const std::string>(std::move(frame)), start});
    return true;
  }

  void finish(Call& c, int status, std::string message) {
    std::unique_lock lock(c.mu);
    if (c.out_done) return;
    c.out_done = true;
    c.status = status;
    c.message = std::move(message);
    if (c.deferred) {
      lock.unlock();
      wake();
    }
  }

  // Ends a call with an error packet and status; `wait` is for the worker, which may wait for
  // room, while the loop never does.
  void fail(Call& c, const std::string& text, bool wait) {
    fsutil::types::Packet p;
    p.set_type(fsutil::types::Packet::PACKET_ERR);
    p.set_data(text);
    if (wait ? push(c, packetFrame(p)) : queue(c, packetFrame(p))) finish(c, kStatusUnknown, text);
  }

  // The sender side of DiffCopy, worker part: the listing, which may take a while, queued entry
  // by entry and ended by an empty STAT packet. The loop serves the files the receiver asks for
  // meanwhile (serveFiles), so requests are answered while the listing is still going out.
  void listDiffCopy(std::shared_ptr<Call> call, std::shared_ptr<Source> src) {
    Call& c = *call;
    auto listing = src->List(c.md, [&c] { return c.abandoned.load(); });
    if (!listing) return fail(c, listing.error().message(), true);
    auto entries = std::make_shared<const std::vector<Entry>>(std::move(*listing));
    {
      std::lock_guard lock(c.mu);
      c.entries = entries;
    }
    wake();  // requests that came early can be served now
    for (const Entry& e : *entries) {
      fsutil::types::Packet p;
      auto* st = p.mutable_stat();
      st->set_path(e.path);
      st->set_mode(e.mode);
      st->set_size(e.size);
      st->set_modtime(e.mtime_ns);
      st->set_linkname(e.linkname);
      if (!push(c, packetFrame(p))) return;
    }
    if (!push(c, packetFrame(fsutil::types::Packet()))) return;
    {
      std::lock_guard lock(c.mu);
      c.listing_sent = true;
    }
    wake();  // the loop may only be waiting for the listing to end the call
  }

  // Loop: a packet from the receiver of a DiffCopy call.
  void onPacket(Call& c, const fsutil::types::Packet& p) {
    if (p.type() == fsutil::types::Packet::PACKET_REQ) {
      c.wanted.push_back(p.id());  // checked against the listing when its turn comes
    } else if (p.type() == fsutil::types::Packet::PACKET_FIN) {
      c.fin = true;
    } else if (p.type() == fsutil::types::Packet::PACKET_ERR) {
      fail(c, "error from receiver: " + p.data(), false);
    }
  }

  // Loop: the call's listing, once the worker has made it.
  bool listing(Call& c) {
    if (!c.files) {
      std::lock_guard lock(c.mu);
      c.files = c.entries;
    }
    return c.files != nullptr;
  }

  void closeFile(Call& c) {
    if (c.cur_fd >= 0) ::close(c.cur_fd);
    c.cur_fd = -1;
  }

  // Loop: file data for what the receiver asked for, until half the call's cap is queued, then
  // the end of the call once the receiver has said it asks for nothing more. Reading here rather
  // than in the worker spares a hand-over between threads for every file.
  void serveFiles(Call& c) {
    if (c.path != kDiffCopy) return;
    for (;;) {
      bool listed;
      {
        std::lock_guard lock(c.mu);
        if (c.closed || c.out_done || c.out_bytes >= kOutLow) return;
        listed = c.listing_sent;
      }
      if (c.cur_fd < 0) {
        if (c.wanted.empty()) {
          if (c.fin && listed) {
            fsutil::types::Packet p;
            p.set_type(fsutil::types::Packet::PACKET_FIN);
            if (queue(c, packetFrame(p))) finish(c, 0, "");
          }
          return;
        }
        if (!listing(c)) return;
        c.cur_id = c.wanted.front();
        c.wanted.pop_front();
        if (c.cur_id >= c.files->size() || !(*c.files)[c.cur_id].requestable()) {
          return fail(c, "invalid file id " + std::to_string(c.cur_id), false);
        }
        auto fd = c.src->OpenFile((*c.files)[c.cur_id].path);
        if (!fd) return fail(c, fd.error().message(), false);
        c.cur_fd = *fd;
      }
      std::string frame;
      ssize_t n = 0;
      frame.resize_and_overwrite(kDataHead + kChunk, [&](char* p, size_t size) {
        n = ::read(c.cur_fd, p + kDataHead, kChunk);
        return n < 0 ? size : kDataHead + static_cast<size_t>(n);
      });
      if (n < 0) {
        std::string text = "read " + (*c.files)[c.cur_id].path + ": " + std::strerror(errno);
        closeFile(c);
        return fail(c, text, false);
      }
      // An empty DATA packet ends the file.
      size_t start = frameData(frame, c.cur_id, static_cast<size_t>(n));
      if (!queue(c, std::move(frame), start)) return closeFile(c);
      file_bytes += static_cast<uint64_t>(n);
      if (n > 0 && static_cast<size_t>(n) < kChunk) {
        // A short read of a regular file is its end: send the end marker at once.
        std::string end(kDataHead, '\0');
        size_t at = frameData(end, c.cur_id, 0);
        if (!queue(c, std::move(end), at)) return closeFile(c);
        n = 0;
      }
      if (n == 0) closeFile(c);
    }
  }

  // Loop: whether a call has file data to send and room for it.
  bool hasFileWork(Call& c) {
    if (c.cur_fd < 0 && (c.wanted.empty() || !listing(c))) return false;
    std::lock_guard lock(c.mu);
    return !c.closed && !c.out_done && c.out_bytes < kOutLow;
  }

  // Loop side.
  void respond(Call& c, bool with_data) {
    std::string status = "200", ctype = "application/grpc";
    std::string n1 = ":status", n2 = "content-type";
    nghttp2_nv hdrs[] = {nv(n1, status), nv(n2, ctype)};
    nghttp2_data_provider prd{};
    prd.source.ptr = &c;
    prd.read_callback = &Impl::readData;
    nghttp2_submit_response(h2, c.id, hdrs, 2, with_data ? &prd : nullptr);
  }

  void trailersOnly(int32_t stream, int code, const std::string& message) {
    std::string status = "200", ctype = "application/grpc", code_text = std::to_string(code);
    std::string n1 = ":status", n2 = "content-type", n3 = "grpc-status", n4 = "grpc-message";
    std::string msg = percentEncode(message);
    nghttp2_nv hdrs[] = {nv(n1, status), nv(n2, ctype), nv(n3, code_text), nv(n4, msg)};
    nghttp2_submit_response(h2, stream, hdrs, message.empty() ? 3 : 4, nullptr);
  }

  void onRequest(const std::shared_ptr<Call>& call) {
    Call& c = *call;
    // Answered once the request message is in.
    if (c.path == kHealthCheck || c.path == kGetSecret || c.path == kCredentials) return;
    if (c.path != kDiffCopy) return trailersOnly(c.id, kStatusUnimplemented, "");
    const std::vector<std::string> names = MetadataValues(c.md, "dir-name");
    const std::string name = names.empty() ? "" : names.front();
    auto src = sources.find(name);
    if (src == sources.end()) {
      return trailersOnly(c.id, kStatusNotFound, "no access allowed to dir " + base::quote(name));
    }
    c.src = src->second;
    respond(c, true);
    workers.emplace_back([this, call, s = src->second] { listDiffCopy(call, s); });
  }

  // Queues one reply message and ends the call after it.
  void answerWith(Call& c, const std::string& message) {
    {
      std::lock_guard lock(c.mu);
      c.out.push_back({std::make_shared<const std::string>(grpcFrame(message)), 0});
      c.out_bytes = c.out.back().data->size();
      c.out_done = true;
    }
    respond(c, true);
  }

  // The login for the one registry host it is meant for; an empty answer (anonymous) for any
  // other host, so the credential never reaches another registry.
  void answerCredentials(Call& c) {
    moby::filesync::v1::CredentialsResponse resp;
    if (!login.Host.empty() && c.host == login.Host) {
      resp.set_username(login.Username);
      resp.set_secret(login.Secret);
    }
    answerWith(c, resp.SerializeAsString());
  }

  // A secret by id, or NOT_FOUND: the build then fails unless its mount is optional.
  void answerSecret(Call& c) {
    auto it = c.secret_id ? secrets.find(*c.secret_id) : secrets.end();
    if (it == secrets.end()) {
      return trailersOnly(c.id, kStatusNotFound,
                          "secret " + base::quote(c.secret_id.value_or("")) + " not provided");
    }
    moby::buildkit::secrets::v1::GetSecretResponse resp;
    resp.set_data(it->second);
    answerWith(c, resp.SerializeAsString());
  }

  void onRequestEnd(const std::shared_ptr<Call>& call) {
    Call& c = *call;
    if (c.path == kGetSecret) return answerSecret(c);
    if (c.path == kCredentials) return answerCredentials(c);
    if (c.path != kHealthCheck) return;
    health_checks++;
    {
      std::lock_guard lock(c.mu);
      // status SERVING
      c.out.push_back(
          {std::make_shared<const std::string>(grpcFrame(std::string("\x08\x01", 2))), 0});
      c.out_bytes = c.out.back().data->size();
      c.out_done = true;
    }
    respond(c, true);
  }

  void onMessage(Call& c, std::string_view msg) {
    if (c.path == kGetSecret) {
      moby::buildkit::secrets::v1::GetSecretRequest req;
      if (req.ParseFromArray(msg.data(), static_cast<int>(msg.size()))) c.secret_id = req.id();
      return;
    }
    if (c.path == kCredentials) {
      moby::filesync::v1::CredentialsRequest req;
      if (req.ParseFromArray(msg.data(), static_cast<int>(msg.size()))) c.host = req.host();
      return;
    }
    if (c.path != kDiffCopy) return;
    fsutil::types::Packet p;
    if (!p.ParseFromArray(msg.data(), static_cast<int>(msg.size()))) return;
    onPacket(c, p);
  }

  // A DATA frame's payload is left in the call's queue: sendData takes it from there straight
  // into the output queue, so message bytes are not copied through HTTP/2's own buffers.
  static ssize_t readData(nghttp2_session* session, int32_t stream, uint8_t*, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*) {
    Call& c = *static_cast<Call*>(source->ptr);
    std::unique_lock lock(c.mu);
    if (c.out_bytes > 0) {
      *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
      return static_cast<ssize_t>(std::min(length, c.out_bytes));
    }
    if (!c.out_done) {
      c.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    std::string code = std::to_string(c.status), msg = percentEncode(c.message);
    lock.unlock();
    std::string n1 = "grpc-status", n2 = "grpc-message";
    nghttp2_nv hdrs[] = {nv(n1, code), nv(n2, msg)};
    nghttp2_submit_trailer(session, stream, hdrs, msg.empty() ? 1 : 2);
    return 0;
  }

  // Sends the DATA frame readData sized: its header, then `length` bytes from the front of the
  // call's queue (only the loop takes from there, so they are all still queued).
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* user) {
    Impl* s = self(user);
    Call& c = *static_cast<Call*>(source->ptr);
    const size_t pad = frame->data.padlen;
    s->queueCopy(reinterpret_cast<const char*>(framehd), 9);
    if (pad > 0) s->queueCopy(std::string(1, static_cast<char>(pad - 1)));
    std::lock_guard lock(c.mu);
    for (size_t left = length; left > 0;) {
      Call::Piece& front = c.out.front();
      const size_t take = std::min(front.data->size() - front.off, left);
      s->queueSlice(front.data, front.off, take);
      front.off += take;
      left -= take;
      if (front.off == front.data->size()) c.out.pop_front();
    }
    const bool was_above = c.out_bytes > kOutLow;
    c.out_bytes -= length;
    if (was_above && c.out_bytes <= kOutLow) c.cv.notify_all();
    if (pad > 1) s->queueCopy(std::string(pad - 1, '\0'));
    return 0;
  }

  // The output queue: bytes on their way to the socket, in order. Small pieces are copied into
  // one buffer; slices of messages are referenced when the connection sends several buffers in
  // one call, so file data goes from the read that fetched it to the socket without a copy.
  struct Segment {
    std::shared_ptr<const std::string> shared;  // set: a slice of a message
    std::string own;                            // otherwise: copied bytes
    size_t begin = 0, end = 0;
    const char* data() const { return (shared ? shared->data() : own.data()) + begin; }
    size_t size() const { return end - begin; }
  };
  std::deque<Segment> outq;
  size_t outq_bytes = 0;
  bool gather = false;

  void queueCopy(std::string_view bytes) {
    if (bytes.empty()) return;
    if (outq.empty() || outq.back().shared) outq.emplace_back();
    Segment& seg = outq.back();
    if (seg.begin >= kSendCap) {  // drop what was sent, so a slow socket cannot grow it
      seg.own.erase(0, seg.begin);
      seg.end -= seg.begin;
      seg.begin = 0;
    }
    seg.own.append(bytes);
    seg.end = seg.own.size();
    outq_bytes += bytes.size();
  }
  void queueCopy(const char* p, size_t n) { queueCopy(std::string_view(p, n)); }

  void queueSlice(const std::shared_ptr<const std::string>& msg, size_t off, size_t n) {
    if (!gather || n < kShareMin) return queueCopy(msg->data() + off, n);
    outq.push_back({msg, {}, off, off + n});
    outq_bytes += n;
  }

  // Writes what the socket takes now.
  base::Status flush(engine::RawConn& conn) {
    while (!outq.empty()) {
      iovec iov[kMaxIov];
      int n = 0;
      for (auto it = outq.begin(); it != outq.end() && n < kMaxIov; ++it, ++n) {
        iov[n] = {const_cast<char*>(it->data()), it->size()};
      }
      // A connection that cannot gather writes the first buffer only; nothing is referenced for
      // it, so that buffer holds everything queued.
      auto w = conn.WriteV(iov, n);
      if (!w) return base::Fail(base::Errorf("session: {}", w.error()));
      if (*w == 0) return {};
      outq_bytes -= *w;
      for (size_t left = *w; left > 0;) {
        Segment& front = outq.front();
        const size_t take = std::min(front.size(), left);
        front.begin += take;
        left -= take;
        if (front.begin == front.end) outq.pop_front();
      }
    }
    return {};
  }

  void resumeDeferred() {
    for (auto& [sid, call] : calls) {
      bool resume = false;
      {
        std::lock_guard lock(call->mu);
        if (call->deferred && (call->out_bytes > 0 || call->out_done)) {
          call->deferred = false;
          resume = true;
        }
      }
      if (resume) nghttp2_session_resume_data(h2, sid);
    }
  }

  void closeCall(Call& c) {
    closeFile(c);
    std::lock_guard lock(c.mu);
    c.closed = true;
    c.abandoned = true;
    c.cv.notify_all();
  }

  static Impl* self(void* user) { return static_cast<Impl*>(user); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto call = std::make_shared<Call>();
    call->id = frame->hd.stream_id;
    self(user)->calls[call->id] = call;
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto it = self(user)->calls.find(frame->hd.stream_id);
    if (it == self(user)->calls.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":path") {
      it->second->path = std::move(v);
    } else if (!n.starts_with(':')) {
      it->second->md.emplace(std::move(n), std::move(v));
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Impl* s = self(user);
    auto it = s->calls.find(frame->hd.stream_id);
    if (it == s->calls.end()) return 0;
    auto call = it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      s->onRequest(call);
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->onRequestEnd(call);
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len,
                    void* user) {
    Impl* s = self(user);
    auto it = s->calls.find(stream);
    if (it == s->calls.end()) return 0;
    Call& c = *it->second;
    c.inbuf.append(reinterpret_cast<const char*>(data), len);
    size_t off = 0;
    while (c.inbuf.size() - off >= 5) {
      const auto* p = reinterpret_cast<const unsigned char*>(c.inbuf.data() + off);
      const size_t n = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
      if (c.inbuf.size() - off - 5 < n) break;
      s->onMessage(c, std::string_view(c.inbuf).substr(off + 5, n));
      off += 5 + n;
    }
    c.inbuf.erase(0, off);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t stream, uint32_t, void* user) {
    Impl* s = self(user);
    auto it = s->calls.find(stream);
    if (it == s->calls.end()) return 0;
    s->closeCall(*it->second);
    s->calls.erase(it);
    return 0;
  }

  base::Status loop(const base::Context& ctx, engine::RawConn& conn) {
    gather = conn.Gathers();
    std::vector<char> rbuf(64 * 1024);
    std::string_view pending = conn.leftover;
    if (!pending.empty()) {
      ssize_t r = nghttp2_session_mem_recv(h2, reinterpret_cast<const uint8_t*>(pending.data()),
                                           pending.size());
      if (r < 0)
        return base::Fail(
            base::Errorf("session: http2: {}", nghttp2_strerror(static_cast<int>(r))));
    }
    while (true) {
      if (stop.load()) return {};
      if (auto e = ctx.Err()) return base::Fail(*e);
      for (auto& [sid, call] : calls) serveFiles(*call);
      resumeDeferred();
      while (outq_bytes < kSendCap) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(h2, &data);
        if (n < 0)
          return base::Fail(
              base::Errorf("session: http2: {}", nghttp2_strerror(static_cast<int>(n))));
        if (n == 0) break;
        queueCopy(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (auto f = flush(conn); !f) return f;
      if (!nghttp2_session_want_read(h2) && !nghttp2_session_want_write(h2) && outq_bytes == 0) {
        return {};
      }

      pollfd fds[2] = {{conn.fd(), static_cast<short>(POLLIN | (outq_bytes == 0 ? 0 : POLLOUT)), 0},
                       {wake_fd, POLLIN, 0}};
      // Files still to read with room to queue them: look at the sockets without waiting.
      bool busy = false;
      for (auto& [sid, call] : calls) busy = busy || hasFileWork(*call);
      int pr = ::poll(fds, 2, busy ? 0 : 1000);
      if (pr < 0 && errno != EINTR)
        return base::Fail(base::Errorf("session: poll: {}", std::strerror(errno)));
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        ssize_t n = ::read(wake_fd, &v, sizeof v);
        (void)n;
        resumeDeferred();
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        while (true) {
          auto r = conn.Read(rbuf.data(), rbuf.size());
          if (!r) return base::Fail(base::Errorf("session: {}", r.error()));
          if (!r->has_value()) break;
          if (**r == 0) return {};  // the daemon ended the session
          ssize_t used =
              nghttp2_session_mem_recv(h2, reinterpret_cast<const uint8_t*>(rbuf.data()), **r);
          if (used < 0)
            return base::Fail(
                base::Errorf("session: http2: {}", nghttp2_strerror(static_cast<int>(used))));
        }
      }
    }
  }
};

Session::Session(std::string shared_key, std::map<std::string, std::shared_ptr<Source>> sources,
                 std::map<std::string, std::string> secrets, RegistryLogin login)
    : impl_(std::make_unique<Impl>()) {
  impl_->login = std::move(login);
  impl_->id = base::RandomHex(13);
  impl_->shared_key = std::move(shared_key);
  impl_->sources = std::move(sources);
  impl_->secrets = std::move(secrets);
  impl_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Session::~Session() { ::close(impl_->wake_fd); }

const std::string& Session::ID() const { return impl_->id; }

int Session::HealthChecks() const { return impl_->health_checks.load(); }

uint64_t Session::FileBytesSent() const { return impl_->file_bytes.load(); }

base::Headers Session::UpgradeHeaders() const {
  return {{"X-Docker-Expose-Session-Uuid", impl_->id},
          {"X-Docker-Expose-Session-Sharedkey", impl_->shared_key},
          {"X-Docker-Expose-Session-Grpc-Method", std::string(kHealthCheck)},
          {"X-Docker-Expose-Session-Grpc-Method", std::string(kDiffCopy)},
          {"X-Docker-Expose-Session-Grpc-Method", std::string(kGetSecret)},
          {"X-Docker-Expose-Session-Grpc-Method", std::string(kCredentials)}};
}

void Session::Close() {
  impl_->stop = true;
  impl_->wake();
}

base::Status Session::Run(const base::Context& ctx, engine::RawConn& conn) {
  Impl& s = *impl_;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Impl::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::onStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &Impl::sendData);
  nghttp2_session_server_new(&s.h2, cbs, &s);
  nghttp2_session_callbacks_del(cbs);

  // Our SETTINGS are the server preface; a 1 MiB window keeps the daemon's requests flowing.
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
  nghttp2_submit_settings(s.h2, NGHTTP2_FLAG_NONE, iv, 2);
  nghttp2_session_set_local_window_size(s.h2, NGHTTP2_FLAG_NONE, 0, 1 << 20);

  std::stop_callback on_cancel(ctx.token(), [&s] { s.wake(); });
  base::Status result = s.loop(ctx, conn);

  // End every open call, then wait for the threads serving them.
  for (auto& [sid, call] : s.calls) s.closeCall(*call);
  conn.Shutdown();
  s.workers.clear();  // joins
  s.calls.clear();
  nghttp2_session_del(s.h2);
  s.h2 = nullptr;
  return result;
}

}  // namespace zemko::builder
