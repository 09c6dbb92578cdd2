/*
 * Takes a deploy from local images to settled services. Run refuses when a service has no image,
 * pushes the distinct images in parallel, and only if no push failed sends the deploy requests one
 * after another and follows the accepted ones on a thread each. The stages share one Result whose
 * entries stand in the order of the services: a stage records an error in the entry of the service
 * it hit, and verdict reduces the entries to a single error. Threads of one stage write to
 * different entries and are joined before the next stage reads them.
 */
#include "platform/release/release.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <semaphore>
#include <thread>

#include "artifact_engine/digest.h"
#include "base/duration.h"
#include "base/http.h"
#include "base/quote.h"
#include "base/retry.h"
#include "platform/classify.h"
#include "platform/state.h"

namespace zemko::platform::release {

namespace {

// How often a push's progress line goes into its task's log as well as onto its board.
constexpr std::chrono::seconds kPushLogEvery{3};

// Held for each access to `timing`, because follower threads read it through CurrentTiming while
// another thread may call SetTiming.
std::mutex timing_mu;
Timing timing;

// Runs `fn`, turning anything it throws into an error: no exception may end a worker thread.
template <typename Fn>
std::optional<base::Error> guarded(const std::string& what, Fn&& fn) {
  // An exception leaving a std::jthread's function would call std::terminate and end the whole
  // process. Returned as an error, it fails only the services that the thread worked for.
  try {
    fn();
    return std::nullopt;
  } catch (const std::exception& e) {
    return base::Errorf("{}: unexpected failure: {}", what, e.what());
  } catch (...) {
    return base::Errorf("{}: unexpected failure of an unknown kind", what);
  }
}

// What an interruption (the caller's cancellation) means for a service at a given point: the
// text says what may already have happened, and the context's error stays attached, so the
// interruption is found in the chain rather than read from the words.
base::Error interruption(const base::Context& ctx, const std::string& what) {
  // When the context carries no error, Canceled stands in, which is what isInterruption looks for
  // in the chain.
  return base::Error::Wrap(what, ctx.Err().value_or(base::Canceled()));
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
  // Assignment overwrites, so entries a:x, b:"" and a:y give {a: y, b: ""}.
  for (const Released& s : Services) out[s.State.Name] = s.State.Digest;
  return out;
}

// 71 is the 7 characters of the prefix plus 64; the characters after the prefix are not looked at.
bool isManifestDigest(const std::string& s) { return s.size() == 71 && s.starts_with("sha256:"); }

nlohmann::ordered_json buildConfig(const deployable::Service& svc) {
  // ordered_json keeps the order of insertion, so the ascending key order comes from the order of
  // the statements below. A new member has to be inserted at its alphabetical place.
  nlohmann::ordered_json cfg = nlohmann::ordered_json::object();
  if (!svc.Kind.empty()) cfg["kind"] = svc.Kind;
  // A list that is set but empty is sent as `"public_ports":[]`, while an unset one leaves the
  // member out; the request keeps the two apart.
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
                                      const deployable::Service& svc,
                                      const backends::PushProgress& progress, bool* unchanged) {
  auto pushed =
      target.Client.Push(ctx, local_image, svc.Name, target.Platform, progress, unchanged);
  if (!pushed) {
    Classified c = Classify(pushed.error(), kKindPush);
    return base::Fail(fail(c.Kind, c.Retryable, "push {}: {}", svc.Name, pushed.error()).AsError());
  }
  // A push may succeed and still name something other than a digest, such as "web:latest". That is
  // no error: the digest is left empty and the service is registered with the empty one.
  if (isManifestDigest(*pushed)) return *pushed;
  return std::string();
}

base::Result<backends::DeployResponse> requestDeploy(const base::Context& ctx, const Target& target,
                                                     const std::string& digest,
                                                     const deployable::Service& svc) {
  auto resp = target.Client.Deploy(ctx, svc.Name, buildConfig(svc), digest,
                                   svc.Env.value_or(std::map<std::string, std::string>{}));
  // The answer is looked at before the context, so a request the platform accepted counts as
  // accepted even if the caller has canceled in the meantime.
  if (resp) return *resp;
  if (ctx.Done()) {
    return base::Fail(interruption(
        ctx, fmt::format("deploy {}: interrupted while its deploy request was under way \u2014 "
                         "the platform may have accepted it; see `zemko status`",
                         svc.Name)));
  }
  // kKindDeploy is the kind to fall back on. A 502 answer, for example, comes out as a retryable
  // Unreachable instead.
  Classified c = Classify(resp.error(), kKindDeploy);
  return base::Fail(fail(c.Kind, c.Retryable, "deploy {}: {}", svc.Name, resp.error()).AsError());
}

Settled awaitSettled(const base::Context& ctx, const Target& target, const std::string& service,
                     const std::optional<backends::DeployResponse>& resp,
                     const task::Task& deploy_task, base::Clock::time_point deadline,
                     std::optional<std::chrono::milliseconds> limit) {
  Settled out;
  const std::string& project = target.Stage.ProjectName();
  // Without a project name or task ID there is nothing to read. The empty Settled has no error, so
  // followService reports the service with its name and digest but no status.
  if (project.empty() || !resp || resp->Task.ID.empty()) return out;

  // Read once, so that one follow keeps the same interval throughout.
  const Timing t = CurrentTiming();
  std::string last_label;
  auto readTask = [&] {
    return target.API.DeploymentTask(ctx, project, service, resp->DeploymentID, resp->Task.ID);
  };
  // Until the task has been read once, a read that may succeed later (a server error, a network
  // failure) is tried again on the normal schedule, up to the time limit.
  const base::RetryPolicy firstRead{{t.Poll}, deadline};
  // A 503 or a broken connection is worth another try, a 401 or 400 is not. Once the context has
  // ended nothing is retried, whatever the error.
  auto mayPass = [&](const base::Error& err) {
    const auto* status = err.find<gateway::StatusError>();
    return !ctx.Done() && ((status != nullptr && status->Status >= 500 && status->Status <= 599) ||
                           err.find<base::NetworkError>() != nullptr);
  };
  // `read` becomes true with the first task read. From then on each read is made just once per
  // round, so a 503 that is retried on the first read ends the follow on a later one.
  for (bool read = false;;) {
    auto task = read ? readTask() : base::Retry(ctx, firstRead, readTask, mayPass);
    // Limited to the first read: once a task has been read, the task API is known to exist, and a
    // 404 goes on to the error path below.
    if (!task && !read && !ctx.Done()) {
      // A platform without the task API (404, 405) is not followed.
      const auto* status = task.error().find<gateway::StatusError>();
      if (status != nullptr && (status->Status == 404 || status->Status == 405)) return out;
    }
    if (!task) {
      // A read cut short by cancellation is the cancellation, even before the first read.
      if (auto stop = ctx.Err()) {
        out.err = *stop;
      } else {
        out.err = task.error();
      }
      return out;
    }
    read = true;
    // Kept on each round, so that followService can tell what the task was doing if a later step
    // ends in an error.
    out.last = *task;
    out.warnings = task->Warnings;
    auto [ended, failure] = gateway::Done(*task);
    // Tested before `ended`, because a failed task has ended as well and would otherwise be taken
    // for a finished rollout.
    if (!failure.empty()) {
      out.err = fail(kKindDeploy, task->Retryable, "{}", failure).AsError();
      return out;
    }
    if (ended) {
      // A failure of this read does not undo the success. `detail` then stays empty and
      // followService returns the name, digest and warnings alone.
      if (auto d = target.API.Service(ctx, project, service)) out.detail = *d;
      return out;
    }
    std::string label = gateway::Progress(*task);
    // Logs changes only: the states queued, queued, running, running give two lines, not four.
    if (label != last_label) {
      deploy_task.Logf("{}", label);
      last_label = label;
    }
    // The deadline is tested after the read, so a task that has just ended counts as ended even
    // when the time is up. In return, a follow can overrun the deadline by about one interval and
    // one read.
    if (base::Clock::now() > deadline) {
      out.err = fail(kKindPending, false, "still {} after {} — check the dashboard", label,
                     base::FormatDuration(limit.value_or(t.Limit)))
                    .AsError();
      return out;
    }
    // False means the context ended during the wait, so a cancellation does not have to sit out
    // the rest of the interval.
    if (!ctx.SleepFor(t.Poll)) {
      out.err = ctx.Err().value_or(base::Canceled());
      return out;
    }
  }
}

Released followService(const base::Context& ctx, const Target& target, const std::string& name,
                       const std::string& digest, const backends::DeployResponse& resp,
                       const task::Task& deploy_task, base::Clock::time_point deadline,
                       std::optional<std::chrono::milliseconds> limit) {
  Released out;
  // Set before following starts, so that the returns without a service detail carry them too.
  out.State.Name = name;
  out.State.Digest = digest;
  Settled settled = awaitSettled(ctx, target, name, resp, deploy_task, deadline, limit);
  out.State.Warnings = settled.warnings;
  if (settled.err) {
    // The service as it stood: what its task was doing when following ended.
    if (settled.last && !gateway::Done(*settled.last).first) {
      out.State.Deploying = deployingLine(*settled.last);
    }
    const Failure* f = settled.err->find<Failure>();
    // The text from awaitSettled says what is still going on but not for which service, so the
    // name is put in front and the kind is kept as Pending.
    if (f != nullptr && f->Kind == kKindPending) {
      out.Err = fail(kKindPending, false, "deploy {}: {}", name, *settled.err).AsError();
    } else if (f != nullptr) {
      // The task's own failure is passed on unchanged. Testing for it ahead of the cancellation
      // keeps a failure the platform did report from being covered by an interrupt that came
      // later.
      out.Err = *settled.err;
    } else if (ctx.Done()) {
      // The platform accepted the deployment; only our following of it ends here.
      out.Err = interruption(ctx, fmt::format("deploy {}: interrupted \u2014 the rollout goes on "
                                              "on the platform; see `zemko status`",
                                              name));
    } else {
      // What remains is the plain error of a read: a 404 stays a Deploy failure, a 503 becomes a
      // retryable Unreachable.
      Classified c = Classify(*settled.err, kKindDeploy);
      out.Err = fail(c.Kind, c.Retryable, "deploy {}: {}", name, *settled.err).AsError();
    }
    return out;
  }
  if (settled.detail) {
    // This replaces the whole state, so the digest and warnings have to be set again afterwards;
    // the digest the platform reports may differ from the pushed one.
    out.State = StateFrom(name, settled.detail);
    out.State.Digest = digest;
    out.State.Warnings = settled.warnings;
  }
  return out;
}

void pushImages(const base::Context& ctx, const std::vector<deployable::Service>& services,
                const std::map<std::string, std::string>& images, const task::Task& root,
                const PushFunc& push, Result& result) {
  // The distinct local images in the order of their first service, each with its services.
  std::vector<std::vector<size_t>> users;
  std::map<std::string, size_t> slotOf;
  for (size_t i = 0; i < services.size(); ++i) {
    // `fresh` is true only for an image not seen before. Images img1, img2, img1 give the groups
    // {0, 2} and {1}. `at` throws for a service without an image, which Run has ruled out
    // beforehand.
    auto [it, fresh] = slotOf.try_emplace(images.at(services[i].Name), users.size());
    if (fresh) users.emplace_back();
    users[it->second].push_back(i);
  }

  // A slot is taken by this thread and given back by the worker, which a semaphore allows and a
  // mutex would not. What the workers use by reference is declared above `workers`, so it outlives
  // them.
  std::counting_semaphore<kMaxConcurrentPushes> slots(kMaxConcurrentPushes);
  std::atomic<bool> failed{false};
  std::vector<std::jthread> workers;
  for (const std::vector<size_t>& group : users) {
    // Waits for a free slot before looking at `failed`. With four images and the first failing,
    // the fourth finds the flag set and is not started.
    slots.acquire();
    // A worker records its failure before it frees its slot, so it is seen here.
    if (failed.load() || ctx.Done()) {
      slots.release();
      break;
    }
    const deployable::Service& first = services[group.front()];
    task::Task t = root.Child("push " + first.Name);
    if (group.size() > 1) {
      std::string others;
      for (size_t k = 1; k < group.size(); ++k) {
        others += (k > 1 ? ", " : "") + services[group[k]].Name;
      }
      t.Logf("same image as {}", others);
    }
    // The task is captured by value because it goes out of scope when the loop moves on, while the
    // worker still needs it.
    workers.emplace_back([&, t, group] {
      const std::string& name = services[group.front()].Name;
      base::Result<Pushed> digest = Pushed();
      if (auto panic = guarded("push " + name, [&] {
            // The push task's board shows the bytes sent so far and the rate.
            // Every few seconds the line also goes into the log, for the line stream.
            auto logged = std::make_shared<std::chrono::steady_clock::time_point>();
            // The shared time starts at the clock's epoch, so the first progress line normally
            // goes into the log at once and the next one at least three seconds later. Copies of
            // the callback share it through the pointer.
            digest = push(ctx, images.at(name), services[group.front()],
                          [t, logged](std::string_view line) {
                            t.Display({std::string(line)});
                            const auto now = std::chrono::steady_clock::now();
                            if (now - *logged < kPushLogEvery) return;
                            *logged = now;
                            t.Logf("{}", line);
                          });
          })) {
        digest = base::Fail(*panic);
      }
      // Only a push without a digest is reworded; one that completed before the cancellation keeps
      // its result.
      if (!digest && ctx.Done()) {
        digest = base::Fail(interruption(
            ctx, fmt::format("push {}: interrupted \u2014 nothing was deployed", name)));
      }
      if (digest) {
        std::string summary =
            digest->Digest.empty() ? std::string() : artifact_engine::ShortDigest(digest->Digest);
        if (digest->Unchanged) {
          // Nothing was sent: the step says so instead of a transfer figure.
          t.Display({"unchanged"});
          summary = summary.empty() ? "unchanged" : "unchanged " + summary;
        }
        t.Done(summary);
        // No lock is needed: a service index belongs to exactly one group, and the vector is not
        // resized while workers run.
        for (size_t u : group) result.Services[u].State.Digest = digest->Digest;
      } else {
        t.Fail(digest.error());
        for (size_t u : group) result.Services[u].Err = digest.error();
        failed.store(true);
      }
      slots.release();
    });
  }
  workers.clear();  // joins
}

void registerAll(const base::Context& ctx, const Target& target,
                 const std::vector<deployable::Service>& services, const task::Task& root,
                 Result& result, const Options& opts) {
  const size_t n = services.size();
  // An entry stays empty for a service that was skipped, refused or detached, and the follow loop
  // passes over it.
  std::vector<std::optional<backends::DeployResponse>> accepted(n);
  std::vector<task::Task> tasks(n);
  for (size_t i = 0; i < n; ++i) {
    Released& r = result.Services[i];
    if (r.Err) continue;
    // Tested before the task is created, so a service that was not sent leaves no task in the
    // tree.
    if (ctx.Done()) {
      r.Err = interruption(
          ctx, fmt::format("deploy {}: interrupted before its deploy request \u2014 not deployed",
                           services[i].Name));
      continue;
    }
    tasks[i] = root.Child("deploy " + services[i].Name);
    auto resp = requestDeploy(ctx, target, r.State.Digest, services[i]);
    if (!resp) {
      tasks[i].Fail(resp.error());
      r.Err = resp.error();
      continue;
    }
    if (opts.Detach) {
      tasks[i].Done("under way");
      continue;
    }
    accepted[i] = *resp;
  }

  const std::chrono::milliseconds limit = opts.Limit.value_or(CurrentTiming().Limit);
  // The time starts after the last request has been answered and is shared: with a limit of five
  // minutes, three services have five minutes together, not fifteen.
  const base::Clock::time_point deadline = base::Clock::now() + limit;
  std::vector<std::jthread> followers;
  for (size_t i = 0; i < n; ++i) {
    if (!accepted[i]) continue;
    followers.emplace_back([&, i] {
      const std::string& name = services[i].Name;
      Released r;
      if (auto panic = guarded("deploy " + name, [&] {
            r = followService(ctx, target, name, result.Services[i].State.Digest, *accepted[i],
                              tasks[i], deadline, limit);
          })) {
        // followService threw before `r` was assigned, so `r` is still empty and needs its name
        // and digest back.
        r.State.Name = name;
        r.State.Digest = result.Services[i].State.Digest;
        r.Err = *panic;
      }
      if (r.Err) {
        tasks[i].Fail(*r.Err);
      } else {
        tasks[i].Done(r.State.Status);
      }
      // Replaced only now, because followService holds a reference to the digest in this very
      // entry while it runs.
      result.Services[i] = std::move(r);
    });
  }
  followers.clear();  // joins
}

std::optional<base::Error> verdict(const std::vector<Released>& services) {
  // An interruption is the answer whenever one happened: every interrupted service is named,
  // with what may already have happened to it. Otherwise a failure says more than a rollout
  // still going.
  std::vector<base::Error> interrupted;
  const base::Error* failed = nullptr;
  const base::Error* pending = nullptr;
  for (const Released& r : services) {
    if (!r.Err) continue;
    // The order of these tests sets the rank. Pending, settled, failed gives the failure, although
    // the pending service comes first.
    if (isInterruption(*r.Err)) {
      interrupted.push_back(*r.Err);
    } else if (isPending(*r.Err)) {
      if (pending == nullptr) pending = &*r.Err;
    } else if (failed == nullptr) {
      failed = &*r.Err;
    }
  }
  if (interrupted.size() == 1) return interrupted.front();
  if (!interrupted.empty()) return base::Error::Join(std::move(interrupted));
  if (failed != nullptr) return *failed;
  if (pending != nullptr) return *pending;
  return std::nullopt;
}

bool isInterruption(const base::Error& err) { return err.is(base::Canceled()); }

bool isPending(const base::Error& err) {
  const Failure* f = err.find<Failure>();
  return f != nullptr && f->Kind == kKindPending;
}

Outcome Run(const base::Context& ctx, const Target& target,
            const std::vector<deployable::Service>& services,
            const std::map<std::string, std::string>& images, const task::Task& root,
            const Options& opts) {
  if (services.empty()) return {std::nullopt, base::Error("deployable has no services")};
  // Every image must be there before anything is pushed.
  for (const deployable::Service& svc : services) {
    // pushImages relies on this check when it looks images up by name. An empty image name counts
    // as missing.
    auto it = images.find(svc.Name);
    if (it == images.end() || it->second.empty()) {
      return {std::nullopt,
              base::Errorf("service {}: no materialized image", base::quote(svc.Name))};
    }
  }
  Result result;
  for (const deployable::Service& svc : services) {
    Released r;
    r.State.Name = svc.Name;
    result.Services.push_back(std::move(r));
  }
  pushImages(
      ctx, services, images, root,
      [&](const base::Context& c, const std::string& local, const deployable::Service& svc,
          const backends::PushProgress& progress) {
        // pushService returns the digest and reports `unchanged` through a pointer; the two are
        // put together here for the push worker.
        bool unchanged = false;
        auto digest = pushService(c, target, local, svc, progress, &unchanged);
        if (!digest) return base::Result<Pushed>(base::Fail(digest.error()));
        return base::Result<Pushed>(Pushed(*digest, unchanged));
      },
      result);
  // No deployment starts while an image is missing.
  if (auto err = verdict(result.Services)) return {std::move(result), std::move(err)};
  registerAll(ctx, target, services, root, result, opts);
  // Computed ahead of the return on purpose: braces are evaluated from left to right, so a call to
  // verdict inside them would read a result already moved away.
  std::optional<base::Error> err = verdict(result.Services);
  return {std::move(result), std::move(err)};
}

}  // namespace zemko::platform::release
