/*
 * Exercises the builder from build output back to the files that feed it: parsing of the daemon's
 * response, ignore-pattern matching, folder listing and opening, and a whole session over a
 * scripted connection. Helpers make the input. chunks and traceAux fake response bytes,
 * daemonMetadata turns an ignore file into the metadata that Source::List takes, and TempDir holds
 * the files served. Most listing tests are tables whose rows each get a fresh folder, so rows
 * cannot affect one another. Expected lists are compared whole, which pins order as well as
 * content.
 */
#include "builder/builder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "base/http.h"
#include "base/path.h"
#include "base/quote.h"
#include "builder/filesync.h"
#include "builder/patterns.h"
#include "builder/session.h"
#include "builder/status.pb.h"
#include "support/chunked_stream.h"
#include "support/fuzz_inputs.h"
#include "support/input_conn.h"
#include "support/temp_dir.h"

namespace zemko::builder {
namespace {

namespace fs = std::filesystem;

// The lambda holds its own copy of the parts, so the stream stays valid after the caller's vector
// is gone.
base::ByteStream chunks(std::vector<std::string> parts) {
  return [parts](const base::ByteSink& sink) -> base::Status {
    for (const auto& p : parts) {
      // A sink that returns false wants no more data. The stream then ends with success, so any
      // error a test sees comes from the reader itself and not from this helper.
      if (!sink(p)) break;
    }
    return {};
  };
}

// Feeds the body as a single chunk and copies each reported line, as a string_view need not
// outlive the callback. The status is handed over only when the caller passes a place for it.
std::vector<std::string> collectBuild(const std::string& body, base::Status* st = nullptr) {
  std::vector<std::string> lines;
  base::Status s =
      drainBuildResponse(chunks({body}), [&](std::string_view l) { lines.emplace_back(l); });
  if (st) *st = s;
  return lines;
}

// Builds the aux value of a trace message: a serialized StatusResponse in base64. The surrounding
// JSON quotes are part of the result, so it can be spliced straight after "aux": or given to
// traceLine as it is.
std::string traceAux(const std::vector<std::pair<std::string, int>>& vertexes) {
  // state: 0 new, 1 started, 2 completed
  moby::buildkit::v1::StatusResponse r;
  for (const auto& [name, state] : vertexes) {
    auto* v = r.add_vertexes();
    v->set_name(name);
    v->set_digest("sha256:" + name);
    // State 2 passes both tests, so a completed vertex also carries a start time.
    if (state >= 1) v->mutable_started()->set_seconds(1);
    if (state >= 2) v->mutable_completed()->set_seconds(2);
  }
  return std::string("\"") + base::Base64Encode(r.SerializeAsString()) + "\"";
}

TEST(DrainBuildResponse, PassesProgressLinesByKind) {
  // Two visible vertexes are running here, "[2/2] COPY b /b" and "[3/3] RUN x". The later one is
  // the line expected below.
  std::string running = traceAux({{"[internal] load build definition", 1},
                                  {"[1/2] COPY a /a", 2},
                                  {"[2/2] COPY b /b", 1},
                                  {"[3/3] RUN x", 1}});
  // The lines that must yield nothing are the one that is not JSON, the blank stream, the numeric
  // status, the trace with just an internal vertex, and the image id. Where stream and status come
  // together, stream wins. The last line has no newline and must still be reported.
  std::string body =
      "{\"stream\":\"  Step 1/2 \\n\"}\n"
      "not json\n"
      "{\"stream\":\"text\",\"status\":\"ignored\"}\r\n"
      "{\"status\":\"Downloading\",\"progress\":\"[==>  ] 1MB\"}\n"
      "{\"status\":\"Done\"}\n"
      "{\"stream\":\"   \\n\"}\n"
      "{\"status\":5}\n"
      "{\"id\":\"moby.buildkit.trace\",\"aux\":" +
      running +
      "}\n"
      "{\"id\":\"moby.buildkit.trace\",\"aux\":" +
      traceAux({{"[internal] load .dockerignore", 1}}) +
      "}\n"
      "{\"id\":\"moby.image.id\",\"aux\":{\"ID\":\"sha256:1\"}}\n"
      "{\"stream\":\"Successfully tagged x\\n\"}";
  base::Status st;
  auto lines = collectBuild(body, &st);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{"Step 1/2", "text", "Downloading [==>  ] 1MB", "Done",
                                             "[3/3] RUN x", "Successfully tagged x"}));
}

