// zemko status against the local platform: a linked project with a deployed service and a
// volume, one service, an unreachable platform, the override URL, and missing sign-in; and
// against a loopback stand-in for the one case the local platform cannot fake (volumes failing
// on their own).
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "platform_fixture.h"
#include "support/loopback_server.h"

namespace zemko::e2e {
namespace {

class StatusCommandTest : public PlatformTest {
 protected:
  // Creates project "shop", links the project folder to it and deploys a service "web" with a
  // volume straight through the gateway; returns the token.
  std::string deployed() {
    std::string token = dev_->Token();
    slug_ = dev_->CreateLinkedProject(project_, "shop");
    json body = {{"target_name", "web"},
                 {"config",
                  {{"public_ports", {{{"port", 8080}, {"type", "http"}}}},
                   {"volume", {{"name", "web.data"}, {"mount_path", "/data"}, {"size_gb", 2}}}}}};
    auto resp = dev_->Request("POST", "/gw/" + slug_ + "/deploy", body.dump(), token);
    EXPECT_EQ(resp.status, 202) << resp.body;
    return token;
  }
  std::string slug_;
};

TEST_F(StatusCommandTest, ProjectAndOneService) {
  std::string token = deployed();
  ProcessResult r = Zemko({"status"}, token);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("project"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("shop"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("platform"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(dev_->origin()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("web"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nvolume "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  size "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;

  r = Zemko({"status", "web"}, token);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("web"), std::string::npos);
  EXPECT_EQ(r.out.find("\nvolume "), std::string::npos) << "one service shows no volumes\n"
                                                        << r.out;

  // A name the project does not have is the user's slip: a usage error that lists the services.
  dev_->Request("POST", "/gw/" + slug_ + "/deploy", json{{"target_name", "api"}}.dump(), token);
  r = Zemko({"status", "nope"}, token);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("error      usage\n  message  no service \"nope\" in project \"shop\" "
                       "(have: api, web)\n"),
            std::string::npos)
      << r.out;
}

// A service whose rollout failed shows why, as its deployment task says, in the text report and
// in --json's "failure".
TEST_F(StatusCommandTest, FailedServiceShowsItsTaskError) {
  std::string token = dev_->Token();
  slug_ = dev_->CreateLinkedProject(project_, "shop");
  dev_->Admin("/admin/faults", {{"task", "fail"}});
  auto resp =
      dev_->Request("POST", "/gw/" + slug_ + "/deploy", json{{"target_name", "api"}}.dump(), token);
  ASSERT_EQ(resp.status, 202) << resp.body;
  const std::string id = json::parse(resp.body)["task"]["id"];
  const int64_t deployment = json::parse(resp.body)["deployment_id"];
  // The platform's task fails after its steps: move its clock past them.
  dev_->Admin("/admin/faults", {{"advance_ms", 60000}});
  const std::string taskPath =
      "/api/projects/shop/services/api/deployments/" + std::to_string(deployment) + "/tasks/" + id;
  ASSERT_EQ(
      json::parse(dev_->Request("GET", taskPath, "", token).body, nullptr, false)["task"]["state"],
      "failed");
  const std::string why = "rollout failed: the new version did not become healthy (injected fault)";

  ProcessResult r = Zemko({"status", "api"}, token);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  status     failed\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  error      " + why + "\n"), std::string::npos) << r.out;

  r = Zemko({"status", "--json"}, token);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  json doc = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  ASSERT_EQ(doc["services"].size(), 1u) << r.out;
  EXPECT_EQ(doc["services"][0]["failure"],
            (json{{"kind", "deploy_failed"}, {"message", why}, {"retryable", true}}));
}

// A token in ZEMKO_ACCESS_TOKEN that the platform refuses: signing in again would not help while
// the variable is set, so the advice names it; `auth status` says the variable is in force.
TEST_F(StatusCommandTest, RefusedEnvironmentToken) {
  deployed();
  ProcessResult r = Zemko({"status"}, "not-a-valid-token");
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("the platform refused the access token in ZEMKO_ACCESS_TOKEN \u2014 set it "
                       "to a valid token, or unset it to use the session of `zemko auth login`"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("run `zemko auth login`"), std::string::npos) << r.out;

  r = Zemko({"auth", "status"}, dev_->Token());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      r.out.starts_with("Using ZEMKO_ACCESS_TOKEN: it overrides the stored sessions.\n"
                        "  sub: user:dev@zemko.localhost\n"))
      << r.out;
  EXPECT_NE(r.out.find("No stored session.\n"), std::string::npos) << r.out;
}

// --json writes the same report as one document on standard output, and nothing else.
TEST_F(StatusCommandTest, JSONDocument) {
  std::string token = deployed();
  ProcessResult r = Zemko({"status", "--json"}, token);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  json doc = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  EXPECT_EQ(doc["project"], "shop");
  EXPECT_EQ(doc["platform"], dev_->origin());
  EXPECT_FALSE(doc.contains("deployable"));
  EXPECT_EQ(doc["volumes"], json::parse(R"([{"name":"web.data","size_gb":2,"state":"attached",)"
                                        R"("service_name":"web"}])"));
  ASSERT_EQ(doc["services"].size(), 1u);
  json web = doc["services"][0];
  EXPECT_EQ(web["name"], "web");
  EXPECT_EQ(web["version"], 1);
  EXPECT_EQ(web["image_digest"], "");
  EXPECT_EQ(web["mounts"], json::parse(R"([{"volume":"web.data","mount_path":"/data"}])"));
  EXPECT_EQ(web["endpoints"][0]["port"], 8080);
  EXPECT_EQ(web["warnings"],
            json::parse(R"(["no image digest was given; deploying the latest tag"])"));
  EXPECT_EQ(web["failure"], nullptr);
  EXPECT_EQ(doc["error"], nullptr);
  EXPECT_EQ(doc["exit_status"], 0);

  dev_->Admin("/admin/faults", {{"fail_requests", 1}});
  r = Zemko({"status", "--json"}, token);
  EXPECT_EQ(r.status, 9) << r.out << r.err;
  doc = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out;
  // The failing request is the linked gateway's confirmation, before the project is read.
  EXPECT_TRUE(doc.contains("project")) << r.out;
  EXPECT_EQ(doc["services"], json::array());
  EXPECT_EQ(doc["error"]["code"], "unreachable");
  EXPECT_EQ(doc["error"]["retryable"], true);
  EXPECT_NE(doc["error"]["message"].get<std::string>().find(" 503"), std::string::npos);
  EXPECT_EQ(doc["exit_status"], 9);
}

TEST_F(StatusCommandTest, FailureTable) {
  std::string token = deployed();
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    bool with_token;
    int exit;
    std::vector<std::string> out;
  };
  std::vector<Case> cases = {
      {"not signed in", {}, false, 3, {"error", "auth", "no access token for platform"}},
      {"override carries no project",
       {{"ZEMKO_PROJECT_URL", dev_->origin() + "/gw/" + slug_}},
       true,
       4,
       {"not_linked", "this directory is not linked to a project. Run `zemko link` first"}},
      {"linked elsewhere",
       {{"ZEMKO_PLATFORM_URL", "https://127.0.0.1:1"}},
       true,
       4,
       {"not_linked", "this directory is linked to platform"}},
  };
  for (const Case& c : cases) {
    ProcessOptions opts;
    opts.env = Env(c.with_token ? token : "");
    for (const auto& [k, v] : c.env) opts.env[k] = v;
    opts.cwd = project_;
    ProcessResult r = testing::RunProcess({testing::ZemkoBin(), "status"}, opts);
    EXPECT_EQ(r.status, c.exit) << c.name << "\n" << r.out << r.err;
    for (const std::string& want : c.out) {
      EXPECT_NE(r.out.find(want), std::string::npos) << c.name << ": " << want << "\n" << r.out;
    }
  }

  // The project list that confirms the linked gateway passes; the service read fails.
  dev_->Admin("/admin/faults", {{"pass_requests", 1}, {"fail_requests", 1}});
  ProcessResult r = Zemko({"status"}, token);
  EXPECT_EQ(r.status, 9) << r.out << r.err;
  EXPECT_NE(r.out.find("unreachable"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("retryable"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("shop"), std::string::npos) << "project row stays\n" << r.out;

  // Standard output that cannot be written: the report is lost, so the error goes to standard
  // error and the status says so.
  ProcessOptions full;
  full.env = Env(token);
  full.cwd = project_;
  r = testing::RunProcess({"/bin/sh", "-c", "exec \"$0\" status >/dev/full", testing::ZemkoBin()},
                          full);
  EXPECT_EQ(r.status, 70) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  r = testing::RunProcess(
      {"/bin/sh", "-c", "exec \"$0\" status --json >/dev/full", testing::ZemkoBin()}, full);
  EXPECT_EQ(r.status, 70) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("Error: write to standard output failed")) << r.err;

  testing::WriteFile(project_ + "/.zemko/deploy.json", "{not json");
  r = Zemko({"status"}, token);
  EXPECT_EQ(r.status, 70) << r.out << r.err;
  EXPECT_NE(r.out.find("internal"), std::string::npos) << r.out;

  std::filesystem::remove_all(project_ + "/.zemko");
  r = Zemko({"status"}, token);
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("\nerror")) << "no project row\n" << r.out;
  EXPECT_NE(r.out.find("not_linked"), std::string::npos) << r.out;
}

// A plain-HTTP platform whose volume list fails while everything else answers.
TEST(StatusVolumesTest, VolumeReadFailureStillReportsServices) {
  testing::LoopbackServer platform;
  httplib::Server& api = platform.server();
  std::string origin;
  api.Get("/api/projects", [&origin](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        json{{"projects", {{{"name", "shop"}, {"slug", "shop-1"}, {"gateway_url", origin}}}}}
            .dump(),
        "application/json");
  });
  api.Get("/api/projects/shop", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"services":[{"service_name":"web","status":"running"}]})",
                    "application/json");
  });
  api.Get("/api/projects/shop/services/web", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"service_name":"web","status":"running","kind":""})", "application/json");
  });
  api.Get("/api/projects/shop/volumes",
          [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  origin = platform.url();
  platform.start();

  std::string root = testing::MakeTempDir("zemko-status-e2e-");
  std::filesystem::create_directories(root + "/p/.zemko");
  testing::WriteFile(root + "/p/.zemko/deploy.json", json{{"project_slug", "shop-1"},
                                                          {"project_name", "shop"},
                                                          {"gateway_url", origin},
                                                          {"platform_url", origin}}
                                                         .dump());
  ProcessOptions opts;
  opts.env = {{"HOME", root},
              {"ZEMKO_ACCESS_TOKEN", "tok"},
              {"ZEMKO_PLATFORM_URL", origin},
              {"ZEMKO_PROJECT_URL", std::nullopt},
              {"http_proxy", std::nullopt}};
  ProcessResult r =
      testing::RunProcess({testing::ZemkoBin(), "status", "--dir", root + "/p"}, opts);
  testing::RemoveAll(root);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("web"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("running"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zemko::e2e
