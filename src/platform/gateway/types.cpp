/*
 * Maps the platform's records to and from JSON, with one list of keys and member pointers for each
 * record. ZEMKO_GATEWAY_JSON turns such a list into a from_json and to_json pair, which the JSON
 * library finds by argument type, also for records nested in others. Reading goes through the two
 * read overloads and writing through memberJSON, so the rules for null and missing members sit in
 * one place. A new member needs a field in the struct and an entry in its list.
 */
#include "platform/gateway/types.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace zemko::platform::gateway {
namespace {

using nlohmann::json;

// Reads j[key] into out when present and not null; a null or missing key leaves `out` as it was.
template <typename T>
void read(const json& j, const char* key, T& out) {
  // A null record reads as an empty one, while an array, string or number in its place ends the
  // whole decode.
  if (!j.is_object()) {
    if (j.is_null()) return;
    throw json::type_error::create(302, "expected an object", &j);
  }
  auto it = j.find(key);
  // null has to be caught before get, which would throw on it for a string or a number.
  if (it == j.end() || it->is_null()) return;
  // For a record, or a vector of records, get calls their own from_json and so comes back here for
  // each member.
  out = it->template get<T>();
}

// The more specialised overload, picked for optional fields. It clears out on a missing or null
// key, where the one above leaves the old value.
template <typename T>
void read(const json& j, const char* key, std::optional<T>& out) {
  if (!j.is_object()) {
    if (j.is_null()) return;
    throw json::type_error::create(302, "expected an object", &j);
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return;
  }
  out = it->template get<T>();
}

// A member's value in JSON; an empty optional is null.
template <typename T>
json memberJSON(const T& v) {
  return json(v);
}
// An empty optional is written as null rather than left out; read takes either as empty, so the
// value survives a round trip.
template <typename T>
json memberJSON(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// One member of a record's JSON form: its key and the field it maps to.
template <typename T, typename M>
struct Field {
  const char* key;
  // A pointer to member, so the same list entry serves to fill a record and to read a const one.
  M T::*member;
};
// Deduces both types from the argument, so the lists below need not spell them out.
template <typename T, typename M>
Field<T, M> field(const char* key, M T::*member) {
  return {key, member};
}

// Reads every member present and not null; writes every member, an empty optional as null.
template <typename T, typename... M>
void readFields(const json& j, T& v, const Field<T, M>&... f) {
  (read(j, f.key, v.*f.member), ...);
}
template <typename T, typename... M>
json writeFields(const T& v, const Field<T, M>&... f) {
  // Plain json sorts its keys, so the output follows the alphabet and not the order of the list.
  json j = json::object();
  ((j[f.key] = memberJSON(v.*f.member)), ...);
  return j;
}

}  // namespace

// The JSON form of a record, from the list of its members.
#define ZEMKO_GATEWAY_JSON(Type, ...)                                       \
  void from_json(const json& j, Type& v) { readFields(j, v, __VA_ARGS__); } \
  void to_json(json& j, const Type& v) { j = writeFields(v, __VA_ARGS__); }

// The type is compared exactly, so "HTTP" gets no scheme. An "http" entry shows no port even when
// PublicPort is set, and the container port does not appear in any form: port 5432 with public
// port 30432 gives "db.example:30432".
std::string ServiceEntry::Address() const {
  if (Type == "http") return "https://" + Hostname;
  if (PublicPort == 0) return Hostname;
  return Hostname + ":" + std::to_string(PublicPort);
}

// These stand outside the unnamed namespace because the header declares them and the lookup by
// argument type must find them. A key need not resemble its field: a service's Name is
// "service_name".
ZEMKO_GATEWAY_JSON(Project, field("name", &Project::Name), field("slug", &Project::Slug),
                   field("gateway_url", &Project::GatewayURL))
ZEMKO_GATEWAY_JSON(TaskStep, field("key", &TaskStep::Key), field("label", &TaskStep::Label))
ZEMKO_GATEWAY_JSON(TaskError, field("message", &TaskError::Message))
ZEMKO_GATEWAY_JSON(Task, field("state", &Task::State), field("active_step", &Task::ActiveStep),
                   field("steps", &Task::Steps), field("error", &Task::Error),
                   field("warnings", &Task::Warnings), field("retryable", &Task::Retryable))
ZEMKO_GATEWAY_JSON(Replicas, field("requested", &Replicas::Requested),
                   field("effective", &Replicas::Effective), field("observed", &Replicas::Observed))
ZEMKO_GATEWAY_JSON(Deployment, field("version", &Deployment::Version),
                   field("lifecycle", &Deployment::Lifecycle),
                   field("replicas", &Deployment::Replicas),
                   field("system_hold_reasons", &Deployment::SystemHoldReasons),
                   field("task", &Deployment::Task),
                   field("image_digest", &Deployment::ImageDigest))
ZEMKO_GATEWAY_JSON(ServiceEntry, field("port", &ServiceEntry::Port),
                   field("type", &ServiceEntry::Type), field("hostname", &ServiceEntry::Hostname),
                   field("public_port", &ServiceEntry::PublicPort))
ZEMKO_GATEWAY_JSON(ServiceMount, field("volume", &ServiceMount::Volume),
                   field("mount_path", &ServiceMount::MountPath))
ZEMKO_GATEWAY_JSON(ServiceSummary, field("service_name", &ServiceSummary::Name),
                   field("status", &ServiceSummary::Status))
ZEMKO_GATEWAY_JSON(ServiceDetail, field("service_name", &ServiceDetail::Name),
                   field("status", &ServiceDetail::Status), field("kind", &ServiceDetail::Kind),
                   field("deployment", &ServiceDetail::Deployment),
                   field("entries", &ServiceDetail::Entries),
                   field("mounts", &ServiceDetail::Mounts))
ZEMKO_GATEWAY_JSON(VolumeSummary, field("name", &VolumeSummary::Name),
                   field("size_gb", &VolumeSummary::SizeGB), field("state", &VolumeSummary::State),
                   field("mount_path", &VolumeSummary::MountPath),
                   field("service_name", &VolumeSummary::ServiceName))

}  // namespace zemko::platform::gateway
