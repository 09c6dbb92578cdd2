/*
 * Scaffolds zemko.yaml through a short dialogue. runInit finds the current directory and passes it
 * to initProject, which proposes a name made by sanitizeName, asks until the answer is usable,
 * shows the text from starterManifest and, once confirmed, hands it to writeNew. Nothing is
 * written before the confirmation. An existing file is looked for before the first question, and
 * again by the exclusive open when writing.
 */
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "internal/cli/commands.h"
#include "internal/cli/common.h"
#include "internal/cli/init_project.h"
#include "manifest/manifest.h"

namespace zemko::cli {
namespace {

// The service and the deployment are keys of the same resources map, so a service with this name
// would give a duplicate key. Both sanitizeName and the dialogue refuse it.
constexpr const char* kDeploymentName = "main";

bool isDNSLabel(std::string_view s) {
  static const RE2 re(manifest::kDNSLabelPattern);
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// Creates the file with 0644, refusing to replace anything that appeared under its name
// (including a symbolic link, which would otherwise be written through).
base::Status writeNew(const std::string& path, const std::string& text) {
  // The stat in initProject follows links, so a dangling link gets past that check and is stopped
  // here by O_EXCL.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  // A write may take just part of the text, so the loop goes on from the offset reached.
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::Fail(base::PathError("write", path, err));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close. The file is removed then too, as a
  // leftover would make the next run refuse to start.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::PathError("close", path, err));
  }
  return {};
}

}  // namespace

// Works by code point, so a two-byte "é" becomes one dash: "aéb" gives "a-b". Runs of dashes are
// kept, and dashes at both ends are cut.
std::string sanitizeName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    base::DecodedRune r = base::decodeRune(name, i);
    i += r.size;
    char32_t c = r.rune;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '-';
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "app";
  out = out.substr(b, out.find_last_not_of('-') - b + 1);
  // Checked after lowercasing, so "MAIN" is caught as well. A name that is too long is replaced by
  // "app", not shortened.
  if (out == kDeploymentName || !isDNSLabel(out)) return "app";
  return out;
}

std::string starterManifest(std::string_view name) {
  // Doubled braces are fmt's escape for a literal brace. The name goes in unquoted, so callers
  // should pass a DNS label.
  return fmt::format(
      "runtime: yaml\n"
      "default: {1}\n"
      "resources:\n"
      "  {0}:\n"
      "    type: service\n"
      "    image: nginx:alpine  # any OCI image reference\n"
      "  {1}:\n"
      "    type: deployment\n"
      "    services:\n"
      "      {0}: {{ from: {0} }}\n",
      name, kDeploymentName);
}

base::Status initProject(std::string_view dir, std::istream& in, std::ostream& out) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(dir), ec);
  if (ec) {
    return base::Fail(base::Errorf("cannot resolve dir: {}", base::Error(ec.message())));
  }
  std::string absDir = base::CleanPath(abs.string());
  std::string target = base::JoinPath(absDir, "zemko.yaml");
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    return base::Fail(fmt::format("zemko.yaml already exists in {}", absDir));
  }
  // At the root there is no last path element; "/" turns into a lone dash and so into "app".
  std::string base = absDir == "/" ? "/" : absDir.substr(absDir.rfind('/') + 1);
  std::string proposed = sanitizeName(base);
  out << "Initializing new Zemko project in " << absDir << "\n\n";
  std::string name;
  while (true) {
    // At end of input prompt returns the proposed name, which has passed both checks below or is
    // "app", so the loop does not spin.
    name = prompt(in, out, fmt::format("service name: ({}) ", proposed), proposed);
    if (name == kDeploymentName) {
      out << base::quote(kDeploymentName) << " is the scaffold's deployment name — pick another\n";
      continue;
    }
    if (isDNSLabel(name)) break;
    out << "name must be a DNS label (" << manifest::kDNSLabelPattern << ")\n";
  }
  std::string text = starterManifest(name);
  out << "\n" << text << "\n";
  // Enter or end of input means yes; an answer other than y or Y, even "yes", aborts.
  std::string ok = prompt(in, out, "ok? (y) ", "y");
  if (ok != "y" && ok != "Y") return base::Fail("aborted");
  if (auto s = writeNew(target, text); !s) {
    return base::Fail(base::Errorf("write {}: {}", target, s.error()));
  }
  out << "Created " << target << "\n";
  out.flush();
  return {};
}

int runInit(const std::vector<std::string>& args) {
  FlagSet fs("init");
  fs.SetUsageLines({"Usage: zemko init", "", "  Scaffolds zemko.yaml in the current directory: one",
                    "  image-sourced service plus the deployment that",
                    "  instantiates it, ready for `zemko plan`."});
  if (auto o = fs.Parse(args); !o.proceed) return o.status;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    std::string line = fmt::format("Error: cannot resolve cwd: {}\n", ec.message());
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  if (auto s = initProject(cwd.string(), std::cin, std::cout); !s) return printError(s.error());
  return 0;
}

}  // namespace zemko::cli
