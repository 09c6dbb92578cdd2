/*
 * Turns a deployment into an authenticated JSON POST to a project's gateway, and hands image
 * pushes on to backends::Push with the stored registry host and token. Deploy builds one body and
 * one key, then runs requestJSONHeaders inside base::Retry; the status code which that call writes
 * decides whether another attempt follows. A successful answer is parsed to generic JSON first and
 * converted by from_json only after the retries are over. Exceptions thrown while dumping, parsing
 * or converting JSON are caught in the Client methods and returned as failed results.
 */
#include "platform/backends/client.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/retry.h"
#include "base/text.h"
#include "platform/backends/push.h"

namespace zemko::platform::backends {

nlohmann::ordered_json ToJSON(const DeployRequest& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["target_name"] = r.TargetName;
  // A caller's {} arrives here as a null value, so it is replaced by an empty object to keep
  // "config":null out of the request.
  j["config"] = r.Config.is_null() ? nlohmann::ordered_json::object() : r.Config;
  if (!r.ImageDigest.empty()) j["image_digest"] = r.ImageDigest;
  if (!r.Env.empty()) j["env"] = r.Env;
  return j;
}

// Absent or null members keep their defaults and unknown members are ignored, so {"task":null}
// gives an empty ID. A task that is no object, or an id that is no string, throws, and Deploy
// turns that into an error.
void from_json(const nlohmann::json& j, DeployResponse& v) {
  if (!j.is_object())
    throw nlohmann::json::type_error::create(302, "deploy response is no object", &j);
  if (auto it = j.find("deployment_id"); it != j.end() && !it->is_null()) {
    v.DeploymentID = it->get<int64_t>();
  }
  if (auto it = j.find("task"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw nlohmann::json::type_error::create(302, "task is no object", &*it);
    if (auto id = it->find("id"); id != it->end() && !id->is_null()) {
      v.Task.ID = id->get<std::string>();
    }
  }
}

Client New(std::string_view api_url, std::string_view registry_host, std::string access_token) {
  Client c;
  // Request paths start with "/", so a slash kept here would give "//deploy".
  c.api_url_ = std::string(base::TrimTrailingSlashes(api_url));
  c.registry_host_ = std::string(base::TrimTrailingSlashes(registry_host));
  c.access_token_ = std::move(access_token);
  return c;
}

base::Result<std::string> newIdempotencyKey() {
  std::string b = base::RandomBytes(16);
  // Byte 6 keeps its low four bits under a fixed 4 (0xff becomes 0x4f), and byte 8 keeps its low
  // six bits under binary 10 (0xff becomes 0xbf).
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string_view v(b);
  return fmt::format("{}-{}-{}-{}-{}", base::HexEncode(v.substr(0, 4)),
                     base::HexEncode(v.substr(4, 2)), base::HexEncode(v.substr(6, 2)),
                     base::HexEncode(v.substr(8, 2)), base::HexEncode(v.substr(10, 6)));
}

base::Status Client::requestJSONHeaders(const base::Context& ctx, const std::string& method,
                                        const std::string& path, const base::Headers& extra,
                                        const nlohmann::ordered_json* body, nlohmann::json* result,
                                        long* status) const {
  // Cleared before anything can fail: after a 503, an attempt that gets no answer would otherwise
  // leave the old 503 behind, and Deploy would take it for a busy gateway.
  if (status != nullptr) *status = 0;
  base::HttpRequest req;
  req.method = method;
  req.url = api_url_ + path;
  req.timeout = kRequestTimeout;
  req.max_body = base::kMaxPlatformAnswer;
  // A POST, PUT or PATCH without a body still says "Content-Length: 0": servers and proxies may
  // refuse such a request when it states no length (411).
  req.send_body = method == "POST" || method == "PUT" || method == "PATCH";
  // Replaces instead of adding, comparing names without regard to case, so a name ends up in the
  // list once. The size check comes first because std::equal reads as many characters of name as
  // h.first has.
  auto setHeader = [&req](const std::string& name, const std::string& value) {
    std::erase_if(req.headers, [&](const auto& h) {
      return h.first.size() == name.size() &&
             std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
             });
    });
    req.headers.emplace_back(name, value);
  };
  if (body != nullptr) {
    try {
      // dump() throws on strings that are not valid UTF-8, so such a body fails before anything is
      // sent.
      req.body = body->dump();
    } catch (const nlohmann::json::exception& e) {
      return base::Fail(e.what());
    }
    req.send_body = true;
    setHeader("Content-Type", "application/json");
  }
  if (!access_token_.empty()) setHeader("Authorization", "Bearer " + access_token_);
  // Applied last so that a caller's header wins over the Content-Type and Authorization set above.
  for (const auto& [name, value] : extra) setHeader(name, value);

