#include "platform/auth/login.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/html.h"
#include "base/http.h"
#include "base/process.h"
#include "base/url.h"
#include "platform/auth/callback_server.h"
#include "platform/gateway/client.h"

namespace zemko::platform::auth {
namespace {

using base::Fail;
using base::Result;

base::Error errf(std::string msg) {
  std::string text = msg;
  return base::Error::WithPayload(std::move(text), Error{std::move(msg)});
}

// The first value of `key` in a query string; a pair that does not decode, or holds a ";", is
// skipped rather than failing the whole query.
std::string queryValue(const std::string& query, const std::string& key) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string pair =
        query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? query.size() + 1 : amp + 1;
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    auto eq = pair.find('=');
    auto k = base::QueryUnescape(pair.substr(0, eq));
    auto v = base::QueryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
    if (!k || !v) continue;
    if (*k == key) return *v;
  }
  return "";
}

std::string trimColonsAndSpaces(std::string s) {
  auto strip = [](char c) { return c == ':' || c == ' '; };
  while (!s.empty() && strip(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && strip(s[i])) ++i;
  return s.substr(i);
}

// Starts "xdg-open" with the URL and does not wait for it: a browser it starts may run for long.
// The child stays in our process group, as a browser is the user's, not a helper of ours.
base::Status openBrowser(const std::string& url) {
  base::ProcessOptions opts;
  opts.out = base::StdStream::Null();
  opts.err = base::StdStream::Null();
  opts.own_group = false;
  auto started = base::Process::Start({"xdg-open", url}, opts);
  if (!started) return Fail(started.error());
  return {};
}

void announceLoginURL(const std::string& url, bool no_browser) {
  if (no_browser) {
    fmt::print(stdout, "Open this URL to sign in:\n{}\n", url);
  } else if (auto st = BrowserOpener(url); st) {
    fmt::print(stdout, "Opening your browser to sign in. If nothing appears, open this URL:\n{}\n",
               url);
  } else {
    fmt::print(stdout, "Could not open a browser ({}). Open this URL to sign in:\n{}\n",
               st.error().message(), url);
  }
  std::fflush(stdout);
}

Result<std::string> loginWithManualRedirect(const std::string& auth_url, bool no_browser) {
  announceLoginURL(auth_url, no_browser);
  fmt::print(stdout, "Paste the full redirected URL after login:\n> ");
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line) || std::cin.eof()) {
    return Fail(errf(fmt::format("reading pasted URL: {}", std::cin.bad() ? "read error" : "EOF")));
  }
  std::string trimmed(base::TrimSpace(line));
  if (trimmed.empty()) return Fail(errf("no redirected URL was provided"));
  return trimmed;
}

constexpr const char* kDonePage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Zemko login complete</title>\n"
    "<style>body{font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif;font-size:14px;"
    "margin:40px;color:#333}p{color:#777}</style></head>\n"
    "<body><h1>Logged in</h1><p>You can close this tab and return to your terminal.</p></body>"
    "</html>\n";

// The page for a callback that did not sign the user in; `detail` is shown escaped.
std::string failedPage(std::string_view heading, std::string_view detail) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Zemko login</title>\n"
         "<style>body{font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif;font-size:14px;"
         "margin:40px;color:#333}p{color:#777}</style></head>\n<body><h1>" +
         base::HtmlEscape(heading) + "</h1><p>" + base::HtmlEscape(detail) + "</p></body></html>\n";
}

// What a callback ends in: the session, or the reason it failed. Called once, on the thread that
// waits for the browser, with the callback URL and the effective redirect URI.
using FinishFunc =
    std::function<Result<Session>(const std::string& url, const std::string& redirect)>;

