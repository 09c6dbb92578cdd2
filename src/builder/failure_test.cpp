/*
 * Checks how a failed build step is found in its Dockerfile, described and picked out of a build
 * stream. StepLines runs over a table of Dockerfiles and step names, while the description test
 * goes the whole way from Locate through Describe to the payload of FailureError. The last test
 * builds BuildKit trace messages with the helpers trace and vertex, feeds them to
 * drainBuildResponse and compares both the log and the failure it returns.
 */
#include "builder/failure.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "builder/builder.h"
#include "builder/status.pb.h"

namespace zemko::builder {
namespace {

TEST(StepLines, FindsTheInstructionBuildKitNamed) {
  // The comment and blank lines are no steps but still count as lines: WORKDIR is on 4, RUN on 6
  // to 8 and COPY on 9. That makes three commands after FROM, hence totals of 4 below.
  const std::string single =
      "# syntax=docker/dockerfile:1\n"
      "FROM busybox\n"
      "# a comment\n"
      "WORKDIR /app\n"
      "\n"
      "RUN echo hello; \\\n"
      "  # inside\n"
      "  exit 3\n"
      "COPY a /a\n";
  // The ARG before the first FROM belongs to no stage but shifts the line numbers by one. "Base"
  // is written with a capital, while the step name says "base".
  const std::string multi =
      "ARG V=1\n"
      "FROM busybox AS Base\n"
      "RUN echo base\n"
      "FROM base AS second\n"
      "RUN echo two\n"
      "COPY nope /n\n"
      "FROM scratch\n"
      "COPY --from=second /n /n\n"
      "COPY --from=second /n /m\n";
  const std::string escaped = "# escape=`\nFROM busybox\nRUN echo a `\n  b\nRUN echo c\n";
  // The body has to be read as part of RUN. Taken as instructions, its lines and the end word
  // would make five commands instead of two and upset the numbering.
  const std::string heredoc = "FROM busybox\nRUN <<EOF\necho a\nexit 4\nEOF\nRUN echo after\n";
  std::string many = "FROM busybox\n";
  for (int i = 0; i < 11; ++i) many += "RUN echo " + std::to_string(i) + "\n";
  struct Case {
    std::string name, dockerfile, step;
    std::optional<std::pair<int, int>> want;
  };
  // Where number and keyword agree, the text is not compared, so "FROM docker.io/library/busybox"
  // finds "FROM busybox". "[9/9] WORKDIR /app" fits no count of the stage and is found by its
  // text. "[3/4] COPY x /x" points at a RUN, and no instruction has its text, so it gets no line.
  const std::vector<Case> cases = {
      {"from image counts as step 1", single, "[1/4] FROM docker.io/library/busybox", {{2, 2}}},
      {"continued RUN", single, "[3/4] RUN echo hello;   exit 3", {{6, 8}}},
      {"last step", single, "[4/4] COPY a /a", {{9, 9}}},
      {"named stage", multi, "[base 2/2] RUN echo base", {{3, 3}}},
      {"stage from a stage has no FROM step", multi, "[second 2/2] COPY nope /n", {{6, 6}}},
      {"unnamed stage by index, from scratch",
       multi,
       "[stage-2 1/2] COPY --from=second /n /n",
       {{8, 8}}},
      {"escape directive", escaped, "[2/3] RUN echo a   b", {{3, 4}}},
      {"here-document", heredoc, "[3/3] RUN echo after", {{6, 6}}},
      {"here-document step", heredoc, "[2/3] RUN <<EOF", {{2, 5}}},
      {"padded numbers", many, "[ 3/12] RUN echo 1", {{3, 3}}},
      {"keyword disagrees: no line", single, "[3/4] COPY x /x", std::nullopt},
      {"unknown stage, unique text", multi, "[other 1/1] RUN echo base", {{3, 3}}},
      {"unknown stage, no such text", multi, "[other 1/1] RUN echo other", std::nullopt},
      {"numbering off, text decides", single, "[9/9] WORKDIR /app", {{4, 4}}},
      {"internal step", single, "[internal] load build context", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StepLines(c.dockerfile, c.step), c.want) << c.name;
  }
}

TEST(Failure, DescribesCauseLineExcerptOutputAndExitCode) {
  BuildFailure f;
  f.Cause = "process \"/bin/sh -c make\" did not complete successfully: exit code: 2";
  f.Step = "[3/3] RUN make";
  f.Output = {"compiling", "error: bar"};
  f.ExitCode = ExitCodeOf(f.Cause);
  Locate(f, "api/Dockerfile", "FROM busybox\nCOPY . /app\nRUN make\nCMD [\"app\"]\n");
  EXPECT_EQ(
      Describe(f),
      "build failed: process \"/bin/sh -c make\" did not complete successfully: exit code: 2\n"
      "  api/Dockerfile:3: [3/3] RUN make\n"
      "       1 |     FROM busybox\n"
      "       2 |     COPY . /app\n"
      "       3 | >>> RUN make\n"
      "       4 |     CMD [\"app\"]\n"
      "  its output, last 2 line(s), exit code 2:\n"
      "    compiling\n"
      "    error: bar");
  base::Error e = FailureError(f);
  ASSERT_NE(e.find<BuildFailure>(), nullptr);
  EXPECT_EQ(e.find<BuildFailure>()->Line, 3);

  BuildFailure unknown{.Cause = "boom", .Step = "[2/2] RUN x"};
  // Step 2 of 2 points at the second COPY, whose keyword is not RUN, and no instruction reads "RUN
  // x". The line stays 0 and the text says so.
  Locate(unknown, "Dockerfile", "FROM a\nCOPY y /y\nCOPY z /z\n");
  EXPECT_EQ(Describe(unknown),
            "build failed: boom\n  step [2/2] RUN x (its line in Dockerfile is not known)");
  EXPECT_EQ(Describe({.Cause = "boom", .ExitCode = 7}),
            "build failed: boom\n  exit code 7, no output");
}

TEST(Failure, ExitCodesAndCutLines) {
  EXPECT_EQ(ExitCodeOf("executor failed running [/bin/sh -c exit 3]: exit code: 3"), 3);
  EXPECT_EQ(ExitCodeOf("process \"x\" did not complete successfully: exit code: 127"), 127);
  // An error that names no exit code gives nothing rather than 0.
  EXPECT_EQ(ExitCodeOf("\"/nope\" not found: not found"), std::nullopt);
  // "é" takes two bytes, so this text has six bytes but five characters and fits the width uncut.
  EXPECT_EQ(CutLine("héllo", 5), "héllo");
  EXPECT_EQ(CutLine("héllo!", 5), "héll…");
}

// One trace message of the build stream.
std::string trace(const moby::buildkit::v1::StatusResponse& r) {
  // The protobuf bytes travel as Base64, which needs no escaping inside the JSON string.
  return "{\"id\":\"moby.buildkit.trace\",\"aux\":\"" + base::Base64Encode(r.SerializeAsString()) +
         "\"}\n";
}
// State 0 is not started, 1 is started at second 10, and 2 is also completed at second 12, which
// the log shows as "(2.0s)". The returned vertex belongs to r.
moby::buildkit::v1::Vertex* vertex(moby::buildkit::v1::StatusResponse& r, const std::string& d,
                                   const std::string& name, int state,
                                   const std::string& error = "") {
  auto* v = r.add_vertexes();
  v->set_digest(d);
  v->set_name(name);
  if (state >= 1) v->mutable_started()->set_seconds(10);
  if (state >= 2) v->mutable_completed()->set_seconds(12);
  v->set_error(error);
  return v;
}

// The stream of a RUN step that prints 25 lines, the last one without an end, and fails; a
// step beside it is cancelled for it.
TEST(DrainBuildResponse, LogsStepsAndOutputAndReportsTheFailingStep) {
  std::string body;
  moby::buildkit::v1::StatusResponse r1, r2, r3, r4;
  vertex(r1, "i", "[internal] load build context", 2);
  vertex(r1, "a", "[2/3] COPY . /app", 1);
  // The same digest is sent again with its end time; the log must show one start and one end for
  // the step.
  vertex(r2, "a", "[2/3] COPY . /app", 2);
  vertex(r2, "b", "[3/3] RUN make", 1);
  std::string out;
  for (int i = 1; i <= 24; ++i) out += "line " + std::to_string(i) + "\n";
  auto* l = r3.add_logs();
  l->set_vertex("b");
  l->set_msg(out + "progress 10%\rprogress 99%\rline 25");  // a redrawn line, no end
  // The cancelled step comes before the one that really failed and has an error of its own, yet it
  // must not be reported as the cause.
  vertex(r4, "c", "[other 2/2] RUN sleep 9", 2, "exit code: 1: context canceled: context canceled");
  vertex(r4, "b", "[3/3] RUN make", 2,
         "process \"/bin/sh -c make\" did not complete successfully: exit code: 2");
  body = trace(r1) + trace(r2) + trace(r3) + trace(r4) +
         "{\"errorDetail\":{\"message\":\"x\"},\"error\":\"process \\\"/bin/sh -c make\\\" did "
         "not complete successfully: exit code: 2\"}\n";
  std::vector<std::string> log;
  base::Status st = drainBuildResponse(
      [&](const base::ByteSink& sink) -> base::Status {
        sink(body);
        return {};
      },
      {}, [&](std::string_view line) { log.emplace_back(line); });
  ASSERT_FALSE(st);
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[0], "[2/3] COPY . /app");
  EXPECT_EQ(log[1], "✓ [2/3] COPY . /app  (2.0s)");
  EXPECT_EQ(log[2], "[3/3] RUN make");
  EXPECT_EQ(log[3], "| line 1");
  EXPECT_EQ(log[27], "| line 25");
  EXPECT_EQ(log[28],
            "✗ [3/3] RUN make: process \"/bin/sh -c make\" did not complete successfully: exit "
            "code: 2");
  EXPECT_EQ(log.size(), 29u) << "the cancelled step and internal steps are not logged";
  const BuildFailure* f = st.error().find<BuildFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Step, "[3/3] RUN make");
  EXPECT_EQ(f->ExitCode, 2);
  ASSERT_EQ(f->Output.size(), kFailureOutputLines);
  // Of 25 lines the last 20 are kept, so the first one left is 25 - 20 + 1 = 6.
  EXPECT_EQ(f->Output.front(), "line 6");
  EXPECT_EQ(f->Output[f->Output.size() - 2], "line 24");
  EXPECT_EQ(f->Output.back(), "line 25");
  // Locate has not run here, so the text gives the step without a line or a Dockerfile name.
  EXPECT_TRUE(st.error().message().starts_with(
      "build failed: process \"/bin/sh -c make\" did not complete successfully: exit code: 2\n  "
      "step [3/3] RUN make\n  its output, last 20 line(s), exit code 2:\n    line 6\n"))
      << st.error().message();
}

}  // namespace
}  // namespace zemko::builder
