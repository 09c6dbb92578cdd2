/*
 * Checks how Default picks the stage by saving real link files in a temporary directory and
 * changing the environment between calls. The fixture clears the override and fixes
 * ZEMKO_PROJECT_DOMAIN, so that hosts built from a slug are predictable.
 */
#include "platform/stage/stage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "platform/link/link.h"

namespace zemko::platform::stage {
namespace {

namespace fs = std::filesystem;

class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("zemko-stage-" + std::to_string(::getpid()));
    // Removes what an earlier run that ended before TearDown may have left under the same id.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::unsetenv("ZEMKO_PROJECT_URL");
    ::setenv("ZEMKO_PROJECT_DOMAIN", "apps.example", 1);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::unsetenv("ZEMKO_PROJECT_URL");
    ::unsetenv("ZEMKO_PROJECT_DOMAIN");
  }
  fs::path dir_;
};

TEST_F(StageTest, OverrideBypassesTheLink) {
  ASSERT_TRUE(link::Save(dir_.string(), {"linked", "n", "https://linked.example", ""}));
  ::setenv("ZEMKO_PROJECT_URL", " my-slug ", 1);
  auto s = Default(dir_.string());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->BackendURL(), "https://my-slug.apps.example");
  EXPECT_EQ(s->ProjectName(), "");
  ::setenv("ZEMKO_PROJECT_URL", "http://127.0.0.1:9000/gw/x//", 1);
  // A full URL keeps its scheme, port and path and loses both trailing slashes.
  EXPECT_EQ(Default(dir_.string())->BackendURL(), "http://127.0.0.1:9000/gw/x");
}

TEST_F(StageTest, FromLink) {
  ASSERT_TRUE(link::Save(dir_.string(), {"slug-1", "proj", "https://gw.example/p/", ""}));
  auto s = Default(dir_.string());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->BackendURL(), "https://gw.example/p");
  EXPECT_EQ(s->ProjectName(), "proj");
  // With no gateway URL saved, the address is built from the slug.
  ASSERT_TRUE(link::Save(dir_.string(), {"slug-1", "proj", "", ""}));
  EXPECT_EQ(Default(dir_.string())->BackendURL(), "https://slug-1.apps.example");
}

TEST_F(StageTest, EmptySlugOrNoLinkIsNotLinked) {
  const std::string want = "project not linked. Run `zemko link` or set ZEMKO_PROJECT_URL";
  EXPECT_EQ(base::ErrorText(Default(dir_.string())), want);
  // The directory is now linked, but the empty slug must still give the same error as no link.
  ASSERT_TRUE(link::Save(dir_.string(), {"", "proj", "https://gw", ""}));
  EXPECT_EQ(base::ErrorText(Default(dir_.string())), want);
}

}  // namespace
}  // namespace zemko::platform::stage
