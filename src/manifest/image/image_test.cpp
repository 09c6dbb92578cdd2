/*
 * Checks how a build source turns into a request to the builder, and how pulls and builds turn
 * into engine actions. The tests with sources write a small project into a real folder, call the
 * code with fake clients and then read what the fakes recorded. Their fixture also points TMPDIR
 * at a folder of its own, so files left behind by an operation show up there. Error texts are
 * compared literally, so rewording a message means changing it here too.
 */
#include "manifest/image/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "manifest/testing/fakes.h"
#include "support/temp_dir.h"

namespace zemko::manifest::image {
namespace {

namespace fs = std::filesystem;
using artifact_engine::directory::At;
using artifact_engine::directory::Directory;

// TMPDIR belongs to the whole process, so two tests of this fixture must not run at the same time
// in one process.
class Sources : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = ::getenv("TMPDIR")) oldTmp_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // An optional tells a variable that was unset from one that was set to an empty string, and
    // each is restored as it was.
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  void write(const std::string& rel, const std::string& content) {
    // An output stream does not create folders, so the parents must exist before the file is
    // opened. The stream is a temporary and closes at the end of its statement, so the content is
    // on disk when this returns.
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << content;
  }
  Directory dir() { return *At(root_); }
  // Nothing is left in the temporary folder once an operation has returned.
  void expectNoTemporaries() { EXPECT_TRUE(fs::is_empty(tmp_)) << "left behind in " << tmp_; }

  // The folders must stay declared before root_ and tmp_: members are initialised in declaration
  // order, and those two copy their paths.
  zemko::testing::TempDir src_{"image-src-"}, tmp_dir_{"image-tmp-"};
  std::string root_ = src_.path, tmp_ = tmp_dir_.path;
  std::optional<std::string> oldTmp_;
};

TEST(Resolve, JoinsAgainstTheRoot) {
  // The braces fill Root, Context and Dockerfile in that order. In the fourth case "api" joined
  // with ".." collapses to ".", and "api/../Dockerfile" to "Dockerfile", so a build may step out
  // of its own root.
  const std::tuple<BuildSpec, std::string, std::string> cases[] = {
      {{}, ".", "Dockerfile"},
      {{"api"}, "api", "api/Dockerfile"},
      {{"api", "src"}, "api/src", "api/Dockerfile"},
      {{"api", "..", "../Dockerfile"}, ".", "Dockerfile"},
      {{"", "", "docker/app.Dockerfile"}, ".", "docker/app.Dockerfile"},
  };
  for (const auto& [spec, context, dockerfile] : cases) {
    auto [c, f] = resolve(spec);
    EXPECT_EQ(c, context);
    EXPECT_EQ(f, dockerfile);
  }
}

TEST_F(Sources, CheckSourceMessages) {
  write("api/Dockerfile", "FROM scratch\n");
  write("api/src/main.go", "package main\n");
  write("file", "not a folder");
  write("deploy/Dockerfile.prod", "FROM scratch\n");
  struct Case {
    BuildSpec spec;
    std::string want;
  };
  // An empty `want` marks a source that must pass. A root that is a plain file gets the same
  // message as a missing one. A missing default Dockerfile gets the long hint, while one named
  // explicitly is only reported as not found.
  const Case cases[] = {
      {{},
       "no Dockerfile at the build root . \xe2\x80\x94 add one, set build.dockerfile, or set "
       "image:"},
      {{"web"}, R"(build root "web" does not exist)"},
      {{"file"}, R"(build root "file" does not exist)"},
      {{"api", "lib"}, R"(build context "api/lib" does not exist)"},
      {{"api", "src"}, ""},
      {{"api"}, ""},
      {{"api", "", "Dockerfile.dev"}, R"(dockerfile "api/Dockerfile.dev" not found)"},
      {{"", "", "deploy/Dockerfile.prod"}, ""},
      {{"deploy"},
       "no Dockerfile at the build root ./deploy \xe2\x80\x94 add one, set build.dockerfile, or "
       "set image:"},
  };
  for (const Case& c : cases) {
    auto got = CheckSource(dir(), c.spec);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(got.has_value()) << c.spec.Root << ": " << got.error().message();
    } else {
      EXPECT_EQ(base::ErrorText(got), c.want) << c.spec.Root;
    }
  }
}

