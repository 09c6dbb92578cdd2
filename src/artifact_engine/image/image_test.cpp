/*
 * Checks reference parsing, reading of the pull stream, credential lookup and whole pulls, from
 * plain string functions up to a live daemon. The credential tests write small shell scripts into
 * a temporary folder, put that folder first on PATH and read back what the scripts recorded. The
 * daemon tests share a fixture that builds two images, pushes them to a registry and deletes the
 * local copies, so that a pull has something to fetch. PATH and DOCKER_CONFIG belong to the whole
 * process, so a test that changes one undoes the change itself.
 */
#include "artifact_engine/image/image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "artifact_engine/image/credentials.h"
#include "artifact_engine/image/reference.h"
#include "base/env.h"
#include "support/chunked_stream.h"
#include "support/fuzz_inputs.h"
#include "support/require.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace zemko::artifact_engine::image {
namespace {

namespace fs = std::filesystem;

// Each good case goes through ParseReference once and then through the accessors, so normalising
// and the derived forms are checked together. "localhost" shows the rule for hosts: followed by a
// slash it names a registry, alone it is an image on Docker Hub.
TEST(Reference, NormalisesAsTheDockerTools) {
  struct Case {
    const char *in, *domain, *path, *from_image, *tag, *key;
  };
  // 64 hex digits after the colon satisfy the digest pattern, which asks for at least 32.
  const std::string d = "sha256:" + std::string(64, 'c');
  const Case cases[] = {
      {"nginx", "docker.io", "library/nginx", "nginx", "latest", "https://index.docker.io/v1/"},
      {"nginx:alpine", "docker.io", "library/nginx", "nginx", "alpine",
       "https://index.docker.io/v1/"},
      {"user/app", "docker.io", "user/app", "user/app", "latest", "https://index.docker.io/v1/"},
      {"docker.io/nginx", "docker.io", "library/nginx", "nginx", "latest",
       "https://index.docker.io/v1/"},
      {"index.docker.io/library/nginx:1", "docker.io", "library/nginx", "nginx", "1",
       "https://index.docker.io/v1/"},
      {"a/b/c", "docker.io", "a/b/c", "a/b/c", "latest", "https://index.docker.io/v1/"},
      {"localhost/app", "localhost", "app", "localhost/app", "latest", "localhost"},
      {"localhost", "docker.io", "library/localhost", "localhost", "latest",
       "https://index.docker.io/v1/"},
      {"127.0.0.1:5000/a/b:1", "127.0.0.1:5000", "a/b", "127.0.0.1:5000/a/b", "1",
       "127.0.0.1:5000"},
      {"my-registry:5000/ns/app:v1.2", "my-registry:5000", "ns/app", "my-registry:5000/ns/app",
       "v1.2", "my-registry:5000"},
  };
  for (const auto& c : cases) {
    auto r = ParseReference(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << base::ErrorText(r);
    EXPECT_EQ(r->Domain, c.domain) << c.in;
    EXPECT_EQ(r->Path, c.path) << c.in;
    EXPECT_EQ(r->FamiliarName(), c.from_image) << c.in;
    EXPECT_EQ(r->PullTag(), c.tag) << c.in;
    EXPECT_EQ(r->CredentialKey(), c.key) << c.in;
  }
  // With both a tag and a digest the digest decides what is pulled, so the tag "1" has no effect
  // on PullTag.
  auto digested = ParseReference("nginx:1@" + d);
  ASSERT_TRUE(digested.has_value());
  EXPECT_EQ(digested->PullTag(), d);

  struct Bad {
    std::string in, err;
  };
  // "Foo" has no dot or colon and is not "localhost", so it counts as part of the path, where
  // capitals are refused. "ubuntu:" passes the capitals check and fails later because a tag needs
  // at least one character. The 64 letters are refused before any splitting, since they could be
  // taken for an image ID.
  const Bad bad[] = {
      {"Foo/bar", "invalid reference format: repository name must be lowercase"},
      {"UPPER", "invalid reference format: repository name must be lowercase"},
      {"ubuntu:", "invalid reference format"},
      {"a b", "invalid reference format"},
      {"", "invalid reference format"},
      {std::string(64, 'a'), "invalid repository name (" + std::string(64, 'a') +
                                 "), cannot specify 64-byte hexadecimal strings"},
  };
  for (const auto& b : bad) EXPECT_EQ(base::ErrorText(ParseReference(b.in)), b.err) << b.in;
}

// Entries without an "@" are passed over, so "x" does not end the search; "r1/a" then wins over
// "r2/b" by its place in the list.
TEST(ManifestDigest, FirstEntryWithDigest) {
  EXPECT_EQ(manifestDigest({}), "");
  EXPECT_EQ(manifestDigest({"nodigest"}), "");
  EXPECT_EQ(manifestDigest({"x", "r1/a@sha256:1", "r2/b@sha256:2"}), "sha256:1");
}

// The text is captured by value, so the stream stays usable after the argument is gone.
base::ByteStream body(std::string text) {
  return [text](const base::ByteSink& sink) -> base::Status {
    // One byte at a time: lines split across chunks must still come out whole.
    for (char c : text) {
      // A false answer from the sink means the reader has had enough, as after an error line. The
      // stream then ends with success, which leaves the reader's own error as the outcome to
      // report.
      if (!sink(std::string_view(&c, 1))) break;
    }
    return {};
  };
}

TEST(DrainPullEvents, ProgressLinesAndErrors) {
  std::vector<std::string> lines;
  // Five lines give three progress lines: "garbage" is not JSON and is skipped, and the line with
  // an id but no status has nothing to show. The third line ends in "\r\n" and the last has no
  // line end at all, yet both must be delivered.
  auto st = drainPullEvents(
      body("{\"status\":\"Pulling from a\",\"id\":\"1\"}\n"
           "garbage\n"
           "{\"status\":\"Downloading\",\"id\":\"9bb5\",\"progress\":\"[>  ] 1kB\"}\r\n"
           "{\"id\":\"x\"}\n"
           "{\"status\":\"Digest: sha256:1\"}"),
      [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{"1 Pulling from a", "9bb5 Downloading [>  ] 1kB",
                                             "Digest: sha256:1"}));

  // Both error forms are present here, as daemons commonly send them. The empty progress function
  // must not be called for the "a" line before the error.
  st = drainPullEvents(body("{\"status\":\"a\"}\n{\"errorDetail\":{\"message\":\"unknown "
                            "blob\"},\"error\":\"unknown blob\"}\n"),
                       nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "unknown blob");

  // Daemons that send only the structured forms (no "progress" text, no "error" text).
  lines.clear();
  // 1234567 bytes become 1.234567 MB, shown with three significant digits as "1.23MB", and
  // 45600000 become "45.6MB". An empty progressDetail adds nothing, not even a trailing space. The
  // lines before the error are still delivered.
  st = drainPullEvents(
      body("{\"status\":\"Downloading\",\"id\":\"9bb5\",\"progressDetail\":{\"current\":"
           "1234567,\"total\":45600000}}\n"
           "{\"status\":\"Extracting\",\"id\":\"9bb5\",\"progressDetail\":{}}\n"
           "{\"errorDetail\":{\"message\":\"manifest unknown\"}}\n"),
      [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "manifest unknown");
  EXPECT_EQ(lines, (std::vector<std::string>{"9bb5 Downloading 1.23MB/45.6MB", "9bb5 Extracting"}));

  // The stream fails without having sent a line, so no daemon error can stand in for the read
  // error.
  st = drainPullEvents(
      [](const base::ByteSink&) -> base::Status { return base::Fail("eof too soon"); }, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "eof too soon");
}

// A temporary folder removed at the end of the test.
struct TempDir : zemko::testing::TempDir {
  TempDir() : zemko::testing::TempDir("zemko-image-test-") {}
};

// Puts `dir` first on PATH for the lifetime of the object.
struct PathPrefix {
  // Holds PATH as it was before the change, or "" when it was unset. It is initialised before the
  // constructor body sets the new value, which is built from it.
  std::string old;
  explicit PathPrefix(const std::string& dir)
      : old(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir + ":" + old).c_str(), 1);
  }
  // Runs as well when a failed ASSERT leaves the test early, so later tests do not find the
  // temporary folder on PATH.
  ~PathPrefix() { ::setenv("PATH", old.c_str(), 1); }
};

// A credential helper that records its request and answers from its own table.
void writeHelper(const TempDir& t, const std::string& name) {
  // The script takes the key from standard input and appends a line such as "get reg.example:5000"
  // to "calls" before it answers, so failing requests are recorded too. Its table covers a login,
  // an identity token, a crash with exit status 3 and, for every other key, the "not found" answer
  // with status 1. Mode 0755 makes the file executable, which running it from PATH needs.
  t.write(
      "docker-credential-" + name,
      "#!/bin/sh\n"
      "key=$(cat)\n"
      "echo \"$1 $key\" >> " +
          t.path +
          "/calls\n"
          "case \"$key\" in\n"
          "  reg.example:5000) echo "
          "'{\"ServerURL\":\"reg.example:5000\",\"Username\":\"alice\",\"Secret\":\"s3cret\"}' ;;\n"
          "  tok.example) echo '{\"Username\":\"<token>\",\"Secret\":\"refresh\"}' ;;\n"
          "  broken.example) echo 'helper exploded'; exit 3 ;;\n"
          "  *) echo 'credentials not found in native keychain'; exit 1 ;;\n"
          "esac\n",
      0755);
}

TEST(Credentials, ConfigFileAndHelpers) {
  TempDir t;
  writeHelper(t, "zt");
  PathPrefix path(t.path);
  // The registry "reg.example:5000" has both a stored login and a helper, with different users, so
  // the result shows which source was used. The password "pa:ss" contains the separator itself.
  auto cfg = ParseDockerConfig(R"({
    "auths": {
      "https://index.docker.io/v1/": {"auth": ")" +
                               base::Base64Encode("hub:pa:ss") + R"("},
      "https://legacy.example/v1/": {"auth": ")" +
                               base::Base64Encode("old:pw") + R"("},
      "tokens.example": {"identitytoken": "idt"},
      "reg.example:5000": {"auth": ")" +
                               base::Base64Encode("wrong:pw") + R"("}
    },
    "credHelpers": {"reg.example:5000": "zt", "tok.example": "zt", "broken.example": "zt",
                    "other.example": "zt", "missing.example": "nosuchhelper"}
  })");
  ASSERT_TRUE(cfg.has_value()) << base::ErrorText(cfg);
  auto ctx = base::Context::Background();
  auto lookup = [&](const std::string& key) { return LookupCredentials(ctx, *cfg, key); };

