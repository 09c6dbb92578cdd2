/*
 * Checks the picker through real pipes and the link file through real temporary directories. A
 * picker test fills a Pipe, wraps its read end in a LineInput and hands that to Pick with an
 * output stream, so that the prompts can be compared byte for byte. A file test calls Save and
 * then looks at the result through Load or straight from disk. Their directories carry the process
 * id, so runs side by side do not meet, and are removed before and after use.
 */
#include "platform/link/link.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/cancel_later.h"
#include "support/fuzz_inputs.h"

namespace zemko::platform::link {
namespace {

namespace fs = std::filesystem;

// A pipe whose write end is filled with `text` (and optionally closed).
struct Pipe {
  // Read end first, write end second; the write end becomes -1 once it is closed.
  int fds[2];
  explicit Pipe(const std::string& text, bool close_write = true) {
    EXPECT_EQ(::pipe(fds), 0);
    // Nothing reads yet, so the text must fit in the pipe's own buffer or this write would block
    // for good.
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Closing gives the reader end of input after the text; with the write end open it waits for
    // more.
    if (close_write) closeWrite();
  }
  // May be called twice: the -1 keeps the destructor from closing a descriptor number that has
  // since been reused.
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  ~Pipe() {
    ::close(fds[0]);
    closeWrite();
  }
};

// "api-server" is the longest name with 10 characters, so slugs start 12 characters after the
// names do: "web" is followed by nine spaces.
const std::vector<gateway::Project> kProjects = {
    {"web", "web-1a2b", ""}, {"api-server", "api-server-9f", ""}, {"db", "db-77", ""}};

// Four answers are refused: 0 and -1 lie below the range, 4 lies above the three projects and
// "abc" is no number. The fifth, " 2 ", counts once its spaces are trimmed.
TEST(PickTest, ListsAlignedAndRepromptsOnBadAnswers) {
  Pipe in("0\n-1\n4\nabc\n 2 \n");
  LineInput lines(in.fds[0]);
  std::ostringstream out;
  auto p = Pick(base::Context::Background(), lines, out, kProjects, "Available projects:");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Slug, "api-server-9f");
  // Prompt and correction share a line because a pipe does not echo the newline a user would type.
  // The list itself is printed only once.
  const std::string again = "Pick [1]: Pick a number between 1 and 3.\n";
  EXPECT_EQ(out.str(),
            "Available projects:\n"
            "  1. web         web-1a2b\n"
            "  2. api-server  api-server-9f\n"
            "  3. db          db-77\n" +
                again + again + again + again + "Pick [1]: ");
}

// Project names and slugs come from the platform: listed with their control characters shown.
TEST(PickTest, ProjectNamesCannotDriveTheTerminal) {
  Pipe in("2\n");
  LineInput lines(in.fds[0]);
  std::ostringstream out;
  // Column width is measured on the escaped text: the first name takes 17 characters and the
  // second 14, so the second gets five spaces where the first gets two.
  const std::vector<gateway::Project> hostile = {{"a\x1b]52;c;aGk=\x07", "s\x1b[2J", ""},
                                                 {"b\x1b]0;t\x1b\\", "t", ""}};
  auto p = Pick(base::Context::Background(), lines, out, hostile, "");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, hostile[1].Name);  // the choice itself is the platform's record, unchanged
  EXPECT_EQ(out.str(),
            "  1. a\\x1b]52;c;aGk=\\a  s\\x1b[2J\n"
            "  2. b\\x1b]0;t\\x1b\\     t\n"
            "Pick [1]: ");
}