TEST(DrainBuildResponse, ErrorLineStopsReading) {
  base::Status st;
  // "b" arrives in the same chunk as the error, so the reader already holds it when it stops and
  // must still not report it.
  auto lines = collectBuild(
      "{\"stream\":\"a\"}\n{\"errorDetail\":{\"message\":\"boom\"},\"error\":\"boom\"}\n{"
      "\"stream\":\"b\"}\n",
      &st);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "build failed: boom");
  EXPECT_EQ(lines, std::vector<std::string>{"a"});
}

TEST(DrainBuildResponse, ReadErrorsAndLongLines) {
  // The stream delivers one good line before it fails, and the callback is null: the read must
  // cope with having nobody to report "a" to and still return the stream's error with its prefix.
  base::Status st = drainBuildResponse(
      [](const base::ByteSink& sink) -> base::Status {
        sink("{\"stream\":\"a\"}\n");
        return base::Fail("connection reset");
      },
      nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "read build response: connection reset");

  // A 3 MiB line passes; one above 4 MiB ends the reading.
  std::string big = "{\"stream\":\"" + std::string(3 << 20, 'x') + "\"}\n";
  std::vector<std::string> lines;
  // The cut after 1000 bytes falls inside the line, so the reader has to join the two chunks
  // before parsing. The text that comes out is 3 << 20 = 3145728 bytes, without the JSON around
  // it.
  st = drainBuildResponse(chunks({big.substr(0, 1000), big.substr(1000)}),
                          [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), size_t{3 << 20});
  // These 5 MiB hold no newline at all, so the limit has to act on the unfinished line rather than
  // wait for its end.
  st = drainBuildResponse(chunks({std::string(5 << 20, 'x')}), nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "read build response: line longer than 4 MiB");
}

TEST(TraceLine, PicksLastRunningVisibleVertex) {
  // Vertexes named "[internal]" or "[auth]" are hidden even while they are the sole ones running.
  EXPECT_EQ(traceLine(traceAux({{"[internal] load metadata", 1}})), "");
  EXPECT_EQ(traceLine(traceAux({{"[auth] token", 1}})), "");
  EXPECT_EQ(traceLine(traceAux({{"a", 1}, {"b", 1}})), "b");
  // "b" is completed and "c" has not started, which leaves "a" although it comes first.
  EXPECT_EQ(traceLine(traceAux({{"a", 1}, {"b", 2}, {"c", 0}})), "a");
  // From here on the input is unusable at successive stages: text that is not base64, an object
  // instead of a string, and valid base64 whose bytes are no StatusResponse. Each gives an empty
  // line rather than an error.
  EXPECT_EQ(traceLine("\"!!notbase64\""), "");
  EXPECT_EQ(traceLine("{\"ID\":1}"), "");
  EXPECT_EQ(traceLine(std::string("\"") + base::Base64Encode("\xff\xff\xff") + "\""), "");
}