  auto resp = base::HttpDo(ctx, req);
  if (!resp) return base::Fail(base::Errorf("cannot reach API at {}: {}", req.url, resp.error()));
  if (status != nullptr) *status = resp->status;
  if (resp->status >= 200 && resp->status <= 299) {
    // An empty 2xx body is a success that leaves *result untouched; a body that is not JSON fails
    // in spite of the 2xx status.
    if (result != nullptr && !resp->body.empty()) {
      try {
        *result = nlohmann::json::parse(resp->body);
      } catch (const nlohmann::json::exception& e) {
        return base::Fail(e.what());
      }
    }
    return {};
  }
  // The status also travels as a payload, so a caller can test it without reading the message
  // text.
  return base::Fail(base::Error::WithPayload(
      fmt::format("{} {} returned {}: {}", method, path, resp->status, resp->body),
      base::HttpStatus{resp->status}));
}

base::Result<std::string> Client::Push(const base::Context& ctx, const std::string& local_image,
                                       const std::string& repository, const std::string& platform,
                                       const PushProgress& progress, bool* unchanged) const {
  return backends::Push(ctx, registry_host_, access_token_, local_image, repository, platform,
                        progress, unchanged);
}

// One list for the whole process, returned by reference so that a change applies to later deploys.
// Its length sets the number of retries: two waits allow three attempts.
std::vector<std::chrono::milliseconds>& deployRetryBackoff() {
  static std::vector<std::chrono::milliseconds> waits = {std::chrono::milliseconds(500),
                                                         std::chrono::milliseconds(1500)};
  return waits;
}

base::Result<DeployResponse> Client::Deploy(const base::Context& ctx, const std::string& target,
                                            const nlohmann::ordered_json& config,
                                            const std::string& image_digest,
                                            const std::map<std::string, std::string>& env) const {
  auto key = newIdempotencyKey();
  if (!key) return base::Fail(key.error());
  nlohmann::ordered_json body = ToJSON(DeployRequest{target, config, image_digest, env});
  nlohmann::json answer;
  // A gateway that answers 502, 503 or 504 did not take the request in; sending it again with the
  // same key is safe, since the key makes a second delivery of one request count once.
  long status = 0;
  base::Status st = base::Retry(
      ctx, base::RetryPolicy{deployRetryBackoff(), std::nullopt},
      [&] {
        return requestJSONHeaders(ctx, "POST", "/deploy", {{"Idempotency-Key", *key}}, &body,
                                  &answer, &status);
      },
      [&](const base::Error&) { return status == 502 || status == 503 || status == 504; });
  // The check above looks at status, not at the error, so a 500 or a missing answer (0) ends the
  // attempts at once.
  if (!st) return base::Fail(st.error());
  DeployResponse out;
  // Still null after an empty body, which counts as a default response; from_json would reject it
  // as no object.
  if (answer.is_null()) return out;
  try {
    out = answer.get<DeployResponse>();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  return out;
}

}  // namespace zemko::platform::backends
