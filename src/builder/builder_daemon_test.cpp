// Builds through the real Docker daemon (skipped when DOCKER_HOST is unset), compared with the
// Docker client's own BuildKit build of the same folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "builder/builder.h"
#include "builder/failure.h"
#include "support/cancel_later.h"
#include "support/require.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace zemko::builder {
namespace {

namespace fs = std::filesystem;

// Every file below /data of an image: path, mode, owner, size, mtime, link target, content hash.
std::string imageContent(const std::string& image) {
  // The tar comes through a pipe, so it is opened as a forward-only stream and each file is hashed
  // while it is the current entry. The rows are sorted, so two images whose layers hold the same
  // files in another order still compare equal.
  static const char* kScript = R"PY(
import hashlib, sys, tarfile
t = tarfile.open(fileobj=sys.stdin.buffer, mode="r|")
rows = []
for m in t:
    if not m.name.startswith("data"): continue
    h = hashlib.sha256(t.extractfile(m).read()).hexdigest() if m.isreg() else ""
    # The daemon sets folder times itself when it is busy; files and links keep ours.
    mtime = 0 if m.isdir() else m.mtime
    rows.append("%s %o %d:%d %d %d %s %s" % (m.name, m.mode, m.uid, m.gid, m.size, mtime, m.linkname, h))
print("\n".join(sorted(rows)))
)PY";
  zemko::testing::TempDir dir("zemko-image-content-");
  const std::string script = dir.path + "/content.py";
  std::ofstream(script) << kScript;
  // The container is only created, never started. An image built from scratch has no command and
  // `create` wants one, hence the placeholder "none".
  testing::ShellResult c = testing::Sh(testing::DockerCLI() + " create " + image + " none");
  if (c.status != 0) return "create failed: " + c.out;
  // `create` prints the container's ID followed by a newline, which would split the commands built
  // from it below.
  std::string id(base::TrimSpace(c.out));
  testing::ShellResult e =
      testing::Sh(testing::DockerCLI() + " export " + id + " | python3 " + script);
  // Removes the container whether or not the export worked. A failure comes back as text instead
  // of an assertion, so the caller's checks print it in place of the listing.
  testing::Sh(testing::DockerCLI() + " rm -f " + id);
  return e.status == 0 ? e.out : "export failed: " + e.out;
}

// A temporary folder removed at the end of the test.
struct TempDir : zemko::testing::TempDir {
  TempDir() : zemko::testing::TempDir("zemko-build-test-") {}
};

// Holds one client per test and removes the images the test made. Tests that expect success go
// through build() or reference(), which record their images for TearDown.
class DaemonBuild : public ::testing::Test {
 protected:
  // A skip or fatal failure here keeps the test body from running, so tests use `client` without
  // checking it. TearDown still runs then, with an empty list.
  void SetUp() override {
    ZEMKO_REQUIRE_PEER(base::Getenv("DOCKER_HOST"), "a Docker daemon (DOCKER_HOST)");
    auto c = NewClient();
    ASSERT_TRUE(c.has_value()) << base::ErrorText(c);
    client = std::move(*c);
  }
  void TearDown() override {
    // Results are ignored: an image that is already gone must not fail the test.
    for (const auto& id : images) testing::Sh(testing::DockerCLI() + " rmi -f " + id);
  }
  base::Result<std::string> build(Request req, std::vector<std::string>* progress = nullptr) {
    // Replaces any Progress already set in the request, which is taken by value for that reason.
    // Each line is copied into a string, and the caller's vector must outlive the Build call.
    if (progress) req.Progress = [progress](std::string_view l) { progress->emplace_back(l); };
    auto r = client->Build(base::Context::Background(), req);
    if (r) images.push_back(*r);
    return r;
  }
  // The Docker client's own build of the same folder: with BuildKit, or the classic way on an
  // engine that has none.
  std::string reference(const std::string& context, const std::string& args) {
    // The random tag keeps references of different tests and runs apart.
    std::string tag = "zemko-test-ref:" + base::RandomHex(4);
    testing::ShellResult s =
        testing::Sh(testing::DockerBuild() + " -q -t " + tag + " " + args + " " + context);
    // ASSERT_* only works in functions returning void, so a failed reference build is noted and
    // the test goes on; the tag is recorded either way.
    EXPECT_EQ(s.status, 0) << s.out;
    images.push_back(tag);
    return tag;
  }
  std::unique_ptr<Client> client;
  // Holds image IDs from build() and tags from reference(); `rmi` takes both.
  std::vector<std::string> images;
};

