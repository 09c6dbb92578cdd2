/*
 * Runs `zemko project` and compares what it prints with what reached the platform. Some tests stop
 * the devplatform and then read its request log, which tells a refusal made by zemko itself from
 * one made by the platform. Stopping comes last in those tests, since no later command could get
 * an answer.
 */
#include <gtest/gtest.h>

#include "platform_fixture.h"

namespace zemko::e2e {
namespace {

// Moves on by one character after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class ProjectCommandTest : public PlatformTest {};

TEST_F(ProjectCommandTest, CreateValidInvalidAndDuplicate) {
  const std::string token = dev_->Token();
  auto r = Zemko({"project", "create", "shop"}, token);
  EXPECT_EQ(r.status, 0) << r.err;
  // The rest of the slug is not known in advance, so only the start and the end of the line are
  // checked.
  ASSERT_TRUE(r.out.starts_with("Created project shop (shop-"));
  EXPECT_TRUE(r.out.ends_with(") on " + dev_->origin() + ".\n")) << r.out;
  EXPECT_EQ(r.err, "");

  r = Zemko({"project", "create", "Bad_Name"}, token);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: create project \"Bad_Name\": not a valid project name: must match "
            "^[a-z][a-z0-9-]{0,62}$ (a lowercase letter, then lowercase letters, digits and "
            "dashes)\n");

  // This name is well formed, so it passes the local check and the platform's 409 is turned into
  // the message below.
  r = Zemko({"project", "create", "shop"}, token);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: create project \"shop\": a project with that name already exists on this "
            "account\n");

  dev_->Stop();
  // The invalid name never reached the platform: two creations, one of them refused as a duplicate.
  EXPECT_EQ(count(dev_->log(), "POST /api/projects "), 2u) << dev_->log();
  // The status follows the path in the log, so this counts a subset of the two lines found above.
  EXPECT_EQ(count(dev_->log(), "POST /api/projects 409"), 1u);
  // The bearer token must not show up in the platform's log.
  EXPECT_EQ(dev_->log().find(token), std::string::npos);
}

// No case passes a token. A wrong number of names must therefore give the usage error with status
// 2 first, and only the well-formed `create shop` gets as far as the missing token.
TEST_F(ProjectCommandTest, UsageAndMissingToken) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  } cases[] = {
      {{"project"}, 2, "Usage: zemko project <subcommand>\n\nSubcommands:\n  create <name>   "},
      {{"project", "help"}, 0, "Usage: zemko project <subcommand>"},
      {{"project", "list"},
       2,
       "zemko project: unknown subcommand \"list\"\n\nUsage: zemko project"},
      {{"project", "create"}, 2, "Usage: zemko project create <name>\n\n  Creates a project"},
      {{"project", "create", "a", "b"}, 2, "Usage: zemko project create <name>"},
      {{"project", "create", "shop"}, 1, "Error: no access token. Run `zemko auth login` first.\n"},
  };
  for (const auto& c : cases) {
    auto r = Zemko(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    // Usage text goes to standard error even for `help`, which succeeds with status 0.
    EXPECT_EQ(r.out, "");
  }
  dev_->Stop();
  EXPECT_EQ(dev_->log(), "");  // nothing reached the platform
}

TEST_F(ProjectCommandTest, ExpiredOrForgedTokenIsRefusedByThePlatform) {
  // A lifetime of -10 seconds yields a token that has expired by the time it is issued.
  auto r = Zemko({"project", "create", "shop"}, dev_->Token("dev@zemko.localhost", -10));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: POST /api/projects returned 401: ")) << r.err;
  // Three dotted parts, but not issued by the platform. The message quotes the 401 of the POST, so
  // zemko sent the token instead of judging it.
  r = Zemko({"project", "create", "shop"}, "a.b.c");
  EXPECT_TRUE(r.err.starts_with("Error: POST /api/projects returned 401: ")) << r.err;
}

TEST_F(ProjectCommandTest, InjectedOutageAndUnreachablePlatform) {
  dev_->Admin("/admin/faults", {{"fail_requests", 1}});
  // This admin request falls between arming the fault and the command, and must not use up the
  // single failure.
  const std::string token = dev_->Token();
  auto r = Zemko({"project", "create", "shop"}, token);
  EXPECT_EQ(r.err,
            "Error: POST /api/projects returned 503: service unavailable (injected fault)\n");
  const std::string origin = dev_->origin();
  // The token had to be fetched before this, as Token() needs a running platform.
  dev_->Stop();
  r = Zemko({"project", "create", "shop"}, token);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: cannot reach platform API at " + origin + ": ")) << r.err;
  // The connection error must not repeat the token either.
  EXPECT_EQ(r.err.find(token), std::string::npos);
}

}  // namespace
}  // namespace zemko::e2e
