// Builds contexts with ignore files through our client and through the current Docker build
// client (the Docker CLI with buildx, ZEMKO_TEST_DOCKER_CLI, always against the current Engine)
// and compares what ends up in the two images: paths, kinds, modes, owners, link targets and
// content hashes. Malformed ignore files must fail both builds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "builder/builder.h"
#include "support/require.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace zemko::builder {
namespace {

namespace fs = std::filesystem;

// Turns each table row into a build context on disk, has both clients build it at the same time,
// and requires the two images to give the same sorted text listing. groups() supplies the rows,
// and SetUp() finds the CLI and both daemons or ends the test early. The test body notes each
// image in images_ with the daemon that holds it, so that TearDown() can remove it there.
// content() makes a listing by piping an exported container through kListScript. The absent paths
// are looked for in the reference listing only; equality then carries that result over to ours.
struct File {
  std::string path;
  int mode = 0644;
  std::string link;  // a symbolic link to this target when set
};

// The files are written first, then extra, then the ignore file, so a later one replaces an
// earlier one at the same path. When fails is set, absent is not looked at, because there is no
// image to list.
struct Group {
  const char* name;
  std::string ignore_file;  // ".dockerignore" or "<Dockerfile>.dockerignore"
  std::string ignore;
  std::vector<File> files;
  std::vector<std::string> absent;  // paths below /ctx that the reference must not hold
  bool fails = false;               // a malformed ignore file: both builds fail
  std::map<std::string, std::string> extra = {};  // more files: path, content
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// raw bytes.
void PrintTo(const Group& g, std::ostream* os) { *os << g.name; }

// The last pattern that matches decides. With "build" and then "!build/keep", build/out.o is left
// out and build/keep returns, but build/sub/keep stays out because the exception does not match it
// or a folder above it. Files expected to survive need no entry in absent: the comparison of whole
// listings covers them.
std::vector<Group> groups() {
  return {
      {"KnownDivergences",
       ".dockerignore",
       "**/secrets\n!secrets/README.md\na/**/b\n!a/b/keep\n**/*.pem\nünïcode.txt\n",
       {{"secrets/README.md"},
        {"secrets/key.pem"},
        {"x/secrets/k.txt"},
        {"a/b/keep"},
        {"a/b/x"},
        {"a/c/b/y"},
        {"a/c/z"},
        {"k.pem"},
        {"d/k.pem"},
        {"ünïcode.txt"},
        {"ok.txt"}},
       {"secrets/key.pem", "a/b/x", "k.pem", "d/k.pem", "ünïcode.txt", "x/secrets"}},
      {"DoubleStarsSlashesAndLinks",
       ".dockerignore",
       "**/tmp\nm/**/c\nlogs/**\n**.bak\nfoo**\n[!a].txt\n/abs\n./dot\nREADME.md/\nsub/../x\n"
       "../up\n/../root.txt\nbuild\n!build/keep\nexcluded-link\ndockerfiles\n",
       {{"tmp"},
        {"q/tmp/x"},
        {"m/c"},
        {"m/n/n/c"},
        {"m/cc"},
        {"logs/x"},
        {"e/f/y.bak"},
        {"z.bak"},
        {"foo"},
        {"foobar/x"},
        {"fo"},
        {"!.txt"},
        {"a.txt"},
        {"b.txt"},
        {"abs"},
        {"dot"},
        {"README.md"},
        {"x"},
        {"up"},
        {"root.txt"},
        {"build/keep"},
        {"build/out.o"},
        {"build/sub/keep"},
        {"run.sh", 0755},
        {"readonly.txt", 0444},
        {"link", 0, "a.txt"},
        {"excluded-link", 0, "b.txt"},
        {"dirlink", 0, "m"},
        {"Dockerfile", 0, "dockerfiles/main.Dockerfile"}},
       {"tmp", "q/tmp",    "m/c",         "m/n/n/c",   "logs/x",        "e/f/y.bak",  "z.bak",
        "foo", "foobar",   "!.txt",       "a.txt",     "abs",           "dot",        "README.md",
        "x",   "root.txt", "build/out.o", "build/sub", "excluded-link", "dockerfiles"}},
      {"IgnoreFileSyntax",
       "Dockerfile.dockerignore",
       "\xEF\xBB\xBF# comment line\n  # not a comment\r\n\tspaced.txt  \r\n\\*.txt\n\\#hash\n"
       "file\\d\na%20b\nc+d\n*.log\n! \tkeep.log\nDockerfile\n.dockerignore\n"
       "Dockerfile.dockerignore\n",
       {{"# comment line"},
        {"# not a comment"},
        {"spaced.txt"},
        {"*.txt"},
        {"a.txt"},
        {"#hash"},
        {"file1"},
        {"fileD"},
        {"a%20b"},
        {"a b"},
        {"c+d"},
        {"c d"},
        {"x.log"},
        {"keep.log"},
        {"kept-by-replacement.txt"}},
       {"# not a comment", "spaced.txt", "*.txt", "#hash", "file1", "a%20b", "c+d", "x.log",
        "Dockerfile", ".dockerignore", "Dockerfile.dockerignore"},
       false,
       {{".dockerignore", "kept-by-replacement.txt\n"}}},
      {"EverythingButOneFile",
       ".dockerignore",
       "*\n!keep.txt\n",
       {{"keep.txt"}, {"d/keep.txt"}, {"other"}},
       {"d", "other", "Dockerfile", ".dockerignore"}},
      {"WildcardExceptionInsideExcludedFolders",
       ".dockerignore",
       "*\n!**/*.c\n",
       {{"src/main.c"}, {"src/x.h"}, {"src/deep/er/y.c"}, {"docs/readme"}, {"top.c"}},
       {"docs", "src/x.h", "Dockerfile"}},
      {"MalformedClass", ".dockerignore", "secret[\n", {{"a"}}, {}, true},
      {"LoneExclamationMark", ".dockerignore", "a\n!\n", {{"a"}}, {}, true},
      {"InvalidEscape", ".dockerignore", "src\\main.c\n", {{"src/main.c"}}, {}, true},
  };
}

// Every entry below /ctx of an image exported as a tar on standard input: path, kind, mode,
// owner, link target and the SHA-256 of a file's content. Modification times are left out: the
// daemons set folder times themselves.
constexpr const char* kListScript = R"PY(
import hashlib, sys, tarfile
rows = []
t = tarfile.open(fileobj=sys.stdin.buffer, mode="r|")
for m in t:
    name = m.name.rstrip("/")
    if name != "ctx" and not name.startswith("ctx/"):
        continue
    kind = "dir" if m.isdir() else "link" if m.issym() else "file" if m.isreg() else "other"
    digest = hashlib.sha256(t.extractfile(m).read()).hexdigest() if m.isreg() else ""
    # Older daemons' exports repeat the kind in the mode field.
    mode = m.mode & 0o7777
    rows.append("%s %s %o %d:%d %s %s" % (name, kind, mode, m.uid, m.gid, m.linkname, digest))
print("\n".join(sorted(rows)))
)PY";

// The socket of the daemon named `name` in ZEMKO_TEST_DOCKER_ENGINES ("name=socket ...").
std::string engineHost(const std::string& engines, const std::string& name) {
  size_t pos = 0;
  while (pos < engines.size()) {
    size_t end = engines.find(' ', pos);
    if (end == std::string::npos) end = engines.size();
    std::string entry = engines.substr(pos, end - pos);
    // The "=" is part of the comparison, so a name that merely begins another name does not match
    // it. For "a=/s1 b=/s2" and "b", the first entry ends at 5, the search resumes at 6 and "/s2"
    // is returned.
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    pos = end + 1;
  }
  // SetUp() takes the empty result as a missing daemon.
  return "";
}

// Inside single quotes the shell treats no character specially, but a quote cannot appear there.
// Each one therefore closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class IgnoreParity : public ::testing::TestWithParam<Group> {
 protected:
  void SetUp() override {
    ZEMKO_REQUIRE_BUILDKIT();
    const auto cli = base::Getenv("ZEMKO_TEST_DOCKER_CLI");
    const auto config = base::Getenv("ZEMKO_TEST_DOCKER_CLI_CONFIG");
    const auto host = base::Getenv("DOCKER_HOST");
    const std::string engines = base::Getenv("ZEMKO_TEST_DOCKER_ENGINES").value_or("");
    current_ = engineHost(engines, "engine-current");
    std::string missing = !cli || !config ? "the current Docker CLI (ZEMKO_TEST_DOCKER_CLI)"
                          : !host         ? "a Docker daemon (DOCKER_HOST)"
                          : current_.empty()
                              ? "the current Engine (engine-current in ZEMKO_TEST_DOCKER_ENGINES)"
                              : "";
    // Both macros below return from SetUp(), so the optionals after this block are dereferenced
    // only when they are set.
    if (!missing.empty()) {
      if (testing::InCI()) FAIL() << missing << " is not available under CI";
      GTEST_SKIP() << missing << " is not available";
    }
    cli_ = *cli;
    config_ = *config;
    host_ = *host;
    // Images built by this client are later read and removed through host_, so both must mean the
    // same daemon.
    auto c = NewClient();
    ASSERT_TRUE(c.has_value()) << base::ErrorText(c);
    client_ = std::move(*c);
  }

