/*
 * Talks to the platform's project API with a bearer token and works out which origin to talk to. A
 * call builds its path, escaping the names it puts in, then getJSON or postJSON sends the request
 * and turns a transport failure or a status outside 200 to 299 into an error, so decode and member
 * see only success bodies. A client holds just a base URL and a token, which the const request
 * methods leave unchanged. Done and Progress read a task already fetched and send nothing.
 */
#include "platform/gateway/client.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/http.h"
#include "base/quote.h"
#include "base/text.h"

namespace zemko::platform::gateway {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using nlohmann::json;

// Set on GET and POST alike; cancelling the context can end a request sooner.
constexpr std::chrono::seconds kRequestTimeout{30};

// Compiled once, on the first call. The initialisation of a function-local static is thread safe,
// and a const RE2 may be matched from several threads at once.
const RE2& projectNameRE() {
  static const RE2 re(kProjectNamePattern);
  return re;
}

// Decodes a 2xx body into T; any decoder complaint (an empty body included) is the cause.
template <typename T>
Result<T> decode(const std::string& path, const std::string& body) {
  try {
    // parse throws on malformed text and get on a value of the wrong type; both exceptions derive
    // from json::exception, so one handler covers them.
    return json::parse(body).get<T>();
  } catch (const json::exception& e) {
    return Fail(Errorf("decode {} response: {}", path, Error(e.what())));
  }
}

// Takes one member out of a wrapper object, such as the list in {"projects":[...],"count":1}. A
// missing or null member, or a body that is just null, gives a default T and no error.
template <typename T>
Result<T> member(const std::string& path, const std::string& body, const char* key) {
  try {
    json j = json::parse(body);
    T out{};
    if (j.is_object()) {
      auto it = j.find(key);
      if (it != j.end() && !it->is_null()) out = it->get<T>();
    } else if (!j.is_null()) {
      // Thrown rather than returned, so that the handler below adds the path as it does for parse
      // errors.
      throw json::type_error::create(302, "expected an object", &j);
    }
    return out;
  } catch (const json::exception& e) {
    return Fail(Errorf("decode {} response: {}", path, Error(e.what())));
  }
}

}  // namespace

std::string DefaultOrigin() { return NormalizeOrigin(ZEMKO_DEFAULT_PLATFORM_URL); }

std::string NormalizeOrigin(std::string_view origin) {
  return std::string(base::TrimTrailingSlashes(base::TrimSpace(origin)));
}

std::string EnvOrigin() {
  auto v = base::GetenvRaw("ZEMKO_PLATFORM_URL");
  return v ? NormalizeOrigin(*v) : std::string();
}

std::string Origin() {
  std::string o = EnvOrigin();
  return o.empty() ? DefaultOrigin() : o;
}

// Shared by reference. The text takes the pattern from the constant that the check uses, so
// message and rule cannot drift apart.
const Error& ErrInvalidProjectName() {
  static const Error e(fmt::format(
      "not a valid project name: must match {} (a lowercase letter, then lowercase letters, "
      "digits and dashes)",
      kProjectNamePattern));
  return e;
}

const Error& ErrProjectExists() {
  static const Error e("a project with that name already exists on this account");
  return e;
}

std::string PathEscape(std::string_view segment) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char matters: a negative value is not valid for isalnum and would index hex out of
  // range.
  for (unsigned char c : segment) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' ||
                c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits give the first digit and the low four the second: a space, 0x20,
      // becomes "%20".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Client NewAt(std::string_view origin, std::string access_token) {
  return Client(NormalizeOrigin(origin), std::move(access_token));
}

Client New(std::string access_token) { return NewAt(Origin(), std::move(access_token)); }

// Returns the body as raw text; the callers decode it, since they know the type.
Result<std::string> Client::getJSON(const base::Context& ctx, const std::string& path) const {
  base::HttpRequest req;
  req.method = "GET";
  req.url = base_url_ + path;
  req.timeout = kRequestTimeout;
  req.max_body = base::kMaxPlatformAnswer;
  req.headers.emplace_back("Authorization", "Bearer " + access_token_);
  auto resp = base::HttpDo(ctx, req);
  // No HTTP answer came. The cause is wrapped, so a network error or a cancellation can still be
  // found in the chain.
  if (!resp) return Fail(Errorf("cannot reach platform API at {}: {}", base_url_, resp.error()));
  if (resp->status < 200 || resp->status > 299) {
    return Fail(
        Error::WithPayload(fmt::format("GET {} returned {}: {}", path, resp->status, resp->body),
                           StatusError{resp->status}));
  }
  return std::move(resp->body);
}

