/*
 * Checks identities against results worked out independently: expected digests are SHA-256 sums
 * taken here over hand-written JSON text, so a change in that text's member order or spacing
 * breaks a test. The small record types between the tests supply the key shapes that Canonical and
 * Visible must tell apart, such as hidden, embedded, empty and self-referring ones. Canonical
 * leaves private fields out and Visible reports them, so the two are tested on the same type.
 */
#include "plex/identity/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace zemko::plex::identity {
namespace {

// EVP_Digest sets n to 32 for SHA-256, and two digits per byte give 64 characters. The zero
// padding matters: byte 0x0a must give "0a", not "a".
std::string sha(std::string_view s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md.data(), &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

struct Artifact {
  std::string Source;
};

// Runs first in this executable, so the placeholder sequence starts fresh.
TEST(Unplanned, SequenceStartsAtOneAndDigestsThePlaceholder) {
  EXPECT_EQ(NextSeq(), 1u);
  EXPECT_EQ(NextSeq(), 2u);
  EXPECT_EQ(Unplanned("image-pull", 1), sha(R"({"invalid":"plex","name":"image-pull","seq":1})"));
  EXPECT_NE(Unplanned("image-pull", 1), Unplanned("image-pull", 2));
}

TEST(Of, DigestsThePreimage) {
  EXPECT_EQ(Of("x", std::nullopt, &TypeOf<int>(), {}, {}),
            sha(R"({"name":"x","key":null,"result":"int","bindings":[],"deps":[]})"));
  std::string d1(64, 'a'), d2(64, 'b');
  // A group field carries its index in its label and a direct field, with index -1, has none. The
  // bindings are passed as Web, Images 1, Images 0 but stand here sorted, and the dependencies d2,
  // d1, d2 shrink to d1, d2. The key goes in as raw JSON, not as a quoted string.
  std::string want = sha(R"({"name":"deploy","key":{},"result":"[]string","bindings":[)"
                         R"(["Images[0]",")" +
                         d2 + R"(",""],["Images[1]",")" + d1 +
                         R"(",""],)"
                         R"(["Web",")" +
                         d1 + R"(","out"]],"deps":[")" + d1 + R"(",")" + d2 + R"("]})");
  std::vector<Binding> bindings = {
      {"Web", -1, d1, "out"}, {"Images", 1, d1, ""}, {"Images", 0, d2, ""}};
  EXPECT_EQ(Of("deploy", "{}", &TypeOf<std::vector<std::string>>(), bindings, {d2, d1, d2}), want);
  // Order of bindings and dependencies, and repeated dependencies, do not matter.
  std::vector<Binding> reversed(bindings.rbegin(), bindings.rend());
  EXPECT_EQ(Of("deploy", "{}", &TypeOf<std::vector<std::string>>(), reversed, {d1, d2}), want);
  // The result type, the key and the group positions do.
  EXPECT_NE(Of("deploy", "{}", &TypeOf<std::string>(), bindings, {d1, d2}), want);
  // An absent key is written as null and an empty one as {}, so the two must not share an
  // identity.
  EXPECT_NE(Of("deploy", std::nullopt, &TypeOf<std::vector<std::string>>(), bindings, {d1, d2}),
            want);
  // Moving the second image from position 1 to 2 leaves the sorted order as it was, so only the
  // label differs.
  bindings[1].Index = 2;
  EXPECT_NE(Of("deploy", "{}", &TypeOf<std::vector<std::string>>(), bindings, {d1, d2}), want);
}

TEST(TypeID, NamesTypesStablyAndDistinctly) {
  EXPECT_EQ(typeID(nullptr), "");
  EXPECT_EQ(typeID(&TypeOf<int>()), "int");
  EXPECT_EQ(typeID(&TypeOf<std::string>()), "string");
  EXPECT_EQ(typeID(&TypeOf<std::map<std::string, int64_t>>()), "map[string]int64");
  EXPECT_EQ(typeID(&TypeOf<Artifact>()), "zemko::plex::identity::(anonymous namespace)::Artifact");
  EXPECT_EQ(typeID(&TypeOf<std::vector<Artifact>>()),
            "[]zemko::plex::identity::(anonymous namespace)::Artifact");
  // The display name drops the outer path and the anonymous namespace, so unrelated types can
  // share one; the id above keeps the full path.
  EXPECT_EQ(TypeOf<std::vector<Artifact>>().name, "[]identity.Artifact");
  EXPECT_EQ(TypeOf<std::optional<Artifact>>().name, "*identity.Artifact");
}

struct inner {
  int Port = 0;
  std::string Name;
  ZEMKO_PLEX_FIELDS(inner, Port, Name)
};
struct emptyKey {};
struct nested {
  std::string B;
  std::vector<inner> A;
  std::optional<inner> Missing;
  std::map<std::string, double> M;
  ZEMKO_PLEX_FIELDS(nested, B, A, Missing, M)
};
struct withHidden {
  std::string Name;
  std::string secret;
  static std::vector<FieldDesc> PlexFields() {
    return {Field("Name", &withHidden::Name), Field("secret", &withHidden::secret).Private()};
  }
};
// The unnamed member is itself marked private, so Visible passes over it whole and the secret
// inside it goes unreported.
struct embedsHidden {
  withHidden base;
  std::string Own;
  static std::vector<FieldDesc> PlexFields() {
    FieldDesc e = Embed(&embedsHidden::base);
    e.exported = false;
    return {std::move(e), Field("Own", &embedsHidden::Own)};
  }
};
struct hasFunc {
  std::function<void()> Fn;
  ZEMKO_PLEX_FIELDS(hasFunc, Fn)
};

