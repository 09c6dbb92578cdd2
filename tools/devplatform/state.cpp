/*
 * Keeps the platform's state in one JSON document and works out deployment progress from the clock
 * instead of running anything. Load replaces the in-memory document and Save writes it back, while
 * the project lookups return pointers into it, so callers hold the mutex for as long as they use
 * such a pointer. A deployment stores when its task was created and how it should end. TaskView
 * turns that and a given time into a state, and ServiceDetail builds on TaskView to describe a
 * service's newest deployment.
 */
#include "state.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace devplatform {

// Wall-clock time, not a steady clock, because created_ms is saved to disk and must still compare
// correctly after a restart.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

State::State(std::string path, Timing timing) : path_(std::move(path)), timing_(timing) {
  doc_ = json{{"projects", json::object()}, {"idempotency", json::object()}};
}

// A file that can't be opened counts as a first start: the result is "" and the empty document
// from the constructor stays. doc_ is replaced only after parsing and the "projects" check
// succeed, so an error leaves the previous document in place.
std::string State::Load() {
  std::ifstream f(path_);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  try {
    json j = json::parse(ss.str());
    if (!j.is_object() || !j.contains("projects")) return "state file has no projects";
    doc_ = std::move(j);
    if (!doc_.contains("idempotency")) doc_["idempotency"] = json::object();
    return "";
  } catch (const json::exception& e) {
    return std::string("parse ") + path_ + ": " + e.what();
  }
}

// The temporary file sits beside the target, so the rename stays within one filesystem and
// replaces the old file in one step. On failure the file at path_ keeps its earlier content. The
// temporary name is fixed, so two saves must not overlap.
bool State::Save() {
  const std::string text = doc_.dump(2);
  const std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure. The fsync comes before the rename so that the new name never
  // points to data not yet flushed.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // close() comes first in the expression so the descriptor is released even when the write
  // failed.
  ok = (::close(fd) == 0) && ok;
  return ok && ::rename(tmp.c_str(), path_.c_str()) == 0;
}

json* State::FindProject(const std::string& owner, const std::string& name_or_slug) {
  json* by_slug = nullptr;
  for (auto& [slug, p] : doc_["projects"].items()) {
    if (p["owner"] != owner) continue;
    if (p["name"] == name_or_slug) return &p;
    // Only remembered, since a later project of this owner may still match by name, which wins.
    if (slug == name_or_slug) by_slug = &p;
  }
  return by_slug;
}

json* State::ProjectBySlug(const std::string& slug) {
  auto& projects = doc_["projects"];
  auto it = projects.find(slug);
  return it == projects.end() ? nullptr : &*it;
}

// Needs "id" and "created_ms" in the task; other fields have defaults. With step 800 and
// created_ms 1000, the task is queued until 1799, verifies from 1800, schedules from 2600, rolls
// out from 3400 and ends at 4200.
json State::TaskView(const json& d, int64_t now) const {
  static const json kSteps = json::array({json{{"key", "verify"}, {"label", "Verifying image"}},
                                          json{{"key", "schedule"}, {"label", "Scheduling"}},
                                          json{{"key", "rollout"}, {"label", "Rolling out"}}});
  const json& t = d["task"];
  // A step length stored in the task overrides the configured one.
  const int64_t step = t.value("step_ms", timing_.step_ms);
  const int64_t elapsed = now - t["created_ms"].get<int64_t>();
  const std::string fault = t.value("fault", "");
  const std::string verify_error = t.value("verify_error", "");
  json view{{"id", t["id"]},     {"state", "queued"},
            {"active_step", ""}, {"steps", kSteps},
            {"error", nullptr},  {"warnings", t.value("warnings", json::array())},
            {"retryable", false}};
  auto fail = [&](const std::string& at, const std::string& msg, bool retryable) {
    view["state"] = "failed";
    view["active_step"] = at;
    view["error"] = json{{"message", msg}};
    view["retryable"] = retryable;
  };
  // Checked before the elapsed time, so a superseded task reports that even if it would have
  // finished by now.
  if (t.value("superseded", false)) {
    view["state"] = "superseded";
    return view;
  }
  if (elapsed < step) return view;
  if (elapsed < 2 * step) {
    view["state"] = "running";
    view["active_step"] = "verify";
    return view;
  }
  // Reached only after two full steps, so a verify error shows up once the verify phase has run
  // its time.
  if (!verify_error.empty()) {
    fail("verify", verify_error, false);
    return view;
  }
  if (elapsed < 3 * step) {
    view["state"] = "running";
    view["active_step"] = "schedule";
    return view;
  }
  // A "hang" fault keeps the task in rollout however much time passes.
  if (elapsed < 4 * step || fault == "hang") {
    view["state"] = "running";
    view["active_step"] = "rollout";
    return view;
  }
  if (fault == "fail") {
    fail("rollout", "rollout failed: the new version did not become healthy (injected fault)",
         true);
    return view;
  }
  view["state"] = "succeeded";
  return view;
}

// The service must exist in the project and have at least one deployment; the last one in the
// array is the one described.
json State::ServiceDetail(const json& project, const std::string& name, int64_t now) const {
  const json& svc = project["services"][name];
  const json& d = svc["deployments"].back();
  json task = TaskView(d, now);
  const std::string ts = task["state"];
  // value() returns a copy, which this const reference keeps alive until the function ends.
  const json& config = d["request"].value("config", json::object());
  std::string status = "deploying", lifecycle = "rolling_out";
  json replicas{{"requested", 1}, {"effective", 0}, {"observed", nullptr}};
  if (ts == "succeeded") {
    status = "running";
    lifecycle = "active";
    replicas = json{{"requested", 1}, {"effective", 1}, {"observed", 1}};
  } else if (ts == "failed") {
    status = "failed";
    lifecycle = "failed";
  } else if (ts == "superseded") {
    status = "deploying";
  }
  json entries = json::array();
  if (config.contains("public_ports") && config["public_ports"].is_array()) {
    for (const json& p : config["public_ports"]) {
      const int64_t port = p.value("port", 0);
      const std::string type = p.value("type", "http");
      // Service "api" in project "demo" gets "api--demo.localhost".
      const std::string host = name + "--" + project["slug"].get<std::string>() + ".localhost";
      entries.push_back(json{{"port", port},
                             {"type", type},
                             {"hostname", host},
                             {"public_port", type == "http" ? 0 : 20000 + port % 10000}});
    }
  }
  json mounts = json::array();
  if (config.contains("volume") && config["volume"].is_object()) {
    mounts.push_back(json{{"volume", config["volume"].value("name", "")},
                          {"mount_path", config["volume"].value("mount_path", "")}});
  }
  task.erase("id");
  return json{{"service_name", name},
              {"status", status},
              {"kind", config.value("kind", "web")},
              {"deployment", json{{"version", d["version"]},
                                  {"lifecycle", lifecycle},
                                  {"replicas", replicas},
                                  {"system_hold_reasons", json::array()},
                                  {"task", task},
                                  {"image_digest", d["request"].value("image_digest", "")}}},
              {"entries", entries},
              {"mounts", mounts}};
}

}  // namespace devplatform
