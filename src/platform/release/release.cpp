#include "platform/release/release.h"

#include <atomic>
#include <mutex>

#include "artifact_engine/digest.h"
#include "base/http.h"
#include "base/quote.h"

namespace zemko::platform::release {

namespace {

std::mutex timing_mu;
Timing timing;

// Go's Duration.String for the limits in use: "5m0s", "3s", "1.5s", "500ms".
std::string goDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  int64_t h = ms / 3600000, m = ms / 60000 % 60;
  int64_t sec_ms = ms % 60000;
  std::string secs = sec_ms % 1000 == 0 ? fmt::format("{}", sec_ms / 1000)
                                        : fmt::format("{:g}", static_cast<double>(sec_ms) / 1000);
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, secs);
  if (m > 0) return fmt::format("{}m{}s", m, secs);
  return secs + "s";
}

base::Error deployFailure(const std::string& name, const base::Error& err) {
  if (err.find<Failure>() != nullptr) return err;
  return fail(kKindDeploy, false, "deploy {}: {}", name, err).AsError();
}

}  // namespace

Timing CurrentTiming() {
  std::lock_guard lock(timing_mu);
  return timing;
}

namespace testing {
void SetTiming(Timing t) {
  std::lock_guard lock(timing_mu);
  timing = t;
}
}  // namespace testing

std::map<std::string, std::string> Result::Digests() const {
  std::map<std::string, std::string> out;
  for (const ServiceState& s : Services) out[s.Name] = s.Digest;
  return out;
}

bool isManifestDigest(const std::string& s) { return s.size() == 71 && s.starts_with("sha256:"); }

nlohmann::ordered_json buildConfig(const deployable::Service& svc) {
  nlohmann::ordered_json cfg = nlohmann::ordered_json::object();
  if (!svc.Kind.empty()) cfg["kind"] = svc.Kind;
  if (svc.PublicPorts) {
    cfg["public_ports"] = nlohmann::ordered_json::array();
    for (const deployable::PublicPort& p : *svc.PublicPorts) {
      cfg["public_ports"].push_back(nlohmann::ordered_json(deployable::ToJSON(p)));
    }
  }
  if (!svc.StartCommand.empty()) cfg["start_command"] = svc.StartCommand;
  if (svc.Volume) cfg["volume"] = nlohmann::ordered_json(deployable::ToJSON(*svc.Volume));
  return cfg;
}

base::Result<std::string> pushService(const base::Context& ctx, const Target& target,
                                      const std::string& local_image,
                                      const deployable::Service& svc) {
  auto pushed = target.Client.Push(ctx, local_image, svc.Name, target.Platform);
  if (!pushed) {
    Classified c = Classify(pushed.error(), kKindPush);
    return base::Fail(fail(c.Kind, c.Retryable, "push {}: {}", svc.Name, pushed.error()).AsError());
  }
  if (isManifestDigest(*pushed)) return *pushed;
  return std::string();
}

Settled awaitSettled(const base::Context& ctx, const Target& target, const std::string& service,
                     const std::optional<backends::DeployResponse>& resp,
                     const task::Task& deploy_task) {
  Settled out;
  const std::string& project = target.Stage.ProjectName();
  if (project.empty() || !resp || resp->Task.ID.empty()) return out;

  const Timing t = CurrentTiming();
  const auto deadline = base::Clock::now() + t.Limit;
  std::string last_label;
  for (bool read = false;;) {
    auto task = target.API.DeploymentTask(ctx, project, service, resp->DeploymentID, resp->Task.ID);
    if (!task && !read && !ctx.Done()) {
      // Until the task has been read once: a platform without the task API (404, 405) is not
      // followed, and a read that may succeed later is tried again on the normal schedule.
      const auto* status = task.error().find<gateway::StatusError>();
      if (status != nullptr && (status->Status == 404 || status->Status == 405)) return out;
      bool transient = (status != nullptr && status->Status >= 500 && status->Status <= 599) ||
                       task.error().find<base::NetworkError>() != nullptr;
      if (transient && base::Clock::now() <= deadline) {
        if (!ctx.SleepFor(t.Poll)) {
          out.err = ctx.Err().value_or(base::Canceled());
          return out;
        }
        continue;
      }
    }
    if (!task) {
      out.err = task.error();
      return out;
    }
    read = true;
    out.warnings = task->Warnings;
    auto [ended, failure] = gateway::Done(*task);
    if (!failure.empty()) {
      out.err = fail(kKindDeploy, task->Retryable, "{}", failure).AsError();
      return out;
    }
    if (ended) {
      if (auto d = target.API.Service(ctx, project, service)) out.detail = *d;
      return out;
    }
    std::string label = gateway::Progress(*task);
    if (label != last_label) {
      deploy_task.Logf("{}", label);
      last_label = label;
    }
    if (base::Clock::now() > deadline) {
      out.err = base::Errorf("still {} after {} — check the dashboard", label, goDuration(t.Limit));
      return out;
    }
    if (!ctx.SleepFor(t.Poll)) {
      out.err = ctx.Err().value_or(base::Canceled());
      return out;
    }
  }
}

Registered registerService(const base::Context& ctx, const Target& target,
                           const std::string& digest, const task::Task& deploy_task,
                           const deployable::Service& svc) {
  Registered out;
  out.state.Name = svc.Name;
  out.state.Digest = digest;
  auto resp = target.Client.Deploy(ctx, svc.Name, buildConfig(svc), digest,
                                   svc.Env.value_or(std::map<std::string, std::string>{}));
  if (!resp) {
    Classified c = Classify(resp.error(), kKindDeploy);
    out.err = fail(c.Kind, c.Retryable, "deploy {}: {}", svc.Name, resp.error()).AsError();
    return out;
  }
  Settled settled = awaitSettled(ctx, target, svc.Name, *resp, deploy_task);
  out.state.Warnings = settled.warnings;
  if (settled.err) {
    out.err = deployFailure(svc.Name, *settled.err);
    return out;
  }
  if (settled.detail) {
    out.state = StateFrom(svc.Name, settled.detail);
    out.state.Digest = digest;
    out.state.Warnings = settled.warnings;
  }
  return out;
}

Outcome Run(const base::Context& ctx, const Target& target,
            const std::vector<deployable::Service>& services,
            const std::map<std::string, std::string>& images, const task::Task& root) {
  if (services.empty()) return {std::nullopt, base::Error("deployable has no services")};
  Result result;
  for (const deployable::Service& svc : services) {
    auto it = images.find(svc.Name);
    if (it == images.end() || it->second.empty()) {
      return {std::nullopt,
              base::Errorf("service {}: no materialized image", base::quote(svc.Name))};
    }
    task::Task push = root.Child("push " + svc.Name);
    auto digest = pushService(ctx, target, it->second, svc);
    if (!digest) {
      push.Fail(digest.error());
      return {result, digest.error()};
    }
    push.Done(digest->empty() ? std::string() : artifact_engine::ShortDigest(*digest));

    task::Task deploy = root.Child("deploy " + svc.Name);
    Registered reg = registerService(ctx, target, *digest, deploy, svc);
    if (reg.err) {
      deploy.Fail(*reg.err);
      ServiceState partial;
      partial.Name = svc.Name;
      partial.Digest = *digest;
      result.Services.push_back(partial);
      return {result, reg.err};
    }
    deploy.Done(reg.state.Status);
    result.Services.push_back(std::move(reg.state));
  }
  return {result, std::nullopt};
}

}  // namespace zemko::platform::release
