/*
 * Runs the client against a loopback HTTP server and checks both what the gateway receives and
 * what the caller gets back. Handlers record or count requests while the test thread drives Deploy
 * or requestJSONHeaders, so what they share is guarded by a mutex or atomic where it is read
 * across several requests. Tests that exhaust or exercise the retries swap in millisecond waits
 * through QuickRetries; the cancellation test keeps the real ones because it measures time against
 * them.
 */
#include "platform/backends/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/cancel_later.h"
#include "support/loopback_server.h"

namespace zemko::platform::backends {
namespace {

// A plain-HTTP stand-in for a project gateway.
using FakeGateway = testing::LoopbackServer;

// Filled by the server's handler and read by the test, both under mu. The vectors grow together,
// so one index means the same request in each.
struct Seen {
  std::mutex mu;
  std::vector<std::string> bodies, keys, auths, types;
};

TEST(NewTest, TrailingSlashesAreRemoved) {
  Client c = New("https://gw.example///", "registry.example:5000/", "tok");
  EXPECT_EQ(c.apiURL(), "https://gw.example");
  EXPECT_EQ(c.registryHost(), "registry.example:5000");
}

// Counting from 0, character 14 is the first digit of byte 6 and character 19 the first digit of
// byte 8, the two places that hold fixed bits; the dashes follow 4, 6, 8 and 10 bytes.
TEST(IdempotencyKeyTest, VersionFourLayoutAndFresh) {
  std::set<std::string> keys;
  for (int i = 0; i < 200; ++i) {
    auto k = newIdempotencyKey();
    ASSERT_TRUE(k);
    ASSERT_EQ(k->size(), 36u) << *k;
    EXPECT_EQ((*k)[14], '4') << *k;
    // The top two bits are 10 and the next two are random, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find((*k)[19]), std::string::npos) << *k;
    for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ((*k)[pos], '-') << *k;
    for (char c : *k) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f')) << *k;
    keys.insert(*k);
  }
  EXPECT_EQ(keys.size(), 200u);
}

// The first request fills each member and the second leaves the optional ones empty, so together
// they cover both forms of the body. The unknown "extra" member in the answer must not disturb
// decoding.
TEST(DeployTest, SendsOrderedBodyBearerAndFreshKeys) {
  FakeGateway gw;
  Seen seen;
  gw.server().Post("/deploy", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen.mu);
    seen.bodies.push_back(req.body);
    seen.keys.push_back(req.get_header_value("Idempotency-Key"));
    seen.auths.push_back(req.get_header_value("Authorization"));
    seen.types.push_back(req.get_header_value("Content-Type"));
    res.set_content(R"({"deployment_id":42,"task":{"id":"t-1"},"extra":true})", "application/json");
  });
  gw.start();
  // The added slash must be trimmed by New, or the request would miss the "/deploy" route.
  Client c = New(gw.url() + "/", "reg", "tok");
  nlohmann::ordered_json cfg = {{"kind", "stateful"}, {"public_ports", nlohmann::json::array()}};
  auto ctx = base::Context::Background();
  auto r1 = c.Deploy(ctx, "web", cfg, "sha256:" + std::string(64, 'a'), {{"B", "2"}, {"A", "1"}});
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->DeploymentID, 42);
  EXPECT_EQ(r1->Task.ID, "t-1");
  auto r2 = c.Deploy(ctx, "web", nlohmann::ordered_json::object(), "", {});
  ASSERT_TRUE(r2);

  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.bodies.size(), 2u);
  // Config members keep the order they were inserted in, while Env comes from a std::map and is
  // sorted: B then A goes in, A then B comes out.
  EXPECT_EQ(seen.bodies[0],
            R"({"target_name":"web","config":{"kind":"stateful","public_ports":[]},)"
            R"("image_digest":"sha256:)" +
                std::string(64, 'a') + R"(","env":{"A":"1","B":"2"}})");
  EXPECT_EQ(seen.bodies[1], R"({"target_name":"web","config":{}})");
  EXPECT_NE(seen.keys[0], seen.keys[1]);
  EXPECT_EQ(seen.keys[0].size(), 36u);
  EXPECT_EQ(seen.auths[0], "Bearer tok");
  EXPECT_EQ(seen.types[0], "application/json");
}

