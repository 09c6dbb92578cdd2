/*
 * Ties a directory to one platform project through the file .zemko/deploy.json. Run calls
 * LinkProject, which lists the account's projects, selects one by slug, name or prompt, checks its
 * gateway URL, loads the previous link and only then saves the new one. A prompt goes through
 * Pick, with LineInput reading on a thread of its own so that the context can end the wait.
 * Prompts and messages go to standard error, and the chosen slug is handed back to the caller.
 */
#include "platform/link/link.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "artifact_engine/document/document.h"
#include "base/env.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/gateway/client.h"

namespace zemko::platform::link {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Result;
using gateway::Project;

// A slug wins over a name: a query equal to one project's slug picks it even if another project
// bears that name. A name counts only when a single project has it; otherwise the prompt shows
// just the projects that share it. Matching is exact, case included, and a blank query offers the
// whole list.
Result<Project> selectFrom(const base::Context& ctx, const std::vector<Project>& projects,
                           const std::string& query) {
  std::string q(base::TrimSpace(query));
  if (q.empty()) return PickInteractive(ctx, projects, "Available projects:");
  for (const Project& p : projects) {
    if (p.Slug == q) return p;
  }
  std::vector<Project> named;
  for (const Project& p : projects) {
    if (p.Name == q) named.push_back(p);
  }
  if (named.size() == 1) return named.front();
  if (named.size() > 1) {
    return PickInteractive(ctx, named, fmt::format("Multiple projects named {}:", base::quote(q)));
  }
  return Fail(fmt::format(
      "no project named or slugged {} on this account. Run `zemko link` to see all projects",
      base::quote(q)));
}

// Asks until a valid number is given; returns a zero-based index.
Result<size_t> promptIndex(const base::Context& ctx, LineInput& in, std::ostream& out,
                           size_t count) {
  for (;;) {
    out << "Pick [1]: " << std::flush;
    // The line is read on a thread of its own so that cancellation ends the prompt at once; the
    // reader watches its stop token and is joined before we return.
    std::mutex mu;
    std::condition_variable_any cv;
    // Three layers, guarded by mu: the outer optional is empty until the reader is done, the
    // Result carries a read error, and the inner optional is empty at the end of input.
    std::optional<Result<std::optional<std::string>>> got;
    std::jthread reader([&](std::stop_token stop) {
      // Read without the lock; holding mu here would keep the waiting side from waking up to
      // notice a cancellation.
      auto r = in.ReadLine(stop);
      std::lock_guard lock(mu);
      got = std::move(r);
      cv.notify_all();
    });
    bool have;
    {
      std::unique_lock lock(mu);
      have = ctx.Wait(lock, cv, [&] { return got.has_value(); });
    }
    if (!have) {
      // ReadLine looks at its stop token between polls of 50 ms, so the join takes about that long
      // at most.
      reader.request_stop();
      reader.join();
      out << "\n" << std::flush;
      return Fail(ctx.Err().value_or(base::Canceled()));
    }
    // With the reader gone, got can be read without the lock.
    reader.join();
    if (!*got) return Fail(got->error());
    if (!got->value()) return Fail(ErrNoSelection());
    std::string line(base::TrimSpace(*got->value()));
    if (line.empty()) return 0;
    // 18 digits stay below 10^18 and fit a 64-bit unsigned number, so stoull cannot throw. A sign
    // or an inner space fails the digit test.
    bool digits = line.size() <= 18 && line.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
      size_t n = std::stoull(line);
      // Shown numbers start at 1 and indexes at 0: of three projects "3" gives 2, while "0" and
      // "4" ask again.
      if (n >= 1 && n <= count) return n - 1;
    }
    out << fmt::format("Pick a number between 1 and {}.\n", count) << std::flush;
  }
}

}  // namespace

const Error& ErrNoSelection() {
  static const Error e(
      "no selection made \u2014 standard input ended before a project was picked; run `zemko "
      "link <project>` to link this directory without a prompt");
  return e;
}

const Error& ErrNoProjects() {
  static const Error e(
      "no projects on this account, so there is nothing to link\n"
      "create one with `zemko project create <name>`, then run `zemko link <name>`\n"
      "`zemko auth status` shows which account this session is signed in to");
  return e;
}

// Save also names the folder and the file itself, so a change here has to be made there too.
std::string File(const std::string& dir) {
  return (fs::path(dir) / ".zemko" / "deploy.json").string();
}

Result<std::optional<DeployConfig>> Load(const std::string& dir) {
  const std::string path = File(dir);
  auto text = base::ReadRegularFile(path, kMaxLinkFileSize);
  if (!text) return Fail(text.error());
  // Nothing to read means that the directory has no link yet, which is not an error.
  if (!*text) return std::optional<DeployConfig>();
  return parseLink(path, **text);
}

