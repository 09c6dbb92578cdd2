/*
 * Turns image operations into Engine API requests on a Client and the answers back into values.
 * Inspecting, tagging, removing and the digest lookup go through exchange, which takes the whole
 * answer and makes an error of a non-2xx status. Push, pull and build prepare their request at
 * once but return a closure that sends it only when called with a sink. These closures hold the
 * context, the client and start_error by reference, so all three must outlive the stream.
 */
#include "engine/images.h"

#include <re2/re2.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/json_member.h"

namespace zemko::engine {

namespace {

// The whole answer of one exchange; a non-2xx answer is the daemon's error.
base::Result<base::HttpResponse> exchange(const base::Context& ctx, const Client& client,
                                          const base::HttpRequest& req) {
  auto resp = client.Do(ctx, req);
  // A failed exchange has no status to look at, so it skips this test and is returned as it is.
  if (resp && (resp->status < 200 || resp->status > 299)) return base::Fail(DaemonError(*resp));
  return resp;
}

// Collects the text elements of the array member `name`. A member that is missing, null or not an
// array gives an empty vector, and elements of other types are skipped: ["a", 1, "b"] gives a and
// b.
std::vector<std::string> texts(const nlohmann::json& j, const char* name) {
  std::vector<std::string> out;
  if (auto a = j.find(name); a != j.end() && a->is_array()) {
    for (const auto& v : *a) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// A streamed request through which the daemon talks to a registry: the platform, when one is
// asked for, and the registry credentials go with it.
base::ByteStream registryStream(const base::Context& ctx, const Client& client, std::string query,
                                const std::string& platform, const std::string& auth,
                                std::optional<base::Error>& start_error) {
  // The platform is joined with "&", so `query` must already hold a "?" and a first parameter, as
  // both the push and the pull paths do.
  if (!platform.empty()) query += "&platform=" + base::QueryEscape(platform);
  base::HttpRequest http = client.NewRequest("POST", query);
  http.headers.emplace_back("X-Registry-Auth", auth);
  return [&ctx, &client, http = std::move(http), &start_error](const base::ByteSink& sink) {
    return client.Stream(ctx, http, sink, start_error);
  };
}

}  // namespace

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned: isalnum is undefined for negative values, and c >> 4 must stay
  // within 0 to 15 to index kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) ||
        std::string_view("-._~:/@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // The high half of the byte comes first: "?" is 0x3F and becomes "%3F", so it cannot start a
      // query within the path.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<ImageInfo> InspectImage(const base::Context& ctx, const Client& client,
                                     std::string_view name) {
  auto resp =
      exchange(ctx, client, client.NewRequest("GET", "/images/" + PathEscape(name) + "/json"));
  if (!resp) return base::Fail(resp.error());
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
  // takes the same error path as a wrong shape. The order of the tests matters: j["Id"] throws on
  // a value such as an array and would insert a null for a missing key.
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  if (!j.is_object() || !j.contains("Id") || !j["Id"].is_string()) {
    return base::Fail(
        base::Error::WithPayload("unexpected answer from the daemon", UnexpectedAnswer{}));
  }
  return ImageInfo{j["Id"].get<std::string>(), texts(j, "RepoTags"), texts(j, "RepoDigests")};
}

base::Status TagImage(const base::Context& ctx, const Client& client, std::string_view image,
                      std::string_view repo, std::string_view tag) {
  // The image is part of the path and goes through PathEscape, while repo and tag are query values
  // and go through QueryEscape.
  auto resp = exchange(ctx, client,
                       client.NewRequest("POST", "/images/" + PathEscape(image) +
                                                     "/tag?repo=" + base::QueryEscape(repo) +
                                                     "&tag=" + base::QueryEscape(tag)));
  if (!resp) return base::Fail(resp.error());
  return {};
}

base::Status RemoveImage(const base::Context& ctx, const Client& client, std::string_view name) {
  auto resp = exchange(ctx, client, client.NewRequest("DELETE", "/images/" + PathEscape(name)));
  if (!resp) return base::Fail(resp.error());
  return {};
}

base::Result<std::string> DistributionDigest(const base::Context& ctx, const Client& client,
                                             std::string_view reference, std::string_view auth) {
  base::HttpRequest req =
      client.NewRequest("GET", "/distribution/" + PathEscape(reference) + "/json");
  req.headers.emplace_back("X-Registry-Auth", std::string(auth));
  auto resp = exchange(ctx, client, req);
  if (!resp) return base::Fail(resp.error());
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  // Unlike in InspectImage, an answer of the wrong shape is no error here: callers get a success
  // holding "" and must test for it. Errors come only from the exchange itself.
  if (!j.is_object()) return std::string();
  auto desc = j.find("Descriptor");
  if (desc == j.end() || !desc->is_object()) return std::string();
  std::string digest;
  if (!base::StringMember(*desc, "digest", digest)) return std::string();
  // Compiled once, on first use. FullMatch needs the whole text to fit, so a digest passes only
  // with exactly 71 characters, 7 for "sha256:" and 64 lowercase hex digits; another algorithm or
  // uppercase digits give "".
  static const RE2 kDigest("sha256:[0-9a-f]{64}");
  return RE2::FullMatch(digest, kDigest) ? digest : std::string();
}

base::ByteStream PushImage(const base::Context& ctx, const Client& client, PushRequest req,
                           std::optional<base::Error>& start_error) {
  return registryStream(
      ctx, client,
      "/images/" + PathEscape(req.Repository) + "/push?tag=" + base::QueryEscape(req.Tag),
      req.Platform, req.RegistryAuth, start_error);
}

base::ByteStream PullImage(const base::Context& ctx, const Client& client, PullRequest req,
                           std::optional<base::Error>& start_error) {
  return registryStream(ctx, client,
                        "/images/create?fromImage=" + base::QueryEscape(req.Image) +
                            "&tag=" + base::QueryEscape(req.Tag),
                        req.Platform, req.RegistryAuth, start_error);
}

base::ByteStream BuildImage(const base::Context& ctx, const Client& client, BuildRequest req,
                            std::optional<base::Error>& start_error) {
  auto json = [](const nlohmann::json& j) {
    // Writes compact JSON, an object for the build arguments and an array for the cache sources.
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    return base::QueryEscape(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  std::string q = "/build?t=" + base::QueryEscape(req.Tag) +
                  "&rm=1&forcerm=1&dockerfile=" + base::QueryEscape(req.Dockerfile) +
                  "&target=" + base::QueryEscape(req.Target);
  if (!req.Platform.empty()) q += "&platform=" + base::QueryEscape(req.Platform);
  if (!req.BuildArgs.empty()) q += "&buildargs=" + json(req.BuildArgs);
  // CacheFrom is read only inside this branch, so a build without a session ignores it.
  if (!req.SessionID.empty()) {
    q += "&session=" + base::QueryEscape(req.SessionID) + "&remote=client-session&version=2";
    if (!req.CacheFrom.empty()) q += "&cachefrom=" + json(req.CacheFrom);
  }
  base::HttpRequest http = client.NewRequest("POST", q);
  // Assigns the whole header list instead of adding to it, so anything put into it earlier is
  // dropped.
  http.headers = {{"Content-Type", "application/x-tar"}};
  // A BuildKit build sends no body: with one, the daemon holds back the whole build stream,
  // errors included.
  if (req.SessionID.empty()) http.body_source = std::move(req.Body);
  return [&ctx, &client, http = std::move(http), &start_error](const base::ByteSink& sink) {
    return client.Stream(ctx, http, sink, start_error);
  };
}

// Calls Do directly because exchange would turn a refusal into an error, and here a refusal is an
// answer: 400 or 500 gives true, 404 gives false. Only a failed exchange is an error, so an
// unreachable daemon is not mistaken for one without sessions.
base::Result<bool> ServesSessions(const base::Context& ctx, const Client& client) {
  auto resp = client.Do(ctx, client.NewRequest("POST", "/session"));
  if (!resp) return base::Fail(resp.error());
  return resp->status != 404;
}

}  // namespace zemko::engine
