#include "platform/link/link.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zemko::platform::link {
namespace {

namespace fs = std::filesystem;

// A pipe whose write end is filled with `text` (and optionally closed).
struct Pipe {
  int fds[2];
  explicit Pipe(const std::string& text, bool close_write = true) {
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (close_write) closeWrite();
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  ~Pipe() {
    ::close(fds[0]);
    closeWrite();
  }
};

const std::vector<gateway::Project> kProjects = {
    {"web", "web-1a2b", ""}, {"api-server", "api-server-9f", ""}, {"db", "db-77", ""}};

TEST(PickTest, ListsAlignedAndRepromptsOnBadAnswers) {
  Pipe in("0\n-1\n4\nabc\n 2 \n");
  LineInput lines(in.fds[0]);
  std::ostringstream out;
  auto p = Pick(base::Context::Background(), lines, out, kProjects, "Available projects:");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Slug, "api-server-9f");
  const std::string again = "Pick [1]: Pick a number between 1 and 3.\n";
  EXPECT_EQ(out.str(),
            "Available projects:\n"
            "  1. web         web-1a2b\n"
            "  2. api-server  api-server-9f\n"
            "  3. db          db-77\n" +
                again + again + again + again + "Pick [1]: ");
}

TEST(PickTest, EmptyLinePicksFirstAndEndOfInputFails) {
  {
    Pipe in("\n");
    LineInput lines(in.fds[0]);
    std::ostringstream out;
    auto p = Pick(base::Context::Background(), lines, out, kProjects, "");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Slug, "web-1a2b");
    EXPECT_EQ(out.str().find("Available"), std::string::npos);
  }
  {
    Pipe in("2");  // text without a newline before the end is not an answer
    LineInput lines(in.fds[0]);
    std::ostringstream out;
    auto p = Pick(base::Context::Background(), lines, out, kProjects, "");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is(ErrNoSelection()));
    EXPECT_TRUE(p.error().message().starts_with("no selection made \u2014 "))
        << p.error().message();
  }
  std::ostringstream out;
  Pipe in("");
  LineInput lines(in.fds[0]);
  EXPECT_EQ(base::ErrorText(Pick(base::Context::Background(), lines, out, {}, "h")),
            "no projects to pick from");
}

TEST(PickTest, CancellationEndsThePrompt) {
  Pipe in("", /*close_write=*/false);  // nothing ever arrives
  LineInput lines(in.fds[0]);
  std::ostringstream out;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto p = Pick(ctx, lines, out, kProjects, "");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(base::Canceled()));
  EXPECT_TRUE(out.str().ends_with("Pick [1]: \n"));
}

TEST(LinkFileTest, SaveWritesIndentedMembersInOrderAndLoadReadsBack) {
  fs::path dir = fs::temp_directory_path() / ("zemko-link-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto none = Load(dir.string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(Save(dir.string(), {"web-1", "", "https://gw?a=1&b=2", ""}));
  std::ifstream f(File(dir.string()));
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(
      ss.str(),
      "{\n  \"project_slug\": \"web-1\",\n  \"gateway_url\": \"https://gw?a=1\\u0026b=2\"\n}\n");
  EXPECT_EQ(fs::status(File(dir.string())).permissions() & fs::perms::all, fs::perms(0644));

  ASSERT_TRUE(Save(dir.string(), {"s", "n", "g", "p"}));
  auto back = Load(dir.string());
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->ProjectName, "n");
  EXPECT_EQ((*back)->PlatformURL, "p");

  std::ofstream(File(dir.string())) << "{not json";
  auto bad = Load(dir.string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse " + File(dir.string()) + ": "));
  fs::remove_all(dir);
}

TEST(LinkFileTest, GatewayURLUsesDomainSetting) {
  ::setenv("ZEMKO_PROJECT_DOMAIN", " apps.example ", 1);
  EXPECT_EQ(GatewayURL(" my-proj "), "https://my-proj.apps.example");
  ::unsetenv("ZEMKO_PROJECT_DOMAIN");
  EXPECT_EQ(GatewayURL("p"), std::string("https://p.") + ZEMKO_DEFAULT_PROJECT_DOMAIN);
}

}  // namespace
}  // namespace zemko::platform::link