TEST(BuildTag, RandomHexSuffix) {
  std::string a = buildTag(), b = buildTag();
  EXPECT_TRUE(a.starts_with("zemko-build:"));
  // The prefix "zemko-build:" takes 12 characters, so 24 in all leaves 12 hex digits, and the
  // search below starts at index 12 to skip the prefix.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 12), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(Patterns, GlobMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // The rules pinned here: a star or question mark does not cross a slash, a question mark takes a
  // whole character ("ü" is two bytes in UTF-8), and the pattern must cover the entire name, so
  // "sub" does not match "subx". Only "^" negates a class; "[!a]" is a plain set that contains
  // "!".
  const Case cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "d/a.txt", false},
      {"d/*", "d/a", true},
      {"?", "a", true},
      {"?", "/", false},
      {"?", "ü", true},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[!a]", "!", true},
      {"[ü]", "ü", true},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b", "a/b", false},
      {"sub", "sub", true},
      {"sub", "subx", false},
      {"Dockerfile*", "Dockerfile.dockerignore", true},
  };
  for (const auto& c : cases) {
    // The result has two layers: an error for a malformed pattern, and otherwise a bool for the
    // match. Checking has_value first keeps a syntax error from passing as "no match".
    auto m = globMatch(c.pattern, c.name);
    ASSERT_TRUE(m.has_value()) << c.pattern;
    EXPECT_EQ(*m, c.want) << c.pattern << " " << c.name;
  }
  // Malformed patterns fail even where the name could not match anyway.
  for (const char* bad : {"[", "a[", "[]a]", "[a-]", "[-a]", "a\\", "x*[", "[^]", "zz[a"}) {
    auto m = globMatch(bad, ".");
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_EQ(m.error().message(), "syntax error in pattern");
  }
}