  // Runs after a failed or skipped SetUp() too; images_ is empty then and no command is issued. A
  // failed removal does not fail the test.
  void TearDown() override {
    for (const auto& [host, id] : images_) docker(host, "rmi -f " + id);
  }

  // The Docker CLI against `host`, negotiating its own API version.
  testing::ShellResult docker(const std::string& host, const std::string& args,
                              bool with_stderr = true) {
    // A version set in the environment would switch off negotiation, so the variable is dropped.
    // The arguments are appended unquoted: callers quote paths themselves, and content() relies on
    // this to add a pipe.
    return testing::Sh("env -u DOCKER_API_VERSION DOCKER_HOST=" + shellQuote(host) +
                           " DOCKER_CONFIG=" + shellQuote(config_) + " " + shellQuote(cli_) + " " +
                           args,
                       with_stderr);
  }

  // Failures come back as text instead of a listing, so the caller's checks fail and show the
  // reason.
  std::string content(const std::string& host, const std::string& image,
                      const std::string& script) {
    // The image is built from scratch and names no command, so create needs a placeholder. The
    // container is never started; export only reads its files.
    testing::ShellResult c = docker(host, "create " + image + " none", false);
    if (c.status != 0) return "create failed";
    const std::string id(base::TrimSpace(c.out));
    testing::ShellResult e =
        docker(host, "export " + id + " | PYTHONIOENCODING=utf-8 python3 " + script);
    docker(host, "rm -f " + id);
    return e.status == 0 ? e.out : "export failed: " + e.out;
  }

