/*
 * Keeps a command's result behind a mutex, renders a copy of it as aligned text, and maps errors
 * to codes and exit statuses. classify reduces an error chain to a code, a message and a retry
 * flag, the same three values that Report::Fail stores, and ExitCode turns such a code into a
 * number. The render functions take a State and not the Report, so they hold no lock while
 * writing. Service and volume details go through row, which drops empty values and escapes control
 * characters.
 */
#include "internal/report/report.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/interrupt.h"
#include "base/quote.h"
#include "base/tabwriter.h"

namespace zemko::report {

void Report::Update(const std::function<void(report::State&)>& fn) {
  std::lock_guard lock(mu_);
  fn(state_);
}

void Report::Fail(std::string code, std::string message, bool retryable) {
  std::lock_guard lock(mu_);
  state_.OK = false;
  state_.Error = report::Error{std::move(code), std::move(message), retryable};
}

// Returns a copy made under the lock, so the caller can read or render it while other threads go
// on updating the report.
State Report::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

int Report::Exit() const {
  std::lock_guard lock(mu_);
  return ExitCode(state_.Error);
}

// An error with an empty code counts as no error and gives 0. Codes match exactly: "build" gives
// 6, while "Build" or "build " falls through to 70.
int ExitCode(const std::optional<report::Error>& err) {
  if (!err || err->Code.empty()) return 0;
  struct Entry {
    std::string_view code;
    int status;
  };
  static constexpr Entry kCodes[] = {
      {"usage", 2}, {"auth", 3},          {"not_linked", 4},  {"manifest", 5}, {"build", 6},
      {"push", 7},  {"deploy_failed", 8}, {"unreachable", 9}, {"pending", 10}, {"interrupted", 130},
  };
  for (const Entry& e : kCodes) {
    if (err->Code == e.code) return e.status;
  }
  return 70;
}

namespace {

// A column is as wide as its longest cell plus two spaces: beside "platform", the shorter key
// "project" is followed by three.
const base::TabWriterOptions kAligned{.minwidth = 0, .tabwidth = 8, .padding = 2, .padchar = ' '};

// Values come from the platform: shown with their control characters made visible, which also
// keeps a tab or a line break in them from reshaping the table.
void row(base::TabWriter& tw, std::string_view key, std::string_view value) {
  // Dropping empty values here lets callers pass optional fields without testing them first.
  if (value.empty()) return;
  tw.Write(fmt::format("{}\t{}\n", key, base::Visible(value)));
}

// Shows observed over effective, not over requested: requested 4, effective 3 and observed 2 give
// "running (2/3)". Without an observed count the status stands alone.
std::string statusLine(const Service& s) {
  if (s.Status.empty()) return std::string();
  if (!s.Replicas || !s.Replicas->Observed) return s.Status;
  return fmt::format("{} ({}/{})", s.Status, *s.Replicas->Observed, s.Replicas->Effective);
}

std::string endpointLine(const Endpoint& e) {
  std::string line = e.Address;
  if (!e.Type.empty()) line = e.Type + "  " + line;
  if (e.Port != 0) line = fmt::format("{} → :{}", line, e.Port);
  return line;
}

// The holder is named only for "attached". A state not known here passes through as it came, so
// "detaching" held by "x" shows just "detaching".
std::string volumeStateLine(const Volume& v) {
  if (v.State == "attached") {
    return v.ServiceName.empty() ? "attached" : "attached to " + v.ServiceName;
  }
  if (v.State == "unattached") return "unattached (no service holds it; data intact)";
  return v.State;
}

void writeService(base::TabWriter& tw, const Service& s, bool failures) {
  // The blank line ends the column block, so each service is aligned by its own longest key.
  tw.Write("\n");
  std::string name = s.Name;
  if (s.Version > 0) name += fmt::format("  v{}", s.Version);
  // Bypasses row, so a service with an empty name still gets its heading line.
  tw.Write(fmt::format("service\t{}\n", base::Visible(name)));
  row(tw, "  status", statusLine(s));
  row(tw, "  kind", s.Kind);
  // Neither "active" nor an empty lifecycle gives a row: the first is skipped here, the second by
  // row.
  if (s.Lifecycle != "active") row(tw, "  lifecycle", s.Lifecycle);
  row(tw, "  deploying", s.Deploying);
  if (s.Replicas && s.Replicas->Requested != s.Replicas->Effective) {
    row(tw, "  replicas", fmt::format("{} requested", s.Replicas->Requested));
  }
  for (const Endpoint& e : s.Endpoints) row(tw, "  endpoint", endpointLine(e));
  for (const Mount& m : s.Mounts) row(tw, "  volume", m.Volume + " at " + m.MountPath);
  for (const std::string& h : s.Holds) row(tw, "  hold", h);
  for (const std::string& w : s.Warnings) row(tw, "  warning", w);
  if (failures && s.Failure) {
    // One row per line of the message, continuation lines under the first.
    std::string_view key = "  error";
    for (std::string_view rest = base::TrimSpace(s.Failure->Message);;) {
      size_t nl = rest.find('\n');
      // On the last line nl is npos and substr takes all that is left. A blank line inside the
      // message gives no row, because row skips empty values.
      row(tw, key, base::TrimSpace(rest.substr(0, nl)));
      key = "";
      // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
      // the last line forever.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
}

void writeVolume(base::TabWriter& tw, const Volume& v) {
  tw.Write("\n");
  tw.Write(fmt::format("volume\t{}\n", base::Visible(v.Name)));
  row(tw, "  size", fmt::format("{}GB", v.SizeGB));
  row(tw, "  state", volumeStateLine(v));
}

}  // namespace

base::Status Render(std::ostream& w, const report::State& state, bool failures) {
  base::TabWriter tw(w, kAligned);
  row(tw, "project", state.Project);
  row(tw, "platform", state.PlatformURL);
  if (state.Detached) row(tw, "rollouts", kDetachedNote);
  for (const Service& s : state.Services) writeService(tw, s, failures);
  for (const Volume& v : state.Volumes) writeVolume(tw, v);
  return tw.Flush();
}

base::Status RenderError(std::ostream& w, const std::optional<report::Error>& err) {
  if (!err) return {};
  base::TabWriter tw(w, kAligned);
  tw.Write(fmt::format("error\t{}\n", err->Code));
  std::string_view message = base::TrimSpace(err->Message);
  std::string_view key = "  message";
  for (;;) {
    size_t nl = message.find('\n');
    // Splits before Visible, which would otherwise escape the line breaks. Unlike a service's
    // error rows, a blank line inside the message keeps its own row here.
    tw.Write(fmt::format("{}\t{}\n", key, base::Visible(base::TrimSpace(message.substr(0, nl)))));
    key = "";
    if (nl == std::string_view::npos) break;
    message.remove_prefix(nl + 1);
  }
  if (err->Retryable) tw.Write("  retryable\tyes\n");
  return tw.Flush();
}

base::Error phaseError(std::string code, const base::Error& cause) {
  return base::Error::WithPayload(cause.message(), PhaseCode{std::move(code)}, &cause);
}

std::string_view Code(platform::Kind k) {
  // The report's code is the failure kind's own name, except that a failed deploy reads
  // "deploy_failed".
  return k == platform::Kind::Deploy ? "deploy_failed" : platform::KindName(k);
}

// The message is the text of the whole chain, whichever link decides the code. The interruption
// test comes first because a request cut short may also carry an unreachable failure.
Classified classify(const base::Error& err) {
  Classified c{"internal", err.message(), false};
  // The user asked to stop: whatever the interrupted step reported, that is the outcome.
  if (err.is(base::Interrupted())) return {"interrupted", c.Message, false};
  if (const platform::Failure* f = err.find<platform::Failure>()) {
    bool retryable = false;
    // Push and deploy failures keep their own flag, an unreachable one is retryable whatever its
    // flag says, and other kinds are not retryable even with the flag set.
    switch (f->Kind) {
      case platform::Kind::Push:
      case platform::Kind::Deploy:
        retryable = f->Retryable;
        break;
      case platform::Kind::Unreachable:
        retryable = true;
        break;
      default:
        break;
    }
    return {std::string(Code(f->Kind)), c.Message, retryable};
  }
  // Reached only when the chain holds no platform failure, so an auth failure inside a "build"
  // phase is reported as "auth".
  if (const PhaseCode* p = err.find<PhaseCode>()) return {p->code, c.Message, false};
  return c;
}

// Replicas and Failure stay absent when the record has none. A failure is given the code
// "deploy_failed" here, since only its message and flag are taken from the record.
Service serviceState(const platform::ServiceState& s) {
  Service out;
  out.Name = s.Name;
  out.Version = s.Version;
  out.Status = s.Status;
  out.Kind = s.Kind;
  out.Lifecycle = s.Lifecycle;
  out.Deploying = s.Deploying;
  out.Holds = s.Holds;
  out.Warnings = s.Warnings;
  out.Digest = s.Digest;
  if (s.Failure)
    out.Failure = report::Error{"deploy_failed", s.Failure->Message, s.Failure->Retryable};
  if (s.Replicas) {
    out.Replicas = Replicas{s.Replicas->Requested, s.Replicas->Effective, s.Replicas->Observed};
  }
  for (const auto& e : s.Endpoints) out.Endpoints.push_back({e.Address(), e.Port, e.Type});
  for (const auto& m : s.Mounts) out.Mounts.push_back({m.Volume, m.MountPath});
  return out;
}

// The comparison is exact, so an origin that differs from the default only by a trailing slash is
// still shown.
std::string reportedPlatform(std::string_view origin) {
  if (origin == ZEMKO_DEFAULT_PLATFORM_URL) return std::string();
  return std::string(origin);
}

}  // namespace zemko::report
