#include "platform/backends/push.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/http.h"
#include "base/json_member.h"
#include "base/quote.h"
#include "engine/client.h"
#include "engine/images.h"
#include "engine/stream.h"

namespace zemko::platform::backends {

namespace {

// How often a push reports its bytes at most.
constexpr std::chrono::milliseconds kPushReport{250};

const RE2& digestPattern() {
  static const RE2 re("sha256:[0-9a-f]{64}");
  return re;
}
// Compiled when the program starts, as the pattern is fixed.
[[maybe_unused]] const RE2& kDigestPatternAtStart = digestPattern();

}  // namespace

base::Result<PlatformSpec> parsePlatform(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    parts.emplace_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) {
    return base::Fail(base::Errorf("invalid platform {} (want os/arch)", base::quote(text)));
  }
  return PlatformSpec{parts[0], parts[1], parts.size() > 2 ? parts[2] : ""};
}

std::string encodeRegistryAuth(std::string_view username, std::string_view password) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!username.empty()) j["username"] = username;
  if (!password.empty()) j["password"] = password;
  return base::Base64URLEncode(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                               true);
}

base::Result<std::string> drainPushEvents(const base::ByteStream& stream,
                                          const PushProgress& progress, LayerCount* layers) {
  std::string digest;
  std::optional<base::Error> failed;
  // Bytes sent per layer, from the daemon's "Pushing" lines; their sum is what was sent.
  std::map<std::string, uint64_t> layerBytes;
  uint64_t shownBytes = 0;
  const auto start = base::Clock::now();
  auto lastShown = start - kPushReport;
  auto report = [&](const nlohmann::json& j) {
    auto id = j.find("id");
    auto detail = j.find("progressDetail");
    if (id == j.end() || !id->is_string() || detail == j.end() || !detail->is_object()) return;
    auto current = detail->find("current");
    if (current == detail->end() || !current->is_number_unsigned()) return;
    layerBytes[id->get<std::string>()] = current->get<uint64_t>();
    uint64_t sum = 0;
    for (const auto& [layer, n] : layerBytes) sum += n;
    const auto now = base::Clock::now();
    if (sum == shownBytes || now - lastShown < kPushReport) return;
    shownBytes = sum;
    lastShown = now;
    progress(base::TransferLine("pushed", sum, now - start));
  };
  base::Status read = engine::ReadLines(stream, [&](std::string_view line) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return true;
    if (progress) report(j);
    std::string status, error, aux_digest, unused;
    if (!base::StringMember(j, "status", status) || !base::StringMember(j, "error", error))
      return true;
    if (auto d = j.find("errorDetail"); d != j.end() && !d->is_null()) {
      if (!d->is_object() || !base::StringMember(*d, "message", unused)) return true;
    }
    if (auto a = j.find("aux"); a != j.end() && !a->is_null()) {
      if (!a->is_object() || !base::StringMember(*a, "Tag", unused) ||
          !base::StringMember(*a, "Digest", aux_digest))
        return true;
      if (auto s = a->find("Size"); s != a->end() && !s->is_null() && !s->is_number_integer())
        return true;
    }
    if (!error.empty()) {
      failed =
          base::Error::WithPayload(fmt::format("push failed: {}", error), DaemonPushError{error});
      return false;
    }
    if (layers != nullptr && j.contains("id")) {
      if (status == "Pushed") ++layers->sent;
      if (status == "Layer already exists") ++layers->existing;
    }
    re2::StringPiece match;
    if (!aux_digest.empty() && RE2::PartialMatch(aux_digest, digestPattern())) {
      digest = aux_digest;
    } else if (RE2::PartialMatch(status, "(" + digestPattern().pattern() + ")", &match)) {
      digest = std::string(match);
    }
    return true;
  });
  if (failed) return base::Fail(*failed);
  if (!read) return base::Fail(base::Errorf("read push stream: {}", read.error()));
  // The last count, so that the step ends showing everything that was sent.
  if (progress && !layerBytes.empty()) {
    uint64_t sum = 0;
    for (const auto& [layer, n] : layerBytes) sum += n;
    if (sum != shownBytes) progress(base::TransferLine("pushed", sum, base::Clock::now() - start));
  }
  return digest;
}

