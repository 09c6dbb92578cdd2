#include "builder/builder.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/env.h"
#include "base/http.h"
#include "base/json_member.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/wake.h"
#include "builder/context_tar.h"
#include "builder/failure.h"
#include "builder/filesync.h"
#include "builder/session.h"
#include "builder/status.pb.h"
#include "engine/client.h"
#include "engine/hijack.h"
#include "engine/images.h"
#include "engine/stream.h"

namespace zemko::builder {

namespace {

// How often a build reports the bytes of its context sent so far.
constexpr std::chrono::milliseconds kTransferReport{500};

// Until `done` is posted, shows every kTransferReport how much of the build context has gone out
// (as `sent` counts it) and how fast; a count that has not moved is not shown again.
template <typename Sent, typename Show>
void reportTransfer(base::WakeSignal& done, Sent sent, Show show) {
  const auto start = base::Clock::now();
  uint64_t shown = 0;
  for (bool last = false; !last;) {
    last = done.Wait({}, base::Clock::now() + kTransferReport);
    const uint64_t now_sent = sent();
    if (now_sent == shown) continue;
    shown = now_sent;
    show(base::TransferLine("sending build context:", now_sent, base::Clock::now() - start));
  }
}

// Identifies this client's sources in the daemon's cache between builds; not a credential.
constexpr std::string_view kSharedKey = "zemko-builder";

// The first failure of a group of tasks; it cancels the others.
class errGroup {
 public:
  explicit errGroup(const base::Context& parent) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  const base::Context& ctx() const { return ctx_; }
  void record(const base::Status& st) {
    if (st) return;
    {
      std::lock_guard lock(mu_);
      if (!first_) first_ = st.error();
    }
    cancel_();
  }
  std::optional<base::Error> first() {
    std::lock_guard lock(mu_);
    return first_;
  }
  ~errGroup() { cancel_(); }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::optional<base::Error> first_;
};

// The failure with the failing step's place in the Dockerfile, read from the folder served to the
// daemon (it is still there while the build runs).
base::Error located(BuildFailure f, const Request& req, const std::string& dockerfile) {
  const std::string dir = req.DockerfileDir.empty() ? req.ContextDir : req.DockerfileDir;
  std::string text;
  if (FILE* in = std::fopen((dir + "/" + dockerfile).c_str(), "rb")) {
    char buf[8192];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0 && text.size() < (4u << 20);)
      text.append(buf, n);
    std::fclose(in);
  }
  Locate(f, req.ShownDockerfile.empty() ? dockerfile : req.ShownDockerfile, text);
  return FailureError(std::move(f));
}

// The build request both ways of building share: the tag, the Dockerfile, the target, the
// platform and the build arguments.
engine::BuildRequest buildRequest(const Request& req, const std::string& tag,
                                  const std::string& dockerfile) {
  engine::BuildRequest b;
  b.Tag = tag;
  b.Dockerfile = dockerfile;
  b.Target = req.Target;
  b.Platform = req.Platform;
  b.BuildArgs = {req.BuildArgs.begin(), req.BuildArgs.end()};
  return b;
}

class daemonClient final : public Client {
 public:
  explicit daemonClient(engine::Client docker) : docker_(std::move(docker)) {}