TEST(Patterns, UncleanedValuesAreCleanedLikeTheDaemonDoes) {
  // The "!" has to be set aside before cleaning. In "!a/../b" it would otherwise belong to the
  // first path element, which ".." cancels, and the result would be "b" with the exception lost.
  const std::pair<const char*, const char*> cases[] = {
      // Forms a daemon that does not clean would send.
      {"/abs", "abs"},
      {"sub/../x", "x"},
      {"README.md/", "README.md"},
      {"./dot", "dot"},
      {"a//b", "a/b"},
      {"!x/", "!x"},
      {"!a/../b", "!b"},
      // Cleaned values stay as they are, also where cleaning again would change them: "!/abs"
      // is the cleaned form of the absolute path "/!/abs", " /x" that of "./ /x".
      {"abs", "abs"},
      {"!keep", "!keep"},
      {"../up", "../up"},
      {"/", "/"},
      {"!", "!"},
      {"!/abs", "!/abs"},
      {" /x", " /x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanIgnorePattern(in), want) << in;
}

TEST(Patterns, MatcherErrorsAndKinds) {
  // Trimming turns " ! " into "!", an exception with no pattern behind it. The message quotes the
  // trimmed form.
  auto bang = PatternMatcher::New({"a", " ! "});
  ASSERT_FALSE(bang.has_value());
  EXPECT_EQ(bang.error().message(), "illegal exclusion pattern: \"!\"");
  auto syntax = PatternMatcher::New({"secret["});
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().message(), "syntax error in pattern \"secret[\"");

  // An escape that means nothing in an expression is accepted, and fails once tried.
  auto escape = PatternMatcher::New({"src\\main.c", "\\Cx"});
  ASSERT_TRUE(escape.has_value());
  // New accepts the list because the fault shows up when a pattern is tried, so Match has to
  // return an error of its own. Callers cannot take a successful New as proof that matching will
  // succeed.
  for (const auto& p : escape->Patterns()) {
    auto m = p.Match("src");
    ASSERT_FALSE(m.has_value()) << p.text;
    EXPECT_EQ(m.error().message(), "syntax error in pattern " + base::quote(p.text));
  }

  // Without the parent's results, each folder above a path is tried.
  auto m = PatternMatcher::New({"a/*", "!a/b/keep"});
  ASSERT_TRUE(m.has_value());
  MatchInfo info;
  EXPECT_EQ(m->MatchesUsingParentResults("a/b/c/d", {}, info), true);
  EXPECT_EQ(info.matched, (std::vector<bool>{true, false}));
  // The first pattern excludes this path through "a/b", then the exception matches and turns the
  // answer back to false.
  EXPECT_EQ(m->MatchesUsingParentResults("a/b/keep", {}, info), false);
  // Patterns are anchored at the root: "a/b" further down in "x/a/b" does not count.
  EXPECT_EQ(m->MatchesUsingParentResults("x/a/b", {}, info), false);
}

TEST(MetadataValues, UnescapesOnlyMarkedKeys) {
  // A key may occur several times and its values keep their order. The markers cover three
  // situations: "1" and "true" switch unescaping on, "0" leaves it off, and include-patterns has
  // no marker at all.
  const Metadata md = {
      {"exclude-patterns", "%23+not+a+comment"},
      {"exclude-patterns", "%C3%BCn%C3%AFcode.txt"},
      {"exclude-patterns", "a%2520b"},
      {"exclude-patterns", "bad%zz"},
      {"exclude-patterns-encoded", "1"},
      {"include-patterns", "a%20b"},
      {"include-patterns", "c+d"},
      {"followpaths", "x%41"},
      {"followpaths-encoded", "0"},
      {"dir-name", "%C3%BC"},
      {"dir-name-encoded", "true"},
  };
  // Unescaping happens once, so "a%2520b" becomes "a%20b" and not "a b", while "+" becomes a
  // space. The malformed "bad%zz" yields an empty string in its place instead of failing the whole
  // list.
  EXPECT_EQ(MetadataValues(md, "exclude-patterns"),
            (std::vector<std::string>{"# not a comment", "ünïcode.txt", "a%20b", ""}));
  EXPECT_EQ(MetadataValues(md, "include-patterns"), (std::vector<std::string>{"a%20b", "c+d"}));
  EXPECT_EQ(MetadataValues(md, "followpaths"), std::vector<std::string>{"x%41"});
  EXPECT_EQ(MetadataValues(md, "dir-name"), std::vector<std::string>{"ü"});
  EXPECT_TRUE(MetadataValues(md, "missing").empty());
}

// A temporary folder removed at the end of the test.
struct TempDir : zemko::testing::TempDir {
  TempDir() : zemko::testing::TempDir("zemko-builder-test-") {}
  // The target is stored as given and need not exist, which lets tests make links that are
  // absolute, dangling or lead out of the folder.
  void link(const std::string& rel, const std::string& target) const {
    fs::path p = fs::path(path) / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }
};

// Uses EXPECT because gtest's ASSERT macros work only in functions that return void. After a
// failed listing the caller gets an empty vector.
std::vector<std::string> listPaths(const Source& src, const Metadata& md) {
  auto entries = src.List(md);
  EXPECT_TRUE(entries.has_value()) << base::ErrorText(entries);
  std::vector<std::string> out;
  if (entries) {
    for (const auto& e : *entries) out.push_back(e.path);
  }
  return out;
}

TEST(Source, ListingOrderFiltersAndModes) {
  TempDir t;
  t.write("a-b", "1");
  t.write("a/c", "2");
  t.write("a.txt", "3");
  t.write("run.sh", "#!/bin/sh\n", 0755);
  t.write("sub/deep/x.log", "log");
  t.write("sub/n.txt", "n");
  t.link("link", "a.txt");
  auto src = Source::Open(t.path);
  ASSERT_TRUE(src.has_value());

  // Order goes by path element, so a folder is followed at once by its contents. Plain string
  // order would put "a-b" before "a/c", because "-" is 0x2D and "/" is 0x2F.
  EXPECT_EQ(listPaths(**src, {}),
            (std::vector<std::string>{"a", "a/c", "a-b", "a.txt", "link", "run.sh", "sub",
                                      "sub/deep", "sub/deep/x.log", "sub/n.txt"}));
  // "a*" removes "a/c" too, through its folder. "sub/deep" stays although its single file is
  // excluded, since no pattern matches the folder itself.
  EXPECT_EQ(listPaths(**src, {{"exclude-patterns", "**/*.log"}, {"exclude-patterns", "a*"}}),
            (std::vector<std::string>{"link", "run.sh", "sub", "sub/deep", "sub/n.txt"}));
  // followpaths: the folders on the way are listed, a followed link brings its target.
  EXPECT_EQ(listPaths(**src, {{"followpaths", "sub/n.txt"}, {"followpaths", "link"}}),
            (std::vector<std::string>{"a.txt", "link", "sub", "sub/n.txt"}));

  // A session that ends stops the listing within one entry.
  int asked = 0;
  // The callback answers true on its fourth call. Ending with asked at exactly 4 shows that the
  // listing does not ask again or carry on after that.
  auto stopped = (*src)->List({}, [&] { return ++asked > 3; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(base::Canceled())) << stopped.error().message();
  EXPECT_EQ(asked, 4);

  auto entries = (*src)->List({});
  ASSERT_TRUE(entries.has_value());
  // The low nine bits are the Unix permissions and the high bits the type: 0x800001ED is bit 31
  // for a folder plus 0755, and 0x080001FF is bit 27 for a link plus 0777. A link's size is the
  // length of its target, 5 for "a.txt".
  for (const auto& e : *entries) {
    if (e.path == "a") {
      EXPECT_EQ(e.mode, 0x800001EDu);
    }
    if (e.path == "run.sh") {
      EXPECT_EQ(e.mode, 0x1EDu);
    }
    if (e.path == "link") {
      EXPECT_EQ(e.mode, 0x080001FFu);
      EXPECT_EQ(e.linkname, "a.txt");
      EXPECT_EQ(e.size, 5);
      EXPECT_FALSE(e.requestable());
    }
  }
  EXPECT_TRUE(((*src)->List({})->at(0).mode & kWireModeType) != 0);
  // Setuid moves from octal 04000 to bit 23, so 04755 gives 0x800000 + 0x1ED. A regular file adds
  // no type bit.
  EXPECT_EQ(wireFileMode(S_IFREG | 04755), 0x8001EDu);
  // The sticky bit is not part of the type mask, so a sticky folder leaves bit 31 alone.
  EXPECT_EQ(wireFileMode(S_IFDIR | 01777) & kWireModeType, 1u << 31);
}

// The exclude-patterns a daemon sends for an ignore file: its lines, without the byte-order mark
// and the comment lines (a "#" in the first column), each trimmed and cleaned with "!" kept in
// front and a leading "/" dropped. The current daemon query-escapes every value when one holds a
// non-ASCII character and says so with "exclude-patterns-encoded"; Debian 12's daemon sends them
// as they are.
Metadata daemonMetadata(std::string_view ignore_file, bool escapes) {
  std::vector<std::string> patterns;
  bool ascii = true;
  // line is counted just to tell the first line, where a byte-order mark may stand. Without a
  // final newline, end is the text's size and start moves past it, which ends the loop.
  for (size_t start = 0, line = 0; start < ignore_file.size(); ++line) {
    size_t end = ignore_file.find('\n', start);
    if (end == std::string_view::npos) end = ignore_file.size();
    std::string_view l = ignore_file.substr(start, end - start);
    start = end + 1;
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (line == 0 && l.starts_with("\xEF\xBB\xBF")) l.remove_prefix(3);
    // Tested before trimming, so " #b" is a pattern for a file named "#b" and not a comment.
    if (l.starts_with('#')) continue;
    l = base::TrimSpace(l);
    if (l.empty()) continue;
    const bool exception = l.starts_with('!');
    if (exception) l = base::TrimSpace(l.substr(1));
    // An empty rest stays empty, so a lone "!" goes out as "!" and reaches the matcher's own
    // check.
    std::string p = l.empty() ? "" : base::CleanPath(l);
    // The size test keeps a pattern that is just "/" from becoming empty.
    if (p.size() > 1 && p[0] == '/') p.erase(0, 1);
    patterns.push_back(exception ? "!" + p : p);
    for (unsigned char c : patterns.back()) ascii = ascii && c < 0x80;
  }
  Metadata md;
  for (const std::string& p : patterns)
    md.emplace("exclude-patterns", escapes && !ascii ? base::QueryEscape(p) : p);
  // The marker is sent only if the values were really escaped. An escaped "a%2520b" without it
  // would be taken literally.
  if (escapes && !ascii) md.emplace("exclude-patterns-encoded", "1");
  return md;
}

TEST(Source, IgnoreFilesDecideWhatIsSent) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string ignore_file;
    std::vector<std::string> sent;
    std::string error;  // part of the listing's error, when it fails
  };
  // Folders need care here. One that no pattern matches is listed even when all its files are
  // excluded, like "d/e" for "**.bak"; one that is itself excluded is listed only if an exception
  // brings back something inside, so "docs" is absent and "src" present. In the cleaned paths,
  // "/../up" becomes "up" and excludes that file, while "../keep" stays above the root and
  // excludes nothing.
  const Case cases[] = {
      {"a byte-order mark, and comments only in the first column",
       {"#a", "#b", "c"},
       "\xEF\xBB\xBF#a\n #b\n",
       {"#a", "c"}},
      {"CRLF line ends and white space around patterns",
       {"a.txt", "b.txt", "c.txt"},
       "a.txt\r\n \tb.txt \r\n\r\n",
       {"c.txt"}},
      {"cleaned paths: absolute ones name entries of the context, relative ones above it none",
       {"README.md", "x", "abs", "dot", "up", "keep/y"},
       "README.md/\nsub/../x\n/abs\n./dot\n/../up\n../keep\n",
       {"keep", "keep/y"}},
      {"white space or a slash after \"!\"",
       {"a.log", "keep.log", "also.log"},
       "*.log\n! keep.log\n!/also.log\n",
       {"also.log", "keep.log"}},
      {"[!a] is the set of \"!\" and \"a\"", {"!.txt", "a.txt", "b.txt"}, "[!a].txt\n", {"b.txt"}},
      {"**.bak matches at any depth",
       {"x.bak", "d/e/y.bak", "z.txt"},
       "**.bak\n",
       {"d", "d/e", "z.txt"}},
      {"foo** is a prefix", {"foo", "foobar/x", "fo", "a/foo"}, "foo**\n", {"a", "a/foo", "fo"}},
      {"** at the start, in the middle and at the end",
       {"tmp", "d/tmp/x", "a/c", "a/b/b/c", "a/cc", "logs/x"},
       "**/tmp\na/**/c\nlogs/**\n",
       {"a", "a/b", "a/b/b", "a/cc", "d", "logs"}},
      {"a folder's match holds below it: **/secrets",
       {"secrets/README.md", "secrets/key.pem", "x/secrets/k"},
       "**/secrets\n!secrets/README.md\n",
       {"secrets", "secrets/README.md", "x"}},
      {"a folder's match holds below it: a/**/b",
       {"a/b/keep", "a/b/x", "a/c"},
       "a/**/b\n!a/b/keep\n",
       {"a", "a/b", "a/b/keep", "a/c"}},
      {"a wildcard exception brings files back with their folders, and no empty folder",
       {"src/main.c", "src/x.h", "docs/readme", "top.c"},
       "*\n!**/*.c\n",
       {"src", "src/main.c", "top.c"}},
      {"a literal exception inside an excluded folder",
       {"build/keep", "build/out.o", "build/sub/keep"},
       "build\n!build/keep\n",
       {"build", "build/keep"}},
      {"everything excluded, one file taken back",
       {"keep.txt", "d/keep.txt", "other"},
       "*\n!keep.txt\n",
       {"keep.txt"}},
      {"the Dockerfile and the ignore file excluded",
       {"Dockerfile", ".dockerignore", "app"},
       "Dockerfile\n.dockerignore\n",
       {"app"}},
      {"escapes: a literal star and hash, and \\d for a digit",
       {"*.txt", "a.txt", "#x", "file1", "fileD"},
       "\\*.txt\n\\#x\nfile\\d\n",
       {"a.txt", "fileD"}},
      {"one non-ASCII line",
       {"ünïcode.txt", "k.pem", "d/k.pem", "ok"},
       "**/*.pem\nünïcode.txt\n",
       {"d", "ok"}},
      {"% and + are plain characters",
       {"a%20b", "a b", "c+d", "c d"},
       "a%20b\nc+d\n",
       {"a b", "c d"}},
      {"% and + are plain characters when the values come escaped",
       {"a%20b", "a b", "c+d", "c d", "ü"},
       "a%20b\nc+d\nü\n",
       {"a b", "c d"}},
      {"an unclosed class", {"a"}, "secret[\n", {}, "syntax error in pattern \"secret[\""},
      {"a lone \"!\"", {"a"}, "a\n ! \n", {}, "illegal exclusion pattern: \"!\""},
      {"an escape that means nothing, once tried",
       {"src/main.c"},
       "src\\main.c\n",
       {},
       "match exclude patterns: syntax error in pattern \"src\\\\main.c\""},
      {"an escape that means nothing, in an exception never tried", {"a"}, "!x\\m\n", {"a"}},
  };
  for (const Case& c : cases) {
    TempDir t;
    for (const std::string& f : c.files) t.write(f, f);
    auto src = Source::Open(t.path);
    ASSERT_TRUE(src.has_value());
    // Both daemon styles must give the same outcome. The metadata differs between them just for
    // rows with a non-ASCII pattern.
    for (bool escapes : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (escapes ? " (escaped values)" : " (plain values)"));
      auto entries = (*src)->List(daemonMetadata(c.ignore_file, escapes));
      if (!c.error.empty()) {
        ASSERT_FALSE(entries.has_value());
        // Looks for a part of the message, since errors found while matching carry a prefix that
        // those found while building the matcher do not.
        EXPECT_NE(entries.error().message().find(c.error), std::string::npos)
            << entries.error().message();
        continue;
      }
      ASSERT_TRUE(entries.has_value()) << entries.error().message();
      std::vector<std::string> sent;
      for (const Entry& e : *entries) sent.push_back(e.path);
      EXPECT_EQ(sent, c.sent);
    }
  }
}

