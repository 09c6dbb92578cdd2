/*
 * Turns listed entries into tar bytes as a pull-driven state machine. Read empties pending_ first,
 * then the open file, and calls next() once both are used up; next() queues one entry, one extra
 * file or the end mark. That order matters, because a file's header waits in pending_ while its
 * descriptor is already open. The size in the header is a promise: a file that shrinks is an
 * error, and one that grows is cut at the listed size.
 */
#include "builder/context_tar.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "base/quote.h"
#include "base/text.h"

namespace zemko::builder {

namespace {

constexpr size_t kBlock = 512;
constexpr uint32_t kGoDir = 1u << 31;
constexpr uint32_t kGoSymlink = 1u << 27;
constexpr uint32_t kGoSetuid = 1u << 23;
constexpr uint32_t kGoSetgid = 1u << 22;
constexpr uint32_t kGoSticky = 1u << 20;
// The largest size an ustar header's 11 octal digits hold.
constexpr uint64_t kMaxOctalSize = 077777777777ull;

// Writes width - 1 digits and leaves the last byte as the NUL of the zeroed block: 0755 in 8 bytes
// is "0000755". A larger value would lose its low digits, so sizes are capped by the caller.
void putOctal(char* field, size_t width, uint64_t value) {
  auto text = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

void putText(char* field, size_t width, std::string_view text) {
  std::memcpy(field, text.data(), std::min(text.size(), width));
}

// One pax record: "<length> <key>=<value>\n", where the length counts the whole record.
std::string paxRecord(std::string_view key, std::string_view value) {
  const size_t body = key.size() + value.size() + 3;  // " ", "=", "\n"
  // The length counts its own digits, so it is raised until it agrees with itself: a body of 98
  // goes 99, 100, 101 and stops, as 3 + 98 = 101.
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return fmt::format("{} {}={}\n", len, key, value);
}

uint32_t tarMode(uint32_t go_mode) {
  uint32_t m = go_mode & 0777;
  if (go_mode & kGoSetuid) m |= 04000;
  if (go_mode & kGoSetgid) m |= 02000;
  if (go_mode & kGoSticky) m |= 01000;
  return m;
}

}  // namespace

ContextTar::ContextTar(std::shared_ptr<Source> src, std::vector<Entry> entries,
                       std::vector<std::pair<std::string, std::string>> extra)
    : src_(std::move(src)), entries_(std::move(entries)), extra_(std::move(extra)) {}

ContextTar::~ContextTar() {
  // Covers an archive dropped in the middle of a file.
  if (fd_ >= 0) ::close(fd_);
}

void ContextTar::header(const std::string& name, char type, uint32_t mode, uint64_t size,
                        int64_t mtime, const std::string& linkname) {
  std::string pax;
  // The ustar field holds 100 bytes and putText cuts the rest, so the full name travels in a pax
  // record ahead of the entry.
  if (name.size() > 100) pax += paxRecord("path", name);
  if (linkname.size() > 100) pax += paxRecord("linkpath", linkname);
  if (size > kMaxOctalSize) pax += paxRecord("size", std::to_string(size));
  auto block = [&](std::string_view n, char t, uint32_t md, uint64_t sz, int64_t mt,
                   std::string_view link) {
    char h[kBlock] = {};
    putText(h, 100, n);
    putOctal(h + 100, 8, md);
    putOctal(h + 108, 8, 0);  // uid: the daemon owns what it unpacks
    putOctal(h + 116, 8, 0);  // gid
    putOctal(h + 124, 12, std::min(sz, kMaxOctalSize));
    putOctal(h + 136, 12, static_cast<uint64_t>(std::max<int64_t>(mt, 0)));
    // The checksum is summed with its own field as spaces, then written as six digits, a NUL and a
    // space.
    std::memset(h + 148, ' ', 8);
    h[156] = t;
    putText(h + 157, 100, link);
    // Two literals, because "\000" in one would be read as a single octal escape.
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    auto chk = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, chk.data(), 6);
    h[154] = '\0';
    h[155] = ' ';
    pending_.append(h, kBlock);
  };
  if (!pax.empty()) {
    block("PaxHeaders/" + name.substr(0, 80), 'x', 0644, pax.size(), mtime, "");
    pending_ += pax;
    // The outer modulo gives no padding when the size is already a multiple of 512.
    pending_.append((kBlock - pax.size() % kBlock) % kBlock, '\0');
  }
  block(name, type, mode, size, mtime, linkname);
}

base::Status ContextTar::next() {
  while (index_ < entries_.size()) {
    const Entry& e = entries_[index_++];
    const int64_t mtime = e.mtime_ns / 1'000'000'000;
    if (e.mode & kGoDir) {
      header(e.path + "/", '5', tarMode(e.mode), 0, mtime, "");
      return {};
    }
    if (e.mode & kGoSymlink) {
      header(e.path, '2', tarMode(e.mode), 0, mtime, e.linkname);
      return {};
    }
    if (!e.requestable()) continue;  // pipes and devices have no place in a context
    auto fd = src_->OpenFile(e.path);
    if (!fd) return base::Fail(fd.error());
    fd_ = *fd;
    name_ = e.path;
    left_ = static_cast<uint64_t>(std::max<int64_t>(e.size, 0));
    // For 700 bytes, 700 % 512 = 188, so 324 zero bytes follow.
    pad_ = (kBlock - left_ % kBlock) % kBlock;
    header(e.path, '0', tarMode(e.mode), left_, mtime, "");
    return {};
  }
  if (!extra_.empty()) {
    auto [name, content] = std::move(extra_.front());
    extra_.erase(extra_.begin());
    header(name, '0', 0644, content.size(), 0, "");
    file_bytes_ += content.size();
    pending_ += content;
    pending_.append((kBlock - content.size() % kBlock) % kBlock, '\0');
    return {};
  }
  // Two zero blocks mark the end of a tar archive.
  pending_.append(2 * kBlock, '\0');
  finished_ = true;
  return {};
}

base::Result<size_t> ContextTar::Read(char* buf, size_t n) {
  size_t out = 0;
  while (out < n) {
    if (!pending_.empty()) {
      const size_t k = std::min(n - out, pending_.size());
      std::memcpy(buf + out, pending_.data(), k);
      pending_.erase(0, k);
      out += k;
      continue;
    }
    if (fd_ >= 0) {
      // Also reached at once for an empty file, whose padding is zero.
      if (left_ == 0) {
        ::close(fd_);
        fd_ = -1;
        pending_.assign(pad_, '\0');
        continue;
      }
      // Capped by left_, so bytes appended since the listing are not read.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n - out, left_));
      ssize_t got = ::read(fd_, buf + out, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        return base::Fail(base::Errorf("read {}: {}", base::quote(name_), std::strerror(errno)));
      }
      if (got == 0) {
        return base::Fail(base::Errorf("read {}: the file shrank while the context was sent",
                                       base::quote(name_)));
      }
      out += static_cast<size_t>(got);
      left_ -= static_cast<uint64_t>(got);
      file_bytes_ += static_cast<uint64_t>(got);
      continue;
    }
    if (finished_) break;
    if (auto st = next(); !st) return base::Fail(st.error());
  }
  return out;
}

std::vector<std::string> ParseIgnoreFile(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : base::Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Checked before trimming, so an indented "#" begins a pattern.
    if (line.starts_with('#')) continue;
    if (auto t = base::TrimSpace(line); !t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace zemko::builder
