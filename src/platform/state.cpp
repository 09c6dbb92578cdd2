/*
 * Flattens the platform API's nested, partly optional answers into the program's own service and
 * volume records. StateFrom copies the service, then its deployment, then that deployment's task,
 * and stops at the first level that is absent, leaving later fields at their defaults.
 */
#include "platform/state.h"

#include "platform/gateway/client.h"

namespace zemko::platform {

std::string deployingLine(const gateway::Task& t) {
  std::string label = gateway::Progress(t);
  // Avoids a doubled line such as "running: running" when the progress text is just the state.
  if (label == t.State) return t.State;
  return t.State + ": " + label;
}

ServiceState StateFrom(const std::string& name, const std::optional<gateway::ServiceDetail>& d) {
  ServiceState s;
  s.Name = name;
  if (!d) return s;
  s.Status = d->Status;
  s.Kind = d->Kind;
  s.Endpoints = d->Entries;
  s.Mounts = d->Mounts;
  if (d->Deployment) {
    const gateway::Deployment& dep = *d->Deployment;
    s.Version = dep.Version;
    s.Lifecycle = dep.Lifecycle;
    s.Replicas = dep.Replicas;
    s.Holds = dep.SystemHoldReasons;
    s.Digest = dep.ImageDigest;
    if (dep.Task) {
      auto [ended, failure] = gateway::Done(dep.Task);
      if (!ended) s.Deploying = deployingLine(*dep.Task);
      // Set apart from Deploying: the failure text alone decides it.
      if (!failure.empty()) s.Failure = ServiceState::TaskFailure{failure, dep.Task->Retryable};
      s.Warnings = dep.Task->Warnings;
    }
  }
  return s;
}

VolumeState VolumeStateFrom(const gateway::VolumeSummary& v) {
  return VolumeState{v.Name, v.SizeGB, v.State, v.ServiceName.value_or(""),
                     v.MountPath.value_or("")};
}

}  // namespace zemko::platform