TEST(PickTest, EmptyLinePicksFirstAndEndOfInputFails) {
  {
    // An empty line takes the default shown in the brackets, the first project.
    Pipe in("\n");
    LineInput lines(in.fds[0]);
    std::ostringstream out;
    auto p = Pick(base::Context::Background(), lines, out, kProjects, "");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Slug, "web-1a2b");
    // An empty header leaves out the header line altogether.
    EXPECT_EQ(out.str().find("Available"), std::string::npos);
  }
  {
    Pipe in("2");  // text without a newline before the end is not an answer
    LineInput lines(in.fds[0]);
    std::ostringstream out;
    auto p = Pick(base::Context::Background(), lines, out, kProjects, "");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is(ErrNoSelection()));
    EXPECT_TRUE(p.error().message().starts_with("no selection made \u2014 "))
        << p.error().message();
  }
  std::ostringstream out;
  // This pipe is at end of input too, so the expected text also shows that an empty list is
  // reported ahead of a missing answer.
  Pipe in("");
  LineInput lines(in.fds[0]);
  EXPECT_EQ(base::ErrorText(Pick(base::Context::Background(), lines, out, {}, "h")),
            "no projects to pick from");
}

// Output that another thread may read while it is written: no buffer, every write goes through
// the lock.
class SharedOut : public std::streambuf {
 public:
  // Returns a copy made under the lock, so the caller can search it while Pick goes on writing.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }
  // With no put area set, single characters arrive here. An end-of-file argument carries no
  // character and is answered with another value, since returning end-of-file would mean failure.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lock(mu_);
    text_.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(PickTest, CancellationEndsThePrompt) {
  // The write end stays open, so reading gives neither text nor end of input and only the
  // cancellation can end the wait.
  Pipe in("", /*close_write=*/false);  // nothing ever arrives
  LineInput lines(in.fds[0]);
  SharedOut buf;
  std::ostream out(&buf);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled once the prompt is shown: the picker waits for an answer.
  testing::CancelLater canceller(cancel, [&] { return buf.text().ends_with("Pick [1]: "); });
  auto p = Pick(ctx, lines, out, kProjects, "");
  // Tells a prompt that never appeared from a picker that handled the cancellation wrongly.
  ASSERT_TRUE(canceller.happened()) << "no prompt: " << buf.text();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(base::Canceled()));
  // The newline ends the prompt's line, so whatever is printed next starts on a fresh one.
  EXPECT_TRUE(buf.text().ends_with("Pick [1]: \n"));
}

