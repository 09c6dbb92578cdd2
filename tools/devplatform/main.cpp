// zemko-devplatform: a small local implementation of the platform's servers (the project API, the
// web application's sign-in page and the per-project gateways) over HTTPS on a loopback port.
//
//   zemko-devplatform --data DIR [--port N] [--registry HOST:PORT] [--email ADDR] [--step-ms N]
//
// It prints its origin on standard output once it accepts connections, and one line per request
// (method, path, status; never a query, header or body, so no token) on standard error.
//
// Signing in asks for the one-time code in DIR/signin.code (readable by its owner only, replaced
// after each sign-in), so that another user of the machine cannot take a token through the sign-in
// page. Request bodies above 1 MiB are refused.
#include <fmt/format.h>
#include <httplib.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "base/env.h"
#include "base/html.h"
#include "base/http.h"
#include "crypto.h"
#include "state.h"

namespace devplatform {
namespace {

namespace fs = std::filesystem;

struct Options {
  std::string data;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string registry;  // host:port of the registry pushed images are checked in
  std::string email = "dev@zemko.localhost";
  int64_t step_ms = 800;
  int64_t token_ttl = 24 * 3600;
};

// Requests carry small JSON documents and forms; anything larger is refused unread (413). Layers
// pushed through the registry relay under /v2/ may be larger, up to kMaxRelayBody.
constexpr size_t kMaxBody = 1 << 20;
constexpr size_t kMaxRelayBody = size_t{512} << 20;

// Fault injection, set through the admin endpoint.
struct Faults {
  std::mutex mu;
  int pass_requests = 0;    // the next K API or gateway requests pass before fail_requests
  int fail_requests = 0;    // the next N API or gateway requests answer 503
  int64_t delay_ms = 0;     // every API or gateway request waits this long first
  std::string next_task;    // "fail" or "hang" for the next deployment task
  std::string next_signin;  // "deny" for the next sign-in
  // While set, a deploy request is held on arrival (and "deploy request held" written to
  // standard error) until the fault is cleared, or for at most a minute: a request in flight.
  bool hold_deploy = false;
  std::condition_variable released;
  // How far the clock of deployment tasks has been moved ahead, so that a test can take a task
  // past its steps without waiting for them.
  std::atomic<int64_t> advanced_ms{0};
};

void replyJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void replyError(httplib::Response& res, int status, const std::string& message) {
  replyJSON(res, status, json{{"error", message}});
}

std::string bearer(const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : "";
}

bool isLoopbackURL(const std::string& uri) {
  static const RE2 re(
      R"(^http://(127\.0\.0\.1|localhost|\[::1\])(:[0-9]{1,5})?(/[^?#]*)?(\?[^#]*)?$)");
  return RE2::FullMatch(uri, re);
}

std::string slugFor(const std::string& name) { return name + "-" + zemko::base::RandomHex(3); }

// The sign-in page: it asks for the one-time code that only the local user who runs this server
// can read, and posts it back with the hand-off's parameters.
std::string signInPage(const std::string& redirect, const std::string& state,
                       const std::string& code_path, std::string_view problem) {
  std::string page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Sign in to the local "
      "platform</title></head>\n<body><h1>Sign in</h1>\n";
  if (!problem.empty())
    page += "<p><strong>" + zemko::base::HtmlEscape(problem) + "</strong></p>\n";
  page += "<form method=\"post\" action=\"/cli/auth\">\n<p><label>Sign-in code from " +
          zemko::base::HtmlEscape(code_path) +
          ": <input name=\"code\" autocomplete=\"off\" autofocus></label></p>\n"
          "<input type=\"hidden\" name=\"redirect_uri\" value=\"" +
          zemko::base::HtmlEscape(redirect) +
          "\">\n<input type=\"hidden\" name=\"state\" value=\"" + zemko::base::HtmlEscape(state) +
          "\">\n<p><button>Sign in</button></p>\n</form></body></html>\n";
  return page;
}

class Platform {
 public:
  Platform(Options opts, std::string origin, std::string jwt_key, std::string admin_key,
           std::string code_path, std::string code, State& state)
      : opts_(std::move(opts)),
        origin_(std::move(origin)),
        jwt_key_(std::move(jwt_key)),
        admin_key_(std::move(admin_key)),
        code_path_(std::move(code_path)),
        code_(std::move(code)),
        state_(state) {}