TEST_F(DaemonBuild, ContextMatchesDockerClientBuild) {
  TempDir t;
  t.write("Dockerfile", "FROM scratch\nCOPY . /data/\n");
  t.write(".dockerignore", "**/*.log\n!keep/**/*.log\nsecret\n# comment\n*.tmp\n");
  t.write("a.txt", "hello\n");
  // Unique content keeps BuildKit's cache (which ignores modification times) out of the comparison.
  t.write("random.txt", base::RandomHex(8));
  // The executable bit ends up in the listing's mode column, so losing it in transfer fails the
  // comparison.
  t.write("run.sh", "#!/bin/sh\necho hi\n", 0755);
  t.write("nested/deeper/d.txt", "deep\n");
  t.write("nested/x.log", "ignored\n");
  t.write("keep/sub/y.log", "kept\n");
  t.write("secret/key", "nope\n");
  t.write("a-b/c.tmp", "only top-level .tmp files are ignored\n");
  t.write("top.tmp", "tmp\n");
  t.write("a-b/c", "c\n");
  // 3,145,745 bytes: the extra 17 keep the size off any round block size, so the last block sent
  // is a short one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // `i * 7` alone repeats every 256 bytes; adding `i / 4096` shifts each 4096-byte block against
  // its neighbour, so a swapped or repeated neighbouring block changes the hash. Byte 0 is 0, for
  // example, and byte 4096 is 28673 mod 256 = 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  t.write("big.bin", big);
  fs::create_symlink("a.txt", fs::path(t.path) / "link-to-a");

  std::vector<std::string> progress;
  auto id = build({.ContextDir = t.path}, &progress);
  ASSERT_TRUE(id.has_value()) << base::ErrorText(id);
  EXPECT_TRUE(id->starts_with("sha256:"));
  EXPECT_FALSE(progress.empty());

  std::string ours = imageContent(*id);
  // These checks name single ignore rules and do not depend on the reference build; the comparison
  // at the end covers modes, owners, sizes, file times, link targets and contents as well.
  EXPECT_NE(ours.find("data/keep/sub/y.log"), std::string::npos) << ours;
  EXPECT_NE(ours.find("data/link-to-a"), std::string::npos) << ours;
  EXPECT_EQ(ours.find("data/secret"), std::string::npos) << ours;
  EXPECT_EQ(ours.find("x.log"), std::string::npos) << ours;
  EXPECT_EQ(ours.find("top.tmp"), std::string::npos) << ours;
  EXPECT_NE(ours.find("data/a-b/c.tmp"), std::string::npos) << ours;
  EXPECT_EQ(ours, imageContent(reference(t.path, "")));
}

// A large context reports how much of it was sent and how fast.
TEST_F(DaemonBuild, ContextTransferReportsBytesSent) {
  TempDir t;
  t.write("Dockerfile", "FROM scratch\nCOPY big.bin /data/\n");
  // Unique content, so that BuildKit asks for the whole file.
  std::string big = base::RandomHex(16);
  // Exactly 50,000,000 bytes, because the report counts in decimal units: 50 MiB would show as
  // 52.4 MB.
  big.resize(50 * 1000 * 1000, 'x');
  t.write("big.bin", big);
  std::vector<std::string> progress;
  auto id = build({.ContextDir = t.path}, &progress);
  ASSERT_TRUE(id.has_value()) << base::ErrorText(id);
  std::vector<std::string> transfer;
  for (const std::string& l : progress) {
    if (l.starts_with("sending build context: ")) transfer.push_back(l);
  }
  // Must be fatal, since back() on an empty vector is undefined.
  ASSERT_FALSE(transfer.empty()) << ::testing::PrintToString(progress);
  // The last report counts the whole file (and the Dockerfile's few bytes beside it), with a rate.
  const std::regex last(R"(sending build context: 50\.0 MB( \([0-9.]+ [kMG]?B/s\))?)");
  // The rate is optional in the last line, so the next check separately asks for at least one line
  // that has it.
  EXPECT_TRUE(std::regex_match(transfer.back(), last)) << transfer.back();
  EXPECT_TRUE(std::any_of(transfer.begin(), transfer.end(), [](const std::string& l) {
    return l.ends_with("B/s)");
  })) << ::testing::PrintToString(transfer);
}

