/*
 * Checks how errors and platform records are turned into failure kinds and states, and how a
 * project folder, the environment and the platform's answers become a deploy target. The first
 * tests build their errors and records by hand and need no server. The later ones share a fixture
 * with a temporary home and project folder, cleared environment variables and a loopback server
 * that records each project-list request. A typical case saves a link file, sets variables, calls
 * EnsureLinked, ResolveTarget or CheckAccess, then compares the result and often the number of
 * requests. Environment variables belong to the whole process, so these cases must not run on
 * parallel threads of one process.
 */
#include "platform/target.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/http.h"
#include "platform/auth/store.h"
#include "platform/backends/push.h"
#include "platform/classify.h"
#include "platform/link/link.h"
#include "platform/state.h"
#include "support/loopback_server.h"

namespace zemko::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope, so a test can rule out whatever the caller's
  // shell had set.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* v = std::getenv(name)) old_ = v;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // An empty optional means the variable did not exist and is unset again, while a variable that
  // was set to an empty string gets that empty string back.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClassifyTest, AuthFailuresSayHowToSignIn) {
  // The advice differs when ZEMKO_ACCESS_TOKEN is set, so a token in the shell that runs the tests
  // would break the expected text.
  ScopedEnv noToken("ZEMKO_ACCESS_TOKEN", nullptr);
  // The format is filled with the name and the inner error, giving "deploy web: POST /deploy
  // returned 401: bad token"; the auth kind then adds a newline and the sign-in advice.
  base::Error refused = fail(kKindAuth, false, "deploy {}: {}", "web",
                             base::Error("POST /deploy returned 401: bad token"))
                            .AsError();
  EXPECT_EQ(refused.message(),
            "deploy web: POST /deploy returned 401: bad token\nthe platform refused the access "
            "token \u2014 run `zemko auth login`");
  // ASSERT ends the test on a null pointer, which the next line would otherwise dereference.
  ASSERT_NE(refused.find<Failure>(), nullptr);
  EXPECT_EQ(refused.find<Failure>()->Kind, kKindAuth);
  // Advice already given is not repeated; other kinds get none.
  EXPECT_EQ(notSignedIn(gateway::DefaultOrigin()).message(),
            "no access token found. Run `zemko auth login` or set ZEMKO_ACCESS_TOKEN");
  // A deploy failure keeps its text exactly as given.
  EXPECT_EQ(failWith(kKindDeploy, false, base::Error("returned 500")).message(), "returned 500");
}

// While ZEMKO_ACCESS_TOKEN is set, signing in again cannot help: the advice names the variable.
TEST(ClassifyTest, RefusedEnvironmentTokenNamesTheVariable) {
  ScopedEnv token("ZEMKO_ACCESS_TOKEN", "t0ken");
  // The same kind as in the test above, but with the token taken from the environment, so the
  // second line of the message changes and the first does not.
  base::Error refused =
      failWith(kKindAuth, false, base::Error("access token check: GET /api/projects returned 401"));
  EXPECT_EQ(refused.message(),
            "access token check: GET /api/projects returned 401\nthe platform refused the access "
            "token in ZEMKO_ACCESS_TOKEN \u2014 set it to a valid token, or unset it to use the "
            "session of `zemko auth login`");
}

// The status travels as a payload beside the text, so a case can make the two disagree. In "500
// quoting 401" the text contains 401 but the payload says 500, and the error keeps its default
// kind.
base::Error withStatus(std::string text, long status) {
  return base::Error::WithPayload(std::move(text), base::HttpStatus{status});
}

// The payload holds the daemon's bare words, while the message puts "push failed: " in front of
// them.
base::Error daemonSaid(const std::string& words) {
  return base::Error::WithPayload("push failed: " + words, backends::DaemonPushError{words});
}

