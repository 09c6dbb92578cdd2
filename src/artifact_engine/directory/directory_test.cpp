/*
 * Checks folder views against real trees on disk: building a view, narrowing it, reading one file
 * through it, walking it, and materialising it into a temporary folder, plus the ignore patterns
 * on their own. Most tests lay out a tree with TempDir, take a view of it with At and compare
 * listings and error texts in full. The copying tests share a fixture that puts the temporary root
 * on another file system, so that hard links fail. TMPDIR, the working folder, the umask, the file
 * size limit and the switch for Open's fallback belong to the whole process, so these tests count
 * on running one at a time.
 */
#include "artifact_engine/directory/directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "artifact_engine/directory/gitignore.h"
#include "base/confined.h"
#include "base/file.h"
#include "support/cancel_later.h"
#include "support/temp_dir.h"

namespace zemko::artifact_engine::directory {
namespace {

namespace fs = std::filesystem;

// A temporary folder (on the disk's file system, or inside `parent`) with helpers that lay out a
// tree in it.
class TempDir : public zemko::testing::TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp")
      : zemko::testing::TempDir("dirtest-", parent) {}
  // Plain concatenation without cleaning. "/" binds tighter than "+", so `t / "file.txt" + " is
  // not a directory"` is the full path followed by the suffix.
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }

  // The mode is set after the file exists, so the umask has no say in it. The unnamed stream
  // closes at the end of its own statement, so the content is on its way to the file before the
  // permissions change.
  void write(const std::string& rel, const std::string& content, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(fs::path(*this / rel).parent_path());
    std::ofstream(*this / rel) << content;
    fs::permissions(*this / rel, mode);
  }
  void mkdir(const std::string& rel) { fs::create_directories(*this / rel); }
  // Takes the link text first, then the place of the link. The text is stored as given and need
  // not lead anywhere, which lets a test build loops and links out of the tree.
  void symlink(const std::string& text, const std::string& rel) {
    fs::create_directories(fs::path(*this / rel).parent_path());
    fs::create_symlink(text, *this / rel);
  }
};

// Sets TMPDIR for the lifetime of the guard so materialised trees land in a folder we watch.
class TmpdirGuard {
 public:
  explicit TmpdirGuard(const std::string& dir) {
    // The value is copied into a string because the setenv that follows may invalidate the pointer
    // getenv returned.
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirGuard() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty means TMPDIR was not set at all, which differs from being set to an empty string; the
  // destructor then unsets it.
  std::optional<std::string> old_;
};

// Paths are kept in the order visited and not sorted, so comparing the result with ElementsAre
// checks the walk's order as well.
std::vector<std::string> visible(const Directory& d) {
  std::vector<std::string> out;
  auto s = d.Walk([&](const WalkEntry& e) -> Status {
    // Rel is a view, so its text is copied to outlast the callback.
    out.emplace_back(e.Rel);
    return {};
  });
  // The message after << is evaluated only when the check fails, so error() is not called on a
  // successful status.
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return out;
}

// Lists folders too, marked with a trailing "/", so a folder that should not have been created
// shows up in the comparison.
std::vector<std::string> filesUnder(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // is_directory follows symbolic links, so the second test keeps a link to a folder from being
    // listed as a folder.
    out.push_back(e.path().lexically_relative(root).string() +
                  (e.is_directory() && !e.is_symlink() ? "/" : ""));
  }
  // Directory iteration has no defined order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(At, ResolvesFoldersAndRefusesOtherPaths) {
  TempDir t;
  t.write("file.txt", "x");
  t.mkdir("sub");

  auto d = At(t.path + "/sub/../sub/.");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Path(), t / "sub");

  auto f = At(t / "file.txt");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), t / "file.txt" + " is not a directory");

  auto missing = At(t / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "stat " + (t / "nope") + ": no such file or directory");
  // The errno stays findable in the error chain, so a caller can tell ENOENT apart without parsing
  // the text.
  ASSERT_NE(missing.error().find<base::SysErrno>(), nullptr);
  EXPECT_EQ(missing.error().find<base::SysErrno>()->code, ENOENT);

  auto cwd = fs::current_path();
  fs::current_path(t.path);
  auto rel = At("sub", Options{{".git"}, true});
  // The working folder is put back before the assertions: a failing ASSERT returns at once and
  // would leave the process inside a folder that is about to be removed.
  fs::current_path(cwd);
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->Path(), t / "sub");
  EXPECT_EQ(rel->Opts().Exclude, std::vector<std::string>{".git"});
}

