// The per-user session file that keeps one access token per platform origin, and the sessions
// it holds.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"

namespace zemko::platform::auth {

// Payload of every failure this package detects itself; the error's text is Msg unchanged.
struct Error {
  std::string Msg;
};

struct AuthConfig {
  std::string Host;         // sign-in host, without scheme or path; "host"
  std::string RedirectURI;  // "redirect_uri"
};

struct Session {
  std::string AccessToken;                         // "access_token"
  int64_t ObtainedAt = 0;                          // "obtained_at", Unix seconds
  int64_t ExpiresAt = 0;                           // "expires_at", Unix seconds
  AuthConfig Auth;                                 // "auth"
  std::map<std::string, nlohmann::json> UserInfo;  // "userinfo": claims copied from the token
};

struct Store {
  // Normalised platform origin to session; nullopt when the file had no "sessions" member.
  std::optional<std::map<std::string, Session>> Sessions;

  // The session of the (normalised) origin, or nullopt.
  std::optional<Session> SessionFor(const std::string& origin) const;
};

// The built-in sign-in host, used only with the default platform origin.
std::string DefaultAuthHost();
inline constexpr const char* kDefaultRedirectURI = "http://127.0.0.1:8976/callback";

// The largest session file that is read: a session is a few kilobytes.
inline constexpr size_t kMaxSessionFileSize = 1024 * 1024;

// ~/.zemko/auth.json
base::Result<std::string> File();
// The stored sessions; nullopt when there is no file (or nothing usable in a legacy file).
base::Result<std::optional<Store>> LoadStore();
// Stores `session` under the origin, keeping the other origins' sessions.
base::Status SaveSessionFor(const std::string& origin, const Session& session);
// Deletes the session file (all origins at once); a missing file is no error.
base::Status ClearSessions();
// ZEMKO_ACCESS_TOKEN, else the stored unexpired token of the origin, else "".
base::Result<std::string> CurrentAccessTokenFor(const std::string& origin);

struct Summary {
  std::string Subject;
  std::string Email;
  int64_t ExpiresAt = 0;
};
Summary TokenSummary(const std::optional<Session>& session);

// Exposed for tests.
Session sessionFromToken(const std::string& token, const std::string& host,
                         const std::string& redirect_uri);
std::optional<nlohmann::json> decodeJWTPayload(const std::string& token);
// The session file's text for a store, and the store of a session file's text (`path` names the
// file in errors), as LoadStore reads it.
base::Result<std::string> encodeStore(const Store& store);
base::Result<std::optional<Store>> parseStore(const std::string& path, const std::string& text);

}  // namespace zemko::platform::auth