// Each row gives Classify an error and a default kind, and states the kind and retry flag expected
// back.
TEST(ClassifyTest, Table) {
  struct Case {
    std::string name;
    base::Error err;
    // The kind to fall back on when nothing in the error decides. It also affects the retry flag:
    // the same plain error is retryable as a push and not as a deploy.
    Kind def;
    Kind kind;
    bool retryable;
  };
  // The first row wraps this error in more text with Errorf, so the row passes only if the payload
  // is still found through the wrapper.
  base::Error net = base::Error::WithPayload("Post \"https://x\": connection refused",
                                             base::NetworkError{"refused"});
  // Statuses 502, 503 and 504 mean unreachable and retryable, 401 and 403 mean auth, and the other
  // statuses listed keep the default kind. In the push rows a registry's 500 stays a retryable
  // push failure, whereas NotARegistry turns the retry flag off although a plain push error has it
  // on.
  std::vector<Case> cases = {
      {"network failure", base::Errorf("deploy web: {}", net), kKindDeploy, kKindUnreachable, true},
      {"503", withStatus("POST /deploy returned 503: down", 503), kKindDeploy, kKindUnreachable,
       true},
      {"502", withStatus("GET /x returned 502: ", 502), kKindPush, kKindUnreachable, true},
      {"504 wrapped", base::Errorf("read project p: {}", withStatus("GET /x returned 504: ", 504)),
       kKindDeploy, kKindUnreachable, true},
      {"500", withStatus("POST /deploy returned 500: boom", 500), kKindDeploy, kKindDeploy, false},
      {"401", withStatus("POST /deploy returned 401: invalid token", 401), kKindDeploy, kKindAuth,
       false},
      {"403", withStatus("GET /x returned 403: forbidden", 403), kKindDeploy, kKindAuth, false},
      // Messages whose words once decided the kind: only the status does.
      {"400 quoting port 5030",
       withStatus("POST /deploy returned 400: public port 5030 is already taken", 400), kKindDeploy,
       kKindDeploy, false},
      {"409 starting unauthorized",
       withStatus("POST /deploy returned 409: unauthorized: a deployment is under way", 409),
       kKindDeploy, kKindDeploy, false},
      {"500 quoting 401", withStatus("POST /deploy returned 500: upstream said 401: no", 500),
       kKindDeploy, kKindDeploy, false},
      {"no status, digits in text", base::Error("deploy web: returned 503: down"), kKindDeploy,
       kKindDeploy, false},
      {"no status, words in text", base::Error("unauthorized: nope"), kKindDeploy, kKindDeploy,
       false},
      // The daemon's words about a failed push.
      {"registry refused the login", daemonSaid("unauthorized: authentication required"), kKindPush,
       kKindAuth, false},
      {"registry denied", daemonSaid("denied: requested access to the resource is denied"),
       kKindPush, kKindAuth, false},
      {"registry behind a down gateway (20.10)",
       daemonSaid("received unexpected HTTP status: 503 Service Unavailable"), kKindPush,
       kKindUnreachable, true},
      {"registry behind a down gateway (current)",
       daemonSaid("unexpected status from PUT request to https://r/v2/x/manifests/latest: 502 "
                  "Bad Gateway"),
       kKindPush, kKindUnreachable, true},
      {"registry gave a 500", daemonSaid("received unexpected HTTP status: 500 Internal"),
       kKindPush, kKindPush, true},
      {"registry out of reach",
       daemonSaid("Get \"https://r/v2/\": dial tcp 10.0.0.1:443: i/o "
                  "timeout"),
       kKindPush, kKindUnreachable, true},
      {"not a registry",
       base::Error::WithPayload("\"h\" is not a container registry", backends::NotARegistry{"h"}),
       kKindPush, kKindPush, false},
      {"plain deploy", base::Error("plain"), kKindDeploy, kKindDeploy, false},
      {"plain push", base::Error("plain"), kKindPush, kKindPush, true},
  };
  for (const Case& c : cases) {
    Classified got = Classify(c.err, c.def);
    // EXPECT with the row's name lets the loop go on, so one run reports every row that differs.
    EXPECT_EQ(got.Kind, c.kind) << c.name;
    EXPECT_EQ(got.Retryable, c.retryable) << c.name;
  }
}

// The wording depends on the origin, while the checks on the default origin also pin the auth kind
// and the cleared retry flag.
TEST(NotSignedInTest, DefaultAndOtherOrigin) {
  base::Error def = notSignedIn(gateway::DefaultOrigin());
  EXPECT_EQ(def.message(),
            "no access token found. Run `zemko auth login` or "
            "set ZEMKO_ACCESS_TOKEN");
  ASSERT_NE(def.find<Failure>(), nullptr);
  EXPECT_EQ(def.find<Failure>()->Kind, kKindAuth);
  EXPECT_FALSE(def.find<Failure>()->Retryable);
  // For an origin other than the default, the text names it twice: as the platform that lacks a
  // token and as the ZEMKO_PLATFORM_URL value to log in with.
  EXPECT_EQ(notSignedIn("http://127.0.0.1:9").message(),
            "no access token for platform http://127.0.0.1:9. Run `zemko auth "
            "login` with "
            "ZEMKO_PLATFORM_URL=http://127.0.0.1:9, or set ZEMKO_ACCESS_TOKEN");
}

