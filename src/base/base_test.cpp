#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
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

namespace zemko::base {
namespace {

TEST(Transfer, BytesAndRates) {
  struct Case {
    uint64_t bytes;
    std::string want;
  } cases[] = {
      {0, "0 B"},           {999, "999 B"},     {1000, "1.0 kB"},      {1550, "1.6 kB"},
      {999949, "999.9 kB"}, {999950, "1.0 MB"}, {52428800, "52.4 MB"}, {3000000000, "3.0 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanBytes(c.bytes), c.want) << c.bytes;
  using std::chrono::milliseconds;
  EXPECT_EQ(TransferLine("sent", 52428800, milliseconds(2000)), "sent 52.4 MB (26.2 MB/s)");
  EXPECT_EQ(TransferLine("sent", 4096, milliseconds(50)), "sent 4.1 kB");
}

}  // namespace
}  // namespace zemko::base
