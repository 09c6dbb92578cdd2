/*
 * Runs the zemko binary's `link` command against a live devplatform and checks its exit status,
 * its messages and the link file it leaves behind. Projects are seeded through the admin endpoint,
 * so their slugs are known before the command runs. The fixture gives each test its own HOME,
 * project folder and platform; within a test the link file stays from one run to the next, and
 * later checks build on it. The last test edits that file by hand and watches a second listener to
 * see where the token goes.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "platform_fixture.h"
#include "support/loopback_server.h"

namespace zemko::e2e {
namespace {

class LinkCommandTest : public PlatformTest {
 protected:
  // The email picks the owning account. Its default matches that of Token(), so a project made
  // with another email does not show up for the default token.
  json create(const std::string& name, const std::string& email = "dev@zemko.localhost") {
    return dev_->Admin("/admin/projects", {{"name", name}, {"email", email}});
  }
  std::string linkFile() const { return testing::ReadFile(project_ + "/.zemko/deploy.json"); }
  // Written out as text so that key order, indent and the final newline are compared too. A json
  // object dumped by nlohmann would sort its keys and put gateway_url first.
  std::string expectedFile(const json& p, const std::string& origin) const {
    return "{\n  \"project_slug\": \"" + p["slug"].get<std::string>() +
           "\",\n  \"project_name\": \"" + p["name"].get<std::string>() +
           "\",\n  \"gateway_url\": \"" + origin + "/gw/" + p["slug"].get<std::string>() +
           "\",\n  \"platform_url\": \"" + origin + "\"\n}\n";
  }
};

TEST_F(LinkCommandTest, BySlugAndByNameWritesTheFileByteForByte) {
  const std::string token = dev_->Token();
  json shop = create("shop");
  json blog = create("blog");
  auto r = Zemko({"link", blog["slug"]}, token);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Linked to blog (" + blog["slug"].get<std::string>() +
                       "). Wrote ./.zemko/deploy.json.\n");
  EXPECT_EQ(linkFile(), expectedFile(blog, dev_->origin()));

  // --dir, as on the other commands, names the same folder as -C, here after the name.
  r = Zemko({"link", "shop", "--dir", project_}, token, "", root_);
  EXPECT_EQ(r.status, 0) << r.err;
  // This run starts in root_, so the message repeats the folder as it was given instead of the
  // relative "./".
  EXPECT_EQ(r.err, "Linked to shop (" + shop["slug"].get<std::string>() + "). Wrote " + project_ +
                       "/.zemko/deploy.json.\n");
  EXPECT_EQ(linkFile(), expectedFile(shop, dev_->origin()));

  r = Zemko({"link", "nothing"}, token);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: no project named or slugged \"nothing\" on this account. Run `zemko link` to "
            "see all projects\n");
  EXPECT_EQ(linkFile(), expectedFile(shop, dev_->origin()));  // a failed link keeps the old one
}

// The argument here matches one project's slug and another's name. The slug has to win without a
// prompt: standard input is empty, so a picker would end in status 1.
TEST_F(LinkCommandTest, SlugOfOneBeatsNameOfAnother) {
  json first = create("alpha");
  json second = create(first["slug"].get<std::string>());  // named like the first one's slug
  auto r = Zemko({"link", first["slug"]}, dev_->Token());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(linkFile())["project_slug"], first["slug"]);
}

TEST_F(LinkCommandTest, AmbiguousNameAndNoArgumentUseThePicker) {
  const std::string token = dev_->Token();
  json a = create("web");
  json b = create("web");
  json other = create("api-server");
  // 7 lies outside 1 to 2, so the prompt comes again; 2 then picks the second entry, `b`. Piped
  // input is not echoed, which is why the hint follows "Pick [1]: " on the same line in the
  // expected text.
  auto r = Zemko({"link", "web"}, token, "7\n2\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string sa = a["slug"], sb = b["slug"];
  EXPECT_EQ(r.err, "Multiple projects named \"web\":\n  1. web  " + sa + "\n  2. web  " + sb +
                       "\nPick [1]: Pick a number between 1 and 2.\nPick [1]: Linked to web (" +
                       sb + "). Wrote ./.zemko/deploy.json.\n");
  EXPECT_EQ(json::parse(linkFile())["project_slug"], sb);

  // A bare newline accepts the default shown in brackets, entry 1.
  r = Zemko({"link"}, token, "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("Available projects:\n  1. ")) << r.err;
  EXPECT_NE(r.err.find("  3. api-server  " + other["slug"].get<std::string>() + "\n"),
            std::string::npos)
      << r.err;

  r = Zemko({"link"}, token, "");  // end of input at the prompt
  // End of input is not an answer: unlike the bare newline above, it must not fall back to the
  // default.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.ends_with("Pick [1]: Error: no selection made \u2014 standard input ended "
                      "before a project was picked; run `zemko link <project>` to link "
                      "this directory without a prompt\n"))
      << r.err;
}

// The only project belongs to another account, so this one's list is empty. The error then speaks
// of the account, not of the unknown name "x", and no .zemko folder may be left behind.
TEST_F(LinkCommandTest, AccountWithoutProjects) {
  create("someone-elses", "other@example.com");
  auto r = Zemko({"link", "x"}, dev_->Token());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: no projects on this account, so there is nothing to link\ncreate one with "
            "`zemko project create <name>`, then run `zemko link <name>`\n`zemko auth status` "
            "shows which account this session is signed in to\n");
  EXPECT_FALSE(std::filesystem::exists(project_ + "/.zemko"));
}

TEST_F(LinkCommandTest, RelinkingBetweenPlatforms) {
  json here = create("shop");
  auto r = Zemko({"link", "shop"}, dev_->Token());
  ASSERT_EQ(r.status, 0) << r.err;
  r = Zemko({"link", "shop"}, dev_->Token());  // same platform: only the confirmation
  EXPECT_TRUE(r.err.starts_with("Linked to shop")) << r.err;

  Devplatform second(root_ + "/dev2");
  json there = second.Admin("/admin/projects", {{"name", "shop"}});
  ProcessOptions opts;
  // Env() describes dev_, so token, URL and certificate must all be switched to the second
  // platform. Zemko() has no way to pass such overrides, hence the direct RunProcess.
  opts.env = Env(second.Token());
  // The trailing slash must be dropped: the message and the file below both hold the origin
  // without it.
  opts.env["ZEMKO_PLATFORM_URL"] = second.origin() + "/";
  opts.env["SSL_CERT_FILE"] = root_ + "/dev2/cert.pem";
  opts.cwd = project_;
  r = testing::RunProcess({testing::ZemkoBin(), "link", "shop"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  // The environment no longer names the first platform, but the link file from the earlier run
  // does. Both platforms have a project "shop", so the slug in the file shows which one was
  // linked.
  EXPECT_EQ(r.err, "Relinked from platform " + dev_->origin() + " to " + second.origin() +
                       ".\nLinked to shop (" + there["slug"].get<std::string>() +
                       "). Wrote ./.zemko/deploy.json.\n");
  EXPECT_EQ(linkFile(), expectedFile(there, second.origin()));
}

// The made-up token "t" keeps a missing-token error from hiding the folder errors, and spares a
// call to Token(), which would itself send a request to the platform.
TEST_F(LinkCommandTest, DirectoryChecksComeBeforeTheNetwork) {
  testing::WriteFile(root_ + "/plain-file", "x");
  std::filesystem::create_directories(root_ + "/empty");
  struct Case {
    std::vector<std::string> args;
    std::string token;
    int status;
    // Compared as a prefix, so the "/missing" case can stop before the reason that follows the
    // colon.
    std::string err;
  } cases[] = {
      {{"link", "a", "b"}, "t", 2, "Usage: zemko link [-C dir] [name|slug]\n"},
      {{"link", "-C", root_ + "/plain-file"},
       "t",
       1,
       "Error: project dir \"" + root_ + "/plain-file\" is not a directory\n"},
      {{"link", "--dir", root_ + "/plain-file"},
       "t",
       1,
       "Error: project dir \"" + root_ + "/plain-file\" is not a directory\n"},
      {{"link", "-C", root_ + "/empty"},
       "t",
       1,
       "Error: no zemko.yaml found at " + root_ +
           "/empty/zemko.yaml — `zemko link` must run inside a project\n"},
      {{"link", "-C", root_ + "/missing"},
       "t",
       1,
       "Error: project dir \"" + root_ + "/missing\": "},
      {{"link"}, "", 1, "Error: no access token. Run `zemko auth login` first.\n"},
  };
  for (const auto& c : cases) {
    auto r = Zemko(c.args, c.token);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // The log is complete only after the stop. Empty, it shows that none of the cases above got as
  // far as a request.
  dev_->Stop();
  EXPECT_EQ(dev_->log(), "");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/empty/.zemko"));
}

// A cloned repository brings its own link file. One that points the gateway at another
// listener must not get the user's token there: deploy and status fail in the link phase and the
// listener never hears from zemko.
TEST_F(LinkCommandTest, LinkFileCannotSendTheTokenElsewhere) {
  testing::LoopbackServer listener;
  std::mutex mu;
  std::vector<std::string> heard;
  // Runs ahead of routing, so a request to an unknown path is recorded as well; Unhandled then
  // lets the server go on as usual. The handler runs on the server's threads, hence the mutex
  // around `heard`.
  listener.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu);
    heard.push_back(req.method + " " + req.path + " " + req.get_header_value("Authorization"));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  listener.start();
  testing::WriteFile(project_ + "/zemko.yaml",
                     "default: main\nresources:\n  web:\n    type: service\n    image: "
                     "nginx:alpine\n  main:\n    type: deployment\n    services:\n      web:\n"
                     "        from: web\n");
  const std::string token = dev_->Token();
  const std::string slug = dev_->CreateLinkedProject(project_, "shop");
  json link = json::parse(linkFile());
  // Only the gateway changes. platform_url still names dev_, so the platform check passes and the
  // gateway itself has to be what stops the command.
  link["gateway_url"] = listener.url();
  testing::WriteFile(project_ + "/.zemko/deploy.json", link.dump());
  for (const std::string command : {"deploy", "status"}) {
    auto r = Zemko({command}, token);
    EXPECT_EQ(r.status, 4) << command << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("link file ./.zemko/deploy.json names the gateway \"" + listener.url() +
                         "\", which the platform does not name for project \"" + slug +
                         "\" — run `zemko link` again"),
              std::string::npos)
        << command << "\n"
        << r.out << r.err;
  }
  std::lock_guard lock(mu);
  // front() is evaluated only when the expectation fails, that is when `heard` has an element.
  EXPECT_TRUE(heard.empty()) << heard.front();
}

}  // namespace
}  // namespace zemko::e2e
