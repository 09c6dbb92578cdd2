/*
 * Checks the canonical and indented encoders and the Document wrapper against exact expected text.
 * Small tables pin the number layout, the string escapes and the member order. Digest tests
 * compare the streaming path with a sum taken over bytes encoded in one piece, and a seeded random
 * run reads numbers back to prove that no bits are lost.
 */
#include "artifact_engine/document/document.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace zemko::artifact_engine::document {
namespace {

using nlohmann::json;

// Returns the canonical text of a number the encoder must accept. A refusal is recorded but does
// not stop the test, and the caller then compares an empty string, since nothing is appended on
// error.
std::string number(double v) {
  std::string out;
  auto st = AppendCanonicalNumber(out, v);
  EXPECT_TRUE(st.has_value());
  return out;
}

// Covers both sides of each layout threshold. For 1.5e-6 the digits are "15" and the exponent is
// -6, so "0." is followed by five zeros and then "15". 1e20 is the digit "1" padded with twenty
// zeros, while 1e21 switches to exponent form. 9007199254740993 is 2^53 + 1, which no double
// holds, so the literal is already rounded to ...992 before it is encoded.
TEST(CanonicalNumber, ShortestFormWithExponentRules) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {8080, "8080"},
      {-8080, "-8080"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.2345e21, "1.2345e+21"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.in), c.want) << c.want;
}

TEST(CanonicalNumber, NonFiniteIsAnError) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    auto st = AppendCanonicalNumber(out, v);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with("no JSON form for "));
    EXPECT_EQ(out, "");
  }
  Document d;
  // The infinity sits inside an array inside the object, so its error has to travel up through
  // both recursive calls to reach Canonical and Digest.
  d.Set("x", json::array({1, std::numeric_limits<double>::infinity()}));
  EXPECT_EQ(base::ErrorText(d.Canonical()), "no JSON form for +Inf");
  EXPECT_FALSE(d.Digest().has_value());
}

TEST(CanonicalString, EscapeSet) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"é中😀", "\"é中😀\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                    // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD is copied
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCanonicalString(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// Keys sort by unsigned bytes: "B" (0x42) comes before "a" (0x61), "a" before its extension "ab",
// and "z" (0x7A) before "é", whose first byte is 0xC3.
TEST(Canonical, CompactAndSortedAtEveryDepth) {
  Document d;
  d.Set("b", 1);
  d.Set("a", json::array({json{{"z", true}, {"y", nullptr}}, json::object(), json::array()}));
  d.Set("B", "x");
  d.Set("ab", json{{"\xc3\xa9", 1}, {"z", 2}});
  EXPECT_EQ(*d.Canonical(),
            R"({"B":"x","a":[{"y":null,"z":true},{},[]],"ab":{"z":2,"é":1},"b":1})");
}

TEST(Canonical, EmptyDocumentAndItsDigest) {
  Document d;
  EXPECT_EQ(*d.Canonical(), "{}");
  unsigned char md[SHA256_DIGEST_LENGTH];
  // The expected sum comes straight from OpenSSL over the two bytes "{}", so the check does not
  // rely on the project's own hasher.
  SHA256(reinterpret_cast<const unsigned char*>("{}"), 2, md);
  std::string want = "sha256:";
  for (unsigned char b : md) want += fmt::format("{:02x}", b);
  EXPECT_EQ(*d.Digest(), want);
}

TEST(Canonical, InsertionOrderDoesNotMatter) {
  Document one, two;
  one.Set("x", 1);
  one.Set("y", json{{"k", "v"}, {"j", 2.5}});
  two.Set("y", json{{"j", 2.5}, {"k", "v"}});
  // The integer 1 and the double 1.0 must give the same digest, because integers are converted to
  // double before they are written and both come out as "1".
  two.Set("x", 1.0);
  EXPECT_EQ(*one.Digest(), *two.Digest());
}

// The indented text keeps the value's own member order (sorted for json, as written for
// ordered_json), escapes strings as the canonical form does and refuses a non-finite number.
TEST(Indented, LayoutOrderEscapesAndRefusal) {
  // The inner {1, 2.5} becomes an array, as its elements are not key and value pairs. It shows
  // both number paths: 1 is printed as an integer and 2.5 goes through the canonical number form.
  nlohmann::ordered_json ordered = {{"z", "<a&b>"}, {"a", {1, 2.5}}, {"e", json::object()}};
  auto text = EncodeIndented(ordered);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "{\n  \"z\": \"\\u003ca\\u0026b\\u003e\",\n  \"a\": [\n    1,\n    2.5\n  ],\n"
            "  \"e\": {}\n}");
  json sorted = {{"z", nullptr}, {"a", true}, {"l", json::array()}};
  text = EncodeIndented(sorted);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "{\n  \"a\": true,\n  \"l\": [],\n  \"z\": null\n}");
  auto bad = EncodeIndented(json{{"x", std::nan("")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no JSON form for NaN");
}

TEST(Document, FromObjectRefusesOtherValues) {
  EXPECT_TRUE(Document::FromObject(json::object()).has_value());
  EXPECT_FALSE(Document::FromObject(json::array()).has_value());
  auto d = Document::FromObject(json{{"k", 1}});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Get("k"), 1);
  // A missing key gives a reference to a shared null value and adds no member.
  EXPECT_TRUE(d->Get("missing").is_null());
}

}  // namespace
}  // namespace zemko::artifact_engine::document

