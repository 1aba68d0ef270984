#include "core/stats/system_facts.hpp"

#include <gtest/gtest.h>

namespace zorv_core::stats {
namespace {

TEST(SystemFactsTest, linuxFactsFromOsReleaseAndTheKernel)
{
    struct Case {
        char const* os_release;
        char const* kernel;
        std::optional<SystemFacts> facts;
    };
    auto const arch = std::string{build_arch()};
    Case const cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
         "6.1.0-18-amd64\n",
         SystemFacts{.os_version = "6.1.0-18-amd64", .os_release = "12", .arch = arch, .os_edition = "debian"}},
        {"ID='Fedora'\nVERSION_ID=40\n", "6.8.5",
         SystemFacts{.os_version = "6.8.5", .os_release = "40", .arch = arch, .os_edition = "fedora"}},
        // Rolling releases have no version; odd values are left out rather than reported.
        {"ID=arch\n", "6.9.1-arch1-1",
         SystemFacts{.os_version = "6.9.1-arch1-1", .os_release = std::nullopt, .arch = arch, .os_edition = "arch"}},
        {"ID=\"my distro; with spaces\"\nVERSION_ID=\"1 2\"\n", "6.1.0",
         SystemFacts{.os_version = "6.1.0", .arch = arch}},
        {"", "6.1.0", SystemFacts{.os_version = "6.1.0", .arch = arch}},
        // Without the kernel release there are no facts, and no report goes out.
        {"ID=debian\n", "", std::nullopt},
        {"ID=debian\n", "bad release text", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.os_release} + " | " + c.kernel);
        EXPECT_EQ(facts_from(c.os_release, c.kernel), c.facts);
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