TEST(Source, IncludePatternsAndFollowPaths) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> links;  // path, target
    Metadata md;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"a Dockerfile that is a link brings its target",
       {"sub/real.Dockerfile", "other"},
       {{"Dockerfile", "sub/real.Dockerfile"}},
       {{"followpaths", "Dockerfile"},
        {"followpaths", "Dockerfile.dockerignore"},
        {"followpaths", "dockerfile"}},
       {"Dockerfile", "sub", "sub/real.Dockerfile"}},
      {"link targets are taken inside the context",
       {"etc/passwd", "x"},
       {{"l", "../../etc/passwd"}, {"abs", "/x"}},
       {{"followpaths", "l"}, {"followpaths", "abs"}},
       {"abs", "etc", "etc/passwd", "l", "x"}},
      {"a wildcard follows every link it matches",
       {"b.txt", "c.md", "real/a", "real/b"},
       {{"a.txt", "real/a"}},
       {{"followpaths", "*.txt"}},
       {"a.txt", "b.txt", "real", "real/a"}},
      {"\".\" stands for everything", {"a", "d/b"}, {}, {{"followpaths", "."}}, {"a", "d", "d/b"}},
      {"a wildcard include sends only folders holding a match",
       {"a/x.txt", "b/y.txt", "x.txt"},
       {},
       {{"include-patterns", "*/x.txt"}},
       {"a", "a/x.txt"}},
      {"an include exception, and excludes inside the includes",
       {"src/a.c", "src/a.o", "src/gen/g.c", "doc"},
       {},
       {{"include-patterns", "src"},
        {"include-patterns", "!src/gen"},
        {"exclude-patterns", "src/*.o"}},
       {"src", "src/a.c"}},
      {"escaped followpaths",
       {"ü", "u"},
       {},
       {{"followpaths", "%C3%BC"}, {"followpaths-encoded", "1"}},
       {"ü"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    for (const std::string& f : c.files) t.write(f, f);
    for (const auto& [path, target] : c.links) t.link(path, target);
    auto src = Source::Open(t.path);
    ASSERT_TRUE(src.has_value());
    EXPECT_EQ(listPaths(**src, c.md), c.sent);
  }
}