// Missing or null members become empty strings, and a text of just null gives an empty config; a
// member that is not a string is an error. The path serves only the error text.
Result<std::optional<DeployConfig>> parseLink(const std::string& path, const std::string& text) {
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_object() && !j.is_null()) {
      throw nlohmann::json::type_error::create(302, "expected an object", &j);
    }
    DeployConfig c;
    auto str = [&](const char* key, std::string& out) {
      // contains is asked first because j[key] on a json that is not const would insert the
      // missing key.
      if (j.is_object() && j.contains(key) && !j[key].is_null()) out = j[key].get<std::string>();
    };
    str("project_slug", c.ProjectSlug);
    str("project_name", c.ProjectName);
    str("gateway_url", c.GatewayURL);
    str("platform_url", c.PlatformURL);
    return std::optional<DeployConfig>(std::move(c));
  } catch (const nlohmann::json::exception& e) {
    return Fail(base::Errorf("parse {}: {}", path, Error(e.what())));
  }
}

// The link file comes with the project folder and may come from someone else: it is written
// through a new file in the same folder and a rename, so a crash never leaves it half written, and
// a symbolic link at the folder or at the file is refused rather than followed (it could lead the
// write to any file of the user's).
base::Status Save(const std::string& dir, const DeployConfig& cfg) {
  // ordered_json keeps the members in the order they are added. Empty ones after the slug are left
  // out, which parseLink reads back as empty.
  nlohmann::ordered_json j;
  j["project_slug"] = cfg.ProjectSlug;
  if (!cfg.ProjectName.empty()) j["project_name"] = cfg.ProjectName;
  if (!cfg.GatewayURL.empty()) j["gateway_url"] = cfg.GatewayURL;
  if (!cfg.PlatformURL.empty()) j["platform_url"] = cfg.PlatformURL;
  // Encoded before the disk is touched, so a failure here leaves an existing link as it was.
  auto encoded = artifact_engine::document::EncodeIndented(j);
  if (!encoded) return Fail(encoded.error());
  const std::string text = *encoded + "\n";

  const fs::path folder = fs::path(dir) / ".zemko";
  const std::string path = File(dir);
  struct stat st;
  // lstat reports on the entry itself, where stat would follow a symbolic link and hide it.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(base::PathError("lstat", folder.string(), errno));
    std::error_code ec;
    // Makes dir and its parents only; the .zemko folder is left to mkdir below, which gives it its
    // mode.
    fs::create_directories(dir, ec);
    if (ec) return Fail(fmt::format("mkdir {}: {}", dir, ec.message()));
    // An existing folder keeps its mode; a new one gets 0755 whatever the file-creation mask.
    if (::mkdir(folder.c_str(), 0755) == 0) {
      ::chmod(folder.c_str(), 0755);
    } else if (errno != EEXIST) {
      return Fail(base::PathError("mkdir", folder.string(), errno));
    }
  } else if (S_ISLNK(st.st_mode)) {
    return Fail(fmt::format("write {}: {} is a symbolic link", path, folder.string()));
  }
  // The folder can change after the lstat, and one that mkdir found already there was not looked
  // at, so the flags refuse a link once more. From here the file work goes through dirfd and stays
  // in this folder even if its path is replaced.
  int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) {
    if (errno == ELOOP) {
      return Fail(fmt::format("write {}: {} is a symbolic link", path, folder.string()));
    }
    return Fail(base::PathError("open", folder.string(), errno));
  }
  // Closes the folder on each way out below; the clean-up of the temporary file needs it open
  // until then.
  struct DirCloser {
    int fd;
    ~DirCloser() { ::close(fd); }
  } closer{dirfd};
  // A failing fstatat is let through, since on a first save there is no file to look at.
  if (::fstatat(dirfd, "deploy.json", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Fail(fmt::format("write {}: it is a symbolic link", path));
  }

  // The random part keeps two saves at the same time apart, and O_EXCL fails rather than reuse a
  // file that is already there.
  const std::string tmp = ".deploy.json.tmp-" + base::RandomHex(6);
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(base::PathError("create", (folder / tmp).string(), errno));
  // For failures while fd is still open. err is passed in by value because close and unlinkat may
  // change errno.
  auto abandon = [&](const char* op, int err) {
    ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Fail(base::PathError(op, path, err));
  };
  size_t off = 0;
  // write may take only part of the text, so off moves on by what it took. After EINTR nothing was
  // written and the same piece is tried again.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return abandon("sync", errno);
  // close can still report a write error. abandon does not fit here, as it would close fd a second
  // time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Fail(base::PathError("close", path, err));
  }
  // Replaces an old link in one step, so a reader finds either the old file or the new one.
  // Syncing the folder afterwards lets the new entry itself outlast a crash.
  if (::renameat(dirfd, tmp.c_str(), dirfd, "deploy.json") != 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Fail(base::PathError("rename", path, err));
  }
  ::fsync(dirfd);
  return {};
}

