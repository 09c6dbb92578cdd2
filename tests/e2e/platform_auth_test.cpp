/*
 * Runs the auth commands of the built executable against a local devplatform and checks output,
 * exit status and the stored session file. Sign-in tests start a login as a child process, fetch
 * the sign-in page as a browser would, and hand the redirect back through the loopback callback or
 * standard input; only then does the child end. The status and token tests skip this and write the
 * session file directly before running a command. Other tests send requests straight to the
 * devplatform to check what its sign-in page and API refuse.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/http.h"
#include "platform_fixture.h"

namespace zemko::e2e {
namespace {

const std::string kDefaultOrigin = ZEMKO_DEFAULT_PLATFORM_URL;

// Returns the decoded value of the first parameter with this name, or an empty string when there
// is none, so a missing parameter and an empty one look the same to the caller. Names are compared
// as they stand in the URL, without decoding.
std::string queryParam(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  std::string query = q == std::string::npos ? "" : url.substr(q + 1);
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    std::string pair =
        query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    // After the last pair there is no further separator, and moving to the end of the query ends
    // the loop.
    start = amp == std::string::npos ? query.size() : amp + 1;
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return *base::QueryUnescape(pair.substr(eq + 1));
  }
  return "";
}

// Replaces the value and keeps all that follows it: with state and "forged", ?state=abc&token=t
// becomes ?state=forged&token=t. The parameter must be present, and the new value is inserted
// without escaping, so it must already be fit for a URL.
std::string replaceParam(const std::string& url, const std::string& key, const std::string& value) {
  auto pos = url.find(key + "=");
  auto end = url.find('&', pos);
  return url.substr(0, pos + key.size() + 1) + value +
         (end == std::string::npos ? "" : url.substr(end));
}

// Keeps only the permission bits, so the file type does not disturb a comparison with 0600. A file
// that cannot be examined gives 0, which no test here expects.
mode_t fileMode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class AuthCommandTest : public PlatformTest {
 protected:
  std::string sessionFile() const { return home_ + "/.zemko/auth.json"; }
  // Puts a prepared session file in place of a real sign-in. The mode is set after writing, so it
  // is exact and does not depend on the umask.
  void writeSessions(const std::string& text, mode_t mode = 0600) {
    std::filesystem::create_directories(home_ + "/.zemko");
    testing::WriteFile(sessionFile(), text);
    ::chmod(sessionFile().c_str(), mode);
  }
  // The time zone is fixed because status prints expiry times as text. The extra variables are
  // applied last and so win over both the fixture's environment and the time zone.
  ProcessResult run(const std::vector<std::string>& args,
                    std::map<std::string, std::optional<std::string>> extra = {}) const {
    ProcessOptions opts;
    opts.env = Env();
    opts.env["TZ"] = "UTC";
    for (auto& [k, v] : extra) opts.env[k] = v;
    opts.cwd = project_;
    std::vector<std::string> argv = {testing::ZemkoBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProcess(argv, opts);
  }

  // Starts `zemko auth login` against the devplatform and returns the sign-in URL it printed.
  std::unique_ptr<Child> startLogin(std::vector<std::string> flags, std::string* url) {
    std::vector<std::string> argv = {testing::ZemkoBin(), "auth", "login"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // The child gets the devplatform's certificate as its trusted one, and the platform URL and
    // sign-in host both point to the devplatform, so the login does not turn to the default
    // platform.
    auto child = std::make_unique<Child>(
        argv,
        std::map<std::string, std::string>{{"HOME", home_},
                                           {"TZ", "UTC"},
                                           {"SSL_CERT_FILE", dev_->cert()},
                                           {"ZEMKO_PLATFORM_URL", dev_->origin()},
                                           {"ZEMKO_AUTH_HOST", dev_->host()}},
        project_);
    *url = child->WaitForLine("https://");
    // The login is still running here and waits for its callback or for pasted input. The caller
    // has to complete the sign-in and then wait for the process.
    return child;
  }

  // The browser's first step: the sign-in page, given the one-time code, answers with a redirect.
  std::string signIn(const std::string& url) {
    // The printed URL already has a query, so the code is added with an ampersand. The redirect is
    // not followed: the test receives its address and decides whether, and in what form, the login
    // gets to see it.
    auto resp = dev_->Request("GET", url + "&code=" + dev_->SignInCode());
    EXPECT_EQ(resp.status, 302) << resp.body;
    return resp.header("Location");
  }
};

TEST_F(AuthCommandTest, LoopbackRoundTripWithTheTestAsBrowser) {
  // An older session file of another platform, readable by others: it must keep its session and
  // end up readable by the owner only.
  writeSessions(R"({"sessions":{"https://other.example":{"access_token":"keep-me","auth":{}}}})",
                0644);
  std::string url;
  auto login = startLogin({"--no-browser"}, &url);
  ASSERT_TRUE(url.starts_with("https://" + dev_->host() +
                              "/cli/auth?redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << login->out();
  EXPECT_EQ(url.find("8976"), std::string::npos);  // the listener's own port replaces it
  EXPECT_TRUE(login->out().starts_with("Open this URL to sign in:\n"));

  const std::string location = signIn(url);
  ASSERT_TRUE(location.starts_with("http://127.0.0.1:")) << location;
  const std::string token = queryParam(location, "token");
  ASSERT_FALSE(token.empty());
  // The state must come back unchanged, since the login uses it to tell its own sign-in from other
  // calls.
  EXPECT_EQ(queryParam(location, "state"), queryParam(url, "state"));
  // This request reaches the listener of the waiting login and is what lets it finish. The page
  // must not contain the token, which would otherwise remain visible in the browser.
  auto page = dev_->Request("GET", location);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Zemko login complete</title>"), std::string::npos);
  EXPECT_EQ(page.body.find(token), std::string::npos);

  ASSERT_EQ(login->Wait(), 0) << login->err();
  const std::string out = login->out();
  // Skips the sign-in URL printed earlier, so that the rest can be compared from its beginning.
  const std::string success = out.substr(out.find("Login succeeded."));
  EXPECT_TRUE(success.starts_with("Login succeeded.\n  platform: " + dev_->origin() +
                                  "\n  sub: user:dev@zemko.localhost\n  email: "
                                  "dev@zemko.localhost\n  expires_at: "))
      << out;
  EXPECT_TRUE(success.ends_with(" UTC\n")) << out;
  EXPECT_EQ(out.find(token), std::string::npos);
  EXPECT_EQ(login->err().find(token), std::string::npos);

  // The file existed with mode 0644, so this shows that saving also tightens an existing file. The
  // session of the other platform must survive, because sessions are stored per origin and a login
  // replaces only its own.
  EXPECT_EQ(fileMode(sessionFile()), 0600u);
  auto stored = json::parse(testing::ReadFile(sessionFile()));
  EXPECT_EQ(stored["sessions"]["https://other.example"]["access_token"], "keep-me");
  EXPECT_EQ(stored["sessions"][dev_->origin()]["auth"]["host"], dev_->host());

  auto r = run({"auth", "token"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, token + "\n");
  // The stored token works against the platform.
  r = run({"project", "create", "after-login"});
  EXPECT_EQ(r.status, 0) << r.err;

  // The server is stopped before its log is searched, so nothing is added to it meanwhile. In the
  // log the status follows the path directly: the query, where codes and state travel, is left
  // out.
  dev_->Stop();
  EXPECT_EQ(dev_->log().find(token), std::string::npos);
  EXPECT_NE(dev_->log().find("GET /cli/auth 302"), std::string::npos);
}

TEST_F(AuthCommandTest, ManualModeReadsThePastedURL) {
  std::string url;
  auto login = startLogin({"--manual", "--no-browser"}, &url);
  ASSERT_FALSE(url.empty()) << login->out();
  // Manual mode names the fixed port 8976, while the loopback mode puts in the port of its
  // listener. Nothing has to listen there, as the address is only copied from the browser.
  EXPECT_NE(url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A8976%2Fcallback"), std::string::npos);
  const std::string location = signIn(url);
  // The blanks around the URL imitate careless pasting and must be ignored. The test never
  // requests the address itself, so the token can only arrive through this input.
  login->WriteStdin("  " + location + "  \n");
  ASSERT_EQ(login->Wait(), 0) << login->err();
  EXPECT_NE(login->out().find("Paste the full redirected URL after login:\n> Login succeeded.\n"),
            std::string::npos)
      << login->out();
  EXPECT_EQ(run({"auth", "token"}).out, queryParam(location, "token") + "\n");
}

// Any local process can call the loopback callback: a call without the sign-in's state gets an
// error page and the sign-in keeps waiting for the browser; an error callback saves nothing.
TEST_F(AuthCommandTest, ForeignCallbacksAreRefusedAndErrorCallbackSavesNothing) {
  std::string url;
  auto login = startLogin({"--no-browser"}, &url);
  std::string location = signIn(url);
  const std::string token = queryParam(location, "token");
  // The first call has no state at all; the second carries the real token with a wrong state. The
  // second shows that a token alone is not enough to complete the sign-in.
  for (const std::string& foreign : {location.substr(0, location.find('?')) + "?junk=1",
                                     replaceParam(location, "state", "forged")}) {
    auto page = dev_->Request("GET", foreign);
    EXPECT_EQ(page.status, 400) << foreign;
    EXPECT_EQ(page.body.find("Logged in"), std::string::npos) << page.body;
  }
  EXPECT_FALSE(std::filesystem::exists(sessionFile()));
  // The genuine callback still works after both refusals, so a foreign call can neither finish the
  // login nor end it.
  auto page = dev_->Request("GET", location);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Logged in"), std::string::npos);
  EXPECT_EQ(login->Wait(), 0) << login->err();
  EXPECT_EQ(login->out().find(token), std::string::npos);
  EXPECT_EQ(run({"auth", "token"}).out, token + "\n");
  // Without this the session saved above would still be there, and the last check could not show
  // that the declined sign-in saved nothing.
  std::filesystem::remove(sessionFile());

  // From here on the devplatform declines sign-ins: the redirect still comes, but it carries an
  // error in place of a token. The login must end with status 1 and not wait for another callback.
  dev_->Admin("/admin/faults", {{"signin", "deny"}});
  login = startLogin({"--no-browser"}, &url);
  location = signIn(url);
  EXPECT_EQ(queryParam(location, "token"), "");
  page = dev_->Request("GET", location);
  EXPECT_EQ(page.status, 400);
  EXPECT_NE(page.body.find("the user declined the sign-in"), std::string::npos) << page.body;
  EXPECT_EQ(login->Wait(), 1);
  EXPECT_EQ(login->err(), "Error: access_denied: the user declined the sign-in\n");
  EXPECT_FALSE(std::filesystem::exists(sessionFile()));
}

// Any user of the machine can reach the local platform's sign-in page; only its owner can read
// the one-time code it asks for, so only the owner's browser gets a token.
TEST_F(AuthCommandTest, LocalSignInAsksForTheOwnersOneTimeCode) {
  // Nothing needs to listen at this redirect address, because the test only reads the Location
  // header and does not follow it.
  const std::string base =
      "/cli/auth?state=s&redirect_uri=" + base::QueryEscape("http://127.0.0.1:9/callback");
  const std::string codeFile = root_ + "/dev/signin.code";
  EXPECT_EQ(fileMode(codeFile), 0600u);
  auto page = dev_->Request("GET", base);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Location"), "");
  EXPECT_NE(page.body.find("<input name=\"code\""), std::string::npos) << page.body;
  // The page tells where the code is kept but not the code. Whoever can open the page still needs
  // permission to read the file, which has mode 0600.
  EXPECT_NE(page.body.find(std::filesystem::canonical(codeFile).string()), std::string::npos);
  EXPECT_EQ(page.body.find(dev_->SignInCode()), std::string::npos);

  // The last value is the right code with one more digit, so comparing only the beginning would
  // not be enough. An empty code is refused with 403, whereas leaving the parameter out, as above,
  // brings up the form.
  for (const std::string& wrong : {std::string("0"), std::string(), dev_->SignInCode() + "0"}) {
    auto r = dev_->Request("GET", base + "&code=" + base::QueryEscape(wrong));
    EXPECT_EQ(r.status, 403) << wrong;
    EXPECT_EQ(r.header("Location"), "") << wrong;
  }

  // The page's form posts the code back; the answer sends the browser on with a token.
  const std::string code = dev_->SignInCode();
  // Sends the fields as the form would, in the body and URL-encoded. If the request itself fails,
  // the lambda records that and returns an empty response, so the checks that follow fail in an
  // orderly way instead of reading a missing value.
  auto post = [&](const std::string& c) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = dev_->origin() + "/cli/auth";
    req.send_body = true;
    req.body = "redirect_uri=" + base::QueryEscape("http://127.0.0.1:9/callback") +
               "&state=s&code=" + base::QueryEscape(c);
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.ca_file = dev_->cert();
    auto resp = base::HttpDo(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : base::HttpResponse{};
  };
  auto ok = post(code);
  EXPECT_EQ(ok.status, 302) << ok.body;
  EXPECT_FALSE(queryParam(ok.header("Location"), "token").empty()) << ok.header("Location");
  // Each code signs in once; the file then holds the next one.
  EXPECT_EQ(post(code).status, 403);
  // The code was copied before its first use because the file changes after it. The new code must
  // differ from the old one and must work in turn, here through the query instead of the form.
  EXPECT_NE(dev_->SignInCode(), code);
  EXPECT_EQ(dev_->Request("GET", base + "&code=" + dev_->SignInCode()).status, 302);
}

// Request bodies are capped: a large one is refused without being kept, and the server goes on.
TEST_F(AuthCommandTest, LocalPlatformRefusesLargeBodies) {
  const std::string token = dev_->Token();
  // The body is 3 MiB of the letter x, 3,145,728 bytes, which is not even JSON. The answer must be
  // about the size, and the small request after it shows that the server still serves the same
  // token.
  auto big = dev_->Request("POST", "/api/projects", std::string(3 << 20, 'x'), token);
  EXPECT_EQ(big.status, 413);
  auto small = dev_->Request("POST", "/api/projects", R"({"name":"after-big"})", token);
  EXPECT_EQ(small.status / 100, 2) << small.body;
}

TEST_F(AuthCommandTest, SignInPageRefusesRedirectsOffTheLoopback) {
  for (std::string uri :
       {"https://evil.example/cb", "http://evil.example/cb", "http://127.0.0.1.evil.example/cb"}) {
    auto resp = dev_->Request("GET", "/cli/auth?state=s&redirect_uri=" + base::QueryEscape(uri));
    EXPECT_EQ(resp.status, 400) << uri;
    EXPECT_EQ(resp.header("Location"), "");
  }
}

TEST_F(AuthCommandTest, StatusListsDefaultFirstThenOtherOrigins) {
  // The default origin stands second in the file but is printed first and without a platform line;
  // the others follow in sorted order, a before b. The time 2000000000 is 2033-05-18 03:33:20 UTC.
  // An expiry of 1 second lies in 1970 and brings the hint to log in again, while a session
  // without an expiry gets no such line and does not count as expired.
  writeSessions(R"({"sessions":{
    "https://b.example":{"access_token":"x","userinfo":{"sub":"only-sub"}},
    ")" + kDefaultOrigin +
                R"(":{"access_token":"d","expires_at":2000000000,
        "userinfo":{"sub":"def","email":"def@example.com"}},
    "https://a.example":{"access_token":"y","expires_at":1,"userinfo":{"email":"a@example.com"}}}})");
  auto r = run({"auth", "status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Logged in.\n  sub: def\n  email: def@example.com\n  expires_at: 2033-05-18 03:33:20 "
            "UTC\n  platform: https://a.example\n  email: a@example.com\n  expires_at: 1970-01-01 "
            "00:00:01 UTC\n  expired \u2014 run `ZEMKO_PLATFORM_URL=https://a.example zemko auth "
            "login`\n  platform: https://b.example\n  sub: only-sub\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(AuthCommandTest, StatusWithOnlyAnExpiredSession) {
  // Taken once, so that the later sessions are set relative to the same moment. The fixed time in
  // the first session, 1700000000, has long passed and gives a date that can be compared as text.
  const int64_t now = std::time(nullptr);
  writeSessions(R"({"sessions":{")" + kDefaultOrigin +
                R"(":{"access_token":"old","expires_at":1700000000,"userinfo":{"sub":"me"}}}})");
  auto r = run({"auth", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Session expired.\n  sub: me\n  expires_at: 2023-11-14 22:13:20 UTC\n  expired \u2014 "
            "run `zemko auth login`\n");
  // Half a minute before its expiry the token is no longer used, and status says so too.
  writeSessions(R"({"sessions":{")" + kDefaultOrigin + R"(":{"access_token":"old","expires_at":)" +
                std::to_string(now + 30) + "}}}");
  r = run({"auth", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Session expired.\n")) << r.out;
  // An hour ahead is well outside the margin, so the same kind of session now counts as logged in
  // with status 0.
  writeSessions(R"({"sessions":{")" + kDefaultOrigin + R"(":{"access_token":"new","expires_at":)" +
                std::to_string(now + 3600) + "}}}");
  r = run({"auth", "status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Logged in.\n")) << r.out;
  EXPECT_EQ(r.out.find("expired"), std::string::npos) << r.out;
}

// An older file holds one session at the top level instead of a map of sessions. With an empty
// host it counts as the default platform's session; with another host it is not shown as a login.
TEST_F(AuthCommandTest, StatusOfLegacyEmptyAndMissingFiles) {
  struct Case {
    std::optional<std::string> file;
    int status;
    std::string out;
  } cases[] = {
      {std::nullopt, 1, "Not logged in.\n"},
      {"{}", 1, "Not logged in.\n"},
      {R"({"sessions":{}})", 1, "Not logged in.\n"},
      {R"({"access_token":"L","auth":{"host":""},"userinfo":{"sub":"legacy"}})", 0,
       "Logged in.\n  sub: legacy\n"},
      {R"({"access_token":"L","auth":{"host":"elsewhere.example"}})", 1, "Not logged in.\n"},
  };
  for (const auto& c : cases) {
    // Each case starts without a file, so the one that writes none really tests a missing file.
    std::filesystem::remove(sessionFile());
    if (c.file) writeSessions(*c.file);
    auto r = run({"auth", "status"});
    EXPECT_EQ(r.status, c.status) << c.file.value_or("(none)");
    EXPECT_EQ(r.out, c.out);
  }
  // A damaged file is an error that names the file, not a missing login, so the user learns why
  // the session cannot be read.
  writeSessions("{broken");
  auto r = run({"auth", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: parse " + sessionFile() + ": ")) << r.err;
}

TEST_F(AuthCommandTest, TokenRulesAndLogout) {
  const int64_t now = std::time(nullptr);
  // Thirty seconds before its expiry a token is already treated as gone, so a command does not
  // start with one that may run out on the way. The session belongs to the devplatform's origin,
  // so only its age can be the reason for the refusal.
  writeSessions(R"({"sessions":{")" + dev_->origin() +
                R"(":{"access_token":"expired","expires_at":)" + std::to_string(now + 30) +
                R"(}}})");
  auto r = run({"auth", "token"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no stored access token. Run `zemko auth login` first.\n");
  EXPECT_EQ(r.out, "");
  // A token from the environment is used although the stored one is unusable, and the blanks
  // around it are removed.
  r = run({"auth", "token"}, {{"ZEMKO_ACCESS_TOKEN", " from-env "}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "from-env\n");

  r = run({"auth", "logout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Logged out.\n");
  EXPECT_FALSE(std::filesystem::exists(sessionFile()));
  r = run({"auth", "logout"});  // nothing to delete is no error
  EXPECT_EQ(r.status, 0);
}

TEST_F(AuthCommandTest, GroupAndFlagUsage) {
  // Only the beginning of standard error is compared, so usage texts may grow at their end. Help
  // that was asked for gives status 0; a missing or unknown subcommand or a surplus argument gives
  // 2.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  } cases[] = {
      {{"auth"}, 2, "Usage: zemko auth <subcommand>\n\nSubcommands:\n  login    Log in"},
      {{"auth", "--help"}, 0, "Usage: zemko auth <subcommand>"},
      {{"auth", "whoami"}, 2, "zemko auth: unknown subcommand \"whoami\"\n\nUsage: zemko auth"},
      {{"auth", "status", "extra"},
       2,
       "Usage: zemko auth status\n\n  Shows the stored session for each platform; exits 1 when "
       "there is none.\n"},
      {{"auth", "login", "-h"}, 0, "Usage of auth login:\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
  // The platform is given with a trailing slash but reported without it: the message names the
  // bare origin. Without a known sign-in host the login stops with status 1 instead of guessing
  // one.
  auto r = run({"auth", "login"}, {{"ZEMKO_PLATFORM_URL", "https://other.example/"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: no sign-in host is known for platform https://other.example. Set "
            "ZEMKO_AUTH_HOST or pass --host\n");
}

}  // namespace
}  // namespace zemko::e2e
