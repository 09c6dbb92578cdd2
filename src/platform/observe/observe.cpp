/*
 * Answers three questions about a linked project: its services, its volumes and one service. Each
 * function first takes the project name from the target, then asks the gateway through
 * `target.API` and turns the reply into state records. Nothing is kept between calls, and a failed
 * request becomes an error with a kind and a retry flag.
 */
#include "platform/observe/observe.h"

#include <algorithm>

#include "platform/classify.h"
#include "platform/state.h"

namespace zemko::platform::observe {

namespace {

// The project the target addresses; the ZEMKO_PROJECT_URL override carries none.
base::Result<std::string> projectName(const Target& target) {
  // An empty name stops the caller before any request is sent.
  const std::string& name = target.Stage.ProjectName();
  if (name.empty()) {
    return base::Fail(fail(kKindNotLinked, false,
                           "this directory is not linked to a project. Run `zemko link` first")
                          .AsError());
  }
  return name;
}

// The cause only decides the kind and the retry flag: a 503 gives kKindUnreachable and may be
// retried, a 500 gives kKindDeploy and may not. To appear in the message it must also be among the
// arguments.
template <typename... Args>
base::Error classified(const base::Error& cause, fmt::format_string<Args...> format,
                       Args&&... args) {
  Classified c = Classify(cause, kKindDeploy);
  return fail(c.Kind, c.Retryable, format, std::forward<Args>(args)...).AsError();
}

}  // namespace

// Sends one request for the list and then one for each service in turn, so five services cost six
// requests.
base::Result<std::vector<ServiceState>> Project(const base::Context& ctx, const Target& target,
                                                const task::Task& t) {
  auto project = projectName(target);
  if (!project) return base::Fail(project.error());
  t.Logf("reading {}", *project);
  auto summaries = target.API.ProjectServices(ctx, *project);
  if (!summaries) {
    return base::Fail(
        classified(summaries.error(), "read project {}: {}", *project, summaries.error()));
  }
  // Sorted before the details are read, so the result needs no second sort; services of equal name
  // keep the platform's order.
  std::stable_sort(summaries->begin(), summaries->end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  std::vector<ServiceState> out;
  out.reserve(summaries->size());
  for (const gateway::ServiceSummary& s : *summaries) {
    // One unreadable service must not hide the others, so its error is dropped and the summary
    // fills in; fields other than name and status keep their defaults.
    if (auto detail = target.API.Service(ctx, *project, s.Name)) {
      out.push_back(StateFrom(s.Name, *detail));
    } else {
      ServiceState st;
      st.Name = s.Name;
      st.Status = s.Status;
      out.push_back(std::move(st));
    }
  }
  return out;
}

base::Result<std::vector<VolumeState>> Volumes(const base::Context& ctx, const Target& target) {
  auto project = projectName(target);
  if (!project) return base::Fail(project.error());
  auto volumes = target.API.ProjectVolumes(ctx, *project);
  if (!volumes) {
    return base::Fail(
        classified(volumes.error(), "read volumes of {}: {}", *project, volumes.error()));
  }
  std::vector<VolumeState> out;
  out.reserve(volumes->size());
  for (const gateway::VolumeSummary& v : *volumes) out.push_back(VolumeStateFrom(v));
  return out;
}

// Unlike in Project, a failed detail request is an error here, as there is no summary to fall back
// on.
base::Result<ServiceState> Service(const base::Context& ctx, const Target& target,
                                   const std::string& name) {
  auto project = projectName(target);
  if (!project) return base::Fail(project.error());
  auto detail = target.API.Service(ctx, *project, name);
  if (!detail) {
    return base::Fail(classified(detail.error(), "read service {}: {}", name, detail.error()));
  }
  return StateFrom(name, *detail);
}

}  // namespace zemko::platform::observe