TEST(Source, OpenFileStaysInsideTheFolder) {
  TempDir outside;
  outside.write("secret", "top secret");
  // The served folder sits inside another that holds "x", so that "../x" names a real file: its
  // refusal is the escape check, not a missing file.
  TempDir t;
  t.write("x", "beside the folder");
  const std::string root = t.path + "/root";
  t.write("root/ok/file", "fine");
  t.link("root/escape", outside.path + "/secret");
  t.link("root/dirlink", outside.path);
  // From root/ok, three steps up pass root and t and reach the folder that holds t, from where the
  // link goes on into the other temporary folder.
  t.link("root/ok/rel", "../../../" + fs::path(outside.path).filename().string() + "/secret");
  auto src = Source::Open(root);
  ASSERT_TRUE(src.has_value());
  // A successful OpenFile hands over a descriptor that the caller must close.
  auto fd = (*src)->OpenFile("ok/file");
  ASSERT_TRUE(fd.has_value());
  ::close(*fd);
  // Taken from the C library because its wording differs between platforms.
  const std::string loop = std::strerror(ELOOP);
  // Two kinds of refusal: paths that are absolute or contain ".." fail on their text alone, even
  // "ok/../ok/file", which would end up inside. Links fail with ELOOP when opened, whether the
  // link is the last element or a folder on the way, as in "dirlink/secret".
  const std::pair<const char*, std::string> refused[] = {
      {"../x", "invalid path \"../x\""},
      {"ok/../ok/file", "invalid path \"ok/../ok/file\""},
      {"/etc/passwd", "invalid path \"/etc/passwd\""},
      {"escape", "open \"escape\": " + loop},
      {"dirlink/secret", "open \"dirlink/secret\": " + loop},
      {"ok/rel", "open \"ok/rel\": " + loop},
      {"ok", "open \"ok\": not a regular file"},
  };
  for (const auto& [bad, message] : refused) {
    auto r = (*src)->OpenFile(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), message) << bad;
  }
  // A link to a folder outside is listed as a link, never entered.
  auto paths = listPaths(**src, {});
  EXPECT_EQ(paths, (std::vector<std::string>{"dirlink", "escape", "ok", "ok/file", "ok/rel"}));
}