namespace zemko::artifact_engine::document {
namespace {

// The encoder hands its buffer to the hasher once a string value leaves it holding 64 KiB or more,
// so only a large document exercises a digest built from several chunks.
TEST(Canonical, StreamedDigestMatchesTheBytesOfALargeDocument) {
  Document d;
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 5000; ++i) {
    items.push_back({{"i", i}, {"text", "plain text then <escapes> & \"quotes\"\n\u2028 é"}});
  }
  d.Set("items", items);
  auto bytes = d.Canonical();
  ASSERT_TRUE(bytes.has_value());
  // Guards the test itself: below one chunk the encoder would hash just once at the end, and the
  // comparison would prove nothing about streaming.
  ASSERT_GT(bytes->size(), 200'000u);
  EXPECT_EQ(*d.Digest(), Sum(*bytes));
  EXPECT_EQ(*DigestCanonical(d.AsJSON()), Sum(*bytes));
}

}  // namespace
}  // namespace zemko::artifact_engine::document

namespace zemko::artifact_engine::document {
namespace {

// The fixed seed makes a failure repeatable.
TEST(CanonicalNumber, RandomDoublesReadBackExactly) {
  std::mt19937_64 rng(20261216);
  for (int n = 0; n < 200000; ++n) {
    // Any bit pattern, whole numbers below 2^53, and magnitudes spread around the two
    // exponent thresholds.
    double v;
    if (n % 3 == 0) {
      uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof v);
    } else if (n % 3 == 1) {
      // Dropping 11 of 64 bits leaves 53, which a double holds exactly.
      v = static_cast<double>(rng() >> 11);
    } else {
      v = std::pow(10.0, std::uniform_real_distribution<double>(-9, 24)(rng));
    }
    // Random bit patterns include NaNs and infinities, which the encoder refuses.
    if (!std::isfinite(v)) continue;
    std::string text;
    ASSERT_TRUE(AppendCanonicalNumber(text, v).has_value());
    const double back = std::strtod(text.c_str(), nullptr);
    // Comparing bytes rather than values also tells -0 from 0, which compare equal as doubles.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    const double a = std::fabs(v);
    const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    ASSERT_EQ(text.find('e') != std::string::npos, exponent) << text;
    // Exponents carry no leading zero: std::to_chars yields "1e-07" where the canonical form is
    // "1e-7".
    ASSERT_EQ(text.find("e-0"), std::string::npos) << text;
    ASSERT_EQ(text.find("e+0"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zemko::artifact_engine::document