  // "hub:pa:ss" is split at its first colon, giving the user "hub" and the password "pa:ss".
  auto hub = lookup("https://index.docker.io/v1/");
  ASSERT_TRUE(hub.has_value());
  EXPECT_EQ(hub->Username, "hub");
  EXPECT_EQ(hub->Password, "pa:ss");
  EXPECT_EQ(lookup("legacy.example")->Username, "old");
  EXPECT_EQ(lookup("tokens.example")->IdentityToken, "idt");
  // The helper wins over the stored login.
  auto helped = lookup("reg.example:5000");
  ASSERT_TRUE(helped.has_value()) << base::ErrorText(helped);
  EXPECT_EQ(helped->Username, "alice");
  EXPECT_EQ(helped->Password, "s3cret");
  // The user name "<token>" marks the secret as an identity token. It must not reach the record as
  // a user name, which the next check covers.
  EXPECT_EQ(lookup("tok.example")->IdentityToken, "refresh");
  EXPECT_EQ(lookup("tok.example")->Username, "");
  // The helper exits with status 1 here, but its "credentials not found" text means that no login
  // exists. The lookup therefore succeeds with an empty record, and "e30=" is base64 for "{}".
  auto none = lookup("other.example");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(EncodeAuthConfig(*none), "e30=");
  // Any other helper failure has to surface as an error, with the exit status and the output
  // without its line end.
  EXPECT_EQ(base::ErrorText(lookup("broken.example")),
            "error getting credentials - err: exit status 3, out: `helper exploded`");
  // A configured helper that is not installed is an error too; the lookup does not go on as if
  // nothing were stored.
  EXPECT_EQ(base::ErrorText(lookup("missing.example")),
            "exec: \"docker-credential-nosuchhelper\": executable file not found in $PATH");
  // Neither a helper nor a stored login exists for this key, which gives an empty record without
  // an error.
  EXPECT_EQ(lookup("nothing.example")->Username, "");