  void Routes(httplib::Server& s) {
    s.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return inject(req, res); });
    s.Get("/cli/auth", [this](const auto& req, auto& res) { signIn(req, res); });
    s.Post("/cli/auth", [this](const auto& req, auto& res) { signIn(req, res); });
    s.Get("/api/projects",
          [this](const auto& req, auto& res) { withUser(req, res, &Platform::listProjects); });
    s.Post("/api/projects",
           [this](const auto& req, auto& res) { withUser(req, res, &Platform::createProject); });
    s.Get(R"(/api/projects/([^/]+))",
          [this](const auto& req, auto& res) { withUser(req, res, &Platform::projectServices); });
    s.Get(R"(/api/projects/([^/]+)/volumes)",
          [this](const auto& req, auto& res) { withUser(req, res, &Platform::volumes); });
    s.Get(R"(/api/projects/([^/]+)/services/([^/]+))",
          [this](const auto& req, auto& res) { withUser(req, res, &Platform::service); });
    s.Get(R"(/api/projects/([^/]+)/services/([^/]+)/deployments/([0-9]+)/tasks/([^/]+))",
          [this](const auto& req, auto& res) { withUser(req, res, &Platform::task); });
    s.Post(R"(/gw/([^/]+)/deploy)",
           [this](const auto& req, auto& res) { withUser(req, res, &Platform::deploy); });
    // The project registry lives on the platform's own host, as a hosted platform's does: every
    // request under /v2/ is relayed to the registry given with --registry.
    const std::string v2 = R"(/v2/.*)";
    s.Get(v2, [this](const auto& req, auto& res) { relay(req, res); });
    s.Post(v2, [this](const auto& req, auto& res) { relay(req, res); });
    s.Put(v2, [this](const auto& req, auto& res) { relay(req, res); });
    s.Patch(v2, [this](const auto& req, auto& res) { relay(req, res); });
    s.Delete(v2, [this](const auto& req, auto& res) { relay(req, res); });
    s.Post("/admin/faults", [this](const auto& req, auto& res) { adminFaults(req, res); });
    s.Post("/admin/token", [this](const auto& req, auto& res) { adminToken(req, res); });
    s.Post("/admin/projects", [this](const auto& req, auto& res) { adminProject(req, res); });
    s.Get("/admin/state", [this](const auto& req, auto& res) { adminState(req, res); });
  }

  Faults& faults() { return faults_; }
  // The clock deployment tasks move by: the wall clock plus any advance a test asked for.
  int64_t taskNow() const { return NowMillis() + faults_.advanced_ms.load(); }

 private:
  using Handler = void (Platform::*)(const httplib::Request&, httplib::Response&, const json&);