// Serves the loopback callback until a request carrying our state arrives, then hands its URL to
// `finish` and answers the browser only with the outcome: a request with another state (or none)
// gets an error page and the wait goes on, and the success page is shown only once the session is
// saved. Each request is answered on its own, so connections that send slowly or not at all do
// not hold up the browser's.
Result<Session> loginWithLoopback(const std::string& host, const std::string& redirect_uri,
                                  const std::string& state, int timeout_seconds, bool no_browser,
                                  const FinishFunc& finish) {
  // bindLoopback: listen on the redirect URI's host, on a port the system chooses.
  auto u = base::ParseURL(redirect_uri);
  if (!u) return Fail(errf(fmt::format("invalid redirect URI: {}", u.error().message())));
  std::string bind_host = u->host;
  if (bind_host.empty()) bind_host = "127.0.0.1";
  const std::string path = u->path.empty() ? "/" : u->path;

  // The hand-over between the callback handler and the waiting thread.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> callback;  // the first callback with our state
  auto handler = [&](const CallbackRequest& req) -> std::optional<CallbackResponse> {
    if (req.Path != path)
      return CallbackResponse{404, "text/plain; charset=utf-8", "404 page not found\n"};
    if (queryValue(req.Query, "state") != state) {
      return CallbackResponse{400, "text/html; charset=utf-8",
                              failedPage("Not signed in",
                                         "This page does not belong to the sign-in that "
                                         "zemko is waiting for. Sign in again from the "
                                         "link in your terminal.")};
    }
    std::lock_guard lock(mu);
    if (!callback) {
      callback = "http://" + req.Host + req.Target;
      cv.notify_all();
    }
    return std::nullopt;  // answered with the outcome, once it is known
  };
  auto server = CallbackServer::Listen(bind_host, handler);
  if (!server) return Fail(errf(server.error().message()));
  // Whatever way this returns, a browser still waiting learns that the sign-in did not happen.
  struct Outcome {
    CallbackServer& server;
    std::optional<CallbackResponse> page;
    ~Outcome() {
      server.Release(page.value_or(CallbackResponse{
          400, "text/html; charset=utf-8", failedPage("Sign-in failed", "zemko stopped waiting")}));
    }
  } outcome{**server, std::nullopt};

  std::string listen_host =
      bind_host.find(':') != std::string::npos ? "[" + bind_host + "]" : bind_host;
  std::string effective = fmt::format("http://{}:{}{}", listen_host, (*server)->Port(), path);
  announceLoginURL(CLIAuthURL({host, effective}, state), no_browser);

  std::string url;
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(timeout_seconds),
                     [&] { return callback.has_value(); })) {
      return Fail(errf("timed out waiting for the browser callback"));
    }
    url = *callback;
  }
  Result<Session> result = finish(url, effective);
  outcome.page = result ? CallbackResponse{200, "text/html; charset=utf-8", kDonePage}
                        : CallbackResponse{400, "text/html; charset=utf-8",
                                           failedPage("Sign-in failed", result.error().message())};
  return result;  // the page goes out to the browser before the server stops
}

}  // namespace

std::function<base::Status(const std::string& url)> BrowserOpener = openBrowser;

bool isLoopbackRedirect(const std::string& uri) {
  auto u = base::ParseURL(uri);
  if (!u || u->scheme != "http" || u->has_userinfo) return false;
  return u->host == "127.0.0.1" || u->host == "localhost";
}

Result<AuthConfig> ResolveAuthConfig(const std::string& host_flag,
                                     const std::string& platform_origin) {
  std::string host(base::TrimSpace(host_flag));
  if (host.empty()) host = base::Getenv("ZEMKO_AUTH_HOST").value_or("");
  if (!host.empty()) return AuthConfig{host, kDefaultRedirectURI};
  if (gateway::NormalizeOrigin(platform_origin) == gateway::DefaultOrigin()) {
    return AuthConfig{DefaultAuthHost(), kDefaultRedirectURI};
  }
  return Fail(errf(
      fmt::format("no sign-in host is known for platform {}. Set ZEMKO_AUTH_HOST or pass --host",
                  platform_origin)));
}

std::string CLIAuthURL(const AuthConfig& cfg, const std::string& state) {
  return "https://" + cfg.Host + "/cli/auth?redirect_uri=" + base::QueryEscape(cfg.RedirectURI) +
         "&state=" + base::QueryEscape(state);
}

Result<Session> Login(const std::string& host, const std::string& redirect_uri, bool manual,
                      bool no_browser, const std::string& platform_origin, int timeout_seconds) {
  const std::string state = base::Base64URLEncode(base::RandomBytes(24), false);
  // Steps after the redirect: the state, then the token or the error it carries.
  FinishFunc finish = [&](const std::string& redirected,
                          const std::string& redirect) -> Result<Session> {
    auto u = base::ParseURL(redirected);
    if (!u) return Fail(errf(fmt::format("invalid redirect URL: {}", u.error().message())));
    if (queryValue(u->query, "state") != state) {
      return Fail(errf("state mismatch in redirect callback"));
    }
    std::string token = queryValue(u->query, "token");
    if (!token.empty()) {
      Session s = sessionFromToken(token, host, redirect);
      std::string origin = platform_origin.empty() ? gateway::Origin() : platform_origin;
      if (auto st = SaveSessionFor(origin, s); !st) return Fail(st.error());
      return s;
    }
    std::string error = queryValue(u->query, "error");
    if (!error.empty()) {
      return Fail(
          errf(trimColonsAndSpaces(error + ": " + queryValue(u->query, "error_description"))));
    }
    return Fail(errf("redirect callback did not contain a token"));
  };
  if (manual || !isLoopbackRedirect(redirect_uri)) {
    auto r = loginWithManualRedirect(CLIAuthURL({host, redirect_uri}, state), no_browser);
    if (!r) return Fail(r.error());
    return finish(*r, redirect_uri);
  }
  return loginWithLoopback(host, redirect_uri, state, timeout_seconds == 0 ? 300 : timeout_seconds,
                           no_browser, finish);
}

}  // namespace zemko::platform::auth