TEST_F(DaemonBuild, DockerfileInOtherFolderWithTargetAndArgs) {
  TempDir ctx, df;
  ctx.write("app/main.txt", "main\n");
  ctx.write("other.txt", "other\n");
  // WHAT defaults to other.txt, and the build argument changes it to app/main.txt, so stage `base`
  // holds /data/main.txt. Only stage `final` adds /data/app, so its absence shows that the build
  // stopped at the target.
  df.write("Build.Dockerfile",
           "FROM scratch AS base\nARG WHAT=other.txt\nCOPY ${WHAT} /data/\n"
           "FROM base AS final\nCOPY app /data/app\n");
  std::vector<std::string> progress;
  auto id = build({.ContextDir = ctx.path,
                   .DockerfileDir = df.path,
                   .Dockerfile = "Build.Dockerfile",
                   .Target = "base",
                   .BuildArgs = {{"WHAT", "app/main.txt"}},
                   .Platform = "linux/amd64"},
                  &progress);
  ASSERT_TRUE(id.has_value()) << base::ErrorText(id);
  std::string content = imageContent(*id);
  EXPECT_NE(content.find("data/main.txt"), std::string::npos) << content;
  EXPECT_EQ(content.find("data/app"), std::string::npos) << content;
  EXPECT_EQ(content, imageContent(reference(
                         ctx.path, "-f " + df.path +
                                       "/Build.Dockerfile --target base "
                                       "--build-arg WHAT=app/main.txt --platform linux/amd64")));
}

// The message's prefix tells where a build failed: "build failed: " for errors out of the build
// stream, others for a refused request or an unreadable context folder.
TEST_F(DaemonBuild, FailingInstructionReportsTheDaemonError) {
  TempDir t;
  t.write("Dockerfile", "FROM scratch\nCOPY nothere /x\n");
  auto id = build({.ContextDir = t.path});
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().message().starts_with("build failed: ")) << id.error().message();
  EXPECT_NE(id.error().message().find("nothere"), std::string::npos) << id.error().message();

  // The Dockerfile is read during the build, so a missing one is reported like a failing step.
  auto missing = build({.ContextDir = t.path, .Dockerfile = "Nope.Dockerfile"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("build failed: ")) << missing.error().message();

  // The daemon rejects this platform in its answer to the request, hence the different prefix.
  auto bad_platform = build({.ContextDir = t.path, .Platform = "bogus"});
  ASSERT_FALSE(bad_platform.has_value());
  EXPECT_TRUE(
      bad_platform.error().message().starts_with("image build: Error response from daemon: "))
      << bad_platform.error().message();

  auto no_dir = build({.ContextDir = t.path + "/missing"});
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().message().starts_with("filesync source: "))
      << no_dir.error().message();
}

// A failing RUN step and a missing COPY source, as the user needs them: the cause, the step's
// line in the Dockerfile with the lines around it, the step's own last output lines and its exit
// code; the same on every engine, whether or not it names the failing step's source.
TEST_F(DaemonBuild, FailedStepsReportLineOutputAndExitCode) {
  const char* base_image = std::getenv("ZEMKO_TEST_BASE_IMAGE");
  // An empty variable counts as unset, since it would leave a FROM line without an image.
  ZEMKO_REQUIRE_PEER(base_image != nullptr && *base_image != '\0',
                     "a base image with a shell (ZEMKO_TEST_BASE_IMAGE)");
  TempDir t;
  // Fresh output each run, so the daemon's cache cannot skip the step.
  const std::string nonce = base::RandomHex(8);
  t.write("Dockerfile",
          std::string("FROM ") + base_image +
              "\nWORKDIR /app\n"
              "RUN echo start-" +
              nonce +
              "; \\\n"
              "  for i in $(seq 1 30); do echo out-$i; done; echo err-line >&2; exit 3\n"
              "COPY Dockerfile /x\n");
  std::vector<std::string> log;
  Request req{.ContextDir = t.path, .ShownDockerfile = "api/Dockerfile"};
  req.Log = [&](std::string_view l) { log.emplace_back(l); };
  auto run = client->Build(base::Context::Background(), req);
  ASSERT_FALSE(run.has_value());
  const std::string msg = run.error().message();
  const BuildFailure* f = run.error().find<BuildFailure>();
  ASSERT_NE(f, nullptr) << msg;
  EXPECT_EQ(f->ExitCode, 3) << msg;
  EXPECT_EQ(f->Line, 3) << msg;
  EXPECT_EQ(f->LastLine, 4) << msg;
  EXPECT_TRUE(f->Step.starts_with("[3/4] RUN echo start-")) << f->Step;
  // The step prints 32 lines: the start line, out-1 to out-30 and err-line. Only the last 20 are
  // kept. Standard output and error may interleave differently, so the check looks for out-30
  // anywhere instead of fixing the order.
  ASSERT_EQ(f->Output.size(), 20u) << msg;
  EXPECT_NE(std::find(f->Output.begin(), f->Output.end(), "out-30"), f->Output.end()) << msg;
  EXPECT_NE(msg.find("api/Dockerfile:3: [3/4] RUN echo start-"), std::string::npos) << msg;
  EXPECT_NE(msg.find("   3 | >>> RUN echo start-"), std::string::npos) << msg;
  EXPECT_NE(msg.find("   5 |     COPY Dockerfile /x"), std::string::npos) << msg;
  EXPECT_NE(msg.find("its output, last 20 line(s), exit code 3:"), std::string::npos) << msg;
  // The log had the step's start and its output as it came.
  EXPECT_NE(
      std::find_if(log.begin(), log.end(),
                   [](const std::string& l) { return l.starts_with("[3/4] RUN echo start-"); }),
      log.end());
  // out-1 is too early to be among the 20 kept lines, so finding it shows that the log is not cut
  // to the failure's tail.
  EXPECT_NE(std::find(log.begin(), log.end(), "| out-1"), log.end());

  t.write("Dockerfile", std::string("FROM ") + base_image +
                            "\nWORKDIR /app\n# the file is not there\nCOPY missing.txt /x\n"
                            "CMD [\"x\"]\n");
  auto copy = build({.ContextDir = t.path});
  ASSERT_FALSE(copy.has_value());
  const std::string copy_msg = copy.error().message();
  f = copy.error().find<BuildFailure>();
  ASSERT_NE(f, nullptr) << copy_msg;
  EXPECT_EQ(f->Line, 4) << copy_msg;
  // No command ran in this step, so there is no exit code, as opposed to an exit code of 0.
  EXPECT_EQ(f->ExitCode, std::nullopt);
  EXPECT_TRUE(copy_msg.starts_with("build failed: ")) << copy_msg;
  EXPECT_NE(copy_msg.find("missing.txt"), std::string::npos) << copy_msg;
  // ShownDockerfile is not set here, so the plain name appears. The step total is left open
  // because engines differ on whether CMD counts as a step.
  EXPECT_NE(copy_msg.find("Dockerfile:4: [3/"), std::string::npos) << copy_msg;
  EXPECT_NE(copy_msg.find("   4 | >>> COPY missing.txt /x"), std::string::npos) << copy_msg;
}

