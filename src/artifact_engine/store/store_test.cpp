/*
 * Runs the object store against a real temporary folder, then looks at the disk with plain
 * filesystem calls, so that what was written is compared and not only what was returned. The
 * fixture supplies the folder and two helpers that read it back. Its tests open a store, drive it
 * through PutDocument, writeAtomic or objectPath, and provoke failures by putting a file or folder
 * in the way or taking one away. The default root is tested apart, on the process environment,
 * which is put back at the end.
 */
#include "artifact_engine/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace zemko::artifact_engine::store {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  // Tests take permissions away; the folder must be removable again.
  void TearDown() override { fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add); }
  // A file that cannot be opened reads as "", just like an empty one.
  static std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The iterator also yields dot files, so a ".tmp-" file left behind would show up here. The
  // order is unspecified.
  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
  }
  // Must stay above dir_, whose initialiser reads tmp_.path: members are initialised in the order
  // they are declared.
  zemko::testing::TempDir tmp_{"zemko-store-test-"};
  std::string dir_ = tmp_.path;
};

TEST_F(StoreTest, OpenCreatesTheObjectFolders) {
  const std::string root = dir_ + "/not/yet";
  auto s = Open(root);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->Root(), root);
  EXPECT_TRUE(fs::is_directory(root + "/objects/sha256"));
  EXPECT_TRUE(Open(root).has_value());  // an existing folder is no error
}

TEST_F(StoreTest, OpenFailsWhenRootIsAFile) {
  const std::string root = dir_ + "/file";
  std::ofstream(root) << "x";
  auto s = Open(root);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "open store " + root + ": mkdir " + root + ": not a directory");
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(), "mkdir " + root + ": not a directory");
}

TEST_F(StoreTest, PutDocumentWritesOnceWithCanonicalBytes) {
  auto s = Open(dir_);
  ASSERT_TRUE(s.has_value());
  document::Document doc;
  doc.Set("b", 2);
  doc.Set("a", "<x>");
  auto d1 = s->PutDocument(doc);
  ASSERT_TRUE(d1.has_value()) << d1.error().message();
  EXPECT_EQ(*d1, Sum(R"({"a":"\u003cx\u003e","b":2})"));
  const std::string path = s->objectPath(*d1);
  EXPECT_EQ(path, dir_ + "/objects/sha256/" + Hex(*d1));
  EXPECT_EQ(read(path), R"({"a":"\u003cx\u003e","b":2})");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second put leaves the existing file alone, even one that was damaged meanwhile.
  std::ofstream(path, std::ios::trunc) << "damaged";
  auto d2 = s->PutDocument(doc);
  ASSERT_TRUE(d2.has_value());
  EXPECT_EQ(*d2, *d1);
  EXPECT_EQ(read(path), "damaged");
  EXPECT_EQ(entries(dir_ + "/objects/sha256").size(), 1u);
}

TEST_F(StoreTest, WriteFailureLeavesNoTemporaryFile) {
  auto s = Open(dir_);
  ASSERT_TRUE(s.has_value());
  // The rename fails because a folder sits at the object's name; the temporary file goes.
  document::Document doc;
  const std::string path = s->objectPath(*doc.Digest());
  const std::string obj_dir = dir_ + "/objects/sha256";
  // Succeeds first, which shows that the later failure comes from the folder put at this path.
  ASSERT_TRUE(writeAtomic(path, "{}").has_value());
  fs::remove(path);
  fs::create_directories(path + "/inside");
  auto st = writeAtomic(path, "{}");
  ASSERT_FALSE(st.has_value());
  // Only the start can be compared, as the rest of the temporary name is random.
  EXPECT_TRUE(st.error().message().starts_with("rename " + obj_dir + "/.tmp-"))
      << st.error().message();
  EXPECT_EQ(entries(obj_dir), std::vector<std::string>{Hex(*doc.Digest())});
}

TEST_F(StoreTest, PutDocumentReportsCreationErrors) {
  auto s = Open(dir_);
  ASSERT_TRUE(s.has_value());
  // The object folder vanished after Open: the temporary file cannot be created.
  fs::remove_all(dir_ + "/objects/sha256");
  document::Document doc;
  auto d = s->PutDocument(doc);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().message().starts_with("open " + dir_ + "/objects/sha256/.tmp-"));
  EXPECT_TRUE(d.error().message().ends_with(": no such file or directory"));
}

TEST_F(StoreTest, ObjectPathIsCleaned) {
  // "//a/./b/../c/" cleans to "/a/c": the double slash and "." go, and ".." takes b with it.
  auto s = Open(dir_ + "//a/./b/../c/");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->objectPath("sha256:abc"), dir_ + "/a/c/objects/sha256/abc");
  auto rel = Open("./" + std::string("relative-store-root-test"));
  // This root lies in the working folder, outside tmp_, so the test removes it itself.
  if (rel) {
    EXPECT_EQ(rel->objectPath("sha256:abc"), "relative-store-root-test/objects/sha256/abc");
    fs::remove_all("relative-store-root-test");
  }
}

TEST(DefaultRoot, EnvironmentThenHome) {
  // The values are copied because setenv may invalidate what getenv returned; afterwards the
  // pointers serve only as "was it set" flags.
  const char* old_store = std::getenv("ZEMKO_STORE_DIR");
  const char* old_home = std::getenv("HOME");
  const std::string saved_store = old_store ? old_store : "";
  const std::string saved_home = old_home ? old_home : "";

  ::setenv("ZEMKO_STORE_DIR", "rel/store", 1);
  EXPECT_EQ(*DefaultRoot(), "rel/store");
  ::setenv("ZEMKO_STORE_DIR", "  ", 1);
  ::setenv("HOME", "/home/someone", 1);
  // A value of nothing but blanks counts as unset.
  EXPECT_EQ(*DefaultRoot(), "/home/someone/.zemko/store");
  ::unsetenv("ZEMKO_STORE_DIR");
  ::unsetenv("HOME");
  EXPECT_FALSE(DefaultRoot().has_value());

  if (old_store) ::setenv("ZEMKO_STORE_DIR", saved_store.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace zemko::artifact_engine::store
