// The sign-in hand-off in a real browser: headless Chromium, opened through a stand-in xdg-open,
// follows the sign-in page's redirect to zemko's loopback callback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "platform_fixture.h"
#include "support/require.h"

namespace zemko::e2e {
namespace {

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t colon = rest.find(':', start);
    std::string dir =
        rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

class BrowserSignInTest : public PlatformTest {};

TEST_F(BrowserSignInTest, HeadlessChromiumCompletesTheLoopbackHandOff) {
  const std::string chromium = findOnPath("chromium");
  ZEMKO_REQUIRE_PEER(!chromium.empty(), "chromium");
  const std::string bin = root_ + "/bin";
  std::filesystem::create_directories(bin);
  const std::string dom = root_ + "/dom.html";
  const std::string pidfile = root_ + "/browser.pid";
  // The local certificate is self-made, hence --ignore-certificate-errors in the browser (zemko
  // itself verifies it through SSL_CERT_FILE). The stand-in plays the user who reads the
  // platform's one-time sign-in code and gives it to the sign-in page.
  testing::WriteFile(bin + "/xdg-open",
                     "#!/bin/sh\necho $$ > '" + pidfile + "'\ncode=$(cat '" + root_ +
                         "/dev/signin.code')\nexec '" + chromium +
                         "' --headless --no-sandbox --disable-gpu --no-first-run "
                         "--ignore-certificate-errors --user-data-dir='" +
                         root_ +
                         "/chrome' --virtual-time-budget=10000 --dump-dom \"$1&code=$code\" > '" +
                         dom + "' 2>/dev/null\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);

  ProcessOptions opts;
  opts.env = Env();
  opts.env["ZEMKO_AUTH_HOST"] = dev_->host();
  opts.env["PATH"] = bin + ":" + std::string(std::getenv("PATH"));
  opts.cwd = project_;
  opts.timeout = std::chrono::seconds(90);
  auto r = testing::RunProcess({testing::ZemkoBin(), "auth", "login"}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(
      "Opening your browser to sign in. If nothing appears, open this URL:\nhttps://" +
      dev_->host() + "/cli/auth?redirect_uri="))
      << r.out;
  EXPECT_NE(r.out.find("Login succeeded.\n"), std::string::npos);

  // The browser shows the callback page once it has loaded it.
  std::string page;
  for (int i = 0; i < 100 && page.find("Logged in") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    page = testing::ReadFile(dom);
  }
  EXPECT_NE(page.find("Logged in"), std::string::npos) << page;
  std::string pid = testing::ReadFile(pidfile);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);  // in case it is still around

  auto token = Zemko({"auth", "token"});
  EXPECT_EQ(token.status, 0);
  EXPECT_EQ(page.find(token.out.substr(0, token.out.size() - 1)), std::string::npos);
  EXPECT_EQ(Zemko({"project", "create", "from-browser"}).status, 0);
}

}  // namespace
}  // namespace zemko::e2e