TEST(DeployTest, EmptyTokenSendsNoAuthorizationAndEmptyBodyIsZeroResponse) {
  FakeGateway gw;
  // Starts as true so that the check below also fails if the handler never runs.
  bool had_auth = true;
  gw.server().Post("/deploy", [&](const httplib::Request& req, httplib::Response& res) {
    had_auth = req.has_header("Authorization");
    res.status = 200;
  });
  gw.start();
  // The config given as {} is a null JSON value here, unlike the explicit empty object in the test
  // above.
  auto r = New(gw.url(), "reg", "").Deploy(base::Context::Background(), "web", {}, "", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(had_auth);
  EXPECT_EQ(r->DeploymentID, 0);
  EXPECT_EQ(r->Task.ID, "");
}

// Shortens the waits between deploy attempts for one test.
struct QuickRetries {
  // Member initialisers run before the constructor's body, so this copies the original waits
  // before they are replaced.
  std::vector<std::chrono::milliseconds> saved = deployRetryBackoff();
  QuickRetries() {
    // Still two waits, so the number of attempts stays the same as with the real list.
    deployRetryBackoff() = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  }
  // The list is shared by the whole process; restoring it in the destructor also covers a test
  // that leaves early through a failed ASSERT.
  ~QuickRetries() { deployRetryBackoff() = saved; }
};

// Each case lists one more success than a correct client may reach, or ends in the success it must
// reach. For 503, 503, 503, 202 the third answer is final; a fourth attempt would get the 202 and
// turn ok true.
TEST(DeployTest, BusyGatewayIsAskedAgainWithTheSameKey) {
  QuickRetries quick;
  struct Case {
    std::vector<int> statuses;  // the gateway's answers, in order
    size_t attempts;
    bool ok;
  } cases[] = {
      {{503, 202}, 2, true},
      {{502, 504, 200}, 3, true},
      {{503, 503, 503, 202}, 3, false},  // two retries, then the last answer stands
      {{500, 202}, 1, false},            // not a busy gateway: no retry
      {{401, 202}, 1, false},
  };
  for (const Case& c : cases) {
    FakeGateway gw;
    std::mutex mu;
    std::vector<std::string> keys;
    gw.server().Post("/deploy", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      keys.push_back(req.get_header_value("Idempotency-Key"));
      // The key was pushed just above, so the first request reads index 0 and the second index 1.
      res.status = c.statuses[keys.size() - 1];
      res.set_content(res.status < 300 ? R"({"deployment_id":7,"task":{"id":"t"}})" : "busy",
                      "application/json");
    });
    gw.start();
    auto r = New(gw.url(), "reg", "t").Deploy(base::Context::Background(), "web", {}, "", {});
    EXPECT_EQ(r.has_value(), c.ok) << ::testing::PrintToString(c.statuses);
    if (r) {
      EXPECT_EQ(r->DeploymentID, 7);
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(keys.size(), c.attempts) << ::testing::PrintToString(c.statuses);
    // A new key per attempt would make the gateway see separate deployments, so each attempt must
    // repeat the first key.
    for (const std::string& k : keys) EXPECT_EQ(k, keys.front());
    EXPECT_EQ(keys.front().size(), 36u);
  }
}

// QuickRetries is left out on purpose: the first wait has to be the real 500 ms for the time limit
// below to prove anything.
TEST(DeployTest, CancellationEndsTheWaitBetweenAttempts) {
  FakeGateway gw;
  std::atomic<int> calls = 0, answered = 0;
  gw.server().Post("/deploy", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.status = 503;
  });
  // The server logs an exchange once its answer is written.
  gw.server().set_logger([&](const httplib::Request&, const httplib::Response&) { ++answered; });
  gw.start();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The first attempt has been answered: the client goes on to wait before the next one.
  testing::CancelLater canceller(cancel, [&] { return answered.load() >= 1; });
  auto r = New(gw.url(), "reg", "t").Deploy(ctx, "web", {}, "", {});
  auto returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(canceller.happened()) << "no attempt reached the gateway";
  ASSERT_FALSE(r);
  // Cut short in the wait, the deploy reports the attempt it made.
  EXPECT_EQ(r.error().message(), "POST /deploy returned 503: ");
  // Well under the 500 ms wait, so a client that sleeps through the cancellation fails here, with
  // some room left for a slow machine.
  EXPECT_LT(returned - canceller.at(), std::chrono::milliseconds(350));
  EXPECT_EQ(calls.load(), 1);
}

// With three 503 answers the retries run out and the last one is reported with its body unchanged,
// newline included. The "/bad" route answers 200 with broken JSON, which must surface as a parse
// error and not as a failure to reach the server.
TEST(DeployTest, ErrorsCarryMethodPathStatusAndBody) {
  QuickRetries quick;
  FakeGateway gw;
  gw.server().Post("/deploy", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("upstream down\n", "text/plain");
  });
  gw.server().Post("/bad", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{not json", "application/json");
  });
  gw.start();
  auto r = New(gw.url(), "reg", "t").Deploy(base::Context::Background(), "web", {}, "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "POST /deploy returned 503: upstream down\n");

  nlohmann::json out;
  auto st = New(gw.url(), "reg", "t")
                .requestJSONHeaders(base::Context::Background(), "POST", "/bad", {}, nullptr, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find("cannot reach"), std::string::npos);
}

TEST(DeployTest, TransportFailureNamesTheURLAndKeepsTheNetworkMarker) {
  int port;
  {
    FakeGateway gw;  // a port that was just free and is now closed
    gw.start();
    port = std::stoi(gw.url().substr(gw.url().rfind(':') + 1));
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  // No answer leaves the status at 0, which is not retried, so this test needs no shortened waits.
  auto r = New(url, "reg", "t").Deploy(base::Context::Background(), "web", {}, "", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot reach API at " + url + "/deploy: "))
      << r.error().message();
  // The marker must still be found after the client has put its own text in front of the error.
  EXPECT_NE(r.error().find<base::NetworkError>(), nullptr);
}

// The caller's name is in lower case and the default is not, so this covers the comparison that
// ignores case as well as the replacement.
TEST(DeployTest, ExtraHeadersReplaceDefaults) {
  FakeGateway gw;
  std::vector<std::string> types;
  gw.server().Post("/x", [&](const httplib::Request& req, httplib::Response&) {
    // Collects each value sent under the name; a default that was kept beside the caller's header
    // would show up as a second entry.
    for (auto [it, end] = req.headers.equal_range("Content-Type"); it != end; ++it) {
      types.push_back(it->second);
    }
  });
  gw.start();
  nlohmann::ordered_json body = {{"a", 1}};
  auto st = New(gw.url(), "reg", "t")
                .requestJSONHeaders(base::Context::Background(), "POST", "/x",
                                    {{"content-type", "application/vnd.x+json"}}, &body, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(types, std::vector<std::string>{"application/vnd.x+json"});
}

}  // namespace
}  // namespace zemko::platform::backends