// Hands back the status beside the result, because CreateProject gives 409 a meaning of its own.
std::pair<long, Result<std::string>> Client::postJSON(const base::Context& ctx,
                                                      const std::string& path,
                                                      const std::string& body) const {
  base::HttpRequest req;
  req.method = "POST";
  req.url = base_url_ + path;
  req.timeout = kRequestTimeout;
  req.max_body = base::kMaxPlatformAnswer;
  req.body = body;
  req.send_body = true;
  req.headers.emplace_back("Authorization", "Bearer " + access_token_);
  req.headers.emplace_back("Content-Type", "application/json");
  auto resp = base::HttpDo(ctx, req);
  if (!resp) {
    return {0, Fail(Errorf("cannot reach platform API at {}: {}", base_url_, resp.error()))};
  }
  if (resp->status < 200 || resp->status > 299) {
    return {resp->status, Fail(Error::WithPayload(fmt::format("POST {} returned {}: {}", path,
                                                              resp->status, resp->body),
                                                  StatusError{resp->status}))};
  }
  return {resp->status, std::move(resp->body)};
}

Result<std::vector<Project>> Client::ListProjects(const base::Context& ctx) const {
  const std::string path = "/api/projects";
  auto body = getJSON(ctx, path);
  if (!body) return Fail(body.error());
  return member<std::vector<Project>>(path, *body, "projects");
}

Result<Project> Client::CreateProject(const base::Context& ctx, const std::string& name) const {
  // Checked before sending, so a bad name costs no request. The pattern allows 1 to 63 characters.
  if (!RE2::FullMatch(name, projectNameRE())) {
    return Fail(Errorf("create project {}: {}", base::quote(name), ErrInvalidProjectName()));
  }
  const std::string path = "/api/projects";
  auto [status, body] = postJSON(ctx, path, json{{"name", name}}.dump());
  // Must come before the check of body: postJSON has already made a general status error of the
  // 409, which would hide that the name is taken.
  if (status == 409) {
    return Fail(Errorf("create project {}: {}", base::quote(name), ErrProjectExists()));
  }
  if (!body) return Fail(body.error());
  // The answer is the project itself, not a wrapper around it, hence decode and not member.
  return decode<Project>(path, *body);
}

Result<std::vector<ServiceSummary>> Client::ProjectServices(const base::Context& ctx,
                                                            const std::string& project) const {
  const std::string path = "/api/projects/" + PathEscape(project);
  auto body = getJSON(ctx, path);
  if (!body) return Fail(body.error());
  return member<std::vector<ServiceSummary>>(path, *body, "services");
}

Result<ServiceDetail> Client::Service(const base::Context& ctx, const std::string& project,
                                      const std::string& service) const {
  // Each name is escaped on its own, so a "/" inside one cannot add a path segment.
  const std::string path =
      "/api/projects/" + PathEscape(project) + "/services/" + PathEscape(service);
  auto body = getJSON(ctx, path);
  if (!body) return Fail(body.error());
  return decode<ServiceDetail>(path, *body);
}

Result<std::vector<VolumeSummary>> Client::ProjectVolumes(const base::Context& ctx,
                                                          const std::string& project) const {
  const std::string path = "/api/projects/" + PathEscape(project) + "/volumes";
  auto body = getJSON(ctx, path);
  if (!body) return Fail(body.error());
  return member<std::vector<VolumeSummary>>(path, *body, "volumes");
}

Result<Task> Client::DeploymentTask(const base::Context& ctx, const std::string& project,
                                    const std::string& service, int64_t deployment,
                                    const std::string& task_id) const {
  const std::string path =
      fmt::format("/api/projects/{}/services/{}/deployments/{}/tasks/{}", PathEscape(project),
                  PathEscape(service), deployment, PathEscape(task_id));
  auto body = getJSON(ctx, path);
  if (!body) return Fail(body.error());
  return member<Task>(path, *body, "task");
}

// The text is empty both on success and while under way, so the flag has to be read first.
std::pair<bool, std::string> Done(const std::optional<Task>& task) {
  if (!task) return {false, ""};
  const std::string& s = task->State;
  if (s == "queued" || s == "running") return {false, ""};
  if (s == "succeeded") return {true, ""};
  if (s == "failed") {
    // An empty message gets the fixed text below, because an empty failure text would read as
    // success.
    if (task->Error && !task->Error->Message.empty()) return {true, task->Error->Message};
    return {true, "the deployment task failed"};
  }
  if (s == "superseded") return {true, "a newer deployment superseded this one"};
  // A state not known here counts as ended with a failure, so a caller that polls until the end
  // does not wait on it forever.
  return {true, fmt::format("unknown task state {}", base::quote(s))};
}

// Tries the active step's label, then its key, then the state. With "pull" active and its label
// empty, the result is "pull".
std::string Progress(const std::optional<Task>& task) {
  if (!task) return "queued";
  for (const TaskStep& step : task->Steps) {
    if (step.Key == task->ActiveStep && !step.Label.empty()) return step.Label;
  }
  if (!task->ActiveStep.empty()) return task->ActiveStep;
  return task->State;
}

}  // namespace zemko::platform::gateway