  // The lookups before "reg.example:5000" have no helper entry, so its request must be the first
  // line recorded. The line proves both the "get" argument and the key on standard input.
  std::ifstream calls(t.path + "/calls");
  std::string first;
  std::getline(calls, first);
  EXPECT_EQ(first, "get reg.example:5000");

  // Decoding the header value shows that the three empty members are left out instead of being
  // sent as empty strings.
  EXPECT_EQ(base::Base64URLDecode(EncodeAuthConfig(*helped)).value_or(""),
            R"({"username":"alice","password":"s3cret"})");
  // An "auth" value that decodes to text without a colon cannot be split into user and password,
  // and makes the whole configuration invalid.
  EXPECT_EQ(base::ErrorText(ParseDockerConfig(R"({"auths":{"x":{"auth":")" +
                                              base::Base64Encode("nocolon") + "\"}}}")),
            "Invalid auth configuration file");
  EXPECT_FALSE(ParseDockerConfig("{").has_value());
}

// True while `pid` names a process that has not ended (a zombie counts as ended).
bool alive(const std::string& pid) {
  // The process name stands in parentheses and may itself contain spaces or ")", so the state
  // letter is found from the last ")". In "42 (sleep) S 1" that is index 9, and the state is at
  // index 11. When the process is gone the file cannot be opened, the text stays empty and the
  // answer is false.
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// A helper that never answers is killed with its children when the context ends, whether it
// still holds its output open or has closed it and just keeps running.
TEST(Credentials, CancellationKillsAHelperAndItsChildren) {
  // "exec >&-" closes the script's standard output, so a reader sees the end of the output while
  // the process still runs. Waiting for the process must then obey the deadline as much as reading
  // does.
  const std::pair<std::string, std::string> helpers[] = {
      {"holds its output", ""},
      {"closed its output", "exec >&-\n"},
  };
  for (const auto& [name, prologue] : helpers) {
    TempDir t;
    // The script starts a sleep in the background, records that child's PID and waits for it.
    // Killing the script alone would leave the sleep running for up to a minute.
    t.write("docker-credential-hang",
            "#!/bin/sh\n" + prologue + "sleep 60 &\necho $! > " + t.path + "/child\nwait\n", 0755);
    PathPrefix path(t.path);
    auto cfg = ParseDockerConfig(R"({"credHelpers":{"reg.example":"hang"}})");
    ASSERT_TRUE(cfg.has_value());
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500));
    auto t0 = std::chrono::steady_clock::now();
    auto r = LookupCredentials(ctx, *cfg, "reg.example");
    // The deadline is 500 ms, so this leaves 200 ms for the kill and the return. A lookup that
    // waited for the sleep would take 60 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(700)) << name;
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().is(base::DeadlineExceeded())) << name << ": " << r.error().message();
    std::ifstream in(t.path + "/child");
    std::string child;
    std::getline(in, child);
    // An empty PID would mean that the script did not get as far as starting its child, and the
    // check below would then prove nothing.
    ASSERT_FALSE(child.empty()) << name;
    // A killed process may take a moment to disappear, so its end is polled for up to a second.
    EXPECT_TRUE(testing::WaitUntil([&] { return !alive(child); }, std::chrono::seconds(1)))
        << name << ": the helper's child outlived it";
  }
}