TEST_F(Sources, BuildPlacesTheDockerfile) {
  write("Dockerfile", "FROM root\n");
  write("docker/app.Dockerfile", "FROM app\n");
  write("api/Dockerfile", "FROM api\n");
  write("api/src/main.go", "package main\n");
  struct Case {
    BuildSpec spec;
    bool staged;
    std::string dockerfile;  // as the request names it
    std::string content;
  };
  // A Dockerfile inside the context is named by its path relative to that context: root "api"
  // turns "api/Dockerfile" into "Dockerfile". One outside is staged under its base name: root
  // "api" with "../docker/app.Dockerfile" resolves to "docker/app.Dockerfile", which is not under
  // "api/src", so the request says "app.Dockerfile".
  const Case cases[] = {
      {{}, false, "Dockerfile", "FROM root\n"},
      {{"", "", "docker/app.Dockerfile", "dev"}, false, "docker/app.Dockerfile", "FROM app\n"},
      {{"api"}, false, "Dockerfile", "FROM api\n"},
      {{"api", "src"}, true, "Dockerfile", "FROM api\n"},
      {{"api", "src", "../docker/app.Dockerfile"}, true, "app.Dockerfile", "FROM app\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.Root + "|" + c.spec.Context + "|" + c.spec.Dockerfile);
    // A new fake for each case keeps the count at one and the image ID at "sha256:built1".
    testing::FakeBuilder b;
    auto img = Build(base::Context::Background(), b, dir(), c.spec, "linux/amd64");
    ASSERT_TRUE(img.has_value()) << img.error().message();
    EXPECT_EQ(img->LocalID, "sha256:built1");
    // A built image is known by its local ID alone; the pulled one in the last test also has a
    // reference and a manifest digest.
    EXPECT_EQ(img->Ref, "");
    EXPECT_EQ(img->ManifestDigest, "");
    ASSERT_EQ(b.builds.size(), 1u);
    const testing::SeenBuild& seen = b.builds[0];
    EXPECT_TRUE(fs::path(seen.req.ContextDir).filename().string().starts_with("zemko-tree-"));
    EXPECT_EQ(seen.req.Dockerfile, c.dockerfile);
    EXPECT_EQ(seen.req.Target, c.spec.Target);
    EXPECT_EQ(seen.req.Platform, "linux/amd64");
    // Every build writes inline cache metadata, so that its pushed image can be a cache source.
    EXPECT_EQ(seen.req.BuildArgs,
              (std::map<std::string, std::string>{{"BUILDKIT_INLINE_CACHE", "1"}}));
    // The content has to be captured while the build runs, because the folders are gone once Build
    // has returned.
    EXPECT_EQ(seen.dockerfile, c.content);
    if (c.staged) {
      EXPECT_TRUE(
          fs::path(seen.req.DockerfileDir).filename().string().starts_with("zemko-dockerfile-"));
      // The staged Dockerfile must not appear among the context's files, where a COPY could pick
      // it up.
      EXPECT_THAT(seen.contextFiles, ::testing::ElementsAre("main.go"));
    } else {
      EXPECT_EQ(seen.req.DockerfileDir, "");
    }
    expectNoTemporaries();
  }
}

TEST_F(Sources, BuildCleansUpOnFailure) {
  write("api/Dockerfile", "FROM api\n");
  write("api/src/main.go", "package main\n");
  testing::FakeBuilder b;
  b.fail = "build failed: exit code 1";
  auto img = Build(base::Context::Background(), b, dir(), {"api", "src"}, "");
  EXPECT_EQ(base::ErrorText(img), "build failed: exit code 1");
  ASSERT_EQ(b.builds.size(), 1u);
  // A staging folder in the request means that both temporary folders existed when the builder
  // failed, so the check below covers the removal of each.
  EXPECT_FALSE(b.builds[0].req.DockerfileDir.empty());
  expectNoTemporaries();

  // The fake is still set to fail, so getting a different text shows that these errors come from
  // preparing the sources and not from the builder.
  auto missing = Build(base::Context::Background(), b, dir(), {"api", "lib"}, "");
  EXPECT_THAT(base::ErrorText(missing), ::testing::StartsWith("build context \"api/lib\": stat "));
  auto noDockerfile = Build(base::Context::Background(), b, dir(), {"api", "src", "Nope"}, "");
  EXPECT_EQ(base::ErrorText(noDockerfile),
            "dockerfile \"api/Nope\": openat api/Nope: no such file or directory");
  expectNoTemporaries();
}

// Records what the engine reports, so progress lines can be checked.
struct Recorder : plex::Trace {
  void Started(const std::string&) override {}
  void Detail(const std::string&, const std::string& line) override {
    // Lines of every action land in one list in order of arrival, and the key is dropped. The test
    // reads the list without the lock, so it may do so only after Resolve has returned.
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  void Finished(const std::string&, const std::optional<base::Error>&) override {}
  std::mutex mu;
  std::vector<std::string> lines;
};

// Arguments, secret values, cache sources and the registry login reach the builder; with the
// cache off neither the sources, the login nor the inline metadata do. Secret values are read
// when building and are kept out of the action's key.
TEST_F(Sources, BuildSettingsReachTheBuilder) {
  write("Dockerfile", "FROM x\n");
  write("keys/k.txt", "file-value");
  ::setenv("ZEMKO_IMAGE_TEST_SECRET", "env-value", 1);
  BuildSpec spec;
  spec.Args = {{"A", "1"}};
  // A secret's first field names an environment variable and its second a file; the unused one
  // stays empty.
  spec.Secrets = {{"tok", {"ZEMKO_IMAGE_TEST_SECRET", ""}}, {"key", {"", "keys/k.txt"}}};
  spec.CacheFrom = {"reg.test/web:latest"};
  spec.Login = {"reg.test", "oauth2accesstoken", "t0ken"};

  testing::FakeBuilder b;
  ASSERT_TRUE(Build(base::Context::Background(), b, dir(), spec, "").has_value());
  spec.Cache = false;
  ASSERT_TRUE(Build(base::Context::Background(), b, dir(), spec, "").has_value());
  ASSERT_EQ(b.builds.size(), 2u);
  // Both references point into b.builds and would dangle if another recorded build made the vector
  // grow, so they are read before Build is called again.
  const builder::Request& on = b.builds[0].req;
  EXPECT_EQ(on.BuildArgs,
            (std::map<std::string, std::string>{{"A", "1"}, {"BUILDKIT_INLINE_CACHE", "1"}}));
  EXPECT_EQ(on.Secrets,
            (std::map<std::string, std::string>{{"key", "file-value"}, {"tok", "env-value"}}));
  EXPECT_EQ(on.CacheFrom, std::vector<std::string>{"reg.test/web:latest"});
  EXPECT_EQ(on.Login, spec.Login);
  const builder::Request& off = b.builds[1].req;
  EXPECT_EQ(off.BuildArgs, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_TRUE(off.CacheFrom.empty());
  EXPECT_EQ(off.Login, builder::RegistryLogin{});

  // Declaring an action needs no clients, so an empty IO is enough to look at its key. The key
  // says where each secret comes from, not what it holds.
  std::string key = PlanBuild(spec, IO{}, "k").Node()->Key();
  EXPECT_NE(key.find("env:ZEMKO_IMAGE_TEST_SECRET"), std::string::npos) << key;
  EXPECT_NE(key.find("file:keys/k.txt"), std::string::npos) << key;
  // Both secret values contain the word "value", so one search covers the two of them.
  EXPECT_EQ(key.find("value"), std::string::npos) << key;
  EXPECT_EQ(key.find("t0ken"), std::string::npos) << key;

  ::unsetenv("ZEMKO_IMAGE_TEST_SECRET");
  // The file secret can still be read, so the unset variable is the only thing that can fail here.
  auto missing = Build(base::Context::Background(), b, dir(), spec, "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "secret \"tok\": environment variable \"ZEMKO_IMAGE_TEST_SECRET\" is not set");
  spec.Secrets = {{"key", {"", "keys/none.txt"}}};
  EXPECT_EQ(SecretValues(root_, spec.Secrets).error().message(),
            "secret \"key\": file \"keys/none.txt\" cannot be read");
  expectNoTemporaries();
}

TEST_F(Sources, ActionsAreKeyedByWhatTheyObtain) {
  write("api/Dockerfile", "FROM api\n");
  testing::FakePuller puller;
  testing::FakeBuilder builder;
  // IO borrows the two fakes, so they must outlive the Resolve calls below.
  IO io{&puller, &builder, "linux/amd64", dir()};

  auto pull = PlanPull("nginx:alpine", io);
  EXPECT_EQ(pull.Node()->Name(), "image-pull");
  EXPECT_EQ(pull.Node()->Key(), R"({"Platform":"linux/amd64","Ref":"nginx:alpine"})");
  EXPECT_EQ(PlanPull("nginx:alpine", io).ID(), pull.ID());
  // An empty IO has an empty platform, which is part of the key, so the same reference gives a
  // different action.
  EXPECT_NE(PlanPull("nginx:alpine", IO{}).ID(), pull.ID());
  auto build = PlanBuild({"api"}, io, "build:{\"root\":\"api\"}");
  EXPECT_EQ(build.Node()->Key(),
            R"({"Context":"","Dockerfile":"","Platform":"linux/amd64","Root":"api","Target":""})");
  // The source key travels with the artifact but does not count towards the identity: "other key"
  // and "x" give one ID.
  EXPECT_EQ(PlanBuild({"api"}, IO{}, "other key").ID(), PlanBuild({"api"}, IO{}, "x").ID());
  EXPECT_FALSE(pull.Err().has_value());

  auto trace = std::make_shared<Recorder>();
  auto ctx = plex::WithTrace(base::Context::Background(), trace);
  auto engine = plex::New();
  auto pulled = plex::Resolve(ctx, engine, pull);
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_EQ(pulled->Source, "nginx:alpine");
  EXPECT_EQ(pulled->Image.Ref, "nginx:alpine");
  EXPECT_EQ(pulled->Image.LocalID, "sha256:local-nginx:alpine");
  EXPECT_EQ(pulled->Image.ManifestDigest, "sha256:manifest-nginx:alpine");
  EXPECT_EQ(puller.pulls, std::vector<std::string>{"nginx:alpine|linux/amd64"});

  auto built = plex::Resolve(ctx, engine, build);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(built->Source, "build:{\"root\":\"api\"}");
  EXPECT_EQ(built->Image.LocalID, "sha256:built1");
  // The first line comes from the pull and the other two from the build. Their order is fixed
  // because the two Resolve calls run one after the other.
  EXPECT_THAT(trace->lines,
              ::testing::ElementsAre("Pulling nginx:alpine", "#1 building", "#2 done"));
  expectNoTemporaries();
}

}  // namespace
}  // namespace zemko::manifest::image