  base::Result<std::string> Build(const base::Context& ctx, const Request& request) override {
    auto buildkit = hasBuildKit(ctx);
    if (!buildkit) return base::Fail(buildkit.error());
    if (!*buildkit) return classicBuild(ctx, request);
    // The build stream and the context transfer both report; the caller hears one at a time.
    Request req = request;
    std::mutex progress_mu;
    if (request.Progress) {
      req.Progress = [&progress_mu, &request](std::string_view line) {
        std::lock_guard lock(progress_mu);
        request.Progress(line);
      };
    }
    if (request.Log) {
      req.Log = [&progress_mu, &request](std::string_view line) {
        std::lock_guard lock(progress_mu);
        request.Log(line);
      };
    }
    const std::string dockerfile = req.Dockerfile.empty() ? "Dockerfile" : req.Dockerfile;
    const std::string tag = buildTag();

    auto context_src = Source::Open(req.ContextDir);
    if (!context_src) return base::Fail(base::Errorf("filesync source: {}", context_src.error()));
    auto dockerfile_src =
        Source::Open(req.DockerfileDir.empty() ? req.ContextDir : req.DockerfileDir);
    if (!dockerfile_src)
      return base::Fail(base::Errorf("filesync source: {}", dockerfile_src.error()));
    Session session(std::string(kSharedKey),
                    {{"context", *context_src}, {"dockerfile", *dockerfile_src}}, req.Secrets,
                    req.Login);

    errGroup group(ctx);
    base::WakeSignal done;
    {
      std::jthread session_task([&] {
        auto conn =
            engine::Hijack(group.ctx(), docker_, "/session", "h2c", session.UpgradeHeaders());
        if (!conn)
          return group.record(base::Fail(base::Errorf("buildkit session: {}", conn.error())));
        group.record(session.Run(group.ctx(), **conn));
      });
      std::jthread build_task([&] {
        group.record(runBuild(group.ctx(), req, dockerfile, tag, session.ID()));
        session.Close();
        done.Post();
      });
      // While files go out, the step shows how much of the context was sent and how fast.
      std::jthread transfer_task([&] {
        if (req.Progress)
          reportTransfer(
              done, [&] { return session.FileBytesSent(); }, req.Progress);
      });
    }
    if (auto err = group.first()) {
      if (const BuildFailure* f = err->find<BuildFailure>()) {
        return base::Fail(located(*f, req, dockerfile));
      }
      return base::Fail(*err);
    }

    auto resp = engine::InspectImage(ctx, docker_, tag);
    if (!resp && resp.error().payload<engine::UnexpectedAnswer>() != nullptr) {
      resp = base::Fail("unexpected inspect answer from the daemon");
    }
    if (!resp) {
      return base::Fail(base::Errorf(
          "build {} appeared to succeed but no image was tagged. This usually means a RUN step "
          "failed silently under BuildKit's session protocol. Inspect manually: `docker build -f "
          "{} {}`. Underlying error: {}",
          tag, dockerfile, req.ContextDir, resp.error()));
    }
    return resp->Id;
  }

 private:
  base::Status runBuild(const base::Context& ctx, const Request& req, const std::string& dockerfile,
                        const std::string& tag, const std::string& session_id) {
    engine::BuildRequest build = buildRequest(req, tag, dockerfile);
    build.SessionID = session_id;
    build.CacheFrom = req.CacheFrom;
    std::optional<base::Error> refused;
    base::Status drained = drainBuildResponse(
        engine::BuildImage(ctx, docker_, std::move(build), refused), req.Progress, req.Log);
    if (refused) return base::Fail(base::Errorf("image build: {}", *refused));
    return drained;
  }

  // Whether the engine builds with BuildKit, asked once per client: the ping's Builder-Version
  // says so when it is there; otherwise an engine that serves no /session (Podman) has none.
  base::Result<bool> hasBuildKit(const base::Context& ctx) {
    std::lock_guard lock(mode_mu_);
    if (buildkit_) return *buildkit_;
    const std::string& v = docker_.builder_version();
    if (v == "2" || v == "1") {
      buildkit_ = v == "2";
      return *buildkit_;
    }
    auto serves = engine::ServesSessions(ctx, docker_);
    if (!serves) return base::Fail(base::Errorf("buildkit session: {}", serves.error()));
    buildkit_ = *serves;
    return *buildkit_;
  }

