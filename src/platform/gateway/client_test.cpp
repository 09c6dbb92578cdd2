/*
 * Runs the API client against an HTTP server on the loopback interface, so that paths, headers,
 * statuses and cancellation pass through the real transport. A client test starts a FakeAPI of its
 * own and points a client at its origin; the handlers record what arrived or shape the answer, and
 * the test then checks the result or the error text. The origin and task tests call plain
 * functions and need no server.
 */
#include "platform/gateway/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/http.h"
#include "support/cancel_later.h"
#include "support/loopback_server.h"

namespace zemko::platform::gateway {
namespace {

// A plain-HTTP stand-in for the platform API, serving from the start.
class FakeAPI : public testing::LoopbackServer {
 public:
  // Started in the constructor, so origin() names a live port at once. Handlers are added to the
  // running server and must be in place before the client's first call.
  FakeAPI() { start(); }
  std::string origin() const { return url(); }
};

// The second case shows that a path within the origin is kept and only the slash at its end goes.
TEST(OriginTest, Normalize) {
  EXPECT_EQ(NormalizeOrigin("  https://x.example///  "), "https://x.example");
  EXPECT_EQ(NormalizeOrigin("https://x.example/base/"), "https://x.example/base");
}

TEST(ClientTest, EnvOriginIsNormalisedAndRequestCarriesBearer) {
  FakeAPI api;
  std::string seen_path, seen_auth;
  // Matches any path, so a wrong one shows up in seen_path instead of as a 404.
  api.server().Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    seen_path = req.path;
    seen_auth = req.get_header_value("Authorization");
    // The "count" key is there to be ignored: only "projects" is read from the wrapper.
    res.set_content(
        R"({"projects":[{"name":"a","slug":"a-1","gateway_url":"https://g"}],"count":1})",
        "application/json");
  });
  ::setenv("ZEMKO_PLATFORM_URL", ("  " + api.origin() + "///  ").c_str(), 1);
  // New reads the variable here and the client keeps the result, so it can be unset before the
  // request. The environment belongs to the whole process and would otherwise reach later tests.
  Client c = New("tok");
  ::unsetenv("ZEMKO_PLATFORM_URL");
  EXPECT_EQ(c.BaseURL(), api.origin());
  auto projects = c.ListProjects(base::Context::Background());
  ASSERT_TRUE(projects) << projects.error().message();
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ((*projects)[0].Slug, "a-1");
  EXPECT_EQ(seen_path, "/api/projects");
  EXPECT_EQ(seen_auth, "Bearer tok");
}

TEST(ClientTest, CreateProjectNameRule) {
  FakeAPI api;
  // Atomic because the handler runs on a server thread. The count shows whether a refused name was
  // sent.
  std::atomic<int> requests{0};
  api.server().Post("/api/projects", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
    // The request body serves as the answer too: {"name":...} decodes as a Project whose other
    // fields stay empty.
    res.set_content(req.body, "application/json");
  });
  Client c = NewAt(api.origin(), "t");
  auto ctx = base::Context::Background();
  // "a" and 62 more make 63 characters, the longest name allowed; the first bad name below has 64.
  EXPECT_TRUE(c.CreateProject(ctx, "a" + std::string(62, 'b')));
  EXPECT_EQ(requests.load(), 1);
  for (std::string bad :
       {"a" + std::string(63, 'b'), std::string("1abc"), std::string("-abc"), std::string("Abc"),
        std::string("a_b"), std::string(""), std::string(" abc")}) {
    auto r = c.CreateProject(ctx, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrInvalidProjectName()));
  }
  // Still the one request of the valid name, so the bad ones were stopped in the client.
  EXPECT_EQ(requests.load(), 1);
  auto r = c.CreateProject(ctx, "Bad");
  EXPECT_EQ(r.error().message(),
            "create project \"Bad\": not a valid project name: must match ^[a-z][a-z0-9-]{0,62}$ "
            "(a lowercase letter, then lowercase letters, digits and dashes)");
}

TEST(ClientTest, CreateProjectStatusErrors) {
  FakeAPI api;
  // The handler reads this by reference; it changes only between the two calls, when no request is
  // under way.
  int status = 409;
  api.server().Post("/api/projects", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("server says no", "text/plain");
  });
  Client c = NewAt(api.origin(), "t");
  // "dup" passes the name rule, so this error comes from the server's 409. The server's own text
  // is dropped in favour of the fixed one.
  auto r = c.CreateProject(base::Context::Background(), "dup");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrProjectExists()));
  EXPECT_EQ(r.error().message(),
            "create project \"dup\": a project with that name already exists on this account");
  status = 400;
  // Any other status keeps the general error, with the method, the path and the server's text.
  r = c.CreateProject(base::Context::Background(), "dup");
  EXPECT_EQ(r.error().message(), "POST /api/projects returned 400: server says no");
}

