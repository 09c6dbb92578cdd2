/*
 * Checks that wrapping a classified failure in a further error keeps three things: the cause's
 * text, the Failure with its kind and retry flag, and the cause itself in the chain.
 */
#include "platform/records.h"

#include <gtest/gtest.h>

namespace zemko::platform {
namespace {

TEST(FailureTest, TextIsTheCauseAndBothStayInTheChain) {
  base::Error cause("cannot reach platform API at https://x: boom");
  base::Error err =
      base::Errorf("read project p: {}", Failure{kKindUnreachable, true, cause}.AsError());
  EXPECT_EQ(err.message(), "read project p: cannot reach platform API at https://x: boom");
  const Failure* f = err.find<Failure>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Kind, kKindUnreachable);
  EXPECT_TRUE(f->Retryable);
  EXPECT_TRUE(err.is(cause));
}

}  // namespace
}  // namespace zemko::platform