// Inputs kept for the build-stream fuzz target, read the way it reads them.
TEST(DrainBuildResponse, FuzzInputs) {
  for (const auto& [name, bytes] : testing::FuzzInputs(ZEMKO_TESTDATA_DIR "/build_stream_fuzz")) {
    // Different chunk sizes cut the lines at different places. The status is ignored, since an
    // input may rightly fail; what counts is that the call returns.
    for (size_t chunk : testing::kReplayChunks) {
      (void)drainBuildResponse(testing::ChunkedStream(bytes, chunk), [](std::string_view) {});
    }
  }
}

// Inputs kept for the session fuzz target: what a daemon might send over the session, served
// with a small folder. Each must end the session in good time, whatever it holds.
TEST(Session, FuzzInputs) {
  TempDir t;
  t.write("Dockerfile", "FROM scratch\nCOPY . /\n");
  // 70000 bytes are more than HTTP/2's initial flow-control window of 65535, so sending the file
  // whole depends on the peer granting more.
  t.write("src/deep/a.txt", std::string(70000, 'a'));
  t.link("link", "src/deep/a.txt");
  auto src = Source::Open(t.path);
  ASSERT_TRUE(src.has_value());
  for (const auto& [name, bytes] : testing::FuzzInputs(ZEMKO_TESTDATA_DIR "/session_fuzz")) {
    // A new session for every input keeps the sent-bytes count from carrying over, while the
    // opened source is shared.
    Session session("fuzz", {{"context", *src}});
    // The seed that asks for the large file keeps the stream open until the session has sent
    // all of it; every other input ends the stream as soon as it is used up.
    const bool diffcopy = name == "diffcopy";
    std::function<bool(const testing::InputConn&)> until;
    if (diffcopy) {
      // Captures the session by reference, which holds because the session is declared before the
      // connection and outlives it. The written count must exceed 70000, as framing comes on top
      // of the content.
      until = [&session](const testing::InputConn& c) {
        return session.FileBytesSent() >= 70000 && c.written() > 70000;
      };
    }
    // The stored inputs start after the HTTP/2 connection preface, which is added here.
    testing::InputConn conn(testing::kHTTP2Preface + bytes, until);
    auto start = std::chrono::steady_clock::now();
    (void)session.Run(base::Context::Background(), conn);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << name;
    // The inputs reach the file transfer: the large file goes out whole.
    if (diffcopy) {
      EXPECT_FALSE(conn.guard_ran_out()) << "the file was never sent";
      EXPECT_EQ(session.FileBytesSent(), 70000u);
    }
  }
}

}  // namespace
}  // namespace zemko::builder
