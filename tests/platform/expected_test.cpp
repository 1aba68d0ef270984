/*
 * Checks that the result type holds either a value or an error, also for a move-only value and for
 * void.
 */
#include "platform/expected.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

zorv::Expected<int> half(int n)
{
    if (n % 2 != 0) {
        return zorv::unexpected(std::string{"odd"});
    }
    return n / 2;
}

TEST(ExpectedTest, holdsValueOrError)
{
    auto ok = half(4);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 2);
    auto bad = half(3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "odd");
    EXPECT_EQ(bad.value_or(-1), -1);

    // A unique_ptr cannot be copied, so this compiles only if value() on an expiring result hands
    // its content out by move.
    zorv::Expected<std::unique_ptr<int>> moved = std::make_unique<int>(7);
    auto owned = std::move(moved).value();
    EXPECT_EQ(*owned, 7);

    zorv::Expected<void> done;
    EXPECT_TRUE(done);
    zorv::Expected<void> failed = zorv::unexpected(std::string{"no"});
    EXPECT_EQ(failed.error(), "no");
}

}  // namespace