TEST(Canonical, SortsMembersAndKeepsNumbersAsWritten) {
  nested n;
  n.B = "<a&b>";
  n.A = {{8080, "z"}, {1, "y"}};
  n.M = {{"x", 8080.0}, {"y", 1.5}};
  EXPECT_EQ(*Canonical(n),
            R"({"A":[{"Name":"z","Port":8080},{"Name":"y","Port":1}],"B":"\u003ca\u0026b\u003e",)"
            R"("M":{"x":8080,"y":1.5},"Missing":null})");
  EXPECT_EQ(*Canonical(emptyKey{}), "{}");
  EXPECT_EQ(*Canonical(std::optional<int>()), "null");
  // A record and a map with the same members have the same form.
  std::map<std::string, std::string> asMap = {{"Port", "1"}, {"Name", "x"}};
  struct textual {
    std::string Port, Name;
    ZEMKO_PLEX_FIELDS(textual, Port, Name)
  };
  EXPECT_EQ(*Canonical(asMap), *Canonical(textual{"1", "x"}));
  // A type with its own JSON form is written through it, sorted all the same.
  nlohmann::json j = {{"b", 1}, {"a", {{"d", true}, {"c", nullptr}}}};
  EXPECT_EQ(*Canonical(j), R"({"a":{"c":null,"d":true},"b":1})");
  // Keys that differ only in secret have this same form, which is why Visible has to report such a
  // field.
  EXPECT_EQ(*Canonical(withHidden{"n", "s"}), R"({"Name":"n"})");
}

TEST(Canonical, RefusesValuesWithoutJSONForm) {
  EXPECT_EQ(Canonical(hasFunc{}).error().message(), "no JSON form for type std.function<void ()>");
  EXPECT_EQ(Canonical(std::vector<double>{INFINITY}).error().message(), "no JSON form for +Inf");
  // The JSON library would itself print NaN as null, so an error is expected here instead of that
  // silent change.
  EXPECT_EQ(Canonical(nlohmann::json(NAN)).error().message(), "no JSON form for NaN");
}

TEST(Visible, FindsPrivateNamedFieldsWithTheirPath) {
  struct key {
    std::map<std::string, withHidden> Spec;
    ZEMKO_PLEX_FIELDS(key, Spec)
  };
  key k;
  EXPECT_FALSE(Visible(k));  // an empty map has nothing to look at
  k.Spec["a"] = {};
  EXPECT_EQ(
      Visible(k)->message(),
      "field Spec[…].secret of identity.withHidden is unexported, so the hasher cannot see it");
  struct listKey {
    std::vector<std::shared_ptr<withHidden>> L;
    ZEMKO_PLEX_FIELDS(listKey, L)
  };
  EXPECT_FALSE(Visible(listKey{{nullptr}}));
  // The null entry is skipped but still counted, hence index 1 in the path.
  EXPECT_EQ(Visible(listKey{{nullptr, std::make_shared<withHidden>()}})->message(),
            "field L[1].secret of identity.withHidden is unexported, so the hasher cannot see it");
  EXPECT_EQ(Visible(withHidden{})->message(),
            "field secret of identity.withHidden is unexported, so the hasher cannot see it");
  // A private unnamed member is skipped; own JSON forms are not examined.
  EXPECT_FALSE(Visible(embedsHidden{}));
  EXPECT_FALSE(Visible(nlohmann::json::object()));
}

// A record may point to its own type because descriptors refer to other types through functions,
// called only when needed, not through finished descriptors.
struct deep {
  std::shared_ptr<deep> Next;
  std::optional<withHidden> Leaf;
  ZEMKO_PLEX_FIELDS(deep, Next, Leaf)
};

TEST(Visible, ExaminesNoMoreThanThirtyTwoLevels) {
  // The only private field sits in the innermost record: `depth` pointers down, at level
  // 2 * depth + 2.
  auto chain = [](int depth) {
    auto d = std::make_shared<deep>();
    d->Leaf = withHidden{};
    for (int i = 0; i < depth; ++i) {
      auto up = std::make_shared<deep>();
      up->Next = d;
      d = up;
    }
    return d;
  };
  // With 15 links the private field's record sits at level 2 * 15 + 2 = 32, the last one examined.
  // With 16 it sits at 34, and Visible returns nothing.
  auto found = Visible(*chain(15));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->message().starts_with("field Next.Next.Next.")) << found->message();
  EXPECT_TRUE(found->message().find(".Leaf.secret of identity.withHidden") != std::string::npos);
  EXPECT_FALSE(Visible(*chain(16)));
}

int topLevel(int x) { return x; }

TEST(MayCapture, OnlyStatelessFunctionsCaptureNothing) {
  EXPECT_FALSE(MayCapture(&topLevel).mayCapture);
  int captured = 1;
  auto closure = [captured](int x) { return x + captured; };
  auto stateless = [](int x) { return x; };
  EXPECT_TRUE(MayCapture(closure).mayCapture);
  EXPECT_NE(MayCapture(closure).name.find("lambda"), std::string::npos);
  EXPECT_FALSE(MayCapture(stateless).mayCapture);
  // The wrapper is judged by what it holds: a plain function pointer inside is unwrapped and
  // judged as such, while other targets count as capturing. By that rule even the stateless lambda
  // would, once wrapped.
  EXPECT_TRUE(MayCapture(std::function<int(int)>(closure)).mayCapture);
  EXPECT_FALSE(MayCapture(std::function<int(int)>(&topLevel)).mayCapture);
  auto bound = std::bind(&topLevel, 3);
  EXPECT_TRUE(MayCapture(bound).mayCapture);
}

}  // namespace
}  // namespace zemko::plex::identity
