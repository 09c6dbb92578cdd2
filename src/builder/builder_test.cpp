#include "builder/builder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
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

base::ByteStream chunks(std::vector<std::string> parts) {
  return [parts](const base::ByteSink& sink) -> base::Status {
    for (const auto& p : parts) {
      if (!sink(p)) break;
    }
    return {};
  };
}

std::vector<std::string> collectBuild(const std::string& body, base::Status* st = nullptr) {
  std::vector<std::string> lines;
  base::Status s =
      drainBuildResponse(chunks({body}), [&](std::string_view l) { lines.emplace_back(l); });
  if (st) *st = s;
  return lines;
}

std::string traceAux(const std::vector<std::pair<std::string, int>>& vertexes) {
  // state: 0 new, 1 started, 2 completed
  moby::buildkit::v1::StatusResponse r;
  for (const auto& [name, state] : vertexes) {
    auto* v = r.add_vertexes();
    v->set_name(name);
    v->set_digest("sha256:" + name);
    if (state >= 1) v->mutable_started()->set_seconds(1);
    if (state >= 2) v->mutable_completed()->set_seconds(2);
  }
  return std::string("\"") + base::Base64Encode(r.SerializeAsString()) + "\"";
}

TEST(DrainBuildResponse, PassesProgressLinesByKind) {
  std::string running = traceAux({{"[internal] load build definition", 1},
                                  {"[1/2] COPY a /a", 2},
                                  {"[2/2] COPY b /b", 1},
                                  {"[3/3] RUN x", 1}});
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
  auto lines = collectBuild(
      "{\"stream\":\"a\"}\n{\"errorDetail\":{\"message\":\"boom\"},\"error\":\"boom\"}\n{"
      "\"stream\":\"b\"}\n",
      &st);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "build failed: boom");
  EXPECT_EQ(lines, std::vector<std::string>{"a"});
}

TEST(DrainBuildResponse, ReadErrorsAndLongLines) {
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
  st = drainBuildResponse(chunks({big.substr(0, 1000), big.substr(1000)}),
                          [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), size_t{3 << 20});
  st = drainBuildResponse(chunks({std::string(5 << 20, 'x')}), nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "read build response: bufio.Scanner: token too long");
}

TEST(TraceLine, PicksLastRunningVisibleVertex) {
  EXPECT_EQ(traceLine(traceAux({{"[internal] load metadata", 1}})), "");
  EXPECT_EQ(traceLine(traceAux({{"[auth] token", 1}})), "");
  EXPECT_EQ(traceLine(traceAux({{"a", 1}, {"b", 1}})), "b");
  EXPECT_EQ(traceLine(traceAux({{"a", 1}, {"b", 2}, {"c", 0}})), "a");
  EXPECT_EQ(traceLine("\"!!notbase64\""), "");
  EXPECT_EQ(traceLine("{\"ID\":1}"), "");
  EXPECT_EQ(traceLine(std::string("\"") + base::Base64Encode("\xff\xff\xff") + "\""), "");
}