TEST(Subtree, NarrowsWithTheSameOptions) {
  TempDir t;
  t.write("api/main.go", "package main");
  t.write("README", "r");
  auto d = At(t.path, Options{{"vendor"}, true});
  ASSERT_TRUE(d.has_value());

  auto same = d->Subtree(".");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *d);

  auto api = d->Subtree("./api/");
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->Path(), t / "api");
  EXPECT_EQ(api->Opts().Exclude, d->Opts().Exclude);
  EXPECT_TRUE(api->Opts().Gitignore);

  auto file = d->Subtree("README");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), t / "README" + " is not a directory");
  EXPECT_FALSE(d->Subtree("missing").has_value());
}

TEST(Open, StaysBeneathTheRoot) {
  TempDir outside;
  outside.write("secret", "top secret");
  TempDir t;
  t.write("zemko.yaml", "runtime: yaml\n");
  t.write("sub/inner.txt", "inner");
  // Link text is resolved from the folder holding the link, so ".." in sub/up-link means the root
  // itself and not the folder above it.
  t.symlink("../zemko.yaml", "sub/up-link");  // stays inside
  t.symlink("sub/inner.txt", "rel-link");     // stays inside
  t.symlink(outside / "secret", "abs-link");  // absolute, outside
  // Both temporary folders have the same parent, so one ".." from the root reaches the sibling.
  // The target exists, so the expected error shows a refusal and not a missing file.
  t.symlink("../" + fs::path(outside.path).filename().string() + "/secret", "escape-link");
  t.symlink(t / "zemko.yaml", "abs-inside");  // absolute links are refused too
  t.symlink("loop-b", "loop-a");
  t.symlink("loop-a", "loop-b");

  // The same table runs with the switch off and on, so both ways of opening must agree on content
  // and on the exact error text.
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "by hand" : "openat2");
    base::internal::ForceOpenBeneathByHand(fallback);
    auto d = At(t.path);
    ASSERT_TRUE(d.has_value());

    struct Case {
      std::string name;
      std::string want;  // content, or "!" + error text
    };
    // What counts is where the path climbs: "./sub/../zemko.yaml" goes down one and up one and
    // stays at the root, while "sub/../../x" goes down one and up two and is refused.
    const Case cases[] = {
        {"zemko.yaml", "runtime: yaml\n"},
        {"./sub/../zemko.yaml", "runtime: yaml\n"},
        {"sub/up-link", "runtime: yaml\n"},
        {"rel-link", "inner"},
        {"/etc/passwd", "!openat /etc/passwd: path escapes from parent"},
        {"../x", "!openat ../x: path escapes from parent"},
        {"sub/../../x", "!openat sub/../../x: path escapes from parent"},
        {"abs-link", "!openat abs-link: path escapes from parent"},
        {"escape-link", "!openat escape-link: path escapes from parent"},
        {"abs-inside", "!openat abs-inside: path escapes from parent"},
        {"missing.yaml", "!openat missing.yaml: no such file or directory"},
        {"zemko.yaml/x", "!openat zemko.yaml/x: not a directory"},
        {"loop-a", "!openat loop-a: too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
      auto got = d->Open(c.name);
      if (c.want.starts_with("!")) {
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().message(), c.want.substr(1)) << c.name;
      } else {
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.name;
      }
    }
  }
  // The switch outlives this test, and later tests call Open as well.
  base::internal::ForceOpenBeneathByHand(false);
}

