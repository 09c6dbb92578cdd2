/*
 * Runs the three read functions against an HTTP server on the loopback interface. A test registers
 * its canned replies, starts the server and passes a target built from the server's address, so
 * requests, JSON parsing and error classification are all exercised together.
 */
#include "platform/observe/observe.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "platform/stage/stage.h"
#include "support/loopback_server.h"

namespace zemko::platform::observe {
namespace {

using namespace std::chrono_literals;

// Tests register their handlers before calling start().
class ObserveTest : public ::testing::Test {
 protected:
  void start() { api_.start(); }
  std::string url() const { return api_.url(); }
  // An empty `project` gives a target whose stage carries no project name.
  Target target(const std::string& project = "proj") const {
    return Target{backends::New(url(), "reg", "tok"), stage::Stage(url(), project), "linux/amd64",
                  gateway::NewAt(url(), "tok"), url()};
  }

  zemko::testing::LoopbackServer api_;
  // Refers into `api_`, so it must stay declared after it: members are initialised in order of
  // declaration.
  httplib::Server& server_ = api_.server();
};

// The list has "web" before "api", so the expected order can only come from sorting.
TEST_F(ObserveTest, ProjectSortsAndKeepsUnreadServices) {
  server_.Get("/api/projects/proj", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"services":[{"service_name":"web","status":"crashed"},)"
                    R"({"service_name":"api","status":"running"}]})",
                    "application/json");
  });
  server_.Get("/api/projects/proj/services/api",
              [](const httplib::Request&, httplib::Response& res) {
                // The status differs from the summary's "running", which shows that the detail
                // wins when it can be read.
                res.set_content(R"({"service_name":"api","status":"healthy","kind":"stateful"})",
                                "application/json");
              });
  // With this 404 the service keeps "crashed" from the summary.
  server_.Get("/api/projects/proj/services/web",
              [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // "z.data" comes first to show that volumes are not sorted, and the null members must turn into
  // empty strings.
  server_.Get("/api/projects/proj/volumes", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"volumes":[{"name":"z.data","size_gb":3,"state":"attached","mount_path":"/d",)"
        R"("service_name":"api"},{"name":"a.data","size_gb":1,"state":"unattached",)"
        R"("mount_path":null,"service_name":null}]})",
        "application/json");
  });
  start();
  task::Task root = task::New("status");
  auto services = Project(base::Context::Background(), target(), root);
  ASSERT_TRUE(services) << services.error().message();
  ASSERT_EQ(services->size(), 2u);
  EXPECT_EQ((*services)[0].Name, "api");
  EXPECT_EQ((*services)[0].Status, "healthy");
  EXPECT_EQ((*services)[0].Kind, "stateful");
  EXPECT_EQ((*services)[1].Name, "web");
  EXPECT_EQ((*services)[1].Status, "crashed");
  // Only the project is logged, not each service.
  EXPECT_EQ(root.Snapshot().Lines, std::vector<std::string>{"reading proj"});

  auto volumes = Volumes(base::Context::Background(), target());
  ASSERT_TRUE(volumes);
  ASSERT_EQ(volumes->size(), 2u);
  EXPECT_EQ((*volumes)[0].Name, "z.data");
  EXPECT_EQ((*volumes)[0].ServiceName, "api");
  EXPECT_EQ((*volumes)[1].ServiceName, "");
  EXPECT_EQ((*volumes)[1].MountPath, "");

  // The same 404 that Project tolerated is an error when the service is asked for by name.
  auto one = Service(base::Context::Background(), target(), "web");
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().message().starts_with(
      "read service web: GET /api/projects/proj/services/web returned 404"))
      << one.error().message();
  EXPECT_EQ(one.error().find<Failure>()->Kind, kKindDeploy);
}

// The two status codes fall on either side of the retry rule: 503 means unreachable and worth
// retrying, 500 a deploy failure that is not.
TEST_F(ObserveTest, FailuresAreClassified) {
  server_.Get("/api/projects/proj",
              [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  server_.Get("/api/projects/proj/volumes",
              [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  start();
  // A default-made task is enough here, although Project logs to it before the request.
  auto services = Project(base::Context::Background(), target(), {});
  ASSERT_FALSE(services);
  EXPECT_TRUE(services.error().message().starts_with("read project proj: "));
  EXPECT_EQ(services.error().find<Failure>()->Kind, kKindUnreachable);
  EXPECT_TRUE(services.error().find<Failure>()->Retryable);
  auto volumes = Volumes(base::Context::Background(), target());
  ASSERT_FALSE(volumes);
  EXPECT_TRUE(volumes.error().message().starts_with("read volumes of proj: "));
  EXPECT_EQ(volumes.error().find<Failure>()->Kind, kKindDeploy);
  EXPECT_FALSE(volumes.error().find<Failure>()->Retryable);
}

// The server is never started: the missing name has to be noticed before any request, or the
// errors would speak of a failed connection.
TEST_F(ObserveTest, OverrideWithoutProjectNameIsNotLinked) {
  const std::string text = "this directory is not linked to a project. Run `zemko link` first";
  auto p = Project(base::Context::Background(), target(""), {});
  auto v = Volumes(base::Context::Background(), target(""));
  auto s = Service(base::Context::Background(), target(""), "web");
  // All three functions must give the same text and kind, as the check is shared.
  for (const base::Error& e : {p.error(), v.error(), s.error()}) {
    EXPECT_EQ(e.message(), text);
    EXPECT_EQ(e.find<Failure>()->Kind, kKindNotLinked);
    EXPECT_FALSE(e.find<Failure>()->Retryable);
  }
}

}  // namespace
}  // namespace zemko::platform::observe