Result<DeployConfig> LinkProject(const base::Context& ctx, const std::string& dir,
                                 const std::string& access_token, const std::string& query) {
  gateway::Client client = gateway::New(access_token);
  // Checked before the first request, so the token is not sent to a URL that does not parse.
  if (auto u = base::ParseServerURL(client.BaseURL()); !u) {
    return Fail(fmt::format("invalid platform URL {}: {}", base::quote(client.BaseURL()),
                            u.error().message()));
  }
  auto projects = client.ListProjects(ctx);
  if (!projects) return Fail(projects.error());
  if (projects->empty()) return Fail(ErrNoProjects());
  auto chosen = selectFrom(ctx, *projects, query);
  if (!chosen) return Fail(chosen.error());
  // The link is read again by later commands, which send the token to this gateway: a URL that
  // two readers could take for two hosts is not written.
  if (!chosen->GatewayURL.empty()) {
    if (auto u = base::ParseServerURL(chosen->GatewayURL); !u) {
      return Fail(fmt::format("the platform names the gateway {} for project {}: {}",
                              base::quote(chosen->GatewayURL), base::quote(chosen->Slug),
                              u.error().message()));
    }
  }
  // Read before Save overwrites it, for the message about a changed platform. A link that cannot
  // be read or parsed stops the command here and stays as it is.
  auto previous = Load(dir);
  if (!previous) return Fail(previous.error());

  // Filled by position: slug, name, gateway, platform. The platform URL is the normalised one the
  // client used, so a trailing slash in the setting does not look like a change.
  DeployConfig cfg{chosen->Slug, chosen->Name, chosen->GatewayURL, client.BaseURL()};
  if (auto st = Save(dir, cfg); !st) return Fail(st.error());
  if (*previous && !(*previous)->PlatformURL.empty() &&
      (*previous)->PlatformURL != cfg.PlatformURL) {
    fmt::print(stderr, "Relinked from platform {} to {}.\n",
               base::Visible((*previous)->PlatformURL), cfg.PlatformURL);
  }
  fmt::print(stderr, "Linked to {} ({}). Wrote {}.\n", base::Visible(chosen->Name),
             base::Visible(chosen->Slug), File(dir));
  return cfg;
}

Result<std::string> Run(const base::Context& ctx, const std::string& dir,
                        const std::string& access_token, const std::string& query) {
  auto cfg = LinkProject(ctx, dir, access_token, query);
  if (!cfg) return Fail(cfg.error());
  return cfg->ProjectSlug;
}

// Gives one line without its ending, or an empty optional at the end of input. A read may bring
// several lines, and the rest waits in buf_ for the next call: from "2\r\n3\n" the first call
// returns "2" and leaves "3\n".
Result<std::optional<std::string>> LineInput::ReadLine(std::stop_token stop) {
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (eof_) {
      buf_.clear();  // text before the end without a newline is not an answer
      return std::optional<std::string>();
    }
    // Looked at only once the buffer holds no full line, so an answer already received is still
    // returned.
    if (stop.stop_requested()) return Fail(base::Canceled());
    pollfd p{fd_, POLLIN, 0};
    // Waits in slices of 50 ms, because a plain read would block and not see the stop request.
    int ready = ::poll(&p, 1, 50);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(fmt::format("read: {}", base::ErrnoText(errno))));
    }
    if (ready == 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error(fmt::format("read: {}", base::ErrnoText(errno))));
    }
    if (n == 0) {
      // Remembered across calls, so later ones do not read again; the next turn of the loop
      // returns the empty result.
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

Result<Project> Pick(const base::Context& ctx, LineInput& in, std::ostream& out,
                     const std::vector<Project>& projects, const std::string& header) {
  if (projects.empty()) return Fail("no projects to pick from");
  if (!header.empty()) out << header << "\n";
  // Names and slugs come from the platform: shown with their control characters made visible.
  std::vector<std::string> names;
  // Measured on the text as shown, since Visible may make a name longer; the slugs then line up in
  // one column.
  size_t width = 0;
  for (const Project& p : projects) {
    names.push_back(base::Visible(p.Name));
    width = std::max(width, names.back().size());
  }
  for (size_t i = 0; i < projects.size(); ++i) {
    out << fmt::format("  {}. {:<{}}  {}\n", i + 1, names[i], width,
                       base::Visible(projects[i].Slug));
  }
  auto idx = promptIndex(ctx, in, out, projects.size());
  if (!idx) return Fail(idx.error());
  // promptIndex returns only indexes below the count it was given, so this stays in range.
  return projects[*idx];
}

Result<Project> PickInteractive(const base::Context& ctx, const std::vector<Project>& projects,
                                const std::string& header) {
  // Kept between calls: lines read ahead sit in its buffer, and a new LineInput for each prompt
  // would lose them.
  static LineInput stdin_lines(STDIN_FILENO);
  return Pick(ctx, stdin_lines, std::cerr, projects, header);
}

std::string ProjectDomain() {
  if (auto d = base::Getenv("ZEMKO_PROJECT_DOMAIN")) return *d;
  return ZEMKO_DEFAULT_PROJECT_DOMAIN;
}

std::string GatewayURL(const std::string& slug) {
  return "https://" + std::string(base::TrimSpace(slug)) + "." + ProjectDomain();
}

}  // namespace zemko::platform::link
