/*
 * Pins down what users and scripts see of a report: exit statuses, the text layout to the space,
 * the JSON document to the byte, and the classification of error chains. Most tests build a State
 * or an error by hand, pass it through one function and compare the whole output, so a change in
 * column width, member order or wording fails here. Tables of cases carry a name or the input that
 * is printed on a mismatch in several tests. The remaining tests cover failing streams, hostile or
 * invalid text, and the conversion from platform records.
 */
#include "internal/report/report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/interrupt.h"

namespace zemko::report {
namespace {

// Covers each code in the table as well as near misses, because an unknown code is not rejected
// but quietly becomes 70.
TEST(Report, ExitCodes) {
  struct Case {
    std::optional<std::string> code;
    int want;
  };
  // nullopt stands for no error at all and "" for an error without a code; both give 0. "Build"
  // and "build " show that neither case nor spaces are forgiven, and "deploy" that the kind's
  // short name is not a report code.
  const Case cases[] = {
      {std::nullopt, 0},    {"", 0},           {"usage", 2},
      {"auth", 3},          {"not_linked", 4}, {"manifest", 5},
      {"build", 6},         {"push", 7},       {"deploy_failed", 8},
      {"unreachable", 9},   {"pending", 10},   {"internal", 70},
      {"Build", 70},        {"deploy", 70},    {"build ", 70},
      {"interrupted", 130},
  };
  for (const Case& c : cases) {
    std::optional<Error> err;
    if (c.code) err = Error{*c.code, "m", false};
    EXPECT_EQ(ExitCode(err), c.want) << c.code.value_or("(none)");
  }
}

// The last failure wins as a whole: after "build" and then "push", the code, message and flag are
// those of the second call and the exit status moves from 6 to 7.
TEST(Report, FailReplacesAndExitFollows) {
  Report r;
  EXPECT_TRUE(r.State().OK);
  EXPECT_EQ(r.Exit(), 0);
  r.Fail("build", "first", false);
  EXPECT_EQ(r.Exit(), 6);
  r.Fail("push", "second", true);
  State s = r.State();
  EXPECT_FALSE(s.OK);
  ASSERT_TRUE(s.Error);
  EXPECT_EQ(s.Error->Code, "push");
  EXPECT_EQ(s.Error->Message, "second");
  EXPECT_TRUE(s.Error->Retryable);
  EXPECT_EQ(r.Exit(), 7);
  // An update after a failure changes the project alone and is visible in the next copy.
  r.Update([](State& st) { st.Project = "demo"; });
  EXPECT_EQ(r.State().Project, "demo");
}

// Renders with failures left at its default of false, so no test that goes through this helper
// sees a service's error rows.
std::string render(const State& s) {
  std::ostringstream out;
  EXPECT_TRUE(Render(out, s).has_value());
  return out.str();
}

// One service with most fields filled in, to fix the order of the rows and the alignment. Each
// block has its own width: values start at column 10 in the heading, 12 in the service and 9 in
// the volume.
TEST(Render, FullReport) {
  State s;
  s.Project = "demo";
  s.PlatformURL = "http://127.0.0.1:8080";
  Service web;
  web.Name = "web";
  web.Version = 3;
  web.Status = "running";
  // Requested equals effective, so there is no replicas row, and the observed 2 appears as "(2/3)"
  // beside the status.
  web.Replicas = Replicas{3, 3, 2};
  web.Kind = "web";
  web.Lifecycle = "active";
  web.Endpoints = {{"https://web.demo.zemko.app", 8080, "http"}};
  web.Mounts = {{"data", "/var/lib/data"}};
  // The empty hold, like the empty warning below, must leave no row behind; its place in the list,
  // last or first, makes no difference.
  web.Holds = {"quota", ""};
  web.Warnings = {"", "w1"};
  s.Services = {web};
  s.Volumes = {{"data", 10, "attached", "web"}};
  EXPECT_EQ(render(s),
            "project   demo\n"
            "platform  http://127.0.0.1:8080\n"
            "\n"
            "service     web  v3\n"
            "  status    running (2/3)\n"
            "  kind      web\n"
            "  endpoint  http  https://web.demo.zemko.app → :8080\n"
            "  volume    data at /var/lib/data\n"
            "  hold      quota\n"
            "  warning   w1\n"
            "\n"
            "volume   data\n"
            "  size   10GB\n"
            "  state  attached to web\n");
}

// Each case renders a state that holds a single service and no project or platform, so the
// expected text begins with the blank line that precedes a service.
TEST(Render, ServiceRows) {
  struct Case {
    const char* name;
    Service service;
    std::string want;
  };
  Service replicas4;
  replicas4.Name = "web";
  replicas4.Status = "running";
  // Requested 4 against effective 3 gives the extra replicas row, while the status still counts
  // against the effective number: 2 of 3.
  replicas4.Replicas = Replicas{4, 3, 2};
  Service noObserved;
  noObserved.Name = "web";
  noObserved.Status = "deploying";
  // With no observed count the status is "deploying" and nothing more, and equal requested and
  // effective counts leave out the replicas row too.
  noObserved.Replicas = Replicas{1, 1, std::nullopt};
  noObserved.Lifecycle = "paused";
  noObserved.Deploying = "v4 (image sha256:abc)";
  Service plainEndpoint;
  // The name stays empty, so the service line ends in padding: "  endpoint" has 10 characters,
  // plus 2 makes a column of 12, and "service" is filled up with 5 spaces.
  plainEndpoint.Endpoints = {{"db.internal:5432", 0, ""}};
  const Case cases[] = {
      {"replicas row when requested differs", replicas4,
       "\nservice     web\n  status    running (2/3)\n  replicas  4 requested\n"},
      {"status alone without an observed count; other lifecycles show", noObserved,
       "\nservice      web\n  status     deploying\n  lifecycle  paused\n"
       "  deploying  v4 (image sha256:abc)\n"},
      {"an empty name still gets its line; port 0 ends after the address", plainEndpoint,
       "\nservice     \n  endpoint  db.internal:5432\n"},
  };
  for (const Case& c : cases) {
    State s;
    s.Services = {c.service};
    EXPECT_EQ(render(s), c.want) << c.name;
  }
}

TEST(Render, VolumeStates) {
  State s;
  // The three branches of the state line: the fixed text for "unattached", "attached" without a
  // known holder, and an unlisted state whose holder "x" must not show. Size 0 is still printed,
  // as "0GB".
  s.Volumes = {{"a", 1, "unattached", ""}, {"b", 2, "attached", ""}, {"c", 0, "detaching", "x"}};
  EXPECT_EQ(render(s),
            "\nvolume   a\n  size   1GB\n  state  unattached (no service holds it; data intact)\n"
            "\nvolume   b\n  size   2GB\n  state  attached\n"
            "\nvolume   c\n  size   0GB\n  state  detaching\n");
}

// With no fields set there is neither a heading nor a blank line, only an empty string.
TEST(Render, EmptyStateWritesNothing) { EXPECT_EQ(render(State{}), ""); }

// An absent error writes nothing at all, which differs from an error whose fields are empty.
TEST(RenderError, Blocks) {
  struct Case {
    std::optional<Error> err;
    std::string want;
  };
  // The last message has line breaks around it and uneven indents. Trimming the whole removes the
  // outer breaks, and trimming each line leaves two rows, the second under an empty key. The
  // retryable key then widens the column from 11 to 13.
  const Case cases[] = {
      {std::nullopt, ""},
      {Error{"internal", "boom", false}, "error      internal\n  message  boom\n"},
      {Error{"unreachable", "\n  platform api: dial tcp\n   try again later  \n\n", true},
       "error        unreachable\n"
       "  message    platform api: dial tcp\n"
       "             try again later\n"
       "  retryable  yes\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    ASSERT_TRUE(RenderError(out, c.err).has_value());
    EXPECT_EQ(out.str(), c.want);
  }
}

// Project names, service states, warnings and error messages come from the link file and the
// platform: the text report shows their control characters, the JSON document keeps them exact.
TEST(Render, OutsideTextIsShownNotObeyedAndJSONStaysExact) {
  // A control sequence that starts with ESC and ends with BEL, reused below in a warning and in an
  // error message. The text output must show these two bytes as \x1b and \a.
  const std::string osc52 = "\x1b]52;c;cm0gLXJm\x07";
  State st;
  st.Project = "shop\x1b]0;owned\x1b\\";
  Service web;
  web.Name = "web";
  web.Status = "running\x1b[2J";
  // The tab before the sequence would start a new cell if it reached the table writer unescaped.
  web.Warnings = {"note\t" + osc52};
  st.Services = {web};
  const std::string text = render(st);
  EXPECT_EQ(text,
            "project  shop\\x1b]0;owned\\x1b\\\n"
            "\n"
            "service    web\n"
            "  status   running\\x1b[2J\n"
            "  warning  note\\t\\x1b]52;c;cm0gLXJm\\a\n");
  std::ostringstream err;
  // The line break in the message still splits it into two rows, while the control characters
  // within each line are escaped.
  ASSERT_TRUE(RenderError(err, Error{"deploy_failed", "refused: " + osc52 + "\nby \x1b[2J", false})
                  .has_value());
  EXPECT_EQ(err.str(),
            "error      deploy_failed\n"
            "  message  refused: \\x1b]52;c;cm0gLXJm\\a\n"
            "           by \\x1b[2J\n");
  EXPECT_EQ(ToJSON(st, {})["project"], st.Project);
  std::ostringstream json;
  ASSERT_TRUE(RenderJSON(json, st, {}).has_value());
  EXPECT_NE(json.str().find(R"("status": "running\u001b[2J")"), std::string::npos) << json.str();
}

// The stream is broken before the first write, so both render functions must pass the failure on
// through their returned status.
TEST(Render, WriterErrorIsReturned) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  State s;
  s.Project = "demo";
  EXPECT_FALSE(Render(out, s).has_value());
  EXPECT_FALSE(RenderError(out, Error{"x", "y", false}).has_value());
}

// Builds a platform failure of the given kind as a base::Error, so that each case can set the kind
// and the flag independently and see which of them classify uses.
base::Error failure(platform::Kind kind, bool retryable, const char* text = "cause text") {
  return platform::Failure{kind, retryable, base::Error(text)}.AsError();
}

// An unreachable failure around an interruption, as a request cut short by ctrl+c comes back.
base::Error failWith(const base::Error& cause) {
  return platform::Failure{platform::kKindUnreachable, true, cause}.AsError();
}

// Each case checks code, message and flag together, since the three can come from different links
// of the chain.
TEST(Classify, ErrorChains) {
  struct Case {
    const char* name;
    base::Error err;
    Classified want;
  };
  // Auth, not linked and pending are given a true flag and must still come out as not retryable,
  // while unreachable is given false and must come out true. Wrapping adds its prefix to the
  // message but leaves the code alone. Where two causes compete, an interruption beats an
  // unreachable failure, and an auth failure beats the phase code "build" around it. A
  // cancellation is not an interruption and ends as "internal".
  const Case cases[] = {
      {"auth", failure(platform::kKindAuth, true), {"auth", "cause text", false}},
      {"push keeps its flag", failure(platform::kKindPush, true), {"push", "cause text", true}},
      {"deploy", failure(platform::kKindDeploy, false), {"deploy_failed", "cause text", false}},
      {"not linked", failure(platform::kKindNotLinked, true), {"not_linked", "cause text", false}},
      {"still under way at the limit",
       base::Errorf("deploy web: {}", failure(platform::kKindPending, true)),
       {"pending", "deploy web: cause text", false}},
      {"interrupted",
       base::Error::Wrap("deploy web: interrupted", base::Interrupted()),
       {"interrupted", "deploy web: interrupted", false}},
      {"interrupted wins over the failure it caused",
       base::Errorf("push web: {}", failWith(base::Interrupted())),
       {"interrupted", "push web: interrupted", false}},
      {"a cancellation that is no interruption",
       base::Error::Wrap("deploy web: context canceled", base::Canceled()),
       {"internal", "deploy web: context canceled", false}},
      {"unreachable is always retryable",
       failure(platform::kKindUnreachable, false),
       {"unreachable", "cause text", true}},
      {"wrapped failure",
       base::Errorf("release web: {}", failure(platform::kKindPush, false)),
       {"push", "release web: cause text", false}},
      {"failure inside a phase error wins",
       phaseError("build", failure(platform::kKindAuth, false)),
       {"auth", "cause text", false}},
      {"phase error",
       base::Errorf("x: {}", phaseError("manifest", base::Error("no zemko.yaml"))),
       {"manifest", "x: no zemko.yaml", false}},
      {"anything else", base::Error("boom"), {"internal", "boom", false}},
  };
  for (const Case& c : cases) {
    Classified got = classify(c.err);
    EXPECT_EQ(got.Code, c.want.Code) << c.name;
    EXPECT_EQ(got.Message, c.want.Message) << c.name;
    EXPECT_EQ(got.Retryable, c.want.Retryable) << c.name;
  }
}

// The code "build" must not leak into the text, and the original error must stay reachable through
// the chain, because classify and other callers search it.
TEST(PhaseError, KeepsTheCauseText) {
  base::Error cause("docker daemon: refused");
  base::Error e = phaseError("build", cause);
  EXPECT_EQ(e.message(), "docker daemon: refused");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_TRUE(e.is(cause));
}

// Gives the fields distinct values where it can, so that a swapped assignment shows; the replica
// counts 2, 3 and 1 serve the same end.
TEST(ServiceState, CopiesThePlatformRecord) {
  platform::ServiceState p;
  p.Name = "web";
  p.Version = 7;
  p.Digest = "sha256:ffff";
  p.Status = "running";
  p.Kind = "web";
  p.Lifecycle = "active";
  p.Deploying = "v8";
  p.Replicas = platform::gateway::Replicas{2, 3, 1};
  p.Endpoints = {{8080, "http", "web.demo.zemko.app", 0}, {5432, "tcp", "db.zemko.app", 30001}};
  p.Mounts = {{"data", "/data"}};
  p.Holds = {"quota"};
  p.Warnings = {"slow"};
  Service s = serviceState(p);
  EXPECT_EQ(s.Name, "web");
  EXPECT_EQ(s.Version, 7);
  EXPECT_EQ(s.Status, "running");
  EXPECT_EQ(s.Kind, "web");
  EXPECT_EQ(s.Lifecycle, "active");
  EXPECT_EQ(s.Deploying, "v8");
  ASSERT_TRUE(s.Replicas);
  EXPECT_EQ(s.Replicas->Requested, 2);
  EXPECT_EQ(s.Replicas->Effective, 3);
  EXPECT_EQ(s.Replicas->Observed, 1);
  ASSERT_EQ(s.Endpoints.size(), 2u);
  // Compares with the record's own Address(), so this test checks that the result is carried over
  // and not how an address is formed.
  EXPECT_EQ(s.Endpoints[0].Address, p.Endpoints[0].Address());
  EXPECT_EQ(s.Endpoints[0].Port, 8080);
  EXPECT_EQ(s.Endpoints[0].Type, "http");
  EXPECT_EQ(s.Endpoints[1].Address, p.Endpoints[1].Address());
  ASSERT_EQ(s.Mounts.size(), 1u);
  EXPECT_EQ(s.Mounts[0].MountPath, "/data");
  EXPECT_EQ(s.Holds, std::vector<std::string>{"quota"});
  EXPECT_EQ(s.Warnings, std::vector<std::string>{"slow"});
  EXPECT_EQ(s.Digest, "sha256:ffff");
  // An empty record must give an absent replica value, not one filled with zeros, because the JSON
  // document writes null for the first.
  EXPECT_FALSE(serviceState(platform::ServiceState{}).Replicas);
}

// The document's members, their order and their empty forms are what scripts rely on.
TEST(JSON, DocumentShape) {
  // One service is nearly full and the other nearly empty, so the expected text shows both the
  // filled and the empty form of the members.
  State st;
  st.Project = "shop";
  Service full;
  full.Name = "web";
  full.Version = 2;
  full.Status = "running";
  full.Kind = "web";
  full.Lifecycle = "active";
  full.Replicas = Replicas{1, 1, std::nullopt};
  full.Endpoints = {{"https://web.x", 8080, "http"}};
  full.Mounts = {{"data", "/data"}};
  full.Holds = {"quota"};
  full.Digest = "sha256:aa";
  full.Warnings = {"slow"};
  Service failed;
  failed.Name = "db";
  failed.Failure = Error{"deploy_failed", "deploy db: boom", true};
  st.Services = {full, failed};
  st.Volumes = {{"data", 10, "attached", "db"}};
  st.Error = Error{"deploy_failed", "deploy db: boom", true};

  // Compares the compact dump as a string, which also checks the order of members. Volumes is left
  // false, so the volume in the state must not appear. The exit status 8 follows from the code
  // "deploy_failed".
  EXPECT_EQ(ToJSON(st, {.Deployable = "sha256:dd"}).dump(),
            R"({"project":"shop","platform":"","deployable":"sha256:dd","services":[)"
            R"({"name":"web","status":"running","version":2,"kind":"web","lifecycle":"active",)"
            R"("deploying":"","replicas":{"requested":1,"effective":1,"observed":null},)"
            R"("endpoints":[{"address":"https://web.x","port":8080,"type":"http"}],)"
            R"("mounts":[{"volume":"data","mount_path":"/data"}],"holds":["quota"],)"
            R"("image_digest":"sha256:aa","warnings":["slow"],"failure":null},)"
            R"({"name":"db","status":"","version":0,"kind":"","lifecycle":"","deploying":"",)"
            R"("replicas":null,"endpoints":[],"mounts":[],"holds":[],"image_digest":"",)"
            R"("warnings":[],"failure":{"kind":"deploy_failed","message":"deploy db: boom",)"
            R"("retryable":true}}],"detached":false,"rollouts":"",)"
            R"("error":{"code":"deploy_failed","message":"deploy db: boom","retryable":true},)"
            R"("exit_status":8})");
  // A detached deploy says its rollouts go on, in the document and in the report body.
  State detached;
  detached.Detached = true;
  // The empty digest is still a present value, so the members for a detached deploy are written.
  nlohmann::ordered_json d = ToJSON(detached, {.Deployable = ""});
  EXPECT_EQ(d["detached"], true);
  EXPECT_EQ(d["rollouts"], "under way — `zemko status` shows them");
  std::ostringstream body;
  ASSERT_TRUE(Render(body, detached).has_value());
  EXPECT_EQ(body.str(), "rollouts  under way — `zemko status` shows them\n");
  // Without Deployable, the deployable, detached and rollouts members are missing altogether,
  // while volumes is an empty array and error is null.
  EXPECT_EQ(ToJSON(State{}, {.Volumes = true}).dump(),
            R"({"project":"","platform":"","services":[],"volumes":[],"error":null,)"
            R"("exit_status":0})");
  EXPECT_EQ(ToJSON(st, {.Volumes = true})["volumes"].dump(),
            R"([{"name":"data","size_gb":10,"state":"attached","service_name":"db"}])");
}

TEST(JSON, InvalidTextIsReplacedAndEndsInANewline) {
  State st;
  // The byte 0xff cannot occur in UTF-8. With the default handler dump would throw; with replace
  // the byte becomes U+FFFD, whose encoding is the three bytes ef bf bd expected below.
  st.Project = "sh\xffop";
  std::ostringstream out;
  ASSERT_TRUE(RenderJSON(out, st, {}).has_value());
  EXPECT_EQ(out.str().back(), '\n');
  EXPECT_NE(out.str().find("\"project\": \"sh\xef\xbf\xbdop\""), std::string::npos) << out.str();
}

// The default origin becomes empty, another origin comes back unchanged, and an empty one stays
// empty.
TEST(ReportedPlatform, HidesTheDefaultOrigin) {
  EXPECT_EQ(reportedPlatform(ZEMKO_DEFAULT_PLATFORM_URL), "");
  EXPECT_EQ(reportedPlatform("http://127.0.0.1:9000"), "http://127.0.0.1:9000");
  EXPECT_EQ(reportedPlatform(""), "");
}

}  // namespace
}  // namespace zemko::report