namespace {

// The daemon's inspection of an image, or nullopt when it has no such image (or cannot say).
std::optional<engine::ImageInfo> inspectImage(const base::Context& ctx,
                                              const engine::Client& docker,
                                              const std::string& name) {
  auto info = engine::InspectImage(ctx, docker, name);
  if (!info) return std::nullopt;
  return *info;
}

// Removes the "zemko-build:" tags of an image the repository no longer points at: the builds of
// this service that a newer push replaced. The daemon deletes the image with its last tag unless
// a container still uses it. This is tidying up: every failure is ignored.
void removeReplacedBuildTags(const base::Context& ctx, const engine::Client& docker,
                             const std::string& replaced) {
  auto old = inspectImage(ctx, docker, replaced);
  if (!old) return;
  for (const std::string& tag : old->RepoTags) {
    // Podman names a short tag in full ("docker.io/library/zemko-build:…" or
    // "localhost/zemko-build:…"); Docker keeps it short.
    std::string_view name = tag;
    for (std::string_view prefix : {"docker.io/library/", "localhost/"}) {
      if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    }
    if (!name.starts_with("zemko-build:")) continue;
    (void)engine::RemoveImage(ctx, docker, tag);
  }
}

// Whether a host names this machine, where the daemon also speaks plain http to a registry.
bool loopbackHost(std::string_view authority) {
  std::string_view host = authority.substr(0, authority.rfind(':'));
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

// What the host says when asked as a container registry is: a registry answers GET /v2/ with 200,
// or 401 when it wants a login, and names its API version in a header. The answer of a host that
// is something else ("GET https://host/v2/ answered 404"), or nullopt when the host answers as a
// registry or gives no answer at all (then nothing can be said).
std::optional<std::string> notRegistryAnswer(const base::Context& ctx, std::string_view host) {
  std::vector<std::string> schemes = {"https"};
  if (loopbackHost(host)) schemes.push_back("http");
  for (const std::string& scheme : schemes) {
    base::HttpRequest req;
    req.url = scheme + "://" + std::string(host) + "/v2/";
    req.timeout = std::chrono::seconds(5);
    auto resp = base::HttpDo(ctx, req);
    if (!resp) continue;
    if (resp->status == 200 || resp->status == 401 ||
        !resp->header("Docker-Distribution-API-Version").empty()) {
      return std::nullopt;
    }
    return fmt::format("GET {} answered {}", req.url, resp->status);
  }
  return std::nullopt;
}

// A failed push to a host that does not answer as a container registry says so, naming the host;
// any other failure is returned as it is.
base::Error checkRegistry(const base::Context& ctx, std::string_view host, base::Error err) {
  if (ctx.Done()) return err;
  auto answer = notRegistryAnswer(ctx, host);
  if (!answer) return err;
  return base::Error::WithPayload(
      fmt::format("{} is not a container registry ({}) \u2014 set ZEMKO_REGISTRY_HOST to the "
                  "host of the project's registry\n{}",
                  base::quote(host), *answer, err.message()),
      NotARegistry{std::string(host)}, &err);
}

std::string imageID(const std::optional<engine::ImageInfo>& inspected) {
  return inspected ? inspected->Id : "";
}

}  // namespace

base::Result<std::string> Push(const base::Context& ctx, std::string_view registry_host,
                               std::string_view access_token, const std::string& local_image,
                               const std::string& repository, const std::string& platform,
                               const PushProgress& progress, bool* unchanged) {
  if (unchanged != nullptr) *unchanged = false;
  auto docker = engine::Client::FromEnv();
  if (!docker) return base::Fail(base::Errorf("docker client: {}", docker.error()));
  // Negotiates the API version; an unreachable daemon shows in the tag request below.
  (void)docker->Ping(ctx);

  const std::string repo = std::string(registry_host) + "/" + repository;
  const std::string target = repo + ":latest";
  // The image the repository's tag points at before this push: an earlier build of the service.
  const std::string previous = imageID(inspectImage(ctx, *docker, target));
  auto tagged = engine::TagImage(ctx, *docker, local_image, repo, "latest");
  if (!tagged)
    return base::Fail(base::Errorf("tag {} as {}: {}", local_image, target, tagged.error()));

  const std::string auth = access_token.empty()
                               ? encodeRegistryAuth("", "")
                               : encodeRegistryAuth("oauth2accesstoken", access_token);
  engine::PushRequest push{repo, "latest", "", auth};
  if (!platform.empty()) {
    auto p = parsePlatform(platform);
    if (!p) return base::Fail(p.error());
    // The Engine API's selector is an OCI platform in JSON; daemons before API 1.46 ignore it.
    nlohmann::ordered_json sel = {{"os", p->OS}, {"architecture", p->Architecture}};
    if (!p->Variant.empty()) sel["variant"] = p->Variant;
    push.Platform = sel.dump();
  }
  // The manifest the registry's tag names before the push, when it can say.
  const std::string held = unchanged != nullptr
                               ? engine::DistributionDigest(ctx, *docker, target, auth).value_or("")
                               : "";
  std::optional<base::Error> refused;
  LayerCount layers;
  base::Result<std::string> digest =
      drainPushEvents(engine::PushImage(ctx, *docker, std::move(push), refused), progress, &layers);
  if (refused) {
    return base::Fail(
        checkRegistry(ctx, registry_host,
                      base::Error::WithPayload(fmt::format("push {}: {}", target, *refused),
                                               DaemonPushError{refused->message()}, &*refused)));
  }
  if (!digest) return base::Fail(checkRegistry(ctx, registry_host, digest.error()));
  if (unchanged != nullptr) *unchanged = !held.empty() && held == *digest && layers.sent == 0;
  if (!previous.empty() && previous != imageID(inspectImage(ctx, *docker, target))) {
    removeReplacedBuildTags(ctx, *docker, previous);
  }
  return digest->empty() ? repository + ":latest" : *digest;
}

}  // namespace zemko::platform::backends
