// Sign-in through a browser hand-off; the session it yields is kept in the session file.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "platform/auth/store.h"

namespace zemko::platform::auth {

base::Result<AuthConfig> ResolveAuthConfig(const std::string& host_flag,
                                           const std::string& platform_origin);
std::string CLIAuthURL(const AuthConfig& cfg, const std::string& state);

// Runs the browser hand-off and saves the session under platform_origin (Origin() when empty).
// timeout_seconds 0 means 300.
base::Result<Session> Login(const std::string& host, const std::string& redirect_uri, bool manual,
                            bool no_browser, const std::string& platform_origin,
                            int timeout_seconds);

// Opens a URL in the user's browser; replaceable (tests, other systems). Defaults to xdg-open.
extern std::function<base::Status(const std::string& url)> BrowserOpener;

// Exposed for tests.
bool isLoopbackRedirect(const std::string& uri);

}  // namespace zemko::platform::auth