  base::Result<std::string> classicBuild(const base::Context& ctx, const Request& request) {
    // Secrets are served over BuildKit's session, which such an engine does not have; leaving
    // them out would build something else than asked.
    if (!request.Secrets.empty()) {
      return base::Fail(base::Errorf(
          "build secrets need BuildKit, and the engine at {} builds without it (Podman's service, "
          "or Docker with BuildKit turned off) — use a Docker Engine with BuildKit, or remove "
          "build.secrets",
          docker_.settings().host));
    }
    // The inline cache is BuildKit's; the classic build would only warn about an unused argument.
    Request req = request;
    req.BuildArgs.erase("BUILDKIT_INLINE_CACHE");
    auto body = classicContext(req);
    if (!body) return base::Fail(body.error());
    auto& [tar, dockerfile] = *body;
    const std::string tag = buildTag();
    engine::BuildRequest build = buildRequest(req, tag, dockerfile);
    build.Body = [&tar](char* buf, size_t n) { return tar->Read(buf, n); };
    std::mutex progress_mu;
    auto progress = [&](std::string_view line) {
      if (!req.Progress) return;
      std::lock_guard lock(progress_mu);
      req.Progress(line);
    };
    auto log = [&](std::string_view line) {
      if (!req.Log) return;
      std::lock_guard lock(progress_mu);
      req.Log(line);
    };
    base::WakeSignal done;
    std::optional<base::Error> refused;
    base::Result<std::string> id = base::Fail("no image");
    {
      std::jthread transfer_task([&] {
        if (req.Progress)
          reportTransfer(
              done, [&] { return tar->FileBytes(); }, progress);
      });
      id = drainClassicBuild(engine::BuildImage(ctx, docker_, std::move(build), refused), progress,
                             log);
      done.Post();
    }
    if (refused) return base::Fail(base::Errorf("image build: {}", *refused));
    if (!id) {
      // A failed step is placed in the Dockerfile as the user knows it.
      if (const BuildFailure* f = id.error().payload<BuildFailure>()) {
        return base::Fail(located(*f, req, req.Dockerfile.empty() ? "Dockerfile" : req.Dockerfile));
      }
    }
    return id;
  }

  // The archive of the context for an engine without BuildKit, and the Dockerfile's name in it.
  // The entries are those a session would serve under the same ignore rules. A Dockerfile that
  // lives outside the context, or that the rules leave out, travels under a name of its own,
  // with an ignore file that keeps it, and the ignore file, out of what COPY sees.
  base::Result<std::pair<std::unique_ptr<ContextTar>, std::string>> classicContext(
      const Request& req) {
    const std::string dockerfile = req.Dockerfile.empty() ? "Dockerfile" : req.Dockerfile;
    auto context_src = Source::Open(req.ContextDir);
    if (!context_src) return base::Fail(base::Errorf("filesync source: {}", context_src.error()));
    std::shared_ptr<Source> dockerfile_src = *context_src;
    if (!req.DockerfileDir.empty() && req.DockerfileDir != req.ContextDir) {
      auto d = Source::Open(req.DockerfileDir);
      if (!d) return base::Fail(base::Errorf("filesync source: {}", d.error()));
      dockerfile_src = *d;
    }
    auto dockerfile_text = readSmallFile(*dockerfile_src, dockerfile);
    if (!dockerfile_text) {
      return base::Fail(
          base::Errorf("build failed: cannot read the Dockerfile: {}", dockerfile_text.error()));
    }

    // A Dockerfile's own ignore file, beside it, comes before the context's.
    bool own_ignore = false;
    std::vector<std::string> patterns;
    if (auto own = readSmallFile(*dockerfile_src, dockerfile + ".dockerignore")) {
      patterns = ParseIgnoreFile(*own);
      own_ignore = true;
    } else if (auto shared = readSmallFile(**context_src, ".dockerignore")) {
      patterns = ParseIgnoreFile(*shared);
    }
    Metadata md;
    for (const auto& p : patterns) md.emplace("exclude-patterns", p);
    auto entries = (*context_src)->List(md);
    if (!entries) return base::Fail(base::Errorf("build context: {}", entries.error()));

    const bool in_context = dockerfile_src == *context_src &&
                            std::any_of(entries->begin(), entries->end(),
                                        [&](const Entry& e) { return e.path == dockerfile; });
    std::vector<std::pair<std::string, std::string>> extra;
    std::string name = dockerfile;
    if (!in_context || own_ignore) {
      if (!in_context) {
        name = ".dockerfile." + base::RandomHex(10);
        extra.emplace_back(name, std::move(*dockerfile_text));
        patterns.push_back(name);
      }
      patterns.push_back(".dockerignore");
      std::string ignore;
      for (const auto& p : patterns) ignore += p + "\n";
      std::erase_if(*entries, [](const Entry& e) { return e.path == ".dockerignore"; });
      extra.emplace_back(".dockerignore", std::move(ignore));
    }
    return std::pair{
        std::make_unique<ContextTar>(*context_src, std::move(*entries), std::move(extra)), name};
  }