// Each task built here carries the warning "w1", which lets the tests see that warnings reach the
// service state both during a rollout and after it.
gateway::Task task(std::string state, std::string active, std::vector<gateway::TaskStep> steps) {
  gateway::Task t;
  t.State = std::move(state);
  t.ActiveStep = std::move(active);
  t.Steps = std::move(steps);
  t.Warnings = {"w1"};
  return t;
}

TEST(StateFromTest, DeployingAndWarnings) {
  // With no detail from the platform, the state still carries the name it was asked for and leaves
  // the status empty.
  EXPECT_EQ(StateFrom("web", std::nullopt).Name, "web");
  EXPECT_EQ(StateFrom("web", std::nullopt).Status, "");

  gateway::ServiceDetail d;
  d.Status = "deploying";
  d.Kind = "stateful";
  d.Entries = {{8080, "http", "web.example", 0}};
  d.Mounts = {{"data", "/data"}};
  // The 7, "active" and "quota" come back below as Version, Lifecycle and Holds.
  d.Deployment = gateway::Deployment{7, "active", {1, 1, 1}, {"quota"}, std::nullopt};
  // The active step "pull" matches the second step, so its label is shown after the task state:
  // "running: Pulling image".
  d.Deployment->Task = task("running", "pull", {{"build", "Building"}, {"pull", "Pulling image"}});
  ServiceState s = StateFrom("web", d);
  EXPECT_EQ(s.Status, "deploying");
  EXPECT_EQ(s.Kind, "stateful");
  EXPECT_EQ(s.Version, 7);
  EXPECT_EQ(s.Lifecycle, "active");
  ASSERT_TRUE(s.Replicas);
  EXPECT_EQ(s.Holds, std::vector<std::string>{"quota"});
  EXPECT_EQ(s.Endpoints.size(), 1u);
  EXPECT_EQ(s.Mounts.size(), 1u);
  EXPECT_EQ(s.Deploying, "running: Pulling image");
  EXPECT_EQ(s.Warnings, std::vector<std::string>{"w1"});
  EXPECT_EQ(s.Digest, "");

  // With no active step there is no label to add, and the text is the task state alone.
  d.Deployment->Task = task("running", "", {});
  EXPECT_EQ(StateFrom("web", d).Deploying, "running");

  // A finished task clears the Deploying text, but its warnings stay and no failure is recorded.
  d.Deployment->Task = task("succeeded", "", {});
  s = StateFrom("web", d);
  EXPECT_EQ(s.Deploying, "");
  EXPECT_EQ(s.Warnings, std::vector<std::string>{"w1"});
  EXPECT_FALSE(s.Failure);

  // A failed rollout keeps its task's reason.
  d.Deployment->Task = task("failed", "rollout", {});
  d.Deployment->Task->Error = gateway::TaskError{"health check failed"};
  d.Deployment->Task->Retryable = true;
  s = StateFrom("web", d);
  ASSERT_TRUE(s.Failure);
  EXPECT_EQ(s.Failure->Message, "health check failed");
  EXPECT_TRUE(s.Failure->Retryable);
}

// Fields the platform leaves null become empty strings, so code that reads a VolumeState has no
// optionals to unwrap for them.
TEST(VolumeStateFromTest, NullAttachmentIsEmpty) {
  VolumeState v = VolumeStateFrom({"db.data", 10, "unattached", std::nullopt, std::nullopt});
  EXPECT_EQ(v.Name, "db.data");
  EXPECT_EQ(v.SizeGB, 10);
  EXPECT_EQ(v.ServiceName, "");
  EXPECT_EQ(v.MountPath, "");
  // The last two values are the mount path and then the service name, the reverse of the order in
  // which they are checked below.
  v = VolumeStateFrom({"db.data", 1, "attached", "/data", "db"});
  EXPECT_EQ(v.ServiceName, "db");
  EXPECT_EQ(v.MountPath, "/data");
}