TEST(LinkFileTest, SaveWritesIndentedMembersInOrderAndLoadReadsBack) {
  fs::path dir = fs::temp_directory_path() / ("zemko-link-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // The directory does not even exist here: that counts as not linked, an empty optional and not
  // an error.
  auto none = Load(dir.string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(Save(dir.string(), {"web-1", "", "https://gw?a=1&b=2", ""}));
  std::ifstream f(File(dir.string()));
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(
      ss.str(),
      "{\n  \"project_slug\": \"web-1\",\n  \"gateway_url\": \"https://gw?a=1\\u0026b=2\"\n}\n");
  EXPECT_EQ(fs::status(File(dir.string())).permissions() & fs::perms::all, fs::perms(0644));

  // Saving over an existing link replaces it; with four different values, a mixed-up member would
  // show.
  ASSERT_TRUE(Save(dir.string(), {"s", "n", "g", "p"}));
  auto back = Load(dir.string());
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->ProjectName, "n");
  EXPECT_EQ((*back)->PlatformURL, "p");

  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // Load reads it.
  std::ofstream(File(dir.string())) << "{not json";
  auto bad = Load(dir.string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse " + File(dir.string()) + ": "));
  fs::remove_all(dir);
}

// The link file may come with a cloned repository, and a write that stops half-way must not
// destroy the old link: the file is replaced whole, symbolic links at the folder or at the file
// are refused (the write would land wherever they point), and an existing folder keeps its mode.
TEST(LinkFileTest, SaveReplacesWholeAndRefusesSymbolicLinks) {
  fs::path root = fs::temp_directory_path() / ("zemko-link-safe-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "proj");
  const std::string dir = (root / "proj").string();
  const DeployConfig cfg{"web-1", "web", "https://gw", "https://p"};
  // Gives the whole text of a file, or an empty string if it cannot be opened.
  auto read = [](const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };

  // A folder with its own mode keeps it; the file is a new inode, never the old one rewritten.
  fs::create_directories(root / "proj" / ".zemko");
  // A mode narrower than the usual default, so a Save that reset it would be noticed.
  fs::permissions(root / "proj" / ".zemko", fs::perms(0700));
  ASSERT_TRUE(Save(dir, cfg));
  EXPECT_EQ(fs::status(root / "proj" / ".zemko").permissions() & fs::perms::all, fs::perms(0700));
  // The hard link keeps the first file reachable under a second name. Had the next Save written in
  // place, "web-2" would show up here too.
  fs::create_hard_link(File(dir), root / "old-link");
  ASSERT_TRUE(Save(dir, {"web-2", "", "", ""}));
  EXPECT_NE(read(root / "old-link").find("web-1"), std::string::npos);
  EXPECT_NE(read(File(dir)).find("web-2"), std::string::npos);
  // A temporary file left beside the link would appear in this listing.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "proj" / ".zemko")) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"deploy.json"});

  // `setup` runs on a freshly made, empty .zemko folder, and `want` is the full error text of the
  // Save that follows.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  };
  const fs::path other = root / "other.json";
  // In the dangling case a test that follows the link would find no file, so Save must look at the
  // link itself.
  std::vector<Case> cases = {
      {"file links to another JSON file",
       [&] {
         std::ofstream(other) << "{\"keep\": true}\n";
         fs::create_symlink(other, File(dir));
       },
       "write " + File(dir) + ": it is a symbolic link"},
      {"dangling file link", [&] { fs::create_symlink(root / "elsewhere.json", File(dir)); },
       "write " + File(dir) + ": it is a symbolic link"},
      {"folder links elsewhere",
       [&] {
         // The folder has to go first to free its name for the link.
         fs::remove_all(root / "proj" / ".zemko");
         fs::create_directories(root / "target");
         fs::create_directory_symlink(root / "target", root / "proj" / ".zemko");
       },
       "write " + File(dir) + ": " + (root / "proj" / ".zemko").string() + " is a symbolic link"},
  };
  for (const Case& c : cases) {
    // For a symbolic link remove_all deletes the link and not what it points to, so the targets
    // survive for the checks after the loop.
    fs::remove_all(root / "proj" / ".zemko");
    fs::create_directories(root / "proj" / ".zemko");
    c.setup();
    EXPECT_EQ(base::ErrorText(Save(dir, cfg)), c.want) << c.name;
  }
  // A refused Save leaves the targets alone: the other file keeps its text, the missing one is not
  // created and the linked folder stays empty.
  EXPECT_EQ(read(other), "{\"keep\": true}\n");
  EXPECT_FALSE(fs::exists(root / "elsewhere.json"));
  EXPECT_TRUE(fs::is_empty(root / "target"));
  fs::remove_all(root);
}

TEST(LinkFileTest, GatewayURLUsesDomainSetting) {
  ::setenv("ZEMKO_PROJECT_DOMAIN", " apps.example ", 1);
  // Spaces are trimmed from both the slug and the setting.
  EXPECT_EQ(GatewayURL(" my-proj "), "https://my-proj.apps.example");
  ::unsetenv("ZEMKO_PROJECT_DOMAIN");
  // Without the variable the domain compiled into the build is used.
  EXPECT_EQ(GatewayURL("p"), std::string("https://p.") + ZEMKO_DEFAULT_PROJECT_DOMAIN);
}

// Inputs kept for the link-file fuzz target.
TEST(LinkFileTest, FuzzInputs) {
  // Results are ignored, since these inputs may parse or fail; only a crash counts.
  for (const auto& [name, text] :
       zemko::testing::FuzzInputs(ZEMKO_TESTDATA_DIR "/link_file_fuzz")) {
    (void)parseLink(".zemko/deploy.json", text);
  }
}

}  // namespace
}  // namespace zemko::platform::link
