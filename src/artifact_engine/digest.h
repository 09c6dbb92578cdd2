// Content digests: "sha256:" followed by 64 lowercase hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace zemko::artifact_engine {

// A plain string: digests received from elsewhere (a daemon's manifest digest) are kept as they
// come; only digests computed here are guaranteed to have the sha256 form.
using Digest = std::string;

inline constexpr std::string_view kDigestPrefix = "sha256:";

// SHA-256 of the bytes as "sha256:" and 64 lowercase hexadecimal digits.
Digest Sum(std::string_view bytes);

// Streaming SHA-256 for content produced in pieces; Finish gives what Sum of the concatenation
// would.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::string_view bytes);
  Digest Finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// The digest without its "sha256:" prefix; any other text is returned unchanged.
std::string Hex(std::string_view digest);

// The form shown to people: "sha256:" and 12 digits for a digest, the first 12 digits of a bare
// hexadecimal identity, or the whole text when it is neither.
std::string ShortDigest(std::string_view text);

// True when every character is a hexadecimal digit of either case.
bool isHex(std::string_view text);

}  // namespace zemko::artifact_engine
