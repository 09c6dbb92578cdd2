/*
 * Keeps sign-in sessions in a JSON file, one per platform origin, and builds them from access
 * tokens. LoadStore reads the file and parseStore turns its text into a Store; SaveSessionFor does
 * the same under a lock, sets one origin's session, and writes the result through encodeStore and
 * writeFileAtomic. Tokens go through decodeJWTPayload, which supplies the expiry and user claims
 * to sessionFromToken and fills gaps for TokenSummary. JSON type errors travel as exceptions
 * inside the decoding helpers, and parseStore turns them into a failed Result.
 */
#include "platform/auth/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <type_traits>
#include <utility>

#include "artifact_engine/document/document.h"
#include "base/env.h"
#include "base/file.h"
#include "platform/gateway/client.h"

namespace zemko::platform::auth {
namespace {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Result;
using nlohmann::json;
using nlohmann::ordered_json;

template <typename T>
void read(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A missing key or a null leaves `out` as it was; a value of the wrong type makes get throw.
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, int64_t>) {
    // Only whole numbers that fit: a fraction or a value beyond the range is a decode error.
    bool fits =
        it->is_number_integer() && (!it->is_number_unsigned() ||
                                    it->template get<uint64_t>() <=
                                        static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    // Refuses 1.5, and 9223372036854775808, which is one above the largest int64_t; get would
    // convert both silently. A string is left to get, which throws by itself.
    if (it->is_number() && !fits) {
      throw json::type_error::create(
          302, "cannot unmarshal " + it->dump() + " into a signed 64-bit integer", &*it);
    }
  }
  out = it->template get<T>();
}

// Without this check an array or a string would pass for an empty object, as find on it just
// returns end(). Null is let through and reads as absent.
void requireObject(const json& j) {
  if (!j.is_object() && !j.is_null()) {
    throw json::type_error::create(
        302, "cannot unmarshal " + std::string(j.type_name()) + " into an object", &j);
  }
}

Session decodeSession(const json& j) {
  requireObject(j);
  Session s;
  if (j.is_null()) return s;
  read(j, "access_token", s.AccessToken);
  read(j, "obtained_at", s.ObtainedAt);
  read(j, "expires_at", s.ExpiresAt);
  if (auto it = j.find("auth"); it != j.end() && !it->is_null()) {
    requireObject(*it);
    read(*it, "host", s.Auth.Host);
    read(*it, "redirect_uri", s.Auth.RedirectURI);
  }
  if (auto it = j.find("userinfo"); it != j.end() && !it->is_null()) {
    requireObject(*it);
    for (auto& [k, v] : it->items()) s.UserInfo[k] = v;
  }
  return s;
}

// Leaves out empty and zero fields, which decodeSession then leaves at their defaults. "auth" is
// written even when it is an empty object.
ordered_json encodeSession(const Session& s) {
  ordered_json j = ordered_json::object();
  if (!s.AccessToken.empty()) j["access_token"] = s.AccessToken;
  if (s.ObtainedAt != 0) j["obtained_at"] = s.ObtainedAt;
  if (s.ExpiresAt != 0) j["expires_at"] = s.ExpiresAt;
  ordered_json a = ordered_json::object();
  if (!s.Auth.Host.empty()) a["host"] = s.Auth.Host;
  if (!s.Auth.RedirectURI.empty()) a["redirect_uri"] = s.Auth.RedirectURI;
  j["auth"] = a;
  if (!s.UserInfo.empty()) {
    ordered_json u = ordered_json::object();
    for (const auto& [k, v] : s.UserInfo) u[k] = ordered_json::parse(v.dump());
    j["userinfo"] = u;
  }
  return j;
}

// Writes the whole file through a temporary file in the same folder and a rename, so a crash or
// a full disk mid-write never leaves a truncated session file behind. The file is created 0600
// and the final mode is forced to 0600 whatever an older file had.
base::Status writeFileAtomic(const std::string& path, const std::string& data) {
  std::string tmpl = (fs::path(path).parent_path() / ".auth.json.tmp-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(base::PathError("create temporary file for", path, errno));
  // The error number comes in as an argument, so close and unlink cannot change errno before it is
  // reported.
  auto cleanup = [&](int err, const char* op) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(base::PathError(op, path, err));
  };
  if (::fchmod(fd, 0600) != 0) return cleanup(errno, "chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errno, "write");
    }
    off += static_cast<size_t>(n);
  }
  // The data has to reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return cleanup(errno, "sync");
  // Does not go through `cleanup`, which would close the descriptor a second time; its number may
  // by then belong to another open file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(base::PathError("close", path, err));
  }
  // Replaces the old file in one step, so a reader that takes no lock, such as
  // CurrentAccessTokenFor, sees either the old content or the new.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(base::PathError("rename", path, err));
  }
  return {};
}

