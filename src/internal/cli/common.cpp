/*
 * Gives the commands their shared handling of input, project lookup and exit statuses. Argument
 * parsing and folder lookup hand failures back as values, and printError and exitAfterOutput turn
 * errors into a line on standard error and a status. Nothing is kept between calls except the
 * state of the process's own streams, so exitAfterOutput belongs after a command's last write to
 * standard output.
 */
#include "internal/cli/common.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <istream>
#include <ostream>

#include "base/env.h"
#include "base/quote.h"
#include "base/text.h"

namespace zemko::cli {

ParseOutcome parseFlagless(std::string_view name, std::string_view description,
                           const std::vector<std::string>& args, std::string* sink) {
  FlagSet fs(fmt::format("auth {}", name));
  fs.SetOutput(sink);
  fs.SetUsageLines(
      {fmt::format("Usage: zemko auth {}", name), "", fmt::format("  {}", description)});
  if (auto o = fs.Parse(args); !o.proceed) return o;
  if (fs.NArg() > 0) {
    fs.Usage();
    return {2, false};
  }
  return {0, true};
}

std::string prompt(std::istream& in, std::ostream& out, std::string_view question,
                   std::string_view def) {
  // Without the flush a buffered question could stay unseen while getline waits for the answer.
  out << question;
  out.flush();
  std::string line;
  std::getline(in, line);
  // End of input sets eof and fail but not bad, so a last line without a newline still counts as
  // an answer.
  if (in.bad()) return std::string(def);
  std::string_view answer = base::TrimSpace(line);
  if (answer.empty()) return std::string(def);
  return std::string(answer);
}

std::string at(const std::vector<std::string>& args, size_t i) {
  return i < args.size() ? args[i] : std::string();
}

std::string firstOf(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return {};
}

int printError(const base::Error& err) {
  // Messages carry text from servers, the daemon and the project's files: shown, never obeyed.
  const std::string line = fmt::format("Error: {}\n", base::VisibleLines(err.message()));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

base::Result<std::string> FindProjectDir(const FlagSet& fs, const std::string& dir,
                                         std::initializer_list<std::string_view> flags) {
  // A folder named by flag is returned unchecked, even if it holds no zemko.yaml; only the search
  // below tests for the file.
  for (std::string_view f : flags) {
    if (fs.Changed(std::string(f))) return dir;
  }
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return base::Fail(fmt::format("the current folder: {}", ec.message()));
  std::filesystem::path home;
  if (auto h = base::HomeDir(); h && !h->empty()) {
    std::string text = *h;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // The working folder is a physical path; so must the home folder be to compare with it.
    home = std::filesystem::weakly_canonical(std::filesystem::path(text), ec);
    if (ec) home = std::filesystem::path(text).lexically_normal();
  }
  std::vector<std::string> searched;
  // Each folder is tested before the stop condition, so the home folder itself is searched. From
  // /home/u/app/src with home /home/u it tries that folder, /home/u/app and /home/u, then stops.
  // With no home known, or a start outside it, the walk ends at the root.
  for (std::filesystem::path p = cwd;; p = p.parent_path()) {
    searched.push_back(p.string());
    struct stat st;
    if (::stat((p / "zemko.yaml").c_str(), &st) == 0) {
      // The working folder keeps its relative name, so messages read as before.
      return p == cwd ? std::string(".") : p.string();
    }
    if (p == home || p == p.root_path() || p.parent_path() == p) break;
  }
  return base::Fail(
      fmt::format("no zemko.yaml found in the current folder or its parents "
                  "(searched: {})",
                  base::Join(searched, ", ")));
}

std::optional<base::Error> flushStdout() {
  // Cleared so that a nonzero value afterwards comes from these flushes and not from an earlier
  // call.
  errno = 0;
  std::cout.flush();
  const bool flushed = std::fflush(stdout) == 0;
  const int err = errno;
  if (flushed && !std::ferror(stdout) && std::cout.good()) return std::nullopt;
  // The cause is known only when the last flush failed; an earlier lost write leaves the stream's
  // error mark alone.
  if (err == 0) return base::Error("write to standard output failed");
  return base::Errorf("write to standard output failed: {}", base::ErrnoText(err));
}

int exitAfterOutput(const base::Status& written, int status) {
  // A failed write skips the flush and is reported with its own error.
  std::optional<base::Error> err = written ? flushStdout() : written.error();
  if (!err) return status;
  std::cerr << "Error: " << err->message() << "\n";
  return 70;
}

}  // namespace zemko::cli