// Target resolution against a temporary project folder and home folder, with a plain-HTTP
// platform on loopback whose project list names the gateway of project "shop-1".
class TargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time in separate folders. The
    // removal that follows clears anything left by an earlier process that had the same id.
    root_ = fs::temp_directory_path() / ("zemko-target-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "proj");
    old_home_ = ::getenv("HOME") ? ::getenv("HOME") : "";
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    // Settings from the caller's shell would otherwise change which origin, token or gateway a
    // case resolves.
    for (const char* v : kVars) ::unsetenv(v);
    platform_.server().Get("/api/projects",
                           [this](const httplib::Request& req, httplib::Response& res) {
                             // httplib runs handlers on its own threads, so the lock keeps this
                             // push apart from the test thread's reads through requests().
                             std::lock_guard lock(mu_);
                             // The header is recorded before the failure branch, so a request
                             // answered with 503 counts as well.
                             requests_.push_back(req.get_header_value("Authorization"));
                             if (fail_list_) {
                               // A 503 is one of the statuses that ClassifyTest expects to be
                               // unreachable.
                               res.status = 503;
                               return;
                             }
                             // The list is serialised anew for each request, so a case can edit
                             // projects_ after SetUp and the next answer shows the change.
                             res.set_content(projects_.dump(), "application/json");
                           });
    platform_.start();
    origin_ = platform_.url();
    gateway_ = origin_ + "/gw/shop-1";
    // The entry at index 1 is the one the cases link to. Its gateway URL ends in a slash that
    // gateway_ lacks, so comparing it with a linked gateway works only if trailing slashes are
    // ignored.
    projects_ = {{"projects",
                  {{{"name", "other"}, {"slug", "other-2"}, {"gateway_url", origin_ + "/gw/o"}},
                   {{"name", "shop"}, {"slug", "shop-1"}, {"gateway_url", gateway_ + "/"}}}}};
  }
  void TearDown() override {
    // Clearing the variables here too keeps one case's settings from reaching tests outside this
    // fixture.
    for (const char* v : kVars) ::unsetenv(v);
    ::setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(root_);
  }
  std::string dir() const { return (root_ / "proj").string(); }
  size_t requests() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // SetUp and TearDown clear exactly these names. A case that sets another variable must add it
  // here, or the value leaks into later tests; HOME is handled separately.
  static constexpr const char* kVars[] = {"ZEMKO_PROJECT_URL", "ZEMKO_PLATFORM_URL",
                                          "ZEMKO_ACCESS_TOKEN", "ZEMKO_REGISTRY_HOST",
                                          "ZEMKO_PROJECT_DOMAIN"};
  fs::path root_;
  std::string old_home_;
  testing::LoopbackServer platform_;
  std::string origin_, gateway_;
  nlohmann::json projects_;
  // Guards requests_, which the server's handler appends to while a test may be counting.
  std::mutex mu_;
  std::vector<std::string> requests_;  // the Authorization header of each project-list request
  // While true, the project list is answered with 503 and no body; the server itself stays up.
  bool fail_list_ = false;
};

// Returns null when the error carries no Failure payload, which the last case below expects for a
// malformed override.
const Failure* failureOf(const base::Error& e) { return e.find<Failure>(); }

TEST_F(TargetTest, OverrideNeedsNoLinkAndIgnoresLinkedPlatform) {
  // The saved link names another gateway and another platform, so a value taken from it would show
  // up in the checks below.
  ASSERT_TRUE(link::Save(dir(), {"s", "n", "https://gw.example", "https://linked.example"}));
  // The override is the user's own choice: plain http to another host is honoured as it is, and
  // the platform is not asked about it.
  ::setenv("ZEMKO_PROJECT_URL", "http://10.1.2.3:7000/", 1);
  ::setenv("ZEMKO_ACCESS_TOKEN", "tok", 1);
  auto slug = EnsureLinked(base::Context::Background(), dir(), {});
  ASSERT_TRUE(slug);
  // The empty slug stands for the override; the linked slug "s" must not come back.
  EXPECT_EQ(*slug, "");
  auto t = ResolveTarget(base::Context::Background(), dir(), {});
  ASSERT_TRUE(t) << t.error().message();
  // ZEMKO_PLATFORM_URL is unset, so the origin falls back to the default instead of the linked
  // one.
  EXPECT_EQ(t->PlatformURL, gateway::DefaultOrigin());
  EXPECT_EQ(t->Client.apiURL(), "http://10.1.2.3:7000");
  EXPECT_EQ(t->Client.registryHost(), "10.1.2.3:7000");
  EXPECT_EQ(t->Platform, "linux/amd64");
  // An empty project name marks a target under the override, for which CheckAccess asks the
  // platform nothing.
  EXPECT_EQ(t->Stage.ProjectName(), "");
}