  static base::Result<std::string> readSmallFile(const Source& src, const std::string& rel) {
    constexpr size_t kMax = 4 << 20;
    auto fd = src.OpenFile(rel);
    if (!fd) return base::Fail(fd.error());
    std::string out;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > kMax) {
        ::close(*fd);
        return base::Fail(base::Errorf("{} is larger than 4 MiB", base::quote(rel)));
      }
    }
    ::close(*fd);
    return out;
  }

  engine::Client docker_;
  std::mutex mode_mu_;
  std::optional<bool> buildkit_;
};

}  // namespace

namespace {

// The steps of a classic build as its stream names them ("Step 2/4 : RUN make" from Docker,
// "STEP 2/4: RUN make" from Podman), each with its own output lines, for the log and for the
// report of a failed step.
class classicSteps {
 public:
  explicit classicSteps(const std::function<void(std::string_view)>& log) : log_(log) {}

  void line(std::string_view text) {
    static const RE2 header(R"((?:Step|STEP) (\d+)/(\d+) ?: (.*))");
    std::string n, m, instruction;
    if (RE2::FullMatch(text, header, &n, &m, &instruction)) {
      finish();
      // Named as BuildKit names its steps, so that the step is found in the Dockerfile alike.
      step_ = fmt::format("[{}/{}] {}", n, m, instruction);
      tail_.clear();
      emit(step_);
      return;
    }
    if (step_.empty() || bookkeeping(text)) return;
    std::string cut = CutLine(text, kOutputWidth);
    emit("| " + cut);
    tail_.push_back(std::move(cut));
    if (tail_.size() > kFailureOutputLines) tail_.pop_front();
  }

  void finish() {
    if (!step_.empty()) emit("✓ " + step_);
    step_.clear();
  }

  BuildFailure failure(std::string cause) {
    static const RE2 docker_code(R"(returned a non-zero code: (\d+))");
    static const RE2 podman_code(R"(exit status (\d+))");
    BuildFailure f;
    if (!step_.empty()) emit("✗ " + step_ + ": " + cause);
    int code = 0;
    if (RE2::PartialMatch(cause, docker_code, &code) ||
        RE2::PartialMatch(cause, podman_code, &code))
      f.ExitCode = code;
    f.Cause = std::move(cause);
    f.Step = step_;
    f.Output.assign(tail_.begin(), tail_.end());
    return f;
  }

 private:
  // The engine's own lines about layers and containers, which are not the step's output.
  static bool bookkeeping(std::string_view text) {
    static const RE2 id(R"([0-9a-f]{64})");
    return text.starts_with("--->") || text.starts_with("-->") ||
           text.starts_with("Removing intermediate container") ||
           text.starts_with("Successfully ") || text.starts_with("COMMIT") ||
           RE2::FullMatch(text, id);
  }

  void emit(const std::string& text) {
    if (log_) log_(text);
  }

  const std::function<void(std::string_view)>& log_;
  std::string step_;
  std::deque<std::string> tail_;
};

}  // namespace

