/*
 * Binds a project folder to a remote project. runLink settles the folder, checks it with
 * assertProjectDir, gets an access token from commandToken and leaves the rest to
 * platform::link::Run. The local checks come first, so a wrong folder is reported before a token
 * is looked up.
 */
#include "platform/link/link.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/interrupt.h"
#include "base/quote.h"
#include "internal/cli/commands.h"
#include "internal/cli/common.h"
#include "internal/cli/flags.h"
#include "internal/cli/token.h"
#include "platform/auth/store.h"
#include "platform/gateway/client.h"

namespace zemko::cli {

// An empty result means the error has already been printed, so the caller just returns its status.
// A failed lookup and an empty token are told apart, because only the second is answered with
// advice to log in.
std::optional<std::string> commandToken() {
  auto token = platform::auth::CurrentAccessTokenFor(platform::gateway::Origin());
  if (!token) {
    printError(token.error());
    return std::nullopt;
  }
  if (token->empty()) {
    const std::string line = "Error: no access token. Run `zemko auth login` first.\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return std::nullopt;
  }
  return *token;
}

namespace {

base::Status assertProjectDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // Kept before the formatting calls, which may change errno.
    int err = errno;
    base::Error cause(fmt::format("stat {}: {}", dir, std::strerror(err)));
    return base::Fail(base::Errorf("project dir {}: {}", base::quote(dir), cause));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(fmt::format("project dir {} is not a directory", base::quote(dir)));
  }
  const std::string manifest = (std::filesystem::path(dir) / "zemko.yaml").string();
  // The manifest only has to exist; its content is not read here.
  if (::stat(manifest.c_str(), &st) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    return base::Fail(fmt::format("no {} found at {} — `zemko link` must run inside a project",
                                  "zemko.yaml", manifest));
  }
  return base::Fail(fmt::format("stat {}: {}", manifest, std::strerror(err)));
}

}  // namespace

int runLink(const std::vector<std::string>& args) {
  FlagSet fs("link");
  // Both flags below write to this one variable, so the later steps deal with a single folder.
  std::string dir;
  fs.StringVar(&dir, "C", ".",
               "project directory whose .zemko/deploy.json to update (default: current dir)");
  // --dir names the same folder, as it does on plan, deploy and status.
  fs.StringVar(&dir, "dir", ".", "the same as -C");
  fs.SetUsageLines({"Usage: zemko link [-C dir] [name|slug]", "",
                    "  Binds the project at -C dir to a remote Zemko project.",
                    "  With no argument, lists projects on the authed account and prompts."});
  if (auto o = fs.Parse(args); !o.proceed) return o.status;
  // The count is checked here and not by Parse, so the usage is printed without an "unexpected
  // argument" line.
  if (fs.NArg() > 1) {
    fs.Usage();
    return 2;
  }
  // Empty when no name was given, the case in which the usage text promises a list and a question.
  const std::string query = at(fs.Args(), 0);
  auto found = FindProjectDir(fs, dir, {"dir", "C"});
  if (!found) return printError(found.error());
  dir = *found;
  if (auto st = assertProjectDir(dir); !st) return printError(st.error());
  auto token = commandToken();
  if (!token) return 1;
  // Has to stay alive until Run returns, since Run works with its context.
  base::InterruptScope interrupt(base::Context::Background());
  auto slug = platform::link::Run(interrupt.ctx(), dir, *token, query);
  if (!slug) return printError(slug.error());
  return 0;
}

}  // namespace zemko::cli
