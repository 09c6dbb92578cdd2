/*
 * Computes SHA-256 digests as prefixed lowercase text, and strips or shortens such text. Sum
 * hashes one buffer and Hasher takes its input in pieces; both end in the same formatter, so equal
 * bytes give equal text. A Hasher keeps one OpenSSL context from construction to destruction.
 */
#include "artifact_engine/digest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace zemko::artifact_engine {

namespace {

// The high half of each byte comes first, so 0xe3 becomes "e3"; 32 bytes and the 7-character
// prefix give 71 characters.
Digest format(const unsigned char (&md)[SHA256_DIGEST_LENGTH]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  Digest out(kDigestPrefix);
  out.reserve(kDigestPrefix.size() + 2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : md) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace

Digest Sum(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return format(md);
}

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Hasher::Update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Ends the computation: the context is not set up again, so Update and Finish must not be called
// after it.
Digest Hasher::Finish() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return format(md);
}

std::string Hex(std::string_view digest) {
  if (digest.starts_with(kDigestPrefix)) return std::string(digest.substr(kDigestPrefix.size()));
  return std::string(digest);
}

std::string ShortDigest(std::string_view text) {
  constexpr size_t kShortLen = 12;
  // Needs at least 7 + 12 = 19 characters. A shorter prefixed text also fails the hexadecimal test
  // below, because of the "s", and comes back whole.
  if (text.size() >= kDigestPrefix.size() + kShortLen && text.starts_with(kDigestPrefix)) {
    return std::string(text.substr(0, kDigestPrefix.size() + kShortLen));
  }
  if (text.size() >= kShortLen && isHex(text.substr(0, kShortLen))) {
    return std::string(text.substr(0, kShortLen));
  }
  return std::string(text);
}

// Empty text counts as hexadecimal, so callers that need digits must check the length, as
// ShortDigest does.
bool isHex(std::string_view text) {
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

}  // namespace zemko::artifact_engine
