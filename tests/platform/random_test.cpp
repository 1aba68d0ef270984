#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

namespace {

using zorv_platform::fill_random;
using zorv_platform::RandomRead;

TEST(RandomTest, systemSourceFillsWholeBufferWithFreshBytes)
{
    std::vector<unsigned char> first(1 << 20, 0);
    std::vector<unsigned char> second(32, 0);
    std::vector<unsigned char> third(32, 0);
    fill_random(first);
    fill_random(second);
    fill_random(third);

    EXPECT_NE(second, third);
    // About one byte in 256 is zero; a buffer filled only in part would have far more, and a
    // tail left untouched shows as a run of zeros.
    auto const zeros = std::count(first.begin(), first.end(), 0);
    EXPECT_LT(zeros, static_cast<long>(first.size() / 128));
    EXPECT_FALSE(std::all_of(first.end() - 64, first.end(), [](unsigned char b) { return b == 0; }));
}

TEST(RandomTest, interruptedAndShortReadsAreContinued)
{
    // Each step either fails with an errno or writes that many bytes of a running counter.
    struct Step {
        int error;
        std::size_t count;
    };
    std::vector<Step> const steps = {{EINTR, 0}, {0, 3}, {EINTR, 0}, {0, 1}, {0, 100}};
    std::size_t next = 0;
    unsigned char counter = 0;
    auto source = [&](std::span<unsigned char> buffer) -> RandomRead {
        auto const step = steps.at(next++);
        if (step.error != 0) {
            return {.count = 0, .error = step.error};
        }
        auto const n = std::min(step.count, buffer.size());
        for (std::size_t i = 0; i < n; ++i) {
            buffer[i] = ++counter;
        }
        return {.count = n, .error = 0};
    };

    std::vector<unsigned char> out(10, 0);
    fill_random(out, source);

    EXPECT_EQ(next, steps.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i], i + 1) << "byte " << i;
    }
}

TEST(RandomDeathTest, failingSourceEndsTheProcessWithoutFallback)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<unsigned char> out(32, 0);
    auto failing = [](std::span<unsigned char>) { return RandomRead{.count = 0, .error = EIO}; };
    EXPECT_DEATH(fill_random(out, failing), "random source failed: Input/output error \\(os error 5\\)");

    // A source that gives nothing would otherwise spin forever.
    auto empty = [](std::span<unsigned char>) { return RandomRead{.count = 0, .error = 0}; };
    EXPECT_DEATH(fill_random(out, empty), "random source failed: it returned no bytes");
}

}  // namespace