TEST_F(TargetTest, LinkedOriginAgainstEnvironment) {
  // The origin is saved with a trailing slash, yet the message expected below shows it without
  // one.
  ASSERT_TRUE(link::Save(dir(), {"shop-1", "shop", gateway_, origin_ + "/"}));
  ::setenv("ZEMKO_ACCESS_TOKEN", "tok", 1);
  ::setenv("ZEMKO_PLATFORM_URL", "https://b.example", 1);
  auto t = ResolveTarget(base::Context::Background(), dir(), {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "this directory is linked to platform " + origin_ +
                ", but ZEMKO_PLATFORM_URL selects https://b.example\nunset ZEMKO_PLATFORM_URL to "
                "act on the linked project, or run `zemko link` to re-point the directory");
  ASSERT_NE(failureOf(t.error()), nullptr);
  EXPECT_EQ(failureOf(t.error())->Kind, kKindNotLinked);

  ::setenv("ZEMKO_PLATFORM_URL", (origin_ + "/").c_str(), 1);
  // The linked origin and the variable now agree, and the resolved origin is the form without the
  // slash.
  t = ResolveTarget(base::Context::Background(), dir(), {});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->PlatformURL, origin_);
  EXPECT_EQ(t->Client.apiURL(), gateway_);
  // The registry host is the gateway's host with its port.
  EXPECT_EQ(t->Client.registryHost(), origin_.substr(7));
  EXPECT_EQ(t->Stage.ProjectName(), "shop");
  // Two resolutions ran but only the second reached the platform: the origin mismatch was found
  // without a request. ASSERT also guards back(), which is undefined on an empty vector.
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(requests_.back(), "Bearer tok");

  ::setenv("ZEMKO_REGISTRY_HOST", " reg.example/ ", 1);
  t = ResolveTarget(base::Context::Background(), dir(), {});
  ASSERT_TRUE(t);
  // The registry variable takes precedence over the gateway's host, and its surrounding spaces and
  // final slash are trimmed.
  EXPECT_EQ(t->Client.registryHost(), "reg.example");
}

