/*
 * Checks that a build context is packed as a readable tar stream and that a classic engine's reply
 * is understood. The archive tests open a folder as a Source, list it with filter metadata, then
 * read a ContextTar made from both until it returns 0 or an error. One of them has the system's
 * tar unpack the result, so an independent reader judges the packing. The other tests work on
 * literal text: ignore-file lines, and JSON replies whose log, image ID and failure are compared
 * with a table.
 */
#include "builder/context_tar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "builder/builder.h"
#include "builder/failure.h"
#include "support/temp_dir.h"

namespace zemko::builder {
namespace {

namespace fs = std::filesystem;

// Writes the whole archive through small, odd-sized reads, as the transfer asks for it.
std::string drain(ContextTar& tar) {
  std::string out;
  // 777 is not a multiple of the 512-byte tar block, so full reads stop in the middle of a block
  // and the next one has to resume there.
  char buf[777];
  for (;;) {
    auto n = tar.Read(buf, sizeof buf);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    // Zero marks the end of the archive. A failed read must leave the loop too, as its Result
    // holds no count.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Returns what the command writes to standard output. The shell splits the text at spaces, so
// paths in it must hold none. A non-zero exit status fails the test, yet the output is still
// returned.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

// A file that cannot be opened reads as "", which then differs from the non-empty text it is
// compared with.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The archive is read back by the system's tar: names longer than a header holds, link targets,
// modes, folders and file contents all arrive as they are, ignored entries stay out and the
// extra files come last.
TEST(ContextTar, SystemTarReadsWhatTheSessionWouldServe) {
  testing::TempDir t;
  // With "/deep.txt" the path has 60 + 1 + 70 + 9 = 140 characters, more than the 100 bytes of a
  // tar header's name field.
  const std::string long_dir = std::string(60, 'd') + "/" + std::string(70, 'e');
  t.write("ctx/app.txt", "hello\n");
  t.write("ctx/run.sh", "#!/bin/sh\n", 0755);
  // 1500 bytes fill two blocks and 476 bytes of a third, so 36 bytes of padding have to follow.
  t.write("ctx/" + long_dir + "/deep.txt", std::string(1500, 'x'));
  t.write("ctx/secret.env", "TOKEN=1\n");
  t.write("ctx/logs/a.log", "log\n");
  fs::create_symlink("app.txt", t.path + "/ctx/link");

  auto src = Source::Open(t.path + "/ctx");
  ASSERT_TRUE(src) << src.error().message();
  // The key is repeated, once per pattern. Matching the folder "logs" drops a.log with it, as no
  // exception pattern lies below that folder.
  Metadata md{{"exclude-patterns", "*.env"}, {"exclude-patterns", "logs"}};
  auto entries = (*src)->List(md);
  ASSERT_TRUE(entries) << entries.error().message();
  ContextTar tar(*src, *entries, {{".dockerfile.x", "FROM scratch\n"}});
  std::string archive = drain(tar);
  ASSERT_EQ(archive.size() % 512, 0u);
  // File contents count, the extra file's included: 1529 bytes. Headers, padding and the link's
  // target do not.
  EXPECT_EQ(tar.FileBytes(), 6u + 10u + 1500u + 13u);

  // The temporary stream is destroyed at the end of this statement, so the archive is flushed and
  // closed before tar reads it.
  std::ofstream(t.path + "/ctx.tar", std::ios::binary) << archive;
  fs::create_directories(t.path + "/out");
  run("tar -C " + t.path + "/out -xf " + t.path + "/ctx.tar");
  std::string listing = run("tar -tf " + t.path + "/ctx.tar");
  EXPECT_EQ(listing.find("secret.env"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("logs"), std::string::npos) << listing;
  EXPECT_TRUE(listing.ends_with(".dockerfile.x\n")) << listing;

  EXPECT_EQ(slurp(t.path + "/out/app.txt"), "hello\n");
  EXPECT_EQ(slurp(t.path + "/out/" + long_dir + "/deep.txt"), std::string(1500, 'x'));
  EXPECT_EQ(slurp(t.path + "/out/.dockerfile.x"), "FROM scratch\n");
  EXPECT_EQ(fs::read_symlink(t.path + "/out/link"), "app.txt");
  EXPECT_EQ(fs::status(t.path + "/out/run.sh").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

TEST(ContextTar, FileThatShrankIsAnErrorNamingIt) {
  testing::TempDir t;
  t.write("ctx/big.bin", std::string(4096, 'b'));
  auto src = Source::Open(t.path + "/ctx");
  ASSERT_TRUE(src);
  // The listing records a size of 4096 bytes; the write that follows leaves five on disk before
  // the archive reads the file.
  auto entries = (*src)->List({});
  ASSERT_TRUE(entries);
  t.write("ctx/big.bin", "short");
  ContextTar tar(*src, *entries);
  char buf[8192];
  base::Result<size_t> n = size_t{0};
  // Some reads may succeed before the error shows, so reading goes on until an error or the end; a
  // normal end fails the test.
  do {
    n = tar.Read(buf, sizeof buf);
  } while (n && *n > 0);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("\"big.bin\""), std::string::npos) << n.error().message();
  EXPECT_NE(n.error().message().find("shrank"), std::string::npos) << n.error().message();
}

TEST(ParseIgnoreFile, LinesCommentsAndBlanks) {
  EXPECT_EQ(ParseIgnoreFile("# comment\n*.log\r\n\n  build/  \n !keep.log\n#x"),
            (std::vector<std::string>{"*.log", "build/", "!keep.log"}));
  // An empty file gives no pattern at all, not one empty pattern.
  EXPECT_EQ(ParseIgnoreFile(""), std::vector<std::string>{});
}

// The classic build stream, as Docker's classic builder and Podman word it: progress lines, the
// log of steps with their output, the image ID, and a failed step with its output and exit code.
TEST(DrainClassicBuild, StreamsOfBothEngines) {
  // An empty want_error means the build succeeds and want_id applies; otherwise it is the start of
  // the error's text. An empty want_step skips the check of the BuildFailure payload.
  struct Case {
    std::string name, body, want_id, want_error;
    std::vector<std::string> want_log;
    std::string want_step;
    std::vector<std::string> want_output;
    std::optional<int> want_code;
  };
  const std::vector<Case> cases = {
      {"docker",
       "{\"stream\":\"Step 1/2 : FROM base\\n\"}\n{\"stream\":\" ---> 1a2b\\n\"}\n"
       "{\"stream\":\"Step 2/2 : RUN echo hi\\n\"}\n{\"stream\":\" ---> Running in 9f\\n\"}\n"
       "{\"stream\":\"hi\\n\"}\n{\"stream\":\"Removing intermediate container 9f\\n\"}\n"
       "{\"aux\":{\"ID\":\"sha256:abc\"}}\n{\"stream\":\"Successfully built abc\\n\"}\n",
       "sha256:abc",
       "",
       {"[1/2] FROM base", "✓ [1/2] FROM base", "[2/2] RUN echo hi", "| hi",
        "✓ [2/2] RUN echo hi"}},
      {"podman",
       "{\"stream\":\"STEP 1/2: FROM base\\n\"}\n{\"stream\":\"STEP 2/2: RUN echo a; echo b\\n\"}\n"
       "{\"stream\":\"a\\nb\\n\"}\n{\"stream\":\"COMMIT zt:1\\n\"}\n{\"stream\":\"--> 4483\\n\"}\n"
       "{\"aux\":{\"ID\":\"sha256:def\"}}\n",
       "sha256:def",
       "",
       {"[1/2] FROM base", "✓ [1/2] FROM base", "[2/2] RUN echo a; echo b", "| a", "| b",
        "✓ [2/2] RUN echo a; echo b"}},
      {"docker failing RUN",
       "{\"stream\":\"Step 2/2 : RUN echo out; exit 3\\n\"}\n{\"stream\":\" ---> Running in "
       "9f\\n\"}\n"
       "{\"stream\":\"out\\n\"}\n"
       "{\"errorDetail\":{\"code\":3,\"message\":\"The command '/bin/sh -c echo out; exit 3' "
       "returned a non-zero code: 3\"},\"error\":\"The command '/bin/sh -c echo out; exit 3' "
       "returned a non-zero code: 3\"}\n",
       "",
       "build failed: The command '/bin/sh -c echo out; exit 3' returned a non-zero code: 3",
       {"[2/2] RUN echo out; exit 3", "| out",
        "✗ [2/2] RUN echo out; exit 3: The command '/bin/sh -c echo out; exit 3' returned a "
        "non-zero code: 3"},
       "[2/2] RUN echo out; exit 3",
       {"out"},
       3},
      {"podman failing RUN, errorDetail only",
       "{\"stream\":\"STEP 2/2: RUN exit 3\\n\"}\n"
       "{\"errorDetail\":{\"message\":\"building at STEP \\\"RUN exit 3\\\": while running "
       "runtime: exit status 3\\n\"}}\n",
       "",
       "build failed: building at STEP \"RUN exit 3\": while running runtime: exit status 3",
       {"[2/2] RUN exit 3",
        "✗ [2/2] RUN exit 3: building at STEP \"RUN exit 3\": while running runtime: exit status "
        "3"},
       "[2/2] RUN exit 3",
       {},
       3},
      {"no image",
       "{\"stream\":\"done\\n\"}\n",
       "",
       "build failed: the engine named no built image",
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    // The sender hands over the whole reply at once and reports success, even for a failed build,
    // so the error has to come from the reply's content.
    auto id = drainClassicBuild(
        [&](const base::ByteSink& sink) -> base::Status {
          sink(c.body);
          return {};
        },
        {}, [&](std::string_view l) { log.emplace_back(l); });
    EXPECT_EQ(log, c.want_log) << c.name;
    if (c.want_error.empty()) {
      ASSERT_TRUE(id) << c.name << ": " << id.error().message();
      EXPECT_EQ(*id, c.want_id) << c.name;
      continue;
    }
    ASSERT_FALSE(id) << c.name;
    EXPECT_TRUE(id.error().message().starts_with(c.want_error))
        << c.name << ": " << id.error().message();
    if (c.want_step.empty()) continue;
    const BuildFailure* f = id.error().find<BuildFailure>();
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->Step, c.want_step) << c.name;
    EXPECT_EQ(f->Output, c.want_output) << c.name;
    EXPECT_EQ(f->ExitCode, c.want_code) << c.name;
  }
}

}  // namespace
}  // namespace zemko::builder
