/*
 * Talks to the Docker daemon over a unix socket, an SSH command or TCP with optional TLS. A client
 * starts at a default API version, and Ping settles the version that NewRequest puts into later
 * paths, so Ping should come before other requests. Do and Stream send those requests and turn
 * connection failures into errors that name the host. DaemonError turns the daemon's own error
 * replies into messages.
 */
#include "engine/client.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json_member.h"
#include "base/quote.h"
#include "engine/command_conn.h"
#include "engine/version.h"

namespace zemko::engine {

using base::Context;
using base::Error;
using base::Fail;
using base::HttpDo;
using base::HttpRequest;
using base::HttpResponse;
using base::NetworkError;
using base::Result;
using base::Status;

namespace {
// Applies to each request separately, so a Ping that also asks for the version may take about
// twice as long.
constexpr auto kPingTimeout = std::chrono::seconds(5);
}  // namespace

// Only reads settings and contacts nothing; the API version is not negotiated yet.
Result<Client> Client::FromEnv() {
  auto s = SettingsFromEnv();
  if (!s) return Fail(s.error());
  return Client(std::move(*s));
}

// The ping runs on the very client that is returned, so the caller gets it with the version
// already settled.
Result<Client> Client::Connect() {
  auto docker = FromEnv();
  if (!docker) return Fail(Errorf("docker client: {}", docker.error()));
  if (auto ping = docker->Ping(Context::Background()); !ping) return Fail(ping.error());
  return docker;
}

Client::Client(Settings s) : settings_(std::move(s)) {
  version_ =
      settings_.fixed_version.empty() ? std::string(kMaxAPIVersion) : settings_.fixed_version;
}

std::string Client::baseURL() const {
  if (!settings_.unix_socket.empty() || !settings_.ssh_host.empty()) {
    return "http://docker" + settings_.base_path;
  }
  std::string host = settings_.tcp_host.find(':') != std::string::npos
                         ? "[" + settings_.tcp_host + "]"
                         : settings_.tcp_host;
  return fmt::format("{}://{}:{}{}", settings_.tls ? "https" : "http", host, settings_.tcp_port,
                     settings_.base_path);
}

HttpRequest Client::NewRequest(std::string method, std::string_view path) const {
  HttpRequest req;
  req.method = std::move(method);
  req.url = fmt::format("{}/v{}{}", baseURL(), version_, path);
  req.unix_socket = settings_.unix_socket;
  if (!settings_.ssh_host.empty()) {
    // The command is built now and captured by value, so the dial function does not refer back to
    // this client.
    req.dial = [argv = SSHCommand(settings_)](const Context& ctx) {
      return DialCommand(ctx, argv);
    };
  }
  if (settings_.tls) {
    const base::TlsClientSettings tls = settings_.TlsClient();
    req.ca_file = tls.ca_file;
    req.cert_file = tls.cert_file;
    req.key_file = tls.key_file;
    req.verify_peer = tls.verify;
  }
  if (req.method == "POST") {
    req.send_body = true;
    req.headers.emplace_back("Content-Type", "text/plain");
  }
  return req;
}

// Refusal may be stated by the caller or found in the cause. That message leaves out the cause's
// text, while the general one includes it.
Error ConnectError(const Settings& s, const Error& cause, bool refused) {
  const NetworkError* n = cause.find<NetworkError>();
  if (refused || (n != nullptr && n->refused)) {
    return Error::Wrap(
        fmt::format("Cannot connect to the Docker daemon at {}. Is the docker daemon running?",
                    s.host),
        cause);
  }
  return Error::Wrap(
      fmt::format("error during connect to the Docker daemon at {}: {}", s.host, cause.message()),
      cause);
}

Result<HttpResponse> Client::Do(const Context& ctx, const HttpRequest& req) const {
  auto resp = HttpDo(ctx, req);
  // Once the context is done, the error is passed on unchanged, so a cancelled call is not
  // reported as an unreachable daemon.
  if (!resp && resp.error().find<NetworkError>() != nullptr && !ctx.Done()) {
    return Fail(ConnectError(settings_, resp.error()));
  }
  return resp;
}

Status Client::Ping(const Context& ctx) {
  auto [pctx, cancel] = WithTimeout(ctx, kPingTimeout);
  HttpRequest req = NewRequest("GET", "");
  req.url = baseURL() + "/_ping";
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPingTimeout);
  auto resp = HttpDo(pctx, req);
  cancel();
  if (!resp) {
    // Looks at the caller's context, not pctx: running into the ping timeout counts as a
    // connection failure, and only the caller's own cancellation is returned as it is.
    if (ctx.Done()) return Fail(resp.error());
    return Fail(ConnectError(settings_, resp.error()));
  }
  if (resp->status < 200 || resp->status > 299) return Fail(DaemonError(*resp));
  builder_version_ = base::TrimSpace(resp->header("Builder-Version"));
  // A version fixed in the settings is kept without comparing it to the daemon's.
  if (!settings_.fixed_version.empty()) return {};
  std::string theirs = resp->header("Api-Version");
  if (theirs.empty()) theirs = kFallbackAPIVersion;
  if (CompareVersions(theirs, kMinAPIVersion) < 0) {
    return Fail(VersionMismatchError(settings_.host, "", theirs));
  }
  if (CompareVersions(theirs, kMaxAPIVersion) <= 0) {
    version_ = theirs;
    return {};
  }
  // A daemon newer than this client may have dropped our versions; only its version answer
  // tells its minimum.
  version_ = std::string(kMaxAPIVersion);
  // NewRequest supplies the socket, SSH and TLS settings; the URL is then replaced because this
  // path carries no version prefix.
  HttpRequest vreq = NewRequest("GET", "");
  vreq.url = baseURL() + "/version";
  vreq.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPingTimeout);
  auto [vctx, vcancel] = WithTimeout(ctx, kPingTimeout);
  auto vresp = HttpDo(vctx, vreq);
  vcancel();
  // This check can only rule a daemon out on clear evidence. Without a usable answer the ping
  // still succeeds with kMaxAPIVersion.
  if (!vresp || vresp->status != 200) return {};
  auto v = nlohmann::json::parse(vresp->body, nullptr, false);
  std::string min;
  if (!v.is_object() || !base::StringMember(v, "MinAPIVersion", min) || min.empty()) return {};
  if (CompareVersions(min, kMaxAPIVersion) > 0) {
    return Fail(VersionMismatchError(settings_.host, min, theirs));
  }
  return {};
}

