/*
 * Splits an image reference into registry host, path, tag and digest, and derives from them the
 * short name, the pull tag and the credential key. ParseReference settles the host first, then
 * checks for capitals, adds "library/" and matches the patterns. The accessors rely on that
 * normalised form and do no checks of their own.
 */
#include "artifact_engine/image/reference.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

namespace zemko::artifact_engine::image {

namespace {

constexpr std::string_view kHub = "docker.io";

const RE2& domainPattern() {
  static const RE2 re(
      R"((?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])(?:\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))*(?::[0-9]+)?)");
  return re;
}

// Path components, then an optional tag and an optional digest.
const RE2& remainderPattern() {
  // The three capturing groups are path, tag and digest, in the order in which ParseReference
  // receives them. A tag has at most 128 characters: one word character and up to 127 more.
  static const RE2 re(
      R"(([a-z0-9]+(?:(?:[._]|__|[-]+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|[-]+)[a-z0-9]+)*)*))"
      R"((?::([\w][\w.-]{0,127}))?)"
      R"((?:@([A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,}))?)");
  return re;
}

}  // namespace

std::string Reference::FamiliarName() const {
  if (Domain != kHub) return Domain + "/" + Path;
  // 8 is the length of "library/". "library/nginx" becomes "nginx", but "library/a/b" keeps its
  // prefix, since "a/b" would name a different repository.
  if (Path.starts_with("library/") && Path.find('/', 8) == std::string::npos) {
    return Path.substr(8);
  }
  return Path;
}

std::string Reference::PullTag() const {
  if (!Digest.empty()) return Digest;
  if (!Tag.empty()) return Tag;
  return "latest";
}

std::string Reference::CredentialKey() const {
  return Domain == kHub ? "https://index.docker.io/v1/" : Domain;
}

base::Result<Reference> ParseReference(std::string_view text) {
  static const RE2 kHexID("[a-f0-9]{64}");
  if (RE2::FullMatch(text, kHexID)) {
    return base::Fail(fmt::format(
        "invalid repository name ({}), cannot specify 64-byte hexadecimal strings", text));
  }
  // Split off the registry host the way the Docker tools do.
  std::string domain(kHub), remainder(text);
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view first = text.substr(0, slash);
    // A first part counts as a host only with a dot, a colon or the name "localhost"; "user/app"
    // therefore stays on Docker Hub.
    if (first == "localhost" || first.find_first_of(".:") != std::string_view::npos) {
      domain = std::string(first);
      remainder = std::string(text.substr(slash + 1));
    }
  }
  // Both spellings must become one, because the later comparisons and the credential key test for
  // "docker.io".
  if (domain == "index.docker.io") domain = kHub;
  std::string_view name_part = remainder;
  // The digest is cut off first, as it contains a colon of its own. The last colon left then
  // starts the tag; a registry port was already removed with the host.
  if (auto at = name_part.find('@'); at != std::string_view::npos)
    name_part = name_part.substr(0, at);
  if (auto colon = name_part.rfind(':'); colon != std::string_view::npos) {
    name_part = name_part.substr(0, colon);
  }
  // Checked ahead of the patterns to give the more specific message. Tags may contain capitals,
  // which is why they were cut off.
  if (std::any_of(name_part.begin(), name_part.end(),
                  [](char c) { return std::isupper(static_cast<unsigned char>(c)); })) {
    return base::Fail("invalid reference format: repository name must be lowercase");
  }
  if (domain == kHub && remainder.find('/') == std::string::npos)
    remainder = "library/" + remainder;

  std::string path, tag, digest;
  if (!RE2::FullMatch(domain, domainPattern()) ||
      !RE2::FullMatch(remainder, remainderPattern(), &path, &tag, &digest)) {
    return base::Fail("invalid reference format");
  }
  // The 1 stands for the slash between host and path; tag and digest do not count towards the
  // limit.
  if (domain.size() + 1 + path.size() > 255) {
    return base::Fail("repository name must not be more than 255 characters");
  }
  return Reference{domain, path, tag, digest};
}

}  // namespace zemko::artifact_engine::image
