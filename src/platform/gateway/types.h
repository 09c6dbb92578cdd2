// Records read from and sent to the platform's project API, with their JSON forms.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zemko::platform::gateway {

struct Project {
  std::string Name;        // "name"
  std::string Slug;        // "slug"
  std::string GatewayURL;  // "gateway_url": base URL of the project's own gateway
};

struct TaskStep {
  std::string Key;    // "key"
  std::string Label;  // "label"
};

struct TaskError {
  std::string Message;  // "message"
};

// A deployment task. State is "queued", "running", "succeeded", "failed" or "superseded".
struct Task {
  std::string State;                  // "state"
  std::string ActiveStep;             // "active_step": key of the step under way
  std::vector<TaskStep> Steps;        // "steps"
  std::optional<TaskError> Error;     // "error", null when absent
  std::vector<std::string> Warnings;  // "warnings"
  bool Retryable = false;             // "retryable"
};

struct Replicas {
  int64_t Requested = 0;            // "requested"
  int64_t Effective = 0;            // "effective"
  std::optional<int64_t> Observed;  // "observed"; nullopt means not observed
};

struct Deployment {
  int64_t Version = 0;                         // "version"
  std::string Lifecycle;                       // "lifecycle"
  gateway::Replicas Replicas;                  // "replicas"
  std::vector<std::string> SystemHoldReasons;  // "system_hold_reasons"
  std::optional<gateway::Task> Task;           // "task", null when absent
  std::string ImageDigest;  // "image_digest": the image it runs, "" when the platform names none
};

// One way into a service.
struct ServiceEntry {
  int64_t Port = 0;        // "port": the container port
  std::string Type;        // "type": "http" or another exposure type
  std::string Hostname;    // "hostname"
  int64_t PublicPort = 0;  // "public_port", 0 when none

  // "https://" + Hostname for "http" entries; otherwise Hostname, with ":" + PublicPort when set.
  std::string Address() const;
};

struct ServiceMount {
  std::string Volume;     // "volume"
  std::string MountPath;  // "mount_path"
};

struct ServiceSummary {
  std::string Name;    // "service_name"
  std::string Status;  // "status"
};

struct ServiceDetail {
  std::string Name;                               // "service_name"
  std::string Status;                             // "status"
  std::string Kind;                               // "kind"
  std::optional<gateway::Deployment> Deployment;  // "deployment", null when absent
  std::vector<ServiceEntry> Entries;              // "entries"
  std::vector<ServiceMount> Mounts;               // "mounts"
};

struct VolumeSummary {
  std::string Name;                        // "name"
  int64_t SizeGB = 0;                      // "size_gb"
  std::string State;                       // "state"
  std::optional<std::string> MountPath;    // "mount_path", null when not attached
  std::optional<std::string> ServiceName;  // "service_name", null when not attached
};

// JSON forms. Decoding is lenient as the API promises: a missing key leaves the field empty or
// zero, keys the record does not name are ignored; a value of the wrong type is a decode error.
void from_json(const nlohmann::json& j, Project& v);
void to_json(nlohmann::json& j, const Project& v);
void from_json(const nlohmann::json& j, TaskStep& v);
void to_json(nlohmann::json& j, const TaskStep& v);
void from_json(const nlohmann::json& j, TaskError& v);
void to_json(nlohmann::json& j, const TaskError& v);
void from_json(const nlohmann::json& j, Task& v);
void to_json(nlohmann::json& j, const Task& v);
void from_json(const nlohmann::json& j, Replicas& v);
void to_json(nlohmann::json& j, const Replicas& v);
void from_json(const nlohmann::json& j, Deployment& v);
void to_json(nlohmann::json& j, const Deployment& v);
void from_json(const nlohmann::json& j, ServiceEntry& v);
void to_json(nlohmann::json& j, const ServiceEntry& v);
void from_json(const nlohmann::json& j, ServiceMount& v);
void to_json(nlohmann::json& j, const ServiceMount& v);
void from_json(const nlohmann::json& j, ServiceSummary& v);
void to_json(nlohmann::json& j, const ServiceSummary& v);
void from_json(const nlohmann::json& j, ServiceDetail& v);
void to_json(nlohmann::json& j, const ServiceDetail& v);
void from_json(const nlohmann::json& j, VolumeSummary& v);
void to_json(nlohmann::json& j, const VolumeSummary& v);

}  // namespace zemko::platform::gateway