base::Result<std::string> drainClassicBuild(const base::ByteStream& stream,
                                            const std::function<void(std::string_view)>& progress,
                                            const std::function<void(std::string_view)>& log) {
  classicSteps steps(log);
  std::optional<base::Error> failed;
  std::string id;
  base::Status read = engine::ReadLines(stream, [&](std::string_view line) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return true;
    std::string stream_text, error;
    if (!base::StringMember(j, "stream", stream_text) || !base::StringMember(j, "error", error))
      return true;
    if (error.empty()) {
      if (auto d = j.find("errorDetail"); d != j.end() && d->is_object()) {
        std::string message;
        if (base::StringMember(*d, "message", message)) error = message;
      }
    }
    if (!error.empty()) {
      failed = FailureError(steps.failure(std::string(base::TrimSpace(error))));
      return false;
    }
    if (auto aux = j.find("aux"); aux != j.end() && aux->is_object()) {
      std::string aux_id;
      if (base::StringMember(*aux, "ID", aux_id) && !aux_id.empty()) id = aux_id;
      return true;
    }
    // A "stream" member may carry several lines, or a line in pieces: each line counts.
    for (std::string_view l : base::Split(stream_text, '\n')) {
      if (auto t = base::TrimSpace(l); !t.empty()) {
        if (progress) progress(t);
        steps.line(t);
      }
    }
    return true;
  });
  if (failed) return base::Fail(*failed);
  if (!read) return base::Fail(base::Errorf("read build response: {}", read.error()));
  if (id.empty()) return base::Fail("build failed: the engine named no built image");
  steps.finish();
  return id;
}

base::Result<std::unique_ptr<Client>> NewClient() {
  auto docker = engine::Client::Connect();
  if (!docker) return base::Fail(docker.error());
  return std::unique_ptr<Client>(new daemonClient(std::move(*docker)));
}

std::string buildTag() { return "zemko-build:" + base::RandomHex(6); }

std::string traceLine(std::string_view aux_json) {
  auto j = nlohmann::json::parse(aux_json, nullptr, false);
  if (!j.is_string()) return "";
  auto bytes = base::Base64Decode(j.get<std::string>());
  if (!bytes) return "";
  moby::buildkit::v1::StatusResponse status;
  if (!status.ParseFromString(*bytes)) return "";
  std::string name;
  for (const auto& v : status.vertexes()) {
    if (!v.has_started() || v.has_completed()) continue;
    if (v.name().starts_with("[internal]") || v.name().starts_with("[auth]")) continue;
    name = v.name();
  }
  return name;
}

namespace {

bool internalStep(std::string_view name) {
  return name.starts_with("[internal]") || name.starts_with("[auth]");
}
bool cancelled(std::string_view error) { return error.find("context canceled") != error.npos; }

// Follows the steps of a build through its trace messages: logs each step as it starts and ends
// with the output of its commands, keeps the last output lines of every step, and tells which
// step failed.
class stepTracker {
 public:
  explicit stepTracker(const std::function<void(std::string_view)>& log) : log_(log) {}

  void add(const moby::buildkit::v1::StatusResponse& status) {
    for (const auto& v : status.vertexes()) vertex(v);
    for (const auto& l : status.logs()) output(l.vertex(), l.msg());
  }

  // The failure the daemon reported, with the step that failed for its own reason.
  BuildFailure failure(std::string cause) {
    BuildFailure f;
    f.Cause = std::move(cause);
    for (const std::string& d : order_) {
      step& s = steps_[d];
      if (s.error.empty() || cancelled(s.error)) continue;
      flush(s);
      f.Step = s.name;
      f.Output.assign(s.tail.begin(), s.tail.end());
      f.ExitCode = ExitCodeOf(s.error);
    }
    return f;
  }

 private:
  struct step {
    std::string name, error, partial;
    bool announced = false, ended = false;
    int64_t startedAt = 0;  // nanoseconds
    std::deque<std::string> tail;
  };

  static int64_t nanos(const moby::buildkit::v1::Timestamp& t) {
    return t.seconds() * 1'000'000'000 + t.nanos();
  }