// An exclusive advisory lock held while the value lives.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  // The moved-from lock is left with -1, so its destructor does not close the descriptor and drop
  // the lock while the new owner relies on it.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
  }

 private:
  int fd_;
};

// Waits for as long as another holder has the lock. The lock file is created when missing and
// stays in place afterwards.
Result<FileLock> lockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::PathError("open", path, errno));
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(base::PathError("lock", path, errno));
  }
  return lock;
}

// A JSON number as whole seconds, truncated toward zero; nullopt for any other value and for a
// number outside the range of a signed 64-bit count.
std::optional<int64_t> numericClaim(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // 1700000000.9 becomes 1700000000 and -1.5 becomes -1. The range test is written negated so
    // that NaN, which fails every such comparison, is refused too.
    double d = std::trunc(v.get<double>());
    // 2^63 is exactly representable; every double below it and at or above -2^63 converts.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::string DefaultAuthHost() { return ZEMKO_DEFAULT_AUTH_HOST; }

// Normalizes only the argument, so the keys of the map must be in normalized form already, as
// SaveSessionFor writes them.
std::optional<Session> Store::SessionFor(const std::string& origin) const {
  if (!Sessions) return std::nullopt;
  auto it = Sessions->find(gateway::NormalizeOrigin(origin));
  if (it == Sessions->end()) return std::nullopt;
  return it->second;
}

Result<std::string> File() {
  auto home = base::HomeDir();
  if (!home) return Fail(home.error());
  return (fs::path(*home) / ".zemko" / "auth.json").string();
}

// A store without a map is written as null and one with an empty map as {}. parseStore keeps them
// apart: only null makes it go on to look for a single session.
base::Result<std::string> encodeStore(const Store& store) {
  ordered_json j = ordered_json::object();
  if (store.Sessions) {
    ordered_json m = ordered_json::object();
    for (const auto& [origin, s] : *store.Sessions) m[origin] = encodeSession(s);
    j["sessions"] = m;
  } else {
    j["sessions"] = nullptr;
  }
  return artifact_engine::document::EncodeIndented(j);
}

Result<std::optional<Store>> LoadStore() {
  auto path = File();
  if (!path) return Fail(path.error());
  auto text = base::ReadRegularFile(*path, kMaxSessionFileSize);
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<Store>();
  return parseStore(*path, **text);
}

// Accepts two layouts: a "sessions" object keyed by origin, or a single session whose fields are
// at the top level. The first wins when present, even if it is empty. The result is nullopt when
// neither holds a usable session, and an error when the text is not JSON or a field has the wrong
// type.
Result<std::optional<Store>> parseStore(const std::string& path, const std::string& text) {
  json doc;
  Store store;
  try {
    doc = json::parse(text);
    requireObject(doc);
    if (doc.is_object()) {
      if (auto it = doc.find("sessions"); it != doc.end() && !it->is_null()) {
        requireObject(*it);
        std::map<std::string, Session> sessions;
        for (auto& [origin, s] : it->items()) sessions[origin] = decodeSession(s);
        store.Sessions = std::move(sessions);
      }
    }
  } catch (const json::exception& e) {
    return Fail(Errorf("parse {}: {}", path, base::Error(e.what())));
  }
  if (store.Sessions) return std::optional<Store>(std::move(store));

  Session legacy;
  try {
    legacy = decodeSession(doc);
  } catch (const json::exception& e) {
    return Fail(Errorf("parse {}: {}", path, base::Error(e.what())));
  }
  if (legacy.AccessToken.empty()) return std::optional<Store>();
  std::string host(base::TrimSpace(legacy.Auth.Host));
  // The single session names no platform and is filed under the default origin, so one obtained
  // from another sign-in host is not taken over. A blank host counts as the default.
  if (!host.empty() && host != DefaultAuthHost()) return std::optional<Store>();
  Store out;
  out.Sessions.emplace();
  (*out.Sessions)[gateway::DefaultOrigin()] = std::move(legacy);
  return std::optional<Store>(std::move(out));
}

base::Status SaveSessionFor(const std::string& origin, const Session& session) {
  auto path = File();
  if (!path) return Fail(path.error());
  fs::path folder = fs::path(*path).parent_path();
  std::error_code ec;
  // Only a folder created here gets its mode set, which overrides the umask; an existing one is
  // left as it is.
  if (!fs::is_directory(folder)) {
    fs::create_directories(folder, ec);
    if (ec) return Fail(fmt::format("mkdir {}: {}", folder.string(), ec.message()));
    fs::permissions(folder, fs::perms(0755), ec);
  }
  // Two processes saving at once must not lose one of the sessions: the read-modify-write of the
  // file runs under an exclusive lock on a file of its own beside it (the session file itself is
  // replaced by each save, so it cannot carry the lock).
  auto lock = lockFile(*path + ".lock");
  if (!lock) return Fail(lock.error());

  // Has to load after the lock is taken, or a session saved by another process in between would be
  // overwritten. A file that cannot be read or parsed stops the save and so keeps its content.
  auto loaded = LoadStore();
  if (!loaded) return Fail(loaded.error());
  Store store = loaded->value_or(Store{});
  if (!store.Sessions) store.Sessions.emplace();
  (*store.Sessions)[gateway::NormalizeOrigin(origin)] = session;
  auto text = encodeStore(store);
  if (!text) return Fail(text.error());
  // `lock` lives until the return, so the rename is done before another process can load the file.
  return writeFileAtomic(*path, *text);
}

base::Status ClearSessions() {
  auto path = File();
  if (!path) return Fail(path.error());
  // A file that is already absent counts as success. Sessions of all origins go at once, while the
  // lock file stays.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return Fail(base::PathError("remove", *path, errno));
  return {};
}

// The environment variable wins over the file, and its expiry is not checked. An empty string, not
// an error, means that there is no usable session.
Result<std::string> CurrentAccessTokenFor(const std::string& origin) {
  if (auto env = base::Getenv("ZEMKO_ACCESS_TOKEN")) return *env;
  auto store = LoadStore();
  if (!store) return Fail(store.error());
  if (!*store) return std::string();
  auto s = (*store)->SessionFor(origin);
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // A token in its last 60 seconds counts as expired: at 1000, an expiry of 1061 still passes and
  // 1060 does not.
  if (s && !s->AccessToken.empty() && now < s->ExpiresAt - 60) return s->AccessToken;
  return std::string();
}

std::optional<json> decodeJWTPayload(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    parts.push_back(
        token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Empty parts count too, so "a..b" gets past this check. Only the middle part is decoded.
  if (parts.size() != 3) return std::nullopt;
  auto bytes = base::Base64URLDecode(parts[1]);
  if (!bytes) {
    // The part is first tried as received, then once more filled up with '=' to a multiple of
    // four: 10 characters get two.
    std::string padded = parts[1];
    while (padded.size() % 4 != 0) padded.push_back('=');
    bytes = base::Base64URLDecode(padded);
    if (!bytes) return std::nullopt;
  }
  try {
    json j = json::parse(*bytes);
    if (!j.is_object()) return std::nullopt;
    // A token whose expiry is a number no signed 64-bit second count can hold is not a token
    // this program can read.
    if (auto exp = j.find("exp"); exp != j.end() && exp->is_number() && !numericClaim(*exp)) {
      return std::nullopt;
    }
    return j;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Never fails on an unreadable token: the session then has no user claims and lasts 2592000
// seconds, which is 30 days, from now. The same lifetime applies when "exp" is missing or is not a
// number.
Session sessionFromToken(const std::string& token, const std::string& host,
                         const std::string& redirect_uri) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto payload = decodeJWTPayload(token);
  int64_t expires = now + 2592000;
  Session s;
  if (payload) {
    if (auto it = payload->find("exp"); it != payload->end()) {
      if (auto exp = numericClaim(*it)) expires = *exp;
    }
    // Claims are copied whatever their JSON type, so readers have to check it, as TokenSummary
    // does.
    for (const char* claim : {"sub", "email", "name", "picture"}) {
      if (auto it = payload->find(claim); it != payload->end()) s.UserInfo[claim] = *it;
    }
  }
  s.AccessToken = token;
  s.ObtainedAt = now;
  s.ExpiresAt = expires;
  s.Auth = {host, redirect_uri};
  return s;
}

Summary TokenSummary(const std::optional<Session>& session) {
  Summary out;
  if (!session) return out;
  auto str = [](const std::map<std::string, json>& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
  };
  out.Subject = str(session->UserInfo, "sub");
  out.Email = str(session->UserInfo, "email");
  // The token is decoded only when the stored user info lacks a subject or an email, and it fills
  // just the missing one. The expiry comes from the session, not from the token.
  if ((out.Subject.empty() || out.Email.empty()) && !session->AccessToken.empty()) {
    if (auto p = decodeJWTPayload(session->AccessToken)) {
      auto claim = [&](const char* key) {
        auto it = p->find(key);
        return it != p->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      if (out.Subject.empty()) out.Subject = claim("sub");
      if (out.Email.empty()) out.Email = claim("email");
    }
  }
  out.ExpiresAt = session->ExpiresAt;
  return out;
}

}  // namespace zemko::platform::auth
