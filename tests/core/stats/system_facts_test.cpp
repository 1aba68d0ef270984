#include "core/stats/system_facts.hpp"

#include <gtest/gtest.h>

namespace zorv_core::stats {
namespace {

// Only the leading dotted number of the kernel release is sent: the report's version field takes
// nothing else, and the distribution is never named.
TEST(SystemFactsTest, theKernelReleaseGivesItsLeadingDottedNumber)
{
    struct Case {
        char const* kernel;
        std::optional<std::string> version;
    };
    Case const cases[] = {
        {"6.1.0-18-amd64\n", "6.1.0"},
        {"6.8.5", "6.8.5"},
        {"6.9.1-arch1-1", "6.9.1"},
        {"5.15.0.", "5.15.0"},
        {"4.19-rc1", "4.19"},
        {"6", "6"},
        {"10.0.1234567890", "10.0"},
        // Without a usable release there are no facts, and no report goes out.
        {"0.9", std::nullopt},
        {"00.1", std::nullopt},
        {"bad", std::nullopt},
        {"v6.1", std::nullopt},
        {".6.1", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.kernel);
        auto const facts = facts_from(c.kernel);
        if (!c.version) {
            EXPECT_EQ(facts, std::nullopt);
            continue;
        }
        EXPECT_EQ(facts, (SystemFacts{.os_version = *c.version, .arch = std::string{build_arch()}}));
    }
}

TEST(SystemFactsTest, theProcessFactsAreReadOnce)
{
    auto const first = system_facts();
    ASSERT_TRUE(first);  // every Linux has /proc/sys/kernel/osrelease
    EXPECT_EQ(first->os, "linux");
    EXPECT_FALSE(first->os_version.empty());
    EXPECT_EQ(system_facts(), first);
}

}  // namespace
}  // namespace zorv_core::stats