// Failures take two routes. One before any response, or a complete reply outside 2xx, goes into
// start_error and the return value is success; a transfer that breaks after the headers is
// returned as the status.
Status Client::Stream(const Context& ctx, const HttpRequest& req, const base::ByteSink& sink,
                      std::optional<Error>& start_error) const {
  HttpRequest r = req;
  long status = 0;
  bool sink_stopped = false;
  std::string error_body;
  r.on_headers = [&](long st, const base::Headers&) { status = st; };
  r.on_body = [&](std::string_view chunk) {
    // The body of an error reply is collected for the message and never reaches the sink.
    if (status < 200 || status > 299) {
      error_body.append(chunk);
      return true;
    }
    if (!sink(chunk)) {
      sink_stopped = true;
      return false;
    }
    return true;
  };
  auto resp = HttpDo(ctx, r);
  // Must come before the look at resp, since a stop asked for by the sink counts as success
  // however the cut transfer is reported.
  if (sink_stopped) return {};
  if (!resp) {
    // Still 0 means on_headers never ran, so no response had started.
    if (status == 0) {
      start_error = ctx.Done() ? resp.error() : ConnectError(settings_, resp.error());
      return {};
    }
    return Fail(resp.error());
  }
  if (resp->status < 200 || resp->status > 299) {
    HttpResponse failed = *resp;
    failed.body = std::move(error_body);
    start_error = DaemonError(failed);
  }
  return {};
}

// Prefers the "message" member of a JSON body, then the trimmed body itself. If that text is empty
// the status stands in: an empty 500 reply gives "Error response from daemon: status 500".
Error DaemonError(const HttpResponse& resp) {
  std::string msg;
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    msg = j["message"].get<std::string>();
  } else {
    msg = std::string(base::TrimSpace(resp.body));
  }
  if (msg.empty()) msg = fmt::format("status {}", resp.status);
  return Error("Error response from daemon: " + msg);
}

}  // namespace zemko::engine