// Linux lists one entry per thread of the process in this folder, the calling thread included; "."
// and ".." are left out. Returns 0 when the folder cannot be opened.
int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST_F(DaemonBuild, CancellationEndsEverything) {
  TempDir t;
  t.write("Dockerfile", "FROM scratch\nCOPY . /data/\n");
  // Fresh content each run, so the daemon's build cache cannot finish the build before the
  // cancellation arrives.
  t.write("nonce", base::RandomHex(16));
  // 40 files of 4 MiB make a 160 MiB context, which gives the cancellation time to arrive while
  // the build is still running.
  for (int i = 0; i < 40; ++i)
    t.write(std::string("f") + std::to_string(i),
            std::string(4 << 20, static_cast<char>('a' + i % 26)));
  // Counted before the canceller and the build exist, so a thread that either leaves running shows
  // up in the last check.
  const int threads_before = threadCount();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Declared before the canceller, whose condition reads it, so it is destroyed after it.
  std::atomic<bool> started{false};
  // Cancelled once the build reports progress: it is under way on the daemon.
  testing::CancelLater canceller(cancel, [&] { return started.load(); });
  Request req{.ContextDir = t.path};
  req.Progress = [&](std::string_view) { started = true; };
  auto t0 = std::chrono::steady_clock::now();
  auto r = client->Build(ctx, req);
  auto took = std::chrono::steady_clock::now() - t0;
  // Checked first, so that a build that never got going is not mistaken for one that ignored the
  // cancellation.
  ASSERT_TRUE(canceller.happened()) << "the build reported no progress";
  ASSERT_FALSE(r.has_value()) << "build finished before the cancellation";
  EXPECT_TRUE(r.error().is(base::Canceled())) << r.error().message();
  // The time runs from the start of the build, so it also includes the wait for the first progress
  // line.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(threadCount(), threads_before);
}

// A plain TEST without the fixture, so it runs without a daemon too.
TEST(DaemonConnection, DeadSocket) {
  const char* old = std::getenv("DOCKER_HOST");
  // Copied because setenv may invalidate the pointer getenv returned. From here on `old` only
  // tells whether the variable was set, so that an unset one is unset again and not left empty.
  std::string saved = old ? old : "";
  ::setenv("DOCKER_HOST", "unix:///tmp/zemko-no-such-daemon.sock", 1);
  // NewClient reads the variable and pings within this call, so the old value can go back right
  // after it. That has to happen before the ASSERT, which would leave the function early.
  auto c = NewClient();
  if (old)
    ::setenv("DOCKER_HOST", saved.c_str(), 1);
  else
    ::unsetenv("DOCKER_HOST");
  ASSERT_FALSE(c.has_value());
  // The whole text is compared: a failed ping comes back unchanged, without the "docker client: "
  // prefix.
  EXPECT_EQ(c.error().message(),
            "Cannot connect to the Docker daemon at unix:///tmp/zemko-no-such-daemon.sock. Is the "
            "docker daemon running?");
}

}  // namespace
}  // namespace zemko::builder
