#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>
#include <utility>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/wake.h"

namespace zemko::base {
namespace {

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"web", R"("web")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"héllo ✓", "\"héllo ✓\""},
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"😀", "\"😀\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Error, WrapKeepsChainAndPayloads) {
  struct Marker {
    int code;
  };
  const Error sentinel("fixed");
  Error inner = Error::WithPayload("inner", Marker{7}, &sentinel);
  Error outer = Errorf("outer {}: {}", quote("x"), inner);
  EXPECT_EQ(outer.message(), "outer \"x\": inner");
  EXPECT_TRUE(outer.is(sentinel));
  EXPECT_FALSE(outer.is(Error("fixed")));
  ASSERT_NE(outer.find<Marker>(), nullptr);
  EXPECT_EQ(outer.find<Marker>()->code, 7);
  EXPECT_EQ(outer.find<int>(), nullptr);
  Error joined = Error::Join({Error("a"), sentinel});
  EXPECT_EQ(joined.message(), "a\nfixed");
  EXPECT_TRUE(joined.is(sentinel));
}

TEST(Context, CancelReachesChildrenAndWaiters) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_FALSE(child.Err().has_value());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  EXPECT_FALSE(child.SleepFor(std::chrono::seconds(10)));
  t.join();
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->is(Canceled()));
  auto [late, late_cancel] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsContextAndValuesAreInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  Context with = WithValue<int>(ctx, std::make_shared<const int>(42));
  ASSERT_NE(with.Value<int>(), nullptr);
  EXPECT_EQ(*with.Value<int>(), 42);
  EXPECT_EQ(ctx.Value<int>(), nullptr);
  EXPECT_FALSE(with.SleepFor(std::chrono::seconds(10)));
  EXPECT_TRUE(with.Err()->is(DeadlineExceeded()));
  EXPECT_EQ(with.Err()->message(), "context deadline exceeded");
}

TEST(WakeSignal, PostsMergeIntoOneWakeUp) {
  WakeSignal w;
  w.Post();
  w.Post();
  EXPECT_TRUE(w.Wait());
  EXPECT_FALSE(w.TryTake());
  EXPECT_FALSE(w.Wait({}, Clock::now() + std::chrono::milliseconds(5)));
}

// Path cleaning guards confinement (build contexts, the object store, the file-sync listing):
// ".." must never climb above a rooted path, and a relative path keeps the ".." it cannot resolve.
TEST(Path, CleanAndJoin) {
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"./api/", "api"},
      {"a//b/", "a/b"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/b/../../c", "c"},
      {"../x", "../x"},
      {"a/../..", ".."},
      {"a/b/../../..", ".."},
      {"../../a/../b", "../../b"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/a/../../..", "/"},
      {"/a/./b/", "/a/b"},
      {"./a//b/../c/", "a/c"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"..a/b", "..a/b"},
  };
  for (const auto& [in, want] : clean) {
    EXPECT_EQ(CleanPath(in), want) << in;
    EXPECT_EQ(CleanPath(CleanPath(in)), want) << in;  // cleaning a clean path changes nothing
  }
  const std::tuple<std::string, std::string, std::string> join[] = {
      {"", "", ""},
      {"", "a/", "a"},
      {"a/", "", "a"},
      {"api", ".", "api"},
      {".", "Dockerfile", "Dockerfile"},
      {"api", "../Dockerfile", "Dockerfile"},
      {"/root", "../../etc", "/etc"},
      {"ctx", "../../x", "../x"},
  };
  for (const auto& [a, b, want] : join) EXPECT_EQ(JoinPath(a, b), want) << a << " + " << b;
}

TEST(Base64, RoundTripsBothAlphabets) {
  EXPECT_EQ(Base64Encode("ab?"), "YWI/");
  EXPECT_EQ(Base64URLEncode("ab?", true), "YWI_");
  EXPECT_EQ(Base64URLEncode("a", false), "YQ");
  EXPECT_EQ(Base64URLEncode("a", true), "YQ==");
  EXPECT_EQ(Base64URLDecode("YWI_").value(), "ab?");
  EXPECT_EQ(Base64Decode("YQ==").value(), "a");
  EXPECT_FALSE(Base64Decode("Y$==").has_value());
}

}  // namespace
}  // namespace zemko::base
