/*
 * Runs the `zemko auth` subcommands: runAuth picks one by the first argument, hands it the rest
 * and returns its exit status, or 2 when the subcommand is missing or unknown. Login and token
 * work on the platform that gateway::Origin selects, while status goes through the stored sessions
 * of every platform and logout clears them. Answers are written to stdout with `out`, which does
 * not flush, so a command flushes once its answer is complete.
 */
#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "base/env.h"
#include "base/quote.h"
#include "internal/cli/commands.h"
#include "internal/cli/common.h"
#include "internal/cli/flags.h"
#include "internal/cli/run.h"
#include "platform/auth/login.h"
#include "platform/gateway/client.h"

namespace zemko::cli {
namespace {

namespace auth = platform::auth;
namespace gateway = platform::gateway;

constexpr const char* kAuthUsage =
    "Usage: zemko auth <subcommand>\n\nSubcommands:\n"
    "  login    Log in and store an access token\n"
    "  status   Show the stored auth session\n"
    "  token    Print the current access token\n"
    "  logout   Delete the stored auth session\n";

void writeErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void printSummary(const auth::Summary& s) {
  // The claims come from the token the platform signed: shown, never obeyed.
  if (!s.Subject.empty()) out(fmt::format("  sub: {}\n", base::Visible(s.Subject)));
  if (!s.Email.empty()) out(fmt::format("  email: {}\n", base::Visible(s.Email)));
  // ExpiresAt counts seconds since 1970 and is shown in local time. A value of 0 or less means
  // that no expiry is known, so the line is left out instead of showing a date in 1970.
  if (s.ExpiresAt > 0) {
    std::time_t t = static_cast<std::time_t>(s.ExpiresAt);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &local);
    out(fmt::format("  expires_at: {}\n", buf));
  }
}

// A stored token is no longer handed out from a minute before its expiry; a session without a
// known expiry is not called expired.
bool expired(const auth::Summary& s, int64_t now) {
  // With ExpiresAt at 1000 a session is usable at 939 and expired from 940 on. Without the first
  // test an unknown expiry of 0 would always count as expired.
  return s.ExpiresAt > 0 && now >= s.ExpiresAt - 60;
}

int runLogin(const std::vector<std::string>& args) {
  FlagSet fs("auth login");
  // The flags are references that get their final values in Parse, so they are read only after it
  // and fs must stay alive as long as they are used.
  std::string& host = fs.String(
      "host", "",
      fmt::format("host of the ZemkoWeb app that serves /cli/auth (also ZEMKO_AUTH_HOST); the "
                  "default platform signs in at {}, any other platform needs it given",
                  auth::DefaultAuthHost()));
  bool& manual = fs.Bool("manual", false,
                         "Do not start a local callback server; paste the redirected URL manually");
  bool& no_browser = fs.Bool("no-browser", false, "Print the login URL without opening a browser");
  if (auto o = fs.Parse(args); !o.proceed) return o.status;

  // Read once and used for both the configuration and the login, so that both concern the same
  // platform.
  const std::string origin = gateway::Origin();
  auto cfg = auth::ResolveAuthConfig(host, origin);
  if (!cfg) return printError(cfg.error());
  auto session = auth::Login(cfg->Host, cfg->RedirectURI, manual, no_browser, origin, 0);
  if (!session) return printError(session.error());
  out("Login succeeded.\n");
  if (origin != gateway::DefaultOrigin()) out(fmt::format("  platform: {}\n", origin));
  printSummary(auth::TokenSummary(*session));
  std::fflush(stdout);
  return 0;
}

int runStatusCmd(const std::vector<std::string>& args) {
  if (auto o = parseFlagless(
          "status", "Shows the stored session for each platform; exits 1 when there is none.",
          args);
      !o.proceed) {
    return o.status;
  }
  auto store = auth::LoadStore();
  if (!store) return printError(store.error());
  // An access token in the environment is the one every command uses, whatever is stored.
  const std::optional<std::string> envToken = base::Getenv("ZEMKO_ACCESS_TOKEN");
  if (envToken) {
    out("Using ZEMKO_ACCESS_TOKEN: it overrides the stored sessions.\n");
    printSummary(auth::TokenSummary(auth::sessionFromToken(*envToken, "", "")));
  }
  // The order matters: the store may be absent, and so may its session map, and each must be known
  // to exist before the next test looks inside it.
  if (!*store || !(*store)->Sessions || (*store)->Sessions->empty()) {
    out(envToken ? "No stored session.\n" : "Not logged in.\n");
    std::fflush(stdout);
    // A token from the environment is enough to work with, so the lack of a stored session is a
    // failure only without it.
    return envToken ? 0 : 1;
  }
  if (envToken) out("Stored sessions, not in use while ZEMKO_ACCESS_TOKEN is set:\n");
  const std::string def = gateway::DefaultOrigin();
  const auto& sessions = *(*store)->Sessions;
  // One reading of the clock serves all the tests below, so the heading and the marks on single
  // sessions cannot disagree.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  bool anyUsable = false;
  // A separate pass before anything is listed, because the heading printed above the sessions
  // depends on all of them. One usable session, for whichever platform, is enough for "Logged in."
  for (const auto& [origin, session] : sessions) {
    anyUsable = anyUsable || !expired(auth::TokenSummary(session), now);
  }
  // With every stored session expired nothing can be deployed: say so, and fail like no session.
  if (!envToken) out(anyUsable ? "Logged in.\n" : "Session expired.\n");
  // Prints one session and, when it has expired, the command that renews it. Login works on the
  // selected platform, so for any but the default one the hint has to name the platform too.
  auto show = [&](const std::string& origin, const auth::Session& session) {
    const auth::Summary summary = auth::TokenSummary(session);
    printSummary(summary);
    if (!expired(summary, now)) return;
    if (origin == def) {
      out("  expired \u2014 run `zemko auth login`\n");
    } else {
      out(fmt::format("  expired \u2014 run `ZEMKO_PLATFORM_URL={} zemko auth login`\n", origin));
    }
  };
  // The default platform comes first and without a platform line; the loop then skips it so that
  // it is not shown twice.
  if (auto it = sessions.find(def); it != sessions.end()) show(def, it->second);
  for (const auto& [origin, session] : sessions) {  // std::map: ascending byte order
    if (origin == def) continue;
    out(fmt::format("  platform: {}\n", origin));
    show(origin, session);
  }
  std::fflush(stdout);
  // Expired sessions alone give 1, so a script can test the status; a token in the environment
  // gives 0 even then.
  return anyUsable || envToken ? 0 : 1;
}

int runToken(const std::vector<std::string>& args) {
  if (auto o = parseFlagless("token", "Prints the current access token for the selected platform.",
                             args);
      !o.proceed) {
    return o.status;
  }
  auto token = auth::CurrentAccessTokenFor(gateway::Origin());
  if (!token) return printError(token.error());
  // An empty token is a successful lookup that found nothing, so it needs its own message and
  // status. That message goes to stderr, which keeps stdout free for the token when a script
  // captures it.
  if (token->empty()) {
    writeErr("Error: no stored access token. Run `zemko auth login` first.\n");
    return 1;
  }
  out(*token + "\n");
  std::fflush(stdout);
  return 0;
}

int runLogout(const std::vector<std::string>& args) {
  if (auto o = parseFlagless("logout", "Deletes every stored session.", args); !o.proceed) {
    return o.status;
  }
  // Only stored sessions are cleared; a ZEMKO_ACCESS_TOKEN set in the user's shell stays there and
  // keeps overriding them.
  if (auto st = auth::ClearSessions(); !st) return printError(st.error());
  out("Logged out.\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int runAuth(const std::vector<std::string>& args) {
  // Must come first: front() and begin() + 1 below are undefined for an empty list.
  if (args.empty()) {
    writeErr(kAuthUsage);
    return 2;
  }
  const std::string& sub = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "-h" || sub == "help" || sub == "--help") {
    writeErr(kAuthUsage);
    return 0;
  }
  if (sub == "login") return runLogin(rest);
  if (sub == "status") return runStatusCmd(rest);
  if (sub == "token") return runToken(rest);
  if (sub == "logout") return runLogout(rest);
  // The names listed here serve the message only; a new subcommand also needs its own test above
  // and a line in kAuthUsage.
  writeErr(unknownSubcommand("zemko auth", sub, {"login", "status", "token", "logout"}) +
           kAuthUsage);
  return 2;
}

}  // namespace zemko::cli
