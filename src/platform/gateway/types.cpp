#include "platform/gateway/types.h"

#include <nlohmann/json.hpp>

namespace zemko::platform::gateway {
namespace {

using nlohmann::json;

// Reads j[key] into out when present and not null; a null or missing key leaves `out` as it was.
template <typename T>
void read(const json& j, const char* key, T& out) {
  if (!j.is_object()) {
    if (j.is_null()) return;
    throw json::type_error::create(302, "expected an object", &j);
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->template get<T>();
}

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

template <typename T>
json optional(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

std::string ServiceEntry::Address() const {
  if (Type == "http") return "https://" + Hostname;
  if (PublicPort == 0) return Hostname;
  return Hostname + ":" + std::to_string(PublicPort);
}

void from_json(const json& j, Project& v) {
  read(j, "name", v.Name);
  read(j, "slug", v.Slug);
  read(j, "gateway_url", v.GatewayURL);
}
void to_json(json& j, const Project& v) {
  j = json{{"name", v.Name}, {"slug", v.Slug}, {"gateway_url", v.GatewayURL}};
}

void from_json(const json& j, TaskStep& v) {
  read(j, "key", v.Key);
  read(j, "label", v.Label);
}
void to_json(json& j, const TaskStep& v) { j = json{{"key", v.Key}, {"label", v.Label}}; }

void from_json(const json& j, TaskError& v) { read(j, "message", v.Message); }
void to_json(json& j, const TaskError& v) { j = json{{"message", v.Message}}; }

void from_json(const json& j, Task& v) {
  read(j, "state", v.State);
  read(j, "active_step", v.ActiveStep);
  read(j, "steps", v.Steps);
  read(j, "error", v.Error);
  read(j, "warnings", v.Warnings);
  read(j, "retryable", v.Retryable);
}
void to_json(json& j, const Task& v) {
  j = json{{"state", v.State},           {"active_step", v.ActiveStep}, {"steps", v.Steps},
           {"error", optional(v.Error)}, {"warnings", v.Warnings},      {"retryable", v.Retryable}};
}

void from_json(const json& j, Replicas& v) {
  read(j, "requested", v.Requested);
  read(j, "effective", v.Effective);
  read(j, "observed", v.Observed);
}
void to_json(json& j, const Replicas& v) {
  j = json{
      {"requested", v.Requested}, {"effective", v.Effective}, {"observed", optional(v.Observed)}};
}

void from_json(const json& j, Deployment& v) {
  read(j, "version", v.Version);
  read(j, "lifecycle", v.Lifecycle);
  read(j, "replicas", v.Replicas);
  read(j, "system_hold_reasons", v.SystemHoldReasons);
  read(j, "task", v.Task);
  read(j, "image_digest", v.ImageDigest);
}
void to_json(json& j, const Deployment& v) {
  j = json{{"version", v.Version},     {"lifecycle", v.Lifecycle},
           {"replicas", v.Replicas},   {"system_hold_reasons", v.SystemHoldReasons},
           {"task", optional(v.Task)}, {"image_digest", v.ImageDigest}};
}

void from_json(const json& j, ServiceEntry& v) {
  read(j, "port", v.Port);
  read(j, "type", v.Type);
  read(j, "hostname", v.Hostname);
  read(j, "public_port", v.PublicPort);
}
void to_json(json& j, const ServiceEntry& v) {
  j = json{
      {"port", v.Port}, {"type", v.Type}, {"hostname", v.Hostname}, {"public_port", v.PublicPort}};
}

void from_json(const json& j, ServiceMount& v) {
  read(j, "volume", v.Volume);
  read(j, "mount_path", v.MountPath);
}
void to_json(json& j, const ServiceMount& v) {
  j = json{{"volume", v.Volume}, {"mount_path", v.MountPath}};
}

void from_json(const json& j, ServiceSummary& v) {
  read(j, "service_name", v.Name);
  read(j, "status", v.Status);
}
void to_json(json& j, const ServiceSummary& v) {
  j = json{{"service_name", v.Name}, {"status", v.Status}};
}

void from_json(const json& j, ServiceDetail& v) {
  read(j, "service_name", v.Name);
  read(j, "status", v.Status);
  read(j, "kind", v.Kind);
  read(j, "deployment", v.Deployment);
  read(j, "entries", v.Entries);
  read(j, "mounts", v.Mounts);
}
void to_json(json& j, const ServiceDetail& v) {
  j = json{{"service_name", v.Name}, {"status", v.Status},
           {"kind", v.Kind},         {"deployment", optional(v.Deployment)},
           {"entries", v.Entries},   {"mounts", v.Mounts}};
}

void from_json(const json& j, VolumeSummary& v) {
  read(j, "name", v.Name);
  read(j, "size_gb", v.SizeGB);
  read(j, "state", v.State);
  read(j, "mount_path", v.MountPath);
  read(j, "service_name", v.ServiceName);
}
void to_json(json& j, const VolumeSummary& v) {
  j = json{{"name", v.Name},
           {"size_gb", v.SizeGB},
           {"state", v.State},
           {"mount_path", optional(v.MountPath)},
           {"service_name", optional(v.ServiceName)}};
}

}  // namespace zemko::platform::gateway
