/*
 * Checks digests against fixed SHA-256 values, and the stripping and shortening of text against
 * tables of inputs and expected results, including inputs that must come back unchanged.
 */
#include "artifact_engine/digest.h"

#include <gtest/gtest.h>

namespace zemko::artifact_engine {
namespace {

TEST(Sum, KnownVectors) {
  EXPECT_EQ(Sum(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sum("{}"), "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // The explicit length 2 keeps the zero byte from ending the string early. The result has 7 + 64
  // = 71 characters.
  EXPECT_EQ(Sum(std::string("\0\xff", 2)).size(), 71u);
}

TEST(Hex, StripsOnlyTheSha256Prefix) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"sha256:abc", "abc"}, {"md5:abc", "md5:abc"}, {"sha256:", ""}, {"", ""}, {"sha25", "sha25"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.in), c.want) << c.in;
}

// A full digest keeps 7 + 12 = 19 characters and a bare one 12. Characters after the twelfth are
// not examined, so the "zz" case is still shortened.
TEST(ShortDigest, Forms) {
  const std::string full = Sum("x");
  const std::string bare = Hex(full);
  struct Case {
    std::string in, want;
  } cases[] = {
      {full, full.substr(0, 19)},
      {bare, bare.substr(0, 12)},
      {"ABCDEF012345zz", "ABCDEF012345"},
      {"", ""},
      {"nginx:latest", "nginx:latest"},
      {"sha256:abc", "sha256:abc"},    // too short for the digest form, not hexadecimal
      {"abcdef01234", "abcdef01234"},  // 11 digits
      {"abcdef01234g5678", "abcdef01234g5678"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortDigest(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zemko::artifact_engine