// The "auths" entry for this registry is empty, so "alice" can come only from the store's helper.
TEST(Credentials, CredsStoreAppliesToEveryRegistry) {
  TempDir t;
  writeHelper(t, "store");
  PathPrefix path(t.path);
  auto cfg = ParseDockerConfig(R"({"credsStore":"store","auths":{"reg.example:5000":{}}})");
  ASSERT_TRUE(cfg.has_value());
  auto a = LookupCredentials(base::Context::Background(), *cfg, "reg.example:5000");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Username, "alice");
}

// Gives each test a fresh repository with two tags that exist in the registry but not in the
// daemon, and a connected client. Each test needs DOCKER_HOST and ZEMKO_TEST_REGISTRY to be set.
class DaemonPull : public ::testing::Test {
 protected:
  void SetUp() override {
    ZEMKO_REQUIRE_PEER(base::Getenv("DOCKER_HOST") && base::Getenv("ZEMKO_TEST_REGISTRY"),
                       "a Docker daemon (DOCKER_HOST) and a registry (ZEMKO_TEST_REGISTRY)");
    // The random suffix keeps runs that share a registry or daemon apart.
    repo = *base::Getenv("ZEMKO_TEST_REGISTRY") + "/zemko-pull-" + base::RandomHex(4);
    // Two tags of different images in the registry, none of them left in the daemon.
    for (const char* tag : {"latest", "1"}) {
      ctx.write("Dockerfile", "FROM scratch\nCOPY f /f\n");
      // The tag and random bytes in the copied file give the two images different content, so a
      // digest check can tell them apart.
      ctx.write("f", std::string(tag) + base::RandomHex(8));
      // The commands are joined by "&&", so the local tag is removed only after the push worked,
      // and the status covers all three steps.
      testing::ShellResult b =
          testing::Sh(testing::DockerBuild() + " -q -t " + repo + ":" + tag + " " + ctx.path +
                      " && " + testing::DockerCLI() + " push -q " + repo + ":" + tag + " && " +
                      testing::DockerCLI() + " rmi " + repo + ":" + tag);
      ASSERT_EQ(b.status, 0) << b.out;
    }
    auto c = NewClient();
    ASSERT_TRUE(c.has_value()) << base::ErrorText(c);
    client = std::move(*c);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even if SetUp stopped early; an empty name then means that there
    // is nothing to remove.
    if (!repo.empty())
      testing::Sh(testing::DockerCLI() + " rmi -f " + repo + ":1 " + repo + ":latest");
  }
  // Asks the registry itself for the digest, as a value independent of the daemon's answer. The
  // request fetches headers only, and the Accept lines admit both Docker and OCI manifests, single
  // or multi-platform. The host is cut from the repository name for the URL, and the carriage
  // return is removed because it would otherwise end up in the digest.
  std::string registryDigest(const std::string& tag) {
    testing::ShellResult h = testing::Sh(
        "curl -fsSI -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' "
        "-H 'Accept: application/vnd.oci.image.index.v1+json' "
        "-H 'Accept: application/vnd.docker.distribution.manifest.list.v2+json' "
        "-H 'Accept: application/vnd.oci.image.manifest.v1+json' http://" +
        *base::Getenv("ZEMKO_TEST_REGISTRY") + "/v2/" + repo.substr(repo.find('/') + 1) +
        "/manifests/" + tag + " | tr -d '\\r' | sed -n 's/^Docker-Content-Digest: //Ip'");
    return std::string(base::TrimSpace(h.out));
  }
  TempDir ctx;
  // Registry host and repository name without a tag; empty until SetUp has chosen the name.
  std::string repo;
  std::unique_ptr<Client> client;
};