TEST(BuildTag, RandomHexSuffix) {
  std::string a = buildTag(), b = buildTag();
  EXPECT_TRUE(a.starts_with("zemko-build:"));
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 12), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(Patterns, GoMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"*.txt", "a.txt", true}, {"*.txt", "d/a.txt", false}, {"d/*", "d/a", true},
      {"?", "a", true},         {"?", "/", false},           {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false}, {"[^a-c]x", "dx", true},     {"\\*", "*", true},
      {"\\*", "a", false},      {"a*b*c", "axxbyyc", true},  {"a*b", "a/b", false},
      {"[", "[", false},        {"sub", "sub", true},        {"sub", "subx", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(goMatch(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

TEST(Patterns, DockerIgnoreRules) {
  ExcludeMatcher m({"**/*.log", "!keep/**/*.log", "secret", "build/", "*.tmp", "!important.tmp",
                    "docs/**", "a?c"});
  struct Case {
    const char* path;
    bool excluded;
  };
  const Case cases[] = {
      {"x.log", true},  {"deep/er/x.log", true},  {"keep/x.log", false}, {"keep/a/b.log", false},
      {"secret", true}, {"secret/inner", true},   {"build", true},       {"build/out.o", true},
      {"a.tmp", true},  {"important.tmp", false}, {"docs", false},       {"docs/x", true},
      {"abc", true},    {"src/main.c", false},    {"src/a.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.Matches(c.path), c.excluded) << c.path;
  EXPECT_TRUE(m.HasExceptionBelow("keep"));
  EXPECT_FALSE(m.HasExceptionBelow("build"));
}

// A temporary folder removed at the end of the test.
struct TempDir : zemko::testing::TempDir {
  TempDir() : zemko::testing::TempDir("zemko-builder-test-") {}
  void link(const std::string& rel, const std::string& target) const {
    fs::path p = fs::path(path) / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }
};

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

  EXPECT_EQ(listPaths(**src, {}),
            (std::vector<std::string>{"a", "a/c", "a-b", "a.txt", "link", "run.sh", "sub",
                                      "sub/deep", "sub/deep/x.log", "sub/n.txt"}));
  EXPECT_EQ(listPaths(**src, {{"exclude-patterns", "**/*.log"}, {"exclude-patterns", "a*"}}),
            (std::vector<std::string>{"link", "run.sh", "sub", "sub/deep", "sub/n.txt"}));
  // followpaths: the folders on the way are listed, a followed link brings its target.
  EXPECT_EQ(listPaths(**src, {{"followpaths", "sub/n.txt"}, {"followpaths", "link"}}),
            (std::vector<std::string>{"a.txt", "link", "sub", "sub/n.txt"}));

  // A session that ends stops the listing within one entry.
  int asked = 0;
  auto stopped = (*src)->List({}, [&] { return ++asked > 3; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(base::Canceled())) << stopped.error().message();
  EXPECT_EQ(asked, 4);

  auto entries = (*src)->List({});
  ASSERT_TRUE(entries.has_value());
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
  EXPECT_TRUE(((*src)->List({})->at(0).mode & kGoModeType) != 0);
  EXPECT_EQ(goFileMode(S_IFREG | 04755), 0x8001EDu);
  EXPECT_EQ(goFileMode(S_IFDIR | 01777) & kGoModeType, 1u << 31);
}

TEST(Source, OpenFileStaysInsideTheFolder) {
  TempDir outside;
  outside.write("secret", "top secret");
  TempDir t;
  t.write("ok/file", "fine");
  t.link("escape", outside.path + "/secret");
  t.link("dirlink", outside.path);
  t.link("ok/rel", "../../" + fs::path(outside.path).filename().string() + "/secret");
  auto src = Source::Open(t.path);
  ASSERT_TRUE(src.has_value());
  auto fd = (*src)->OpenFile("ok/file");
  ASSERT_TRUE(fd.has_value());
  ::close(*fd);
  for (const char* bad :
       {"escape", "dirlink/secret", "ok/rel", "../x", "ok/../ok/file", "ok", "/etc/passwd"}) {
    auto r = (*src)->OpenFile(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (r) ::close(*r);
  }
  // A link to a folder outside is listed as a link, never entered.
  auto paths = listPaths(**src, {});
  EXPECT_EQ(paths, (std::vector<std::string>{"dirlink", "escape", "ok", "ok/file", "ok/rel"}));
}

// Inputs kept for the build-stream fuzz target, read the way it reads them.
TEST(DrainBuildResponse, FuzzInputs) {
  for (const auto& [name, bytes] : testing::FuzzInputs(ZEMKO_TESTDATA_DIR "/build_stream_fuzz")) {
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
  t.write("src/deep/a.txt", std::string(70000, 'a'));
  t.link("link", "src/deep/a.txt");
  auto src = Source::Open(t.path);
  ASSERT_TRUE(src.has_value());
  for (const auto& [name, bytes] : testing::FuzzInputs(ZEMKO_TESTDATA_DIR "/session_fuzz")) {
    Session session("fuzz", {{"context", *src}});
    testing::InputConn conn(testing::kHTTP2Preface + bytes);
    auto start = std::chrono::steady_clock::now();
    (void)session.Run(base::Context::Background(), conn);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << name;
    // The seed that asks for the large file gets it: the inputs reach the file transfer.
    if (name == "diffcopy") {
      EXPECT_GT(conn.written(), 70000u) << conn.written();
    }
  }
}

}  // namespace
}  // namespace zemko::builder