  void vertex(const moby::buildkit::v1::Vertex& v) {
    auto [it, fresh] = steps_.try_emplace(v.digest());
    if (fresh) order_.push_back(v.digest());
    step& s = it->second;
    s.name = v.name();
    if (!v.error().empty()) s.error = v.error();
    const bool shown = !internalStep(s.name);
    if (v.has_started() && !s.announced) {
      s.announced = true;
      s.startedAt = nanos(v.started());
      // A step first seen already cancelled never ran for the user.
      if (shown && !(v.has_completed() && cancelled(v.error()))) emit(s.name);
    }
    if (v.has_completed() && !s.ended) {
      s.ended = true;
      flush(s);
      if (!shown) return;
      if (!v.error().empty()) {
        if (!cancelled(v.error())) emit("✗ " + s.name + ": " + v.error());
      } else if (v.cached()) {
        emit("✓ " + s.name + "  (cached)");
      } else {
        const double secs = static_cast<double>(nanos(v.completed()) - s.startedAt) / 1e9;
        emit(fmt::format("✓ {}  ({:.1f}s)", s.name, std::max(secs, 0.0)));
      }
    }
  }

  void output(const std::string& digest, const std::string& msg) {
    auto [it, fresh] = steps_.try_emplace(digest);
    if (fresh) order_.push_back(digest);
    step& s = it->second;
    s.partial += msg;
    for (size_t nl; (nl = s.partial.find('\n')) != std::string::npos;) {
      line(s, std::string_view(s.partial).substr(0, nl));
      s.partial.erase(0, nl + 1);
    }
    // A line without an end that grows past any sane length is shown in pieces.
    if (s.partial.size() > 64 * 1024) {
      line(s, s.partial);
      s.partial.clear();
    }
  }

  void flush(step& s) {
    if (s.partial.empty()) return;
    line(s, s.partial);
    s.partial.clear();
  }

  void line(step& s, std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // A carriage return redraws the line; what stays visible is the text after the last one.
    if (size_t cr = raw.rfind('\r'); cr != std::string_view::npos) raw.remove_prefix(cr + 1);
    std::string cut = CutLine(raw, kOutputWidth);
    if (!internalStep(s.name)) emit("| " + cut);
    s.tail.push_back(std::move(cut));
    if (s.tail.size() > kFailureOutputLines) s.tail.pop_front();
  }

  void emit(const std::string& text) {
    if (log_) log_(text);
  }

  const std::function<void(std::string_view)>& log_;
  std::map<std::string, step> steps_;
  std::vector<std::string> order_;
};

}  // namespace

base::Status drainBuildResponse(const base::ByteStream& stream,
                                const std::function<void(std::string_view)>& progress,
                                const std::function<void(std::string_view)>& log) {
  std::optional<base::Error> failed;
  stepTracker steps(log);
  base::Status read = engine::ReadLines(stream, [&](std::string_view line) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return true;
    std::string id, stream_text, status, prog, error;
    if (!base::StringMember(j, "id", id) || !base::StringMember(j, "stream", stream_text) ||
        !base::StringMember(j, "status", status) || !base::StringMember(j, "progress", prog) ||
        !base::StringMember(j, "error", error)) {
      return true;
    }
    if (!error.empty()) {
      failed = FailureError(steps.failure(error));
      return false;
    }
    auto aux = j.find("aux");
    if (id == "moby.buildkit.trace" && aux != j.end() && !aux->is_null()) {
      if (aux->is_string()) {
        if (auto bytes = base::Base64Decode(aux->get<std::string>())) {
          moby::buildkit::v1::StatusResponse st;
          if (st.ParseFromString(*bytes)) steps.add(st);
        }
      }
      if (!progress) return true;
      if (std::string t = traceLine(aux->dump()); !t.empty()) progress(t);
      return true;
    }
    if (!progress) return true;
    if (!stream_text.empty()) {
      if (auto t = base::TrimSpace(stream_text); !t.empty()) progress(t);
    } else if (!status.empty()) {
      progress(prog.empty() ? status : status + " " + prog);
    }
    return true;
  });
  if (failed) return base::Fail(*failed);
  if (!read) return base::Fail(base::Errorf("read build response: {}", read.error()));
  return {};
}

}  // namespace zemko::builder