TEST_F(DaemonPull, WithAndWithoutTag) {
  std::vector<std::string> progress;
  auto img = client->Pull(base::Context::Background(), repo + ":1", "linux/amd64",
                          [&](std::string_view l) { progress.emplace_back(l); });
  ASSERT_TRUE(img.has_value()) << base::ErrorText(img);
  EXPECT_EQ(img->Ref, repo + ":1");
  EXPECT_TRUE(img->LocalID.starts_with("sha256:")) << img->LocalID;
  EXPECT_EQ(img->ManifestDigest, registryDigest("1"));
  EXPECT_FALSE(progress.empty());

  // Removing tag "1" first gives the last check its meaning: if it is back after the second pull,
  // more than "latest" was fetched.
  testing::Sh(testing::DockerCLI() + " rmi -f " + repo + ":1");
  auto latest = client->Pull(base::Context::Background(), repo, "", nullptr);
  ASSERT_TRUE(latest.has_value()) << base::ErrorText(latest);
  // The reference comes back as it was requested, without the "latest" that the pull filled in.
  EXPECT_EQ(latest->Ref, repo);
  EXPECT_EQ(latest->ManifestDigest, registryDigest("latest"));
  // Only "latest" was asked for: the other tag of the repository stays in the registry.
  EXPECT_NE(testing::Sh(testing::DockerCLI() + " image inspect " + repo + ":1").status, 0);
}