// The link file travels with the project folder: only a gateway that the platform names for the
// linked project gets the token, and a file that names anything else fails before the token is
// sent anywhere it should not go.
TEST_F(TargetTest, LinkedGatewayMustBeTheOneThePlatformNames) {
  struct Case {
    std::string name;
    link::DeployConfig cfg;
    std::string want;      // in the error; empty for success
    size_t list_requests;  // project-list requests made
  };
  const std::string file = link::File(dir());
  const std::string again = " — run `zemko link` again";
  // Rows with a count of 0 fail on the form of the slug or URL alone. Rows with a count of 1 are
  // well formed, so only the platform's list can settle whether the gateway belongs to the linked
  // project.
  std::vector<Case> cases = {
      {"named gateway", {"shop-1", "shop", gateway_ + "/", origin_}, "", 1},
      {"another project's gateway",
       {"shop-1", "shop", origin_ + "/gw/o", origin_},
       "link file " + file + " names the gateway \"" + origin_ +
           "/gw/o\", which the platform does not name for project \"shop-1\"" + again,
       1},
      {"listener on this machine",
       {"shop-1", "shop", "http://127.0.0.1:9/", origin_},
       "names the gateway \"http://127.0.0.1:9\", which the platform does not name",
       1},
      {"slug of another account",
       {"theirs", "shop", "https://theirs.example", origin_},
       "link file " + file + " names the project \"theirs\", which this account does not have" +
           again,
       1},
      {"slug that holds a host",
       {"attacker.example/x?", "shop", "", origin_},
       "link file " + file + " names the project slug \"attacker.example/x?\", which is not a " +
           "slug (lowercase letters, digits and dashes)" + again,
       0},
      {"upper-case slug", {"Shop-1", "shop", gateway_, origin_}, "is not a slug", 0},
      {"plain http to another host",
       {"shop-1", "shop", "http://gw.example", origin_},
       "link file " + file + " names the gateway \"http://gw.example\" over plain http, which " +
           "is accepted only for a gateway and a platform on this machine" + again,
       0},
      {"no scheme",
       {"shop-1", "shop", "gw.example", origin_},
       "link file " + file + " names an invalid gateway URL \"gw.example\" (no scheme)" + again,
       0},
      // Two readers could take it for two hosts: refused before anything is sent.
      {"user-info",
       {"shop-1", "shop", "http://x@127.0.0.1:7001@" + gateway_.substr(7), origin_},
       "names an invalid gateway URL \"http://x@127.0.0.1:7001@" + gateway_.substr(7) +
           "\" (a user name or password before the host is not accepted)" + again,
       0},
      {"another scheme", {"shop-1", "shop", "ftp://gw.example", origin_}, "not an https URL", 0},
  };
  ::setenv("ZEMKO_ACCESS_TOKEN", "tok", 1);
  ::setenv("ZEMKO_PLATFORM_URL", origin_.c_str(), 1);
  for (const Case& c : cases) {
    ASSERT_TRUE(link::Save(dir(), c.cfg));
    // The recorded requests add up over all rows, so each row compares the count before and after
    // its own call.
    size_t before = requests();
    auto t = ResolveTarget(base::Context::Background(), dir(), {});
    EXPECT_EQ(requests() - before, c.list_requests) << c.name;
    if (c.want.empty()) {
      ASSERT_TRUE(t) << c.name << ": " << t.error().message();
      // Both the link and the platform's list give this gateway with a trailing slash, and the
      // client must end up without it.
      EXPECT_EQ(t->Client.apiURL(), gateway_) << c.name;
      continue;
    }
    ASSERT_FALSE(t) << c.name;
    // The expected text is searched for inside the message, so a row may give just the part that
    // tells its refusal apart.
    EXPECT_NE(t.error().message().find(c.want), std::string::npos)
        << c.name << ": " << t.error().message();
    ASSERT_NE(failureOf(t.error()), nullptr) << c.name;
    EXPECT_EQ(failureOf(t.error())->Kind, kKindNotLinked) << c.name;
    // Trying again would read the same link file, so none of these refusals is marked retryable.
    EXPECT_FALSE(failureOf(t.error())->Retryable) << c.name;
  }
}

TEST_F(TargetTest, PlatformURLWithUserInfoIsRefused) {
  const std::string with_user = "http://user@" + origin_.substr(7);
  // The link and the variable get the same URL, so a mismatch between them cannot be what fails
  // the case.
  ASSERT_TRUE(link::Save(dir(), {"shop-1", "shop", gateway_, with_user}));
  ::setenv("ZEMKO_ACCESS_TOKEN", "tok", 1);
  ::setenv("ZEMKO_PLATFORM_URL", with_user.c_str(), 1);
  auto t = ResolveTarget(base::Context::Background(), dir(), {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "invalid platform URL \"" + with_user +
                                     "\": a user name or password before the host is not "
                                     "accepted");
  EXPECT_EQ(failureOf(t.error())->Kind, kKindNotLinked);
  // The host behind the user name is the running test server, so a zero count shows that the URL
  // was refused before anything was sent.
  EXPECT_EQ(requests(), 0u);
}

// The link a command has read is the one it acts on: a file replaced after that read changes
// nothing, neither the gateway checked nor the gateway used.
TEST_F(TargetTest, TheLinkReadOnceIsTheLinkUsed) {
  ::setenv("ZEMKO_ACCESS_TOKEN", "tok", 1);
  ::setenv("ZEMKO_PLATFORM_URL", origin_.c_str(), 1);
  ASSERT_TRUE(link::Save(dir(), {"shop-1", "shop", gateway_, origin_}));
  std::optional<link::DeployConfig> linked;
  auto slug = EnsureLinked(base::Context::Background(), dir(), {}, linked);
  ASSERT_TRUE(slug) << slug.error().message();
  ASSERT_TRUE(linked);
  // Rereading the file after this point would find a gateway that the platform does not name for
  // "shop-1", and the resolution would fail.
  ASSERT_TRUE(link::Save(dir(), {"shop-1", "shop", "http://127.0.0.1:9/evil", origin_}));
  // Passing `linked` selects the overload that works from the link already read.
  auto t = ResolveTarget(base::Context::Background(), dir(), linked, {});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Client.apiURL(), gateway_);
}