TEST(Walk, ExclusionsAndIgnoreFile) {
  TempDir t;
  t.write(".git/HEAD", "ref");
  t.write(".git/objects/ab", "x");
  t.write(".github/workflow.yml", "w");
  // The last matching line wins, so src/keep.log comes back after "*.log" while src/debug.log
  // stays out. "build/" applies to folders alone, and the leading "/" ties top.txt to the root.
  t.write(".gitignore", "# build output\nbuild/\n*.log\n!keep.log\n/top.txt\n");
  // Shares its first letters with the excluded ".git", as .github does: an exclusion must compare
  // whole path elements, not prefixes.
  t.write(".gitx", "x");
  t.write("build/out.bin", "b");
  t.write("src/build", "a file named build stays");
  t.write("src/debug.log", "l");
  t.write("src/keep.log", "k");
  t.write("src/top.txt", "nested top stays");
  t.write("top.txt", "anchored goes");
  t.write("secret.env", "s");
  t.symlink("/etc/hostname", "link-out");
  ::mkfifo((t / "fifo").c_str(), 0644);

  // The fifo appears in neither list because a walk visits regular files and symbolic links alone.
  // Names are ordered by bytes: ".github", ".gitignore", ".gitx".
  auto plain = At(t.path, Options{{".git", "secret.env"}, false});
  ASSERT_TRUE(plain.has_value());
  EXPECT_THAT(visible(*plain),
              ::testing::ElementsAre(".github/workflow.yml", ".gitignore", ".gitx", "build/out.bin",
                                     "link-out", "src/build", "src/debug.log", "src/keep.log",
                                     "src/top.txt", "top.txt"));

  auto ignoring = At(t.path, Options{{".git"}, true});
  ASSERT_TRUE(ignoring.has_value());
  EXPECT_THAT(visible(*ignoring),
              ::testing::ElementsAre(".github/workflow.yml", ".gitignore", ".gitx", "link-out",
                                     "secret.env", "src/build", "src/keep.log", "src/top.txt"));

  // Without an ignore file, ignore matching leaves nothing extra out and is no error.
  fs::remove(t / ".gitignore");
  // This view was made while the ignore file still existed, so the count also shows that the file
  // is consulted on each walk and not remembered by the view.
  EXPECT_EQ(visible(*ignoring).size(), 10u);

  // The ignore file of a sub-view is its own root's, not the parent's.
  t.write(".gitignore", "*.log\n");
  // The root's "*.log" would hide debug.log and keep.log; their presence in the sub-view proves
  // that the parent's file is not consulted.
  t.write("src/.gitignore", "top.txt\n");
  auto sub = ignoring->Subtree("src");
  ASSERT_TRUE(sub.has_value());
  EXPECT_THAT(visible(*sub),
              ::testing::ElementsAre(".gitignore", "build", "debug.log", "keep.log"));
}