TEST_F(DaemonPull, CredentialHelperIsAskedForTheRegistry) {
  TempDir cfg;
  writeHelper(cfg, "zt");
  PathPrefix path(cfg.path);
  // The host with its port is the credential key for a registry other than Docker Hub, so the
  // configuration must use the same text.
  const std::string host = repo.substr(0, repo.find('/'));
  cfg.write("config.json", R"({"credHelpers":{")" + host + R"(":"zt"}})");
  const char* old = std::getenv("DOCKER_CONFIG");
  // Copied before the variable is changed, because setenv may invalidate the pointer that getenv
  // returned.
  std::string saved = old ? old : "";
  ::setenv("DOCKER_CONFIG", cfg.path.c_str(), 1);
  // The client already exists since SetUp, yet the new folder takes effect because Pull loads the
  // configuration on each call.
  auto img = client->Pull(base::Context::Background(), repo + ":1", "", nullptr);
  // The variable is restored before the result is checked, since a failed ASSERT would leave the
  // function and skip the restore.
  if (old)
    ::setenv("DOCKER_CONFIG", saved.c_str(), 1);
  else
    ::unsetenv("DOCKER_CONFIG");
  ASSERT_TRUE(img.has_value()) << base::ErrorText(img);
  std::ifstream calls(cfg.path + "/calls");
  std::string line;
  std::getline(calls, line);
  EXPECT_EQ(line, "get " + host);
}

TEST_F(DaemonPull, Failures) {
  auto missing = client->Pull(base::Context::Background(), repo + ":nosuch", "", nullptr);
  ASSERT_FALSE(missing.has_value());
  // Docker refuses the pull with an error answer; Podman's service reports it in the stream.
  const bool podman = base::Getenv("ZEMKO_TEST_ENGINE").value_or("") == "engine-podman";
  EXPECT_TRUE(missing.error().message().starts_with(
      "pull " + repo + ":nosuch: " + (podman ? "" : "Error response from daemon: ")))
      << missing.error().message();
  if (podman) {
    EXPECT_NE(missing.error().message().find("manifest unknown"), std::string::npos)
        << missing.error().message();
  }

  // Parsing fails before credentials are looked up or the daemon is asked, so the message has the
  // "resolve" prefix instead of "pull".
  auto bad = client->Pull(base::Context::Background(), "Foo/Bar", "", nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "resolve registry credentials for Foo/Bar: invalid reference format: repository name "
            "must be lowercase");

  // This reference is well formed, so the failure has to come from the pull itself and carry its
  // prefix.
  auto down = client->Pull(base::Context::Background(), "127.0.0.1:1/x:1", "", nullptr);
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().message().starts_with("pull 127.0.0.1:1/x:1: "))
      << down.error().message();
}

// Inputs kept for the pull-stream fuzz target, read the way it reads them.
TEST(DrainPullEvents, FuzzInputs) {
  // Each input is replayed with several chunk sizes, since the places where lines are split affect
  // the reader. Results are ignored: malformed input may succeed or fail, but must not crash.
  for (const auto& [name, bytes] : testing::FuzzInputs(ZEMKO_TESTDATA_DIR "/pull_stream_fuzz")) {
    for (size_t chunk : testing::kReplayChunks) {
      (void)drainPullEvents(testing::ChunkedStream(bytes, chunk), [](std::string_view) {});
    }
  }
}

}  // namespace
}  // namespace zemko::artifact_engine::image