TEST(ClientTest, EmptySuccessBodyIsADecodeErrorAndNamesAreEscaped) {
  FakeAPI api;
  std::string target;
  api.server().Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    // target is the request line's path as sent, whereas httplib's path is already decoded and
    // would hide the escaping.
    target = req.target;
    // 204 lies within 200 to 299, so it passes the status check and the missing body fails in the
    // JSON parser instead.
    res.status = 204;
  });
  Client c = NewAt(api.origin(), "t");
  auto r = c.Service(base::Context::Background(), "proj", "a/b c");
  ASSERT_FALSE(r);
  EXPECT_EQ(target, "/api/projects/proj/services/a%2Fb%20c");
  // Only the start is compared, since the rest is the JSON library's own wording.
  EXPECT_TRUE(
      r.error().message().starts_with("decode /api/projects/proj/services/a%2Fb%20c response: "));
}

TEST(ClientTest, TransportFailureCarriesNetworkErrorAndNoToken) {
  int port;
  {
    FakeAPI api;  // bound then closed: nothing listens on this port any more
    // Cuts at the last colon, because the scheme has one as well.
    port = std::stoi(api.origin().substr(api.origin().rfind(':') + 1));
  }
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  Client c = NewAt(origin, "secret-token-value");
  auto r = c.ProjectVolumes(base::Context::Background(), "p");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot reach platform API at " + origin + ": "));
  // The cause must stay findable in the chain, not just be part of the text.
  EXPECT_NE(r.error().find<base::NetworkError>(), nullptr);
  // The token travels in a request header, and error texts may end up in logs or on a terminal.
  EXPECT_EQ(r.error().message().find("secret-token-value"), std::string::npos);
}

TEST(ClientTest, CancellationAbortsRequest) {
  FakeAPI api;
  // Set on a server thread and read by the canceller's condition.
  std::atomic<bool> arrived{false};
  // A server slow to answer: the request is cancelled once it has arrived.
  api.server().Get(R"(.*)", [&](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    // Longer than the 1000 ms allowed below, so a call that sat out the answer would fail the
    // test.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("{}", "application/json");
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testing::CancelLater canceller(cancel, [&] { return arrived.load(); });
  auto r = NewAt(api.origin(), "t").ProjectServices(ctx, "p");
  // Taken straight after the call, so that the checks in between do not count towards the time.
  auto returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(canceller.happened()) << "the request never arrived";
  ASSERT_FALSE(r);
  EXPECT_LT(returned - canceller.at(), std::chrono::milliseconds(1000));
  // Both are in the chain: a caller can tell a cancellation from other failures and still see that
  // it happened in the transport.
  EXPECT_TRUE(r.error().is(base::Canceled()));
  EXPECT_NE(r.error().find<base::NetworkError>(), nullptr);
}

TEST(ClientTest, GetErrorStatusKeepsPathAndBody) {
  FakeAPI api;
  api.server().Get(R"(.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("upstream down", "text/plain");
  });
  auto r =
      NewAt(api.origin(), "t").DeploymentTask(base::Context::Background(), "p", "web", 7, "t1");
  // Pins the place of all four values in the path: project, service, deployment number and task.
  EXPECT_EQ(base::ErrorText(r),
            "GET /api/projects/p/services/web/deployments/7/tasks/t1 returned 503: upstream down");
}

TEST(TaskTest, DoneAndProgress) {
  // Tasks are filled by position: state, active step, steps, error. The rows cover an absent task,
  // a step with and without a label, a failure with an empty, a given and no message, and a state
  // the client does not know.
  struct Case {
    std::optional<Task> task;
    bool ended;
    std::string failure;
    std::string progress;
  } cases[] = {
      {std::nullopt, false, "", "queued"},
      {Task{"queued"}, false, "", "queued"},
      {Task{"running", "pull", {{"pull", "Pulling image"}}}, false, "", "Pulling image"},
      {Task{"running", "pull", {{"other", "x"}, {"pull", ""}}}, false, "", "pull"},
      {Task{"succeeded"}, true, "", "succeeded"},
      {Task{"failed", "", {}, TaskError{""}}, true, "the deployment task failed", "failed"},
      {Task{"failed", "", {}, TaskError{"boom"}}, true, "boom", "failed"},
      {Task{"failed"}, true, "the deployment task failed", "failed"},
      {Task{"superseded"}, true, "a newer deployment superseded this one", "superseded"},
      {Task{"weird"}, true, "unknown task state \"weird\"", "weird"},
  };
  for (const auto& c : cases) {
    auto [ended, failure] = Done(c.task);
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(Progress(c.task), c.progress);
  }
}

}  // namespace
}  // namespace zemko::platform::gateway