TEST(Walk, VisitorErrorsStopTheWalk) {
  TempDir t;
  t.write("a", "1");
  t.write("b", "2");
  auto d = At(t.path);
  ASSERT_TRUE(d.has_value());
  // There are two files, so a count of 1 shows that the error from "a" kept the walk from reaching
  // "b".
  int seen = 0;
  auto s = d->Walk([&](const WalkEntry&) -> Status {
    ++seen;
    return base::Fail("boom");
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "walk " + t.path + ": boom");
  EXPECT_EQ(seen, 1);
}

TEST(GitIgnore, PatternLanguage) {
  struct Case {
    std::string patterns;
    std::string path;
    bool ignored;
  };
  const Case cases[] = {
      {"build/", "build/", true},
      {"build/", "build", false},
      {"build/", "src/build/", true},
      {"build/", "build/x.o", true},
      {"*.log", "a/b/c.log", true},
      {"*.log\n!keep.log", "a/keep.log", false},
      {"*.log\n!keep.log\n*.log", "keep.log", true},
      {"/top", "top", true},
      {"/top", "a/top", false},
      {"doc/*.txt", "doc/a.txt", true},
      {"doc/*.txt", "doc/sub/a.txt", false},
      {"doc/*.txt", "x/doc/a.txt", false},
      {"**/cache", "cache", true},
      {"**/cache", "a/b/cache", true},
      {"**/cache", "a/bcache", false},
      {"logs/**", "logs/a/b", true},
      {"logs/**", "logs/", false},
      {"a/**/z", "a/z", true},
      {"a/**/z", "a/b/c/z", true},
      {"a/**/z", "a/bz", false},
      {"foo**bar", "fooxbar", true},
      {"foo**bar", "foo/bar", false},
      {"?.c", "a.c", true},
      {"?.c", "ab.c", false},
      {"[a-c].md", "b.md", true},
      {"[!a-c].md", "b.md", false},
      {"[!a-c].md", "d.md", true},
      {"\\#note", "#note", true},
      {"# comment", "# comment", false},
      {"\\!bang", "!bang", true},
      {"trail   ", "trail", true},
      {"trail\\ ", "trail ", true},
      {"dir/\n!dir/keep", "dir/keep", true},  // no negation reaches inside an ignored folder
      {"*\n!*/\n!*.go", "pkg/main.go", false},
      {"*\n!*/\n!*.go", "pkg/main.c", true},
      {"line\r", "line", true},
      {"", "anything", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GitIgnore::Parse(c.patterns).Match(c.path), c.ignored)
        << "patterns " << c.patterns << " path " << c.path;
  }
}

TEST(Materialize, LinksFilesAndRecreatesSymlinks) {
  TempDir t;
  TempDir scratch;
  // Declared after scratch and so destroyed before it: TMPDIR is put back before the folder it
  // names is removed.
  TmpdirGuard guard(scratch.path);
  t.write("Dockerfile", "FROM scratch\n");
  t.write("src/app.sh", "#!/bin/sh\n", fs::perms(0750));
  t.write(".git/config", "c");
  // A walk reports no folders, so one without files is absent from the result below.
  t.mkdir("empty/inner");
  t.symlink("../Dockerfile", "src/df-link");
  t.symlink("/etc/hostname", "outside-link");

  auto d = At(t.path, Options{{".git"}, false});
  ASSERT_TRUE(d.has_value());
  auto tree = d->Materialize(base::Context::Background());
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  // A copy, since Path() returns a reference into the tree and the text is still needed after
  // Cleanup.
  std::string out = tree->Path();
  EXPECT_EQ(fs::path(out).parent_path(), fs::path(scratch.path));
  EXPECT_TRUE(fs::path(out).filename().string().starts_with("zemko-tree-"));
  EXPECT_THAT(filesUnder(out), ::testing::ElementsAre("Dockerfile", "outside-link", "src/",
                                                      "src/app.sh", "src/df-link"));
  EXPECT_EQ(fs::read_symlink(out + "/src/df-link"), "../Dockerfile");
  EXPECT_EQ(fs::read_symlink(out + "/outside-link"), "/etc/hostname");
  // Inode numbers can be compared here because t and scratch both lie under /tmp; equal numbers
  // then mean one file with two names.
  struct stat a, b;
  ASSERT_EQ(::stat((t / "src/app.sh").c_str(), &a), 0);
  ASSERT_EQ(::stat((out + "/src/app.sh").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // hard-linked, not copied
  EXPECT_EQ(fs::status(out + "/src").permissions(), fs::perms(0755));

  // A symbolic link leading outside is re-created, but reading through it stays refused.
  auto tv = At(out);
  ASSERT_TRUE(tv.has_value());
  EXPECT_FALSE(tv->Open("outside-link").has_value());

  tree->Cleanup();
  EXPECT_FALSE(fs::exists(out));
  tree->Cleanup();  // idempotent

  {
    auto again = d->Materialize(base::Context::Background());
    ASSERT_TRUE(again.has_value());
    out = again->Path();
  }
  EXPECT_FALSE(fs::exists(out)) << "destroying the tree removes the folder";
}

// The folder on the disk's file system and the temporary root in /dev/shm, another file system:
// hard links from one to the other fail with EXDEV, so materialising copies.
class MaterializeAcross : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    // The folder has to exist before TMPDIR is pointed at it.
    shm.emplace("/dev/shm");
    guard.emplace(shm->path);
    struct stat st1, st2;
    ASSERT_EQ(::stat(t.path.c_str(), &st1), 0);
    ASSERT_EQ(::stat(shm->path.c_str(), &st2), 0);
    // With equal device numbers hard links would succeed and the copying path would never run.
    if (st1.st_dev == st2.st_dev) GTEST_SKIP() << "temporary folder shares the file system";
  }

  TempDir t;
  std::optional<TempDir> shm;
  // Declared last and so destroyed first, putting TMPDIR back while the folder in shm still
  // exists.
  std::optional<TmpdirGuard> guard;
};

TEST_F(MaterializeAcross, CopiesAcrossFileSystemsWithTheExecuteRule) {
  t.write("run.sh", "#!/bin/sh\necho hi\n", fs::perms(0750));
  t.write("data.db", "rows", fs::perms(0600));
  // Execute permission for others alone is enough: 0601 becomes 0755 like 0750, while 0600 has no
  // execute bit and becomes 0644.
  t.write("other-x", "x", fs::perms(0601));
  auto d = At(t.path);
  ASSERT_TRUE(d.has_value());
  auto tree = d->Materialize(base::Context::Background());
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  // The umask can be read only by setting it, so it is swapped for 0 and put straight back. With
  // 027, the expected 0755 turns into 0750.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(tree->Path() + "/run.sh").permissions(), fs::perms(0755 & ~mask));
  EXPECT_EQ(fs::status(tree->Path() + "/data.db").permissions(), fs::perms(0644 & ~mask));
  EXPECT_EQ(fs::status(tree->Path() + "/other-x").permissions(), fs::perms(0755 & ~mask));
  std::ifstream in(tree->Path() + "/run.sh");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "#!/bin/sh\necho hi\n");
}