  httplib::Server::HandlerResponse inject(const httplib::Request& req, httplib::Response& res) {
    // Bodies are read after this: one that is too large, or whose size is not announced, is
    // refused before a byte of it is read.
    if (!req.path.starts_with("/v2/")) {
      const bool chunked =
          req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
      const std::string length = req.get_header_value("Content-Length");
      if (chunked || (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > kMaxBody)) {
        res.status = 413;
        res.set_header("Connection", "close");  // the unread body ends the connection
        res.set_content("request body too large", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.path.starts_with("/admin/") || req.path == "/cli/auth" ||
        req.path.starts_with("/v2/")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    int64_t delay;
    bool fail = false;
    {
      std::lock_guard lock(faults_.mu);
      delay = faults_.delay_ms;
      if (faults_.pass_requests > 0) {
        --faults_.pass_requests;
      } else if (faults_.fail_requests > 0) {
        --faults_.fail_requests;
        fail = true;
      }
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (fail) {
      res.status = 503;
      res.set_content("service unavailable (injected fault)", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  json mintClaims(const std::string& email, int64_t ttl) const {
    const int64_t now = NowMillis() / 1000;
    return json{{"sub", "user:" + email},
                {"email", email},
                {"name", email.substr(0, email.find('@'))},
                {"iat", now},
                {"exp", now + ttl}};
  }

  // Checks a sign-in code and, when it is the current one, replaces it: each code signs in once.
  bool takeCode(const std::string& given) {
    std::lock_guard lock(code_mu_);
    if (code_.empty() || !SameSecret(given, code_)) return false;
    code_ = NewSignInCode(code_path_);
    return true;
  }

  // GET shows the page that asks for the sign-in code; the page posts the code back. A request of
  // either kind that carries the current code signs in; the page is sent again, with a 403, for a
  // wrong one. Anyone on the machine can reach this server, but only its own user can read the
  // code, so a token goes only to that user's browser.
  void signIn(const httplib::Request& req, httplib::Response& res) {
    const std::string redirect = req.get_param_value("redirect_uri");
    const std::string state = req.get_param_value("state");
    if (!isLoopbackURL(redirect)) {
      res.status = 400;
      res.set_content("redirect_uri must be an http URL on the loopback interface\n", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    if (!req.has_param("code")) {
      res.set_content(signInPage(redirect, state, code_path_, ""), "text/html; charset=utf-8");
      return;
    }
    if (!takeCode(std::string(zemko::base::TrimSpace(req.get_param_value("code"))))) {
      res.status = 403;
      res.set_content(signInPage(redirect, state, code_path_,
                                 "That is not the current sign-in code. Codes work once; read "
                                 "the file again."),
                      "text/html; charset=utf-8");
      return;
    }
    std::string deny;
    {
      std::lock_guard lock(faults_.mu);
      std::swap(deny, faults_.next_signin);
    }
    std::string query = "state=" + zemko::base::QueryEscape(state);
    if (deny == "deny") {
      query += "&error=access_denied&error_description=" +
               zemko::base::QueryEscape("the user declined the sign-in");
    } else {
      query += "&token=" + SignToken(jwt_key_, mintClaims(opts_.email, opts_.token_ttl));
    }
    res.status = 302;
    res.set_header("Location",
                   redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + query);
  }

  void withUser(const httplib::Request& req, httplib::Response& res, Handler h) {
    const std::string token = bearer(req);
    if (token.empty()) return replyError(res, 401, "missing bearer token");
    auto claims = VerifyToken(jwt_key_, token, NowMillis() / 1000);
    if (!claims) return replyError(res, 401, "invalid or expired token");
    (this->*h)(req, res, *claims);
  }

  json projectView(const json& p) const {
    return json{{"name", p["name"]},
                {"slug", p["slug"]},
                {"gateway_url", origin_ + "/gw/" + p["slug"].get<std::string>()}};
  }

  void listProjects(const httplib::Request&, httplib::Response& res, const json& user) {
    std::lock_guard lock(state_.mu());
    // Oldest first, as the account's project list is shown.
    std::vector<const json*> mine;
    for (auto& [slug, p] : state_.doc()["projects"].items()) {
      if (p["owner"] == user["sub"]) mine.push_back(&p);
    }
    std::sort(mine.begin(), mine.end(), [](const json* a, const json* b) {
      return a->value("seq", int64_t{0}) < b->value("seq", int64_t{0});
    });
    json list = json::array();
    for (const json* p : mine) list.push_back(projectView(*p));
    replyJSON(res, 200, json{{"projects", list}, {"count", list.size()}});
  }

  void createProject(const httplib::Request& req, httplib::Response& res, const json& user) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      return replyError(res, 400, "body must be an object with a \"name\"");
    }
    const std::string name = body["name"];
    static const RE2 rule("^[a-z][a-z0-9-]{0,62}$");
    if (!RE2::FullMatch(name, rule)) return replyError(res, 400, "invalid project name");
    std::lock_guard lock(state_.mu());
    for (auto& [slug, p] : state_.doc()["projects"].items()) {
      if (p["owner"] == user["sub"] && p["name"] == name) {
        return replyError(res, 409, "project \"" + name + "\" already exists");
      }
    }
    createProjectLocked(name, user["sub"].get<std::string>(), res);
  }

  // Stores a new project under a fresh slug and answers with it; the caller holds the lock.
  void createProjectLocked(const std::string& name, const std::string& owner,
                           httplib::Response& res) {
    std::string slug = slugFor(name);
    while (state_.ProjectBySlug(slug) != nullptr) slug = slugFor(name);
    json p{{"name", name},
           {"slug", slug},
           {"owner", owner},
           {"created_ms", NowMillis()},
           {"services", json::object()},
           {"volumes", json::object()},
           {"next_deployment", 1},
           {"seq", nextSeq()}};
    state_.doc()["projects"][slug] = p;
    if (!state_.Save()) return replyError(res, 500, "cannot save state");
    replyJSON(res, 201, projectView(p));
  }

  int64_t nextSeq() {
    int64_t seq = state_.doc().value("next_seq", int64_t{1});
    state_.doc()["next_seq"] = seq + 1;
    return seq;
  }

  json* project(const httplib::Request& req, httplib::Response& res, const json& user) {
    json* p = state_.FindProject(user["sub"], req.matches[1]);
    if (p == nullptr) replyError(res, 404, "project not found");
    return p;
  }

  void projectServices(const httplib::Request& req, httplib::Response& res, const json& user) {
    std::lock_guard lock(state_.mu());
    json* p = project(req, res, user);
    if (p == nullptr) return;
    json list = json::array();
    const int64_t now = taskNow();
    for (auto& [name, svc] : (*p)["services"].items()) {
      list.push_back(
          json{{"service_name", name}, {"status", state_.ServiceDetail(*p, name, now)["status"]}});
    }
    json out = projectView(*p);
    out["services"] = list;
    replyJSON(res, 200, out);
  }

  void volumes(const httplib::Request& req, httplib::Response& res, const json& user) {
    std::lock_guard lock(state_.mu());
    json* p = project(req, res, user);
    if (p == nullptr) return;
    json list = json::array();
    for (auto& [name, v] : (*p)["volumes"].items()) list.push_back(v);
    replyJSON(res, 200, json{{"volumes", list}});
  }

  void service(const httplib::Request& req, httplib::Response& res, const json& user) {
    std::lock_guard lock(state_.mu());
    json* p = project(req, res, user);
    if (p == nullptr) return;
    const std::string name = req.matches[2];
    if (!(*p)["services"].contains(name)) return replyError(res, 404, "service not found");
    replyJSON(res, 200, state_.ServiceDetail(*p, name, taskNow()));
  }

  void task(const httplib::Request& req, httplib::Response& res, const json& user) {
    std::lock_guard lock(state_.mu());
    json* p = project(req, res, user);
    if (p == nullptr) return;
    const std::string name = req.matches[2];
    const int64_t id = std::stoll(req.matches[3]);
    if (!(*p)["services"].contains(name)) return replyError(res, 404, "service not found");
    for (const json& d : (*p)["services"][name]["deployments"]) {
      if (d["id"] == id && d["task"]["id"] == req.matches[4].str()) {
        json view = state_.TaskView(d, taskNow());
        ++task_reads_[view["id"].get<std::string>()];
        view.erase("id");
        return replyJSON(res, 200, json{{"task", view}});
      }
    }
    replyError(res, 404, "task not found");
  }

  // Asks the registry whether the pushed manifest is there: under the service's own repository,
  // or under any other one, since services that run the same image share one push.
  std::string checkDigest(const std::string& repo, const std::string& digest) const {
    if (opts_.registry.empty()) return "";
    auto has = registryHas(repo, digest);
    if (!has) return "cannot check the image in the registry at " + opts_.registry;
    if (*has) return "";
    for (const std::string& other : registryRepositories()) {
      if (other == repo) continue;
      if (registryHas(other, digest).value_or(false)) return "";
    }
    return fmt::format("image {} of \"{}\" is not in the registry at {}", digest, repo,
                       opts_.registry);
  }

  // Whether repo holds the manifest `digest`; nullopt when the registry cannot be asked.
  std::optional<bool> registryHas(const std::string& repo, const std::string& digest) const {
    zemko::base::HttpRequest req;
    req.method = "HEAD";
    req.url = "http://" + opts_.registry + "/v2/" + repo + "/manifests/" + digest;
    req.timeout = std::chrono::seconds(10);
    req.headers = {{"Accept",
                    "application/vnd.docker.distribution.manifest.v2+json, "
                    "application/vnd.docker.distribution.manifest.list.v2+json, "
                    "application/vnd.oci.image.manifest.v1+json, "
                    "application/vnd.oci.image.index.v1+json"}};
    auto resp = zemko::base::HttpDo(zemko::base::Context::Background(), req);
    if (!resp) return std::nullopt;
    return resp->status == 200;
  }

  // The registry's repository names, read a page at a time; as many as it listed when it stops
  // answering.
  std::vector<std::string> registryRepositories() const {
    constexpr size_t kPage = 1000;  // the most a registry hands out at once by default
    std::vector<std::string> out;
    for (;;) {
      zemko::base::HttpRequest req;
      req.url = fmt::format("http://{}/v2/_catalog?n={}", opts_.registry, kPage);
      if (!out.empty()) req.url += "&last=" + zemko::base::QueryEscape(out.back());
      req.timeout = std::chrono::seconds(10);
      auto resp = zemko::base::HttpDo(zemko::base::Context::Background(), req);
      if (!resp || resp->status != 200) return out;
      json body = json::parse(resp->body, nullptr, false);
      if (!body.is_object() || !body.contains("repositories") || !body["repositories"].is_array())
        return out;
      size_t page = 0;
      for (const json& r : body["repositories"]) {
        if (!r.is_string()) continue;
        out.push_back(r.get<std::string>());
        ++page;
      }
      if (page < kPage) return out;
    }
  }

  void deploy(const httplib::Request& req, httplib::Response& res, const json& user) {
    {
      std::unique_lock lock(faults_.mu);
      if (faults_.hold_deploy) {
        std::fputs("deploy request held\n", stderr);
        std::fflush(stderr);
        faults_.released.wait_for(lock, std::chrono::minutes(1),
                                  [this] { return !faults_.hold_deploy; });
      }
    }
    const std::string slug = req.matches[1];
    const std::string key = req.get_header_value("Idempotency-Key");
    const std::string idem = user["sub"].get<std::string>() + "|" + slug + "|" + key;
    {
      std::lock_guard lock(state_.mu());
      json* p = state_.ProjectBySlug(slug);
      if (p == nullptr || (*p)["owner"] != user["sub"])
        return replyError(res, 404, "project not found");
      if (!key.empty() && state_.doc()["idempotency"].contains(idem)) {
        const json& first = state_.doc()["idempotency"][idem];
        res.status = first["status"];
        res.set_content(first["body"].get<std::string>(), "application/json");
        return;
      }
    }
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("target_name") || !body["target_name"].is_string() ||
        body["target_name"].get<std::string>().empty()) {
      return replyError(res, 400, "body must name a \"target_name\"");
    }
    const std::string name = body["target_name"];
    const std::string digest = body.value("image_digest", "");
    // The registry is asked before the state lock is taken: it may be slow.
    std::string verify_error = digest.empty() ? "" : checkDigest(name, digest);

    std::lock_guard lock(state_.mu());
    json* p = state_.ProjectBySlug(slug);
    if (p == nullptr) return replyError(res, 404, "project not found");
    if (!key.empty() && state_.doc()["idempotency"].contains(idem)) {
      const json& first = state_.doc()["idempotency"][idem];
      res.status = first["status"];
      res.set_content(first["body"].get<std::string>(), "application/json");
      return;
    }
    std::string fault;
    {
      std::lock_guard flock(faults_.mu);
      std::swap(fault, faults_.next_task);
    }
    const int64_t now = taskNow();
    json& services = (*p)["services"];
    if (!services.contains(name)) services[name] = json{{"deployments", json::array()}};
    json& deployments = services[name]["deployments"];
    int64_t version = 1;
    if (!deployments.empty()) {
      json& last = deployments.back();
      version = last["version"].get<int64_t>() + 1;
      std::string ls = state_.TaskView(last, now)["state"];
      if (ls == "queued" || ls == "running") last["task"]["superseded"] = true;
    }
    const int64_t id = (*p)["next_deployment"].get<int64_t>();
    (*p)["next_deployment"] = id + 1;
    json request{{"target_name", name},
                 {"config", body.value("config", json::object())},
                 {"image_digest", digest},
                 {"env", body.value("env", json::object())},
                 {"idempotency_key", key}};
    json task{{"id", "task-" + zemko::base::RandomHex(8)},
              {"created_ms", now},
              {"step_ms", opts_.step_ms},
              {"fault", fault},
              {"verify_error", verify_error},
              {"warnings", json::array()}};
    if (digest.empty())
      task["warnings"].push_back("no image digest was given; deploying the latest tag");
    deployments.push_back(
        json{{"id", id}, {"version", version}, {"request", request}, {"task", task}});
    const json& config = request["config"];
    if (config.contains("volume") && config["volume"].is_object()) {
      const json& v = config["volume"];
      const std::string vname = v.value("name", name + "-data");
      (*p)["volumes"][vname] = json{{"name", vname},
                                    {"size_gb", v.value("size_gb", 1)},
                                    {"state", "attached"},
                                    {"mount_path", v.value("mount_path", "")},
                                    {"service_name", name}};
    }
    json answer{{"deployment_id", id}, {"task", json{{"id", task["id"]}}}};
    if (!key.empty())
      state_.doc()["idempotency"][idem] = json{{"status", 202}, {"body", answer.dump()}};
    if (!state_.Save()) return replyError(res, 500, "cannot save state");
    replyJSON(res, 202, answer);
  }

  // Relays one registry request to the registry and its answer back. The registry builds the
  // URLs it hands out (upload locations) from the Host and X-Forwarded-Proto headers, so they
  // point back here. A HEAD is asked as a GET, so that the answer's Content-Length (a manifest's
  // size, which the pusher reads) is the body's own length when the server leaves the body out.
  void relay(const httplib::Request& req, httplib::Response& res) {
    if (opts_.registry.empty()) {
      return replyError(res, 404, "no registry: start zemko-devplatform with --registry");
    }
    zemko::base::HttpRequest out;
    out.method = req.method == "HEAD" ? "GET" : req.method;
    out.url = "http://" + opts_.registry + req.target;
    out.timeout = std::chrono::minutes(10);
    out.body = req.body;
    out.send_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    static const std::set<std::string> kHop = {
        "host",        "content-length", "transfer-encoding", "connection",
        "keep-alive",  "expect",         "accept-encoding",   "x-forwarded-proto",
        "remote_addr", "remote_port",    "local_addr",        "local_port"};
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (!kHop.contains(lower)) out.headers.emplace_back(name, value);
    }
    // A body sent without a type goes on without one (an empty value keeps the HTTP client from
    // adding its own form type, which the registry refuses for blob data).
    if (out.send_body && !req.has_header("Content-Type"))
      out.headers.emplace_back("Content-Type", "");
    out.headers.emplace_back("Host", req.get_header_value("Host"));
    out.headers.emplace_back("X-Forwarded-Proto", "https");
    auto answer = zemko::base::HttpDo(zemko::base::Context::Background(), out);
    if (!answer) return replyError(res, 502, "registry: " + answer.error().message());
    res.status = static_cast<int>(answer->status);
    std::string type = "application/octet-stream";
    const std::string upstream = "http://" + opts_.registry;
    for (const auto& [name, value] : answer->headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower == "content-type") {
        type = value;
      } else if (lower == "location" && value.starts_with(upstream)) {
        res.set_header(name, origin_ + value.substr(upstream.size()));
      } else if (lower != "content-length" && lower != "transfer-encoding" &&
                 lower != "connection" && lower != "keep-alive") {
        res.set_header(name, value);
      }
    }
    res.set_content(answer->body, type);
  }

  bool admin(const httplib::Request& req, httplib::Response& res) {
    if (bearer(req) != admin_key_) {
      replyError(res, 401, "admin key required");
      return false;
    }
    return true;
  }

  void adminFaults(const httplib::Request& req, httplib::Response& res) {
    if (!admin(req, res)) return;
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return replyError(res, 400, "body must be an object");
    std::lock_guard lock(faults_.mu);
    if (body.contains("pass_requests")) faults_.pass_requests = body["pass_requests"];
    if (body.contains("fail_requests")) faults_.fail_requests = body["fail_requests"];
    if (body.contains("delay_ms")) faults_.delay_ms = body["delay_ms"];
    if (body.contains("task")) faults_.next_task = body["task"];
    if (body.contains("signin")) faults_.next_signin = body["signin"];
    if (body.contains("advance_ms")) faults_.advanced_ms += body["advance_ms"].get<int64_t>();
    if (body.contains("hold_deploy")) {
      faults_.hold_deploy = body["hold_deploy"];
      faults_.released.notify_all();
    }
    replyJSON(res, 200,
              json{{"pass_requests", faults_.pass_requests},
                   {"fail_requests", faults_.fail_requests},
                   {"delay_ms", faults_.delay_ms},
                   {"task", faults_.next_task},
                   {"signin", faults_.next_signin}});
  }

  void adminToken(const httplib::Request& req, httplib::Response& res) {
    if (!admin(req, res)) return;
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) body = json::object();
    const std::string email = body.value("email", opts_.email);
    const int64_t ttl = body.value("ttl_seconds", opts_.token_ttl);
    res.set_header("Cache-Control", "no-store");
    replyJSON(res, 200, json{{"token", SignToken(jwt_key_, mintClaims(email, ttl))}});
  }

  // Adds a project to an account without the duplicate-name check, as when a project of the same
  // name is shared with the account from another team.
  void adminProject(const httplib::Request& req, httplib::Response& res) {
    if (!admin(req, res)) return;
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      return replyError(res, 400, "body must be an object with a \"name\"");
    }
    const std::string name = body["name"];
    const std::string owner = "user:" + body.value("email", opts_.email);
    std::lock_guard lock(state_.mu());
    createProjectLocked(name, owner, res);
  }

  void adminState(const httplib::Request& req, httplib::Response& res) {
    if (!admin(req, res)) return;
    std::lock_guard lock(state_.mu());
    json doc = state_.doc();
    doc["task_reads"] = task_reads_;
    replyJSON(res, 200, doc);
  }

  Options opts_;
  std::string origin_;
  std::string jwt_key_;
  std::string admin_key_;
  std::string code_path_;
  std::mutex code_mu_;
  std::string code_;  // the current sign-in code; empty when it could not be written
  State& state_;
  Faults faults_;
  std::map<std::string, int> task_reads_;  // reads of each deployment task by id, under state_.mu()
};

int usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "zemko-devplatform: %s\n", problem.c_str());
  std::fputs(
      "Usage: zemko-devplatform --data DIR [--port N] [--registry HOST:PORT] [--email ADDR] "
      "[--step-ms N] [--token-ttl SECONDS]\n",
      stderr);
  return 2;
}