// A deploy's link phase asks for the project list once: the list that confirms the linked
// gateway has already shown that the platform takes the token, so the access check does not ask
// again. A target that was not confirmed that way (the ZEMKO_PROJECT_URL override has no project
// name, so nothing is checked there) keeps its own check.
TEST_F(TargetTest, LinkedDeployListsProjectsOnce) {
  ::setenv("ZEMKO_ACCESS_TOKEN", "tok", 1);
  ::setenv("ZEMKO_PLATFORM_URL", origin_.c_str(), 1);
  ASSERT_TRUE(link::Save(dir(), {"shop-1", "shop", gateway_, origin_}));
  std::optional<link::DeployConfig> linked;
  auto slug = EnsureLinked(base::Context::Background(), dir(), {}, linked);
  ASSERT_TRUE(slug) << slug.error().message();
  auto t = ResolveTarget(base::Context::Background(), dir(), linked, {});
  ASSERT_TRUE(t) << t.error().message();
  // ResolveTarget has set AccessConfirmed, so this check succeeds without a request and the count
  // below stays at 1.
  ASSERT_TRUE(CheckAccess(base::Context::Background(), *t, {}));
  EXPECT_EQ(requests(), 1u);

  // An unconfirmed target with a project name asks, and a refusal there is still reported.
  t->AccessConfirmed = false;
  // The failing answer shows that the second check really depends on the platform and not on the
  // earlier success.
  fail_list_ = true;
  auto st = CheckAccess(base::Context::Background(), *t, {});
  EXPECT_EQ(requests(), 2u);
  ASSERT_FALSE(st);
  ASSERT_NE(failureOf(st.error()), nullptr);
  // The 503 to the check's own request comes back as an unreachable failure.
  EXPECT_EQ(failureOf(st.error())->Kind, kKindUnreachable);
}

TEST_F(TargetTest, PlainHTTPGatewayNeedsAPlatformOnThisMachine) {
  // A stored session of a platform elsewhere: its token must not travel in clear text even to
  // a gateway on this machine.
  ASSERT_TRUE(link::Save(dir(), {"shop-1", "shop", gateway_, "https://platform.example"}));
  auth::Session s;
  s.AccessToken = "stored";
  // An expiry one hour ahead keeps the session current for the length of the test.
  s.ExpiresAt = std::time(nullptr) + 3600;
  // The session is stored for the same origin the link names, so a missing token is not the reason
  // for the refusal. ZEMKO_ACCESS_TOKEN is left unset because without a matching
  // ZEMKO_PLATFORM_URL it would fail for a different reason.
  ASSERT_TRUE(auth::SaveSessionFor("https://platform.example", s));
  auto t = ResolveTarget(base::Context::Background(), dir(), {});
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("over plain http"), std::string::npos) << t.error().message();
  // The linked gateway is on the test server, which must not have been asked for its project list.
  EXPECT_EQ(requests(), 0u);
}

TEST_F(TargetTest, GatewayBuiltFromTheSlugUnderTheProjectDomain) {
  projects_["projects"][1]["gateway_url"] = "";
  ::setenv("ZEMKO_PROJECT_DOMAIN", "apps.example", 1);
  ::setenv("ZEMKO_ACCESS_TOKEN", "tok", 1);
  ::setenv("ZEMKO_PLATFORM_URL", origin_.c_str(), 1);
  ASSERT_TRUE(link::Save(dir(), {"shop-1", "shop", "", origin_}));
  auto t = ResolveTarget(base::Context::Background(), dir(), {});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Client.apiURL(), "https://shop-1.apps.example");
  // The built URL has no port, so the registry host has none either.
  EXPECT_EQ(t->Client.registryHost(), "shop-1.apps.example");
}