// Copying a large context (the temporary folder on another file system) stops within one
// chunk of cancellation, with the context's error in the chain and nothing left behind.
TEST_F(MaterializeAcross, CancellationStopsALargeCopyPromptly) {
  for (int i = 0; i < 200; ++i) t.write("small/" + std::to_string(i), "x");
  // A sparse file: cheap to make, copied byte by byte like any other.
  t.write("big.bin", "");
  // 2 GiB is 32768 chunks of 64 KiB. "big.bin" sorts before "small", so it is copied first, and it
  // must still be copying when the 100 ms are up, or Materialize would not fail as expected.
  fs::resize_file(t / "big.bin", 2ull << 30);

  auto d = At(t.path);
  ASSERT_TRUE(d.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  zemko::testing::CancelLater canceller(cancel, std::chrono::milliseconds(100));
  auto tree = d->Materialize(ctx);
  // Taken before canceller.at() is called, so the time that call takes is not counted as delay.
  auto returned = std::chrono::steady_clock::now();
  const auto cancelled = canceller.at();
  ASSERT_FALSE(tree.has_value());
  // The walk wraps the cause in its own text, so the check looks along the error chain instead of
  // comparing messages.
  EXPECT_TRUE(tree.error().is(base::Canceled())) << tree.error().message();
  EXPECT_LT(returned - cancelled, std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::is_empty(shm->path)) << "the temporary folder was left behind";
}

TEST_F(MaterializeAcross, FailureLeavesNothingBehind) {
  // Sorts before "b-big" and fits the limit, so the temporary folder already holds a file when the
  // second copy fails. Both are written before the limit is lowered, which would apply to these
  // writes too.
  t.write("a-small", "ok");
  t.write("b-big", std::string(64 * 1024, 'x'));

  // Copies (hard links cannot cross into /dev/shm) fail once a file outgrows the size limit.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG and the
  // error can be examined.
  auto prev = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops. Lowering the hard one could not be undone without privileges.
  struct rlimit small = {4096, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto d = At(t.path);
  auto tree = d->Materialize(base::Context::Background());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, prev);

  // Checks wait until the limit and the signal handler are back, because a failing ASSERT leaves
  // the test at once.
  ASSERT_FALSE(tree.has_value());
  // MatchesRegex must match the whole message; ".*" covers the part of the folder's name that
  // differs from run to run.
  EXPECT_THAT(tree.error().message(),
              ::testing::MatchesRegex("walk " + t.path + ": write " + shm->path +
                                      "/zemko-tree-.*/b-big: file too large"));
  EXPECT_TRUE(fs::is_empty(shm->path)) << "the temporary folder was left behind";

  // A temporary root that cannot hold the folder is reported unchanged.
  TmpdirGuard missing(*shm / "missing");
  // TMPDIR now names a folder that does not exist. On leaving, the inner guard puts back the shm
  // path and the fixture's guard then puts back the original value.
  auto none = d->Materialize(base::Context::Background());
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().message(), ::testing::HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace zemko::artifact_engine::directory
