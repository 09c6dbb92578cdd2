// The child processes of a process, read from /proc, for tests that check what a run leaves
// behind. Header-only, so that unit tests can use it too.
#pragma once

#include <sys/types.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace zemko::testing {

// The live processes whose parent is `parent` (a zombie has ended already and does not count).
inline std::set<pid_t> ChildrenOf(pid_t parent) {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A zombie has ended already; it only waits to be reaped by its new parent.
    if (ppid == parent && state != "Z") out.insert(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

}  // namespace zemko::testing
