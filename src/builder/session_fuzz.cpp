// Plays the daemon's side of a BuildKit session with arbitrary bytes after the HTTP/2 client
// preface: HTTP/2 frames, gRPC messages and file-sync packets that ask for a small folder's
// files. The session must never crash, hang or run out of memory, whatever the daemon sends.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "builder/session.h"
#include "support/input_conn.h"

namespace {

namespace fs = std::filesystem;

// The folder served as "context": a few files, a nested one and a symbolic link.
std::shared_ptr<zemko::builder::Source> context() {
  static std::shared_ptr<zemko::builder::Source> src = [] {
    std::string dir = (fs::temp_directory_path() / "zemko-session-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    std::ofstream(dir + "/Dockerfile") << "FROM scratch\nCOPY . /\n";
    fs::create_directories(dir + "/src/deep");
    std::ofstream(dir + "/src/deep/a.txt") << std::string(70000, 'a');
    std::ofstream(dir + "/.dockerignore") << "*.log\n";
    fs::create_symlink("src/deep/a.txt", dir + "/link");
    auto s = zemko::builder::Source::Open(dir);
    if (!s) std::abort();
    // The folder goes when the fuzzing process ends.
    static struct Remove {
      std::string path;
      ~Remove() { fs::remove_all(path); }
    } remove{dir};
    return *s;
  }();
  return src;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zemko::builder::Session session("fuzz", {{"context", context()}});
  // The stream ends once the input is used up; a file still being served then is cut off,
  // which is a way for a session to end too.
  zemko::testing::InputConn conn(zemko::testing::kHTTP2Preface +
                                 std::string(reinterpret_cast<const char*>(data), size));
  (void)session.Run(zemko::base::Context::Background(), conn);
  return 0;
}
