/*
 * Turns a report state into one ordered JSON document and writes it to a stream. ToJSON converts
 * services through serviceJSON and errors through errorJSON, while JSONShape decides which
 * optional members appear. Members keep their insertion order, because ordered_json does not sort
 * keys. RenderJSON dumps that document and turns a failed stream into an error status.
 */
#include <ostream>

#include "internal/report/report.h"

namespace zemko::report {

namespace {

using nlohmann::ordered_json;

// An absent error becomes null, so the member itself is still present. The caller names the member
// for the code: "kind" inside a service, "code" at the top level.
ordered_json errorJSON(const std::optional<report::Error>& e, const char* code_key) {
  if (!e) return nullptr;
  return ordered_json{{code_key, e->Code}, {"message", e->Message}, {"retryable", e->Retryable}};
}

ordered_json serviceJSON(const Service& s) {
  // Stays null when the service has no replica record. Within a record, a missing observed count
  // becomes null on its own.
  ordered_json replicas = nullptr;
  if (s.Replicas) {
    replicas = ordered_json{{"requested", s.Replicas->Requested},
                            {"effective", s.Replicas->Effective},
                            {"observed", s.Replicas->Observed ? ordered_json(*s.Replicas->Observed)
                                                              : ordered_json(nullptr)}};
  }
  // Starts as an explicit array so that a service without endpoints gives [] and not null; mounts
  // below do the same.
  ordered_json endpoints = ordered_json::array();
  for (const Endpoint& e : s.Endpoints) {
    endpoints.push_back({{"address", e.Address}, {"port", e.Port}, {"type", e.Type}});
  }
  ordered_json mounts = ordered_json::array();
  for (const Mount& m : s.Mounts) {
    mounts.push_back({{"volume", m.Volume}, {"mount_path", m.MountPath}});
  }
  return ordered_json{{"name", s.Name},
                      {"status", s.Status},
                      {"version", s.Version},
                      {"kind", s.Kind},
                      {"lifecycle", s.Lifecycle},
                      {"deploying", s.Deploying},
                      {"replicas", replicas},
                      {"endpoints", endpoints},
                      {"mounts", mounts},
                      {"holds", s.Holds},
                      {"image_digest", s.Digest},
                      {"warnings", s.Warnings},
                      {"failure", errorJSON(s.Failure, "kind")}};
}

}  // namespace

ordered_json ToJSON(const report::State& state, const JSONShape& shape) {
  ordered_json doc = ordered_json::object();
  doc["project"] = state.Project;
  doc["platform"] = state.PlatformURL;
  // Tests presence, not content: a Deployable set to "" still writes this member, and the detached
  // and rollouts members further down.
  if (shape.Deployable) doc["deployable"] = *shape.Deployable;
  doc["services"] = ordered_json::array();
  for (const Service& s : state.Services) doc["services"].push_back(serviceJSON(s));
  if (shape.Volumes) {
    doc["volumes"] = ordered_json::array();
    for (const Volume& v : state.Volumes) {
      doc["volumes"].push_back({{"name", v.Name},
                                {"size_gb", v.SizeGB},
                                {"state", v.State},
                                {"service_name", v.ServiceName}});
    }
  }
  // A detached deploy says so: its services' rollouts were accepted and not followed.
  if (shape.Deployable) {
    doc["detached"] = state.Detached;
    doc["rollouts"] = state.Detached ? kDetachedNote : "";
  }
  doc["error"] = errorJSON(state.Error, "code");
  doc["exit_status"] = ExitCode(state.Error);
  return doc;
}

base::Status RenderJSON(std::ostream& w, const report::State& state, const JSONShape& shape) {
  // Texts from the platform or the daemon may hold invalid UTF-8; it is replaced, not refused.
  w << ToJSON(state, shape).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  // Flushes first so that a failure held back by buffering shows in the stream state checked next.
  w.flush();
  if (!w) return base::Fail("write to standard output failed");
  return {};
}

}  // namespace zemko::report
