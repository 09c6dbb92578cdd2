/*
 * Exercises sign-in from the browser round trip down to tokens and the session file. Tests on the
 * fixture run with HOME set to a temporary folder, so the session file below it is the state they
 * share with the code under test. Browser sign-in tests replace BrowserOpener with a function that
 * starts a thread; that thread calls the loopback callback while Login waits, and is joined before
 * its recorded pages are read. Other tests call the token, store and configuration helpers
 * directly, run the callback server alone, or replay stored inputs.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/http.h"
#include "platform/auth/callback_server.h"
#include "platform/auth/login.h"
#include "platform/gateway/client.h"
#include "support/fuzz_inputs.h"

namespace zemko::platform::auth {
namespace {

namespace fs = std::filesystem;

// Builds a token of three dot-separated parts with the payload in unpadded base64url. The last
// part is a plain word, which is enough here because the tests depend on the payload alone.
std::string makeToken(const std::string& payload_json) {
  return "eyJhbGciOiJIUzI1NiJ9." + base::Base64URLEncode(payload_json, false) + ".sig";
}

// A file that cannot be opened yields an empty string, so a comparison on it fails instead of the
// helper throwing.
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Gives each test an empty home folder and an environment without the ZEMKO_ variables read here,
// so neither the developer's own session nor their settings affect a result.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run side by side in separate folders. A run that
    // was killed may have left a folder with the same ID, hence the removal before the creation.
    home_ = fs::temp_directory_path() / ("zemko-auth-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    // Copied into a string before setenv runs, because changing the variable may invalidate the
    // pointer that getenv returned.
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("ZEMKO_ACCESS_TOKEN");
    ::unsetenv("ZEMKO_AUTH_HOST");
    ::unsetenv("ZEMKO_PLATFORM_URL");
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    ::unsetenv("ZEMKO_ACCESS_TOKEN");
    fs::remove_all(home_);
    // The openers capture locals of a test body by reference, so none may stay installed after its
    // test ends.
    BrowserOpener = nullptr;
  }
  std::string file() const { return (home_ / ".zemko" / "auth.json").string(); }
  // Plants a session file as an earlier run might have left it. The separate chmod sets the mode
  // exactly, whatever the umask made of it at creation.
  void writeFile(const std::string& text, mode_t mode = 0600) {
    fs::create_directories(home_ / ".zemko");
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before anything reads the file.
    std::ofstream(file()) << text;
    ::chmod(file().c_str(), mode);
  }
  fs::path home_;
  std::string old_home_;
};

TEST_F(AuthTest, SaveWritesTheExactFormAtomicallyWithOwnerOnlyMode) {
  // Starting from another origin's session in a 0644 file lets one save show three things: the
  // other session is kept, the text has its exact form, and the mode is tightened.
  writeFile(R"({"sessions":{"https://other.example":{"access_token":"o","auth":{}}}})", 0644);
  Session s;
  s.AccessToken = "t1";
  s.ObtainedAt = 100;
  s.ExpiresAt = 200;
  s.Auth = {"h.example", "http://127.0.0.1:1/callback"};
  s.UserInfo["sub"] = "u1";
  s.UserInfo["email"] = "a&b@example.com";
  ASSERT_TRUE(SaveSessionFor("https://a.example/ ", s));
  EXPECT_EQ(readAll(file()),
            R"({
  "sessions": {
    "https://a.example": {
      "access_token": "t1",
      "obtained_at": 100,
      "expires_at": 200,
      "auth": {
        "host": "h.example",
        "redirect_uri": "http://127.0.0.1:1/callback"
      },
      "userinfo": {
        "email": "a\u0026b@example.com",
        "sub": "u1"
      }
    },
    "https://other.example": {
      "access_token": "o",
      "auth": {}
    }
  }
})");
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the older 0644 file did not keep its mode
  for (const auto& e : fs::directory_iterator(home_ / ".zemko")) {
    // No temporary file left behind; the lock file stays.
    EXPECT_TRUE(e.path().filename() == "auth.json" || e.path().filename() == "auth.json.lock")
        << e.path();
  }
}

// Several processes signing in at once each keep their session: the read-modify-write of the
// file is serialised, so no save overwrites another one's sessions.
TEST_F(AuthTest, ConcurrentSavesFromSeveralProcessesLoseNoSession) {
  constexpr int kProcesses = 4, kSaves = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child inherits HOME and so writes to the same file as its siblings. It leaves through
    // _exit, which skips the parent's test teardown and does not flush copied output buffers; exit
    // code 1 reports a failed save.
    if (pid == 0) {
      for (int i = 0; i < kSaves; ++i) {
        Session s;
        s.AccessToken = "t" + std::to_string(p) + "-" + std::to_string(i);
        if (!SaveSessionFor("https://p" + std::to_string(p) + "-" + std::to_string(i) + ".example",
                            s)) {
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Each child has to be finished before the file is loaded. WIFEXITED also catches a child that
  // was killed by a signal, which has no exit code.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = LoadStore();
  ASSERT_TRUE(store && store->has_value());
  // Every save uses an origin of its own, so 4 processes with 25 saves must leave 100 sessions;
  // one lost update would lower the count.
  EXPECT_EQ((*store)->Sessions->size(), static_cast<size_t>(kProcesses * kSaves));
}

TEST_F(AuthTest, SaveNeverRewritesTheOldFileInPlace) {
  // A second name for the old file shows whether its bytes were ever truncated or overwritten:
  // a save through a temporary file and a rename leaves them as they were.
  const std::string original = R"({"sessions":{"https://a.example":{"access_token":"keep"}}})";
  writeFile(original);
  const std::string other_name = (home_ / "old-auth.json").string();
  ASSERT_EQ(::link(file().c_str(), other_name.c_str()), 0);
  Session s;
  s.AccessToken = "new";
  ASSERT_TRUE(SaveSessionFor("https://b.example", s));
  EXPECT_EQ(readAll(other_name), original);
  auto store = LoadStore();
  ASSERT_TRUE(store && store->has_value());
  EXPECT_EQ((*store)->SessionFor("https://a.example")->AccessToken, "keep");
  EXPECT_EQ((*store)->SessionFor("https://b.example")->AccessToken, "new");
}

// LoadStore has three outcomes that callers must tell apart: an error for a file that does not
// parse, success without a store when there is nothing usable, and a store.
TEST_F(AuthTest, LoadStoreForms) {
  const std::string def = gateway::DefaultOrigin();
  auto load = [&](const std::string& text) {
    writeFile(text);
    return LoadStore();
  };
  // An object with neither sessions nor a token counts as no store, while an explicit empty
  // sessions map is a store with no entries.
  EXPECT_FALSE(load("{}")->has_value());
  auto empty = load(R"({"sessions":{}})");
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->Sessions->empty());
  // A session at the top level, outside any sessions map, is filed under the default origin. This
  // holds when its host is empty or, blanks aside, the default sign-in host.
  auto legacy = load(R"({"access_token":"L","auth":{"host":""}})");
  ASSERT_TRUE(legacy->has_value());
  EXPECT_EQ((*legacy)->SessionFor(def)->AccessToken, "L");
  auto legacy_default =
      load(R"({"access_token":"L","auth":{"host":" )" + DefaultAuthHost() + R"( "}})");
  EXPECT_TRUE(legacy_default->has_value());
  // A top-level session from another host cannot be assigned to the default origin, so it is
  // dropped without an error. One with an empty token is dropped as well.
  EXPECT_FALSE(load(R"({"access_token":"L","auth":{"host":"elsewhere.example"}})")->has_value());
  EXPECT_FALSE(load(R"({"access_token":""})")->has_value());
  // Valid JSON that is not an object is still a parse error, and the message names the file so
  // that the user can find it.
  auto bad = load("[1]");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse " + file() + ": "));
  fs::remove(file());
  auto missing = LoadStore();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // Clearing succeeds with no file present, so signing out twice is not a failure.
  EXPECT_TRUE(ClearSessions());
}

TEST_F(AuthTest, CurrentAccessTokenRules) {
  const int64_t now = std::time(nullptr);
  auto store = [&](int64_t expires) {
    writeFile(R"({"sessions":{"https://p.example":{"access_token":"stored","expires_at":)" +
              std::to_string(expires) + "}}}");
  };
  // A stored token needs more than 60 seconds left: with 61 it is returned, with exactly 60 it is
  // treated as absent. Absent means an empty string, not an error, and the same goes for an origin
  // without a session.
  store(now + 61);
  EXPECT_EQ(*CurrentAccessTokenFor("https://p.example/"), "stored");
  store(now + 60);
  EXPECT_EQ(*CurrentAccessTokenFor("https://p.example"), "");
  EXPECT_EQ(*CurrentAccessTokenFor("https://q.example"), "");
  // The stored token is valid again here, so the next checks show precedence: a variable of blanks
  // counts as unset and falls back to the file, while a real value is trimmed and wins.
  store(now + 3600);
  ::setenv("ZEMKO_ACCESS_TOKEN", "   ", 1);
  EXPECT_EQ(*CurrentAccessTokenFor("https://p.example"), "stored");
  ::setenv("ZEMKO_ACCESS_TOKEN", " envtok ", 1);
  EXPECT_EQ(*CurrentAccessTokenFor("https://p.example"), "envtok");
  ::unsetenv("ZEMKO_ACCESS_TOKEN");
  // A file that cannot be parsed must surface as an error, or a damaged store would look like
  // being signed out.
  writeFile("{broken");
  EXPECT_FALSE(CurrentAccessTokenFor("https://p.example"));
}

TEST_F(AuthTest, SessionFromTokenAndSummary) {
  const int64_t before = std::time(nullptr);
  Session s = sessionFromToken(
      makeToken(
          R"({"sub":"u1","email":"e@x","exp":1700000000.9,"name":"N","aud":"x","picture":7})"),
      "h", "r");
  // The fraction is cut off, not rounded: 1700000000.9 gives 1700000000.
  EXPECT_EQ(s.ExpiresAt, 1700000000);
  EXPECT_EQ(s.UserInfo.size(), 4u);  // sub, email, name, picture; no other claim
  Session opaque = sessionFromToken("not-a-jwt", "h", "r");
  // A token that cannot be decoded gets a lifetime of 2592000 seconds, which is 30 days, from now.
  // The lower bound allows for the clock moving on between the two readings.
  EXPECT_GE(opaque.ExpiresAt, before + 2592000);
  EXPECT_TRUE(opaque.UserInfo.empty());
  // Empty user info is left out of the encoded store altogether instead of being written as an
  // empty object.
  EXPECT_EQ(encodeStore({std::map<std::string, Session>{{"o", opaque}}})->find("userinfo"),
            std::string::npos);

  // Stored user info wins over the token's claims, and the token fills the gaps: the subject comes
  // from the session, the email from the token.
  Session partial;
  partial.AccessToken = makeToken(R"({"sub":"from-token","email":"t@x"})");
  partial.UserInfo["sub"] = "stored-sub";
  Summary sum = TokenSummary(partial);
  EXPECT_EQ(sum.Subject, "stored-sub");
  EXPECT_EQ(sum.Email, "t@x");
  EXPECT_EQ(TokenSummary(std::nullopt).ExpiresAt, 0);
}

// An expiry outside the range of a signed 64-bit second count makes the token unreadable (as a
// token that is not a JWT at all), never a wrapped or arbitrary expiry.
TEST_F(AuthTest, ExpiryBeyondTheRangeIsAnInvalidToken) {
  const int64_t before = std::time(nullptr);
  // The limits of the range, 2^63-1 and -2^63, are accepted, and one past the top is refused.
  // 9.3e18 is refused because 2^63 is about 9.22e18. A fraction is cut toward zero, so -1.5 gives
  // -1.
  struct Case {
    std::string exp;
    std::optional<int64_t> want;  // nullopt: invalid token
  } cases[] = {
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-1.5", -1},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1e19", std::nullopt},
      {"9.3e18", std::nullopt},
      {"-9.3e18", std::nullopt},
      {"1e300", std::nullopt},
      {"123456789012345678901234567890", std::nullopt},
  };
  for (const Case& c : cases) {
    // The number is pasted in as text so that the parser sees each spelling as listed, including
    // those that no 64-bit integer can hold.
    const std::string token = makeToken(R"({"sub":"u","exp":)" + c.exp + "}");
    Session s = sessionFromToken(token, "h", "r");
    if (c.want) {
      EXPECT_EQ(s.ExpiresAt, *c.want) << c.exp;
      // The subject is the one claim kept as user info; the expiry goes into its own field.
      EXPECT_EQ(s.UserInfo.size(), 1u) << c.exp;
      continue;
    }
    EXPECT_FALSE(decodeJWTPayload(token)) << c.exp;
    // The session then gets the 30-day lifetime and no user info, as with an opaque token.
    EXPECT_GE(s.ExpiresAt, before + 2592000) << c.exp;
    EXPECT_TRUE(s.UserInfo.empty()) << c.exp;
    EXPECT_EQ(TokenSummary(s).Subject, "") << c.exp;
  }
  // The session file holds whole seconds only.
  writeFile(R"({"sessions":{"https://a.example":{"access_token":"t","expires_at":1e300}}})");
  // One expiry out of range makes the whole file unreadable, not just the session that holds it.
  EXPECT_TRUE(base::ErrorText(LoadStore()).starts_with("parse " + file() + ": "));
}

TEST_F(AuthTest, DecodePayloadWithAndWithoutPadding) {
  // {"a":1} encodes to 10 characters, not a multiple of 4.
  const std::string piece = base::Base64URLEncode(R"({"a":1})", false);
  // Guards the premise: if the length were a multiple of 4, no padding would be missing and the
  // next check would prove nothing.
  ASSERT_NE(piece.size() % 4, 0u);
  EXPECT_EQ((*decodeJWTPayload("x." + piece + ".y"))["a"], 1);
  EXPECT_EQ((*decodeJWTPayload("x." + base::Base64URLEncode(R"({"a":1})", true) + ".y"))["a"], 1);
  // All three parts must be present, the payload must be valid base64url, and it must hold a JSON
  // object: "[1]" parses as JSON but is refused.
  EXPECT_FALSE(decodeJWTPayload("x." + piece));
  EXPECT_FALSE(decodeJWTPayload("x.!!!.y"));
  EXPECT_FALSE(decodeJWTPayload("x." + base::Base64URLEncode("[1]", false) + ".y"));
}

TEST_F(AuthTest, ResolveAuthConfigAndURL) {
  // A blank host argument counts as none. Without an argument or a variable, a host is known for
  // the default platform alone, so for another one the user has to name it.
  EXPECT_EQ(base::ErrorText(ResolveAuthConfig(" ", "https://other.example/")),
            "no sign-in host is known for platform https://other.example/. Set ZEMKO_AUTH_HOST "
            "or pass --host");
  EXPECT_EQ(ResolveAuthConfig("", gateway::DefaultOrigin() + "/")->Host, DefaultAuthHost());
  ::setenv("ZEMKO_AUTH_HOST", " env.example ", 1);
  EXPECT_EQ(ResolveAuthConfig("", "https://other.example")->Host, "env.example");
  // The argument wins while ZEMKO_AUTH_HOST is still set, and the platform is then not needed to
  // find the host.
  EXPECT_EQ(ResolveAuthConfig(" flag.example ", "x")->Host, "flag.example");
  ::unsetenv("ZEMKO_AUTH_HOST");
  EXPECT_EQ(CLIAuthURL({"h.example:8443", "http://127.0.0.1:8976/callback"}, "a b"),
            "https://h.example:8443/cli/auth?redirect_uri=http%3A%2F%2F127.0.0.1%3A8976%2Fcallback"
            "&state=a+b");
  // Both conditions are needed, plain http and a loopback host; the port may be missing.
  EXPECT_TRUE(isLoopbackRedirect("http://localhost:1/cb"));
  EXPECT_TRUE(isLoopbackRedirect("http://127.0.0.1/cb"));
  EXPECT_FALSE(isLoopbackRedirect("https://127.0.0.1/cb"));
  EXPECT_FALSE(isLoopbackRedirect("http://example.com/cb"));
}

// Plays the browser: takes the sign-in URL, reads redirect_uri and state from it, and calls the
// loopback callback once per query that `answers` makes from the state, in order. Returns the
// answers the callback gave (status and body).
std::vector<std::pair<long, std::string>> browseTo(
    const std::string& auth_url,
    std::vector<std::function<std::string(const std::string&)>> answers) {
  // Cuts out the text between "key=" and the next "&". For the last parameter find returns npos,
  // which makes the length huge, and substr then stops at the end of the URL.
  auto value = [&](const std::string& key) {
    auto pos = auth_url.find(key + "=");
    auto end = auth_url.find('&', pos);
    return *base::QueryUnescape(auth_url.substr(pos + key.size() + 1, end - pos - key.size() - 1));
  };
  std::string redirect = value("redirect_uri");
  std::string state = value("state");
  std::vector<std::pair<long, std::string>> out;
  base::HttpRequest other;
  // Replaces the last path segment, so "/callback" becomes "/elsewhere". The server must answer
  // 404 there and keep waiting, since the real answers come after this request.
  other.url = redirect.substr(0, redirect.rfind('/')) + "/elsewhere";
  auto other_resp = base::HttpDo(base::Context::Background(), other);
  EXPECT_TRUE(other_resp);
  EXPECT_EQ(other_resp ? other_resp->status : 0, 404);
  for (const auto& answer : answers) {
    base::HttpRequest req;
    req.url = redirect + "?" + answer(state);
    // Bounds each request so that a server that never answers cannot block the caller's join
    // forever.
    req.timeout = std::chrono::seconds(10);
    auto resp = base::HttpDo(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().message();
    // Stopping early leaves fewer pages than answers, which the callers' size checks then report.
    if (!resp) break;
    EXPECT_EQ(resp->header("Content-Type"), "text/html; charset=utf-8");
    out.emplace_back(resp->status, resp->body);
  }
  return out;
}

// The state is escaped because browseTo hands it over decoded. The token is inserted as it is,
// which suits base64url characters and dots.
std::string withToken(const std::string& state, const std::string& token) {
  return "state=" + base::QueryEscape(state) + "&token=" + token;
}

TEST_F(AuthTest, LoopbackLoginStoresTheSession) {
  const std::string token = makeToken(R"({"sub":"u9","email":"u9@x","exp":4000000000})");
  std::jthread browser;
  std::string seen_url;
  std::vector<std::pair<long, std::string>> pages;
  BrowserOpener = [&](const std::string& url) -> base::Status {
    seen_url = url;
    // The URL is captured by value because the reference belongs to the opener's caller and may be
    // gone when the thread runs. The other captures are locals that live until the join.
    browser = std::jthread([&, url] {
      pages = browseTo(url, {[&](const std::string& st) { return withToken(st, token); }});
    });
    return {};
  };
  ::testing::internal::CaptureStdout();
  auto s = Login("signin.example", kDefaultRedirectURI, false, false, "https://p.example", 10);
  // The thread may still be reading its answer when Login returns, so the join has to come before
  // pages is looked at.
  browser.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ExpiresAt, 4000000000);
  EXPECT_TRUE(s->Auth.RedirectURI.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(s->Auth.RedirectURI.ends_with("/callback"));
  // The server listens on a port found at run time, and the session must record that port, not the
  // fixed 8976.
  EXPECT_EQ(s->Auth.RedirectURI.find(":8976/"), std::string::npos);
  EXPECT_EQ(out, "Opening your browser to sign in. If nothing appears, open this URL:\n" +
                     seen_url + "\n");
  EXPECT_EQ(out.find(token), std::string::npos);
  // Reading through the store shows that Login saved the session and did not merely return it.
  EXPECT_EQ(*CurrentAccessTokenFor("https://p.example"), token);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].first, 200);
  EXPECT_NE(pages[0].second.find("Logged in"), std::string::npos);
}

// Anyone on this machine can reach the loopback callback. Requests without our state neither end
// the sign-in nor see the success page; the genuine callback that follows still signs in.
TEST_F(AuthTest, CallbacksWithoutOurStateKeepTheSignInWaiting) {
  const std::string token = makeToken(R"({"sub":"u1","exp":4000000000})");
  std::jthread browser;
  std::vector<std::pair<long, std::string>> pages;
  BrowserOpener = [&](const std::string& url) -> base::Status {
    browser = std::jthread([&, url] {
      // The answers go out in this order: one without a state, one with a wrong state but a usable
      // token, and the genuine one. The second shows that a token alone does not complete the
      // sign-in.
      pages = browseTo(url, {[](const std::string&) { return std::string("junk=1"); },
                             [&](const std::string&) { return withToken("forged", token); },
                             [&](const std::string& st) { return withToken(st, token); }});
    });
    return {};
  };
  ::testing::internal::CaptureStdout();
  auto s = Login("signin.example", kDefaultRedirectURI, false, false, "https://p.example", 10);
  browser.join();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(pages.size(), 3u);
  // Both refused requests get an error page that neither claims success nor repeats the token it
  // was sent.
  for (int i : {0, 1}) {
    EXPECT_EQ(pages[i].first, 400) << i;
    EXPECT_EQ(pages[i].second.find("Logged in"), std::string::npos) << i;
    EXPECT_EQ(pages[i].second.find(token), std::string::npos) << i;
  }
  EXPECT_EQ(pages[2].first, 200);
  EXPECT_NE(pages[2].second.find("Logged in"), std::string::npos);
  EXPECT_EQ(*CurrentAccessTokenFor("https://p.example"), token);
}

// Connections to the callback port opened by someone else that send part of a request and then
// nothing: more of them than the server keeps open at once.
class SlowConnections {
 public:
  // Opens the connections and sends the start of a request line without its line end, so the
  // server cannot finish reading any of these requests.
  SlowConnections(int port, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      const char partial[] = "GET /callback?state=";
      // The length leaves out the string's closing zero byte. MSG_NOSIGNAL turns a connection the
      // server has already closed into an error return, where SIGPIPE would end the test process.
      EXPECT_EQ(::send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL),
                static_cast<ssize_t>(sizeof partial - 1));
      fds_.push_back(fd);
    }
  }
  // The sockets stay open until here, so the object must outlive the genuine callback for the test
  // to mean anything.
  ~SlowConnections() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

// The genuine callback is answered while a hundred slow connections stay open.
TEST_F(AuthTest, SlowConnectionsDoNotHoldUpTheCallback) {
  const std::string token = makeToken(R"({"sub":"u2","exp":4000000000})");
  std::jthread browser;
  std::vector<std::pair<long, std::string>> pages;
  BrowserOpener = [&](const std::string& url) -> base::Status {
    browser = std::jthread([&, url] {
      // The port is known from the sign-in URL alone. 13 is the length of "redirect_uri=", and the
      // first "&" ends the value because it is the first parameter; stoi below then stops at the
      // slash after the port.
      std::string redirect = *base::QueryUnescape(url.substr(
          url.find("redirect_uri=") + 13, url.find('&') - url.find("redirect_uri=") - 13));
      int port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
      // Constructed before browseTo and destroyed when the thread's function ends, so all 100
      // connections are open before the genuine callback is sent and stay open while it is
      // answered.
      SlowConnections slow(port, 100);
      pages = browseTo(url, {[&](const std::string& st) { return withToken(st, token); }});
    });
    return {};
  };
  ::testing::internal::CaptureStdout();
  auto s = Login("signin.example", kDefaultRedirectURI, false, false, "https://p.example", 30);
  browser.join();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].first, 200);
  EXPECT_EQ(*CurrentAccessTokenFor("https://p.example"), token);
}

// A request head that never ends is refused once it outgrows the limit.
TEST(CallbackServer, OversizedHeadIsRefused) {
  // The handler answers 200 to whatever reaches it, so a 431 can come from the server's own limit
  // and not from the handler.
  auto server = CallbackServer::Listen("127.0.0.1", [](const CallbackRequest&) {
    return std::optional<CallbackResponse>(CallbackResponse{200, "text/plain", "ok"});
  });
  ASSERT_TRUE(server) << server.error().message();
  base::HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/callback", (*server)->Port());
  req.headers = {{"X-Filler", std::string(10000, 'a')}};
  req.timeout = std::chrono::seconds(10);
  auto big = base::HttpDo(base::Context::Background(), req);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->status, 431);
  // The same server must go on serving after a refusal: the request without the filler header gets
  // the handler's answer.
  req.headers.clear();
  auto ok = base::HttpDo(base::Context::Background(), req);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "ok");
}

TEST_F(AuthTest, LoopbackCallbackFailures) {
  // Each answer carries the right state, so Login ends with an error instead of waiting on. The
  // setup step prepares the file system for a case and does nothing by default.
  struct Case {
    std::function<std::string(const std::string&)> answer;
    std::string want;
    std::function<void()> setup = [] {};
  } cases[] = {
      {[](const std::string& st) {
         return "state=" + base::QueryEscape(st) + "&error=access_denied";
       },
       "access_denied"},
      {[](const std::string& st) {
         // The description decodes to "<b>user said no". Login returns that text unchanged, while
         // the page must not contain the tag, which is checked further down.
         return "state=" + base::QueryEscape(st) +
                "&error=denied&error_description=%3Cb%3Euser+said+no";
       },
       "denied: <b>user said no"},
      {[](const std::string& st) { return "state=" + base::QueryEscape(st); },
       "redirect callback did not contain a token"},
      // The session cannot be saved: the browser must not be told that sign-in worked.
      {[](const std::string& st) { return withToken(st, "t.t.t"); },
       "mkdir " + (home_ / ".zemko").string() + ": ",
       [&] { std::ofstream(home_ / ".zemko") << "a file"; }},
  };
  for (const auto& c : cases) {
    // For the last case this puts a plain file where the .zemko folder belongs, so creating the
    // folder fails and the session cannot be saved.
    c.setup();
    std::jthread browser;
    std::vector<std::pair<long, std::string>> pages;
    BrowserOpener = [&](const std::string& url) -> base::Status {
      browser = std::jthread([&, url] { pages = browseTo(url, {c.answer}); });
      return {};
    };
    ::testing::internal::CaptureStdout();
    auto s = Login("signin.example", kDefaultRedirectURI, false, false, "https://p.example", 10);
    browser.join();
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(s) << c.want;
    // Compared as a prefix because the mkdir message continues with the reason for the failure.
    EXPECT_TRUE(s.error().message().starts_with(c.want)) << s.error().message();
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_EQ(pages.size(), 1u);
    // The browser's answer reflects the final outcome, so saving has to be attempted before the
    // page is sent; answering first would report success for a session that was then lost.
    EXPECT_EQ(pages[0].first, 400) << c.want;
    EXPECT_EQ(pages[0].second.find("Logged in"), std::string::npos) << c.want;
    EXPECT_EQ(pages[0].second.find("<b>"), std::string::npos) << pages[0].second;
    // Removes the folder or the planted file, so the next case starts without either.
    fs::remove_all(home_ / ".zemko");
  }
}

TEST_F(AuthTest, ManualModeChecksTheState) {
  std::istringstream pasted("http://127.0.0.1:1/callback?state=forged&token=t.t.t\n");
  // Login reads the pasted callback URL from standard input. The old buffer has to be put back
  // before the string stream goes out of scope, or std::cin would point to a destroyed buffer.
  auto* old = std::cin.rdbuf(pasted.rdbuf());
  ::testing::internal::CaptureStdout();
  auto s = Login("signin.example", kDefaultRedirectURI, true, true, "https://p.example", 1);
  ::testing::internal::GetCapturedStdout();
  std::cin.rdbuf(old);
  // A wrong state ends this mode at once, unlike the loopback server, which refuses the request
  // and keeps waiting for the genuine one.
  EXPECT_EQ(base::ErrorText(s), "state mismatch in redirect callback");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AuthTest, NoBrowserPrintsURLAndTimesOut) {
  bool opened = false;
  BrowserOpener = [&](const std::string&) -> base::Status {
    opened = true;
    return {};
  };
  ::testing::internal::CaptureStdout();
  // Nobody calls the callback in this test, so the limit of one second is what ends Login. The
  // opener is installed just to show that it stays uncalled.
  auto s = Login("signin.example", kDefaultRedirectURI, false, true, "https://p.example", 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(opened);
  // The text is compared up to the redirect URI because the port in it changes from run to run.
  EXPECT_TRUE(
      out.starts_with("Open this URL to sign in:\nhttps://signin.example/cli/auth?redirect_uri="));
  EXPECT_EQ(base::ErrorText(s), "timed out waiting for the browser callback");
}

TEST_F(AuthTest, BrowserFailureIsNotAnError) {
  // A failing opener changes the printed text but does not stop the sign-in: Login still waits,
  // since the user can open the URL by hand, and ends here on the time limit.
  BrowserOpener = [](const std::string&) -> base::Status { return base::Fail("no display"); };
  ::testing::internal::CaptureStdout();
  auto s = Login("signin.example", kDefaultRedirectURI, false, false, "https://p.example", 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(
      out.starts_with("Could not open a browser (no display). Open this URL to sign in:\n"));
  EXPECT_EQ(base::ErrorText(s), "timed out waiting for the browser callback");
}

// Inputs kept for the token and session-file fuzz targets, with the properties they check: a
// session made from any token, and any store read from a file, survive being written and read.
TEST(FuzzInputs, TokensAndSessionFiles) {
  for (const auto& [name, token] : zemko::testing::FuzzInputs(ZEMKO_TESTDATA_DIR "/jwt_fuzz")) {
    Session s = sessionFromToken(token, "signin.example", "http://127.0.0.1:1/cb");
    (void)TokenSummary(s);
    Store store;
    store.Sessions = std::map<std::string, Session>{{"https://p.example", s}};
    // Encoding must give text that the parser accepts whatever the token was, including tokens
    // that do not decode and so carry the fallback expiry.
    auto back = parseStore("auth.json", *encodeStore(store));
    ASSERT_TRUE(back && *back) << name;
    EXPECT_EQ((*back)->SessionFor("https://p.example")->ExpiresAt, s.ExpiresAt) << name;
  }
  for (const auto& [name, text] :
       zemko::testing::FuzzInputs(ZEMKO_TESTDATA_DIR "/session_file_fuzz")) {
    auto store = parseStore("auth.json", text);
    // Refusing an input is a valid result. The property concerns accepted files: writing one out
    // and reading it again must succeed and keep the number of sessions.
    if (!store || !*store) continue;
    auto again = parseStore("auth.json", *encodeStore(**store));
    ASSERT_TRUE(again && *again) << name << ": " << base::ErrorText(again);
    EXPECT_EQ((*again)->Sessions->size(), (*store)->Sessions->size()) << name;
  }
}

}  // namespace
}  // namespace zemko::platform::auth