int run(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "-h" || a == "--help") {
      usage("");
      return 0;
    }
    if (a != "--data" && a != "--port" && a != "--registry" && a != "--email" && a != "--step-ms" &&
        a != "--token-ttl") {
      return usage("unknown argument " + a);
    }
    if (!(v = value())) return usage(a + " needs a value");
    try {
      if (a == "--data") opts.data = *v;
      if (a == "--port") opts.port = std::stoi(*v);
      if (a == "--registry") opts.registry = *v;
      if (a == "--email") opts.email = *v;
      if (a == "--step-ms") opts.step_ms = std::stoll(*v);
      if (a == "--token-ttl") opts.token_ttl = std::stoll(*v);
    } catch (const std::exception&) {
      return usage("bad value for " + a);
    }
  }
  if (opts.data.empty()) return usage("--data is required");

  std::error_code ec;
  fs::create_directories(opts.data, ec);
  if (ec) return usage("cannot create " + opts.data + ": " + ec.message());
  if (auto e = CheckPrivate(
          opts.data, {"cert.pem", "key.pem", "jwt.key", "admin.key", "state.json", "signin.code"});
      !e.empty()) {
    std::fprintf(stderr, "zemko-devplatform: %s\n", e.c_str());
    return 1;
  }
  ::chmod(opts.data.c_str(), 0700);
  const std::string cert = (fs::path(opts.data) / "cert.pem").string();
  const std::string key = (fs::path(opts.data) / "key.pem").string();
  if (auto e = EnsureCertificate(cert, key); !e.empty()) return usage(e);
  const std::string jwt_key = LoadOrCreateSecret((fs::path(opts.data) / "jwt.key").string());
  const std::string admin_key = LoadOrCreateSecret((fs::path(opts.data) / "admin.key").string());
  const std::string code_path = (fs::path(opts.data) / "signin.code").string();
  std::string code = NewSignInCode(code_path);
  if (code.empty()) return usage("cannot write " + code_path);
  State state((fs::path(opts.data) / "state.json").string(), Timing{opts.step_ms});
  if (auto e = state.Load(); !e.empty()) return usage(e);

  // SIGINT and SIGTERM stop the server from a thread of their own.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  httplib::SSLServer server(cert.c_str(), key.c_str());
  if (!server.is_valid()) return usage("cannot load the TLS certificate");
  // An answer goes out in several writes; without this each exchange waits for the client's
  // delayed acknowledgement, some 40 ms, which a real platform does not add.
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(kMaxRelayBody);
  int port = opts.port == 0 ? server.bind_to_any_port(opts.host)
                            : (server.bind_to_port(opts.host, opts.port) ? opts.port : -1);
  if (port <= 0) return usage(fmt::format("cannot listen on {}:{}", opts.host, opts.port));
  const std::string origin = fmt::format("https://{}:{}", opts.host, port);
  Platform platform(opts, origin, jwt_key, admin_key, fs::canonical(code_path).string(), code,
                    state);
  platform.Routes(server);
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // The path only: queries, headers and bodies may hold tokens.
    std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    std::fflush(stderr);
  });

  std::jthread stopper([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    server.stop();
  });
  std::jthread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::printf("%s\n", origin.c_str());
  std::fflush(stdout);
  serving.join();
  if (stopper.joinable()) {
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  return 0;
}

}  // namespace
}  // namespace devplatform

int main(int argc, char** argv) { return devplatform::run(argc, argv); }
