// Peak memory and time of the built `zemko status` against hostile answers: a platform whose
// project list is a compression bomb (a small gzip answer that expands to 1 GiB), one whose answer
// never ends (an endless chunked body), and a link file that is a symbolic link to /dev/zero. Each
// case must end with an error, quickly, within 64 MB of peak memory. Prints one line per case.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/hostile_answers.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zemko::testing::RawHttpServer;

struct Outcome {
  int status = -1;
  long peak_kb = 0;
  double seconds = 0;
  std::string message;  // the report's message line (or the last line zemko wrote)
};

// Runs zemko with `args` in `dir` with extra environment `env`; measures its peak RSS and time.
Outcome runZemko(const std::string& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  const std::string err_path = dir + "/output.txt";
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::chdir(dir.c_str());
    int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (const std::string& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv{const_cast<char*>(ZEMKO_BIN_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(ZEMKO_BIN_PATH, argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Outcome o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.peak_kb = ru.ru_maxrss;
  std::ifstream in(err_path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find("message") != std::string::npos && o.message.empty()) o.message = line;
    if (!line.empty()) last = line;
  }
  if (o.message.empty()) o.message = last;
  return o;
}

void writeLink(const std::string& dir, const std::string& origin) {
  fs::create_directories(dir + "/.zemko");
  std::ofstream(dir + "/.zemko/deploy.json")
      << "{\"project_slug\": \"shop\", \"project_name\": \"shop\", \"gateway_url\": \"" << origin
      << "/gw\", \"platform_url\": \"" << origin << "\"}\n";
}

bool report(const char* name, const Outcome& o) {
  const bool ok = o.status != 0 && o.peak_kb <= 64 * 1024;
  std::printf("%-28s exit %3d  peak %6.1f MB  %6.2f s  %s\n  %s\n", name, o.status,
              static_cast<double>(o.peak_kb) / 1024, o.seconds, ok ? "ok" : "OVER BUDGET",
              o.message.c_str());
  return ok;
}

}  // namespace

int main() {
  zemko::testing::TempDir tmp("zemko-hostile-bench-");
  const std::string root = tmp.path;
  bool ok = true;

  zemko::testing::HostilePeers peers(size_t{1} << 30);
  const RawHttpServer& bomber = peers.bomber;
  const RawHttpServer& endless = peers.endless;
  std::printf("gzip answer of %zu bytes expanding to 1 GiB; endless chunked answer\n",
              peers.bomb.size());

  struct Case {
    const char* name;
    std::string origin;  // empty: the link file is a symbolic link to /dev/zero
  };
  const std::vector<Case> cases = {{"gzip bomb (status)", bomber.url()},
                                   {"endless body (status)", endless.url()},
                                   {"link file -> /dev/zero", ""}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string dir = root + "/" + std::to_string(i);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string origin = c.origin;
    if (origin.empty()) {
      fs::create_directories(dir + "/.zemko");
      fs::create_symlink("/dev/zero", dir + "/.zemko/deploy.json");
      origin = "http://127.0.0.1:9";
    } else {
      writeLink(dir, origin);
    }
    Outcome o = runZemko(dir, {"status"},
                         {"ZEMKO_ACCESS_TOKEN=tok", "ZEMKO_PLATFORM_URL=" + origin, "HOME=" + dir,
                          "ZEMKO_STORE_DIR=" + dir + "/store"});
    ok = report(c.name, o) && ok;
  }
  return ok ? 0 : 1;
}