  std::string cli_, config_, host_, current_;
  std::unique_ptr<Client> client_;
  std::vector<std::pair<std::string, std::string>> images_;  // daemon, image
};

TEST_P(IgnoreParity, ContextMatchesTheCurrentBuildClient) {
  const Group& g = GetParam();
  testing::TempDir t("zemko-ignore-parity-");
  const std::string ctx = t.path + "/ctx";
  for (const File& f : g.files) {
    if (f.link.empty()) {
      // Content unique to this run keeps the daemons' build caches out of the comparison.
      t.write("ctx/" + f.path, f.path + " " + base::RandomHex(4) + "\n", f.mode);
    } else {
      // The target need not exist yet, so a row may list a link before the file it points to. The
      // mode is not used for links.
      fs::create_directories(fs::path(ctx + "/" + f.path).parent_path());
      fs::create_symlink(f.link, ctx + "/" + f.path);
    }
  }
  // A group may make the Dockerfile a link to the real one.
  const std::string dockerfile = fs::is_symlink(ctx + "/Dockerfile")
                                     ? fs::read_symlink(ctx + "/Dockerfile").string()
                                     : "Dockerfile";
  // Copying the whole context makes every file that was sent show up in the image.
  t.write("ctx/" + dockerfile, "FROM scratch\nCOPY . /ctx/\n");
  for (const auto& [path, text] : g.extra) t.write("ctx/" + path, text);
  t.write("ctx/" + g.ignore_file, g.ignore);
  const std::string script = t.path + "/list.py";
  // The temporary stream closes at the end of this statement, so the script is complete before
  // Python reads it. It lies beside the context, not in it.
  std::ofstream(script) << kListScript;

  // The reference build runs beside ours.
  testing::ShellResult ref;
  std::jthread reference([&] {
    ref = docker(current_,
                 "build -q --iidfile " + shellQuote(t.path + "/iid") + " " + shellQuote(ctx));
  });
  auto ours = client_->Build(base::Context::Background(), {.ContextDir = ctx});
  // The thread writes ref, which must not be read before this join.
  reference.join();
  // Noted before any assertion, so a failing comparison still gets its images removed.
  if (ours) images_.emplace_back(host_, *ours);
  std::string ref_id;
  std::getline(std::ifstream(t.path + "/iid"), ref_id);
  if (ref.status == 0) images_.emplace_back(current_, ref_id);

  if (g.fails) {
    EXPECT_NE(ref.status, 0) << "the current client built it:\n" << ref.out;
    ASSERT_FALSE(ours.has_value()) << "we built it";
    // The message must mention the pattern, so that a build failing for an unrelated reason does
    // not pass.
    EXPECT_NE(ours.error().message().find("pattern"), std::string::npos) << ours.error().message();
    return;
  }
  ASSERT_EQ(ref.status, 0) << ref.out;
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  const std::string want = content(current_, ref_id, script);
  const std::string got = content(host_, *ours, script);
  // A space sorts before "/", so the row for the ctx folder itself comes first. This also stops
  // two identical failure texts from comparing equal.
  ASSERT_TRUE(want.starts_with("ctx dir")) << want;
  // The space after the path ends the name: "ctx/foo " does not match the row of ctx/foobar.
  for (const std::string& p : g.absent)
    EXPECT_EQ(want.find("ctx/" + p + " "), std::string::npos) << p << " in\n" << want;
  EXPECT_EQ(got, want);
}

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Groups, IgnoreParity, ::testing::ValuesIn(groups()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zemko::builder