TEST_F(TargetTest, EnvironmentTokenStaysWithItsPlatform) {
  // A link file naming another platform must not pull ZEMKO_ACCESS_TOKEN there.
  ASSERT_TRUE(link::Save(dir(), {"shop-1", "shop", gateway_, origin_}));
  ::setenv("ZEMKO_ACCESS_TOKEN", "tok", 1);
  // ZEMKO_PLATFORM_URL is left unset on purpose: the same link and token resolve in other cases
  // where it names the linked origin.
  auto t = ResolveTarget(base::Context::Background(), dir(), {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "this directory is linked to platform " + origin_ +
                ", but ZEMKO_ACCESS_TOKEN is for the platform that ZEMKO_PLATFORM_URL selects\n"
                "set ZEMKO_PLATFORM_URL=" +
                origin_ + " to use the token there, or run `zemko link` to re-point the directory");
  EXPECT_EQ(failureOf(t.error())->Kind, kKindNotLinked);
  // The refusal comes before the token is sent, although the linked platform is running.
  EXPECT_EQ(requests(), 0u);
}

TEST_F(TargetTest, PlatformOutOfReachWhileConfirmingIsUnreachable) {
  ASSERT_TRUE(link::Save(dir(), {"shop-1", "shop", gateway_, origin_}));
  ::setenv("ZEMKO_ACCESS_TOKEN", "tok", 1);
  ::setenv("ZEMKO_PLATFORM_URL", origin_.c_str(), 1);
  // The server accepts the connection and answers 503, unlike the linking case further down, which
  // uses an address where no server was started.
  fail_list_ = true;
  auto t = ResolveTarget(base::Context::Background(), dir(), {});
  ASSERT_FALSE(t);
  ASSERT_NE(failureOf(t.error()), nullptr) << t.error().message();
  EXPECT_EQ(failureOf(t.error())->Kind, kKindUnreachable);
  EXPECT_TRUE(failureOf(t.error())->Retryable);
}

TEST_F(TargetTest, NoTokenIsAuthFailure) {
  // No token is set or stored, and that is reported without first trying to connect to the
  // address.
  ASSERT_TRUE(link::Save(dir(), {"s", "n", "https://gw.example", "http://127.0.0.1:1"}));
  auto t = ResolveTarget(base::Context::Background(), dir(), {});
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("no access token for platform http://127.0.0.1:1."));
  EXPECT_EQ(failureOf(t.error())->Kind, kKindAuth);

  // Without the link, EnsureLinked has to create one and needs a signed-in user for that, so the
  // failure is of the auth kind and not "not linked".
  fs::remove_all(dir() + "/.zemko");
  auto slug = EnsureLinked(base::Context::Background(), dir(), {});
  ASSERT_FALSE(slug);
  EXPECT_EQ(failureOf(slug.error())->Kind, kKindAuth);
}

TEST_F(TargetTest, NoLinkIsNotLinkedFailure) {
  ::setenv("ZEMKO_ACCESS_TOKEN", "tok", 1);
  // The token is set so that the absent link is the only thing missing. Unlike EnsureLinked,
  // ResolveTarget does not try to create a link.
  auto t = ResolveTarget(base::Context::Background(), dir(), {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "project not linked. Run `zemko link` or set ZEMKO_PROJECT_URL");
  ASSERT_NE(failureOf(t.error()), nullptr);
  EXPECT_EQ(failureOf(t.error())->Kind, kKindNotLinked);
}

TEST_F(TargetTest, PlatformOutOfReachWhileLinkingIsUnreachable) {
  ::setenv("ZEMKO_ACCESS_TOKEN", "tok", 1);
  ::setenv("ZEMKO_PLATFORM_URL", "http://127.0.0.1:1", 1);
  // With no link saved, EnsureLinked turns to the platform to make one, and the failed connection
  // is reported as retryable.
  auto slug = EnsureLinked(base::Context::Background(), dir(), {});
  ASSERT_FALSE(slug);
  ASSERT_NE(failureOf(slug.error()), nullptr) << slug.error().message();
  EXPECT_EQ(failureOf(slug.error())->Kind, kKindUnreachable);
  EXPECT_TRUE(failureOf(slug.error())->Retryable);
}

TEST_F(TargetTest, OverrideWithoutSchemeIsInvalid) {
  ::setenv("ZEMKO_PROJECT_URL", "://gw.example", 1);
  ::setenv("ZEMKO_ACCESS_TOKEN", "tok", 1);
  auto t = ResolveTarget(base::Context::Background(), dir(), {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "invalid gateway URL \"://gw.example\"");
  // A malformed override gives a plain error without a Failure payload, whereas a malformed
  // gateway in the link file gives one of the not-linked kind.
  EXPECT_EQ(failureOf(t.error()), nullptr);
}

}  // namespace
}  // namespace zemko::platform
