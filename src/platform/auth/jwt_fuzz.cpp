// Feeds arbitrary text as an access token: decoding its payload, making a session of it and
// summarising it must never crash, and the session it gives must survive the session file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/auth/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace auth = zemko::platform::auth;
  std::string token(reinterpret_cast<const char*>(data), size);
  (void)auth::decodeJWTPayload(token);
  auth::Session s = auth::sessionFromToken(token, "signin.example", "http://127.0.0.1:1/cb");
  (void)auth::TokenSummary(s);
  // Whatever the token held, the file written for it reads back.
  auth::Store store;
  store.Sessions = std::map<std::string, auth::Session>{{"https://p.example", s}};
  auto back = auth::parseStore("auth.json", auth::encodeStore(store).value_or(""));
  if (!back || !*back || (*back)->SessionFor("https://p.example")->ExpiresAt != s.ExpiresAt) {
    std::abort();
  }
  return 0;
}
