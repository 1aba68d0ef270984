#include "app/shell/crash.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace zorv_lib::crash {
namespace {

TEST(CrashCaptureTest, aRecordIsWrittenOnlyWhileStatisticsAreOn)
{
    struct Case {
        char const* name;
        bool stats_file;
        std::map<std::string, std::string> environment;
        std::int64_t now;
        bool written;
    };
    Case const cases[] = {
        {"statistics on", true, {}, 1'700'000'000, true},
        {"statistics switched off", false, {}, 1'700'000'000, false},
        {"opted out for the run", true, {{"ZORV_NO_STATS", "1"}}, 1'700'000'000, false},
        {"self-test mode", true, {{"ZORV_SELFTEST", ""}}, 1'700'000'000, false},
        {"clock before 1970", true, {}, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zorv::test::TempFolder data;
        if (c.stats_file) std::ofstream{data.path() / "usage-stats.json"} << "{}";
        auto const environment = [&](char const* name) -> std::optional<std::string> {
            auto found = c.environment.find(name);
            if (found == c.environment.end()) return std::nullopt;
            return found->second;
        };
        record(data.path(), "1.0.0", "boom", std::string{"main"}, c.now, environment);
        EXPECT_EQ(std::filesystem::exists(data.path() / "crashes"), c.written);
    }
}

TEST(CrashCaptureTest, aPayloadThatIsNoTextHasAFixedMessage)
{
    EXPECT_EQ(payload_text(std::make_exception_ptr(std::runtime_error{"bad"})), "bad");
    EXPECT_EQ(payload_text(std::make_exception_ptr(42)), "Box<dyn Any>");
}

}  // namespace
}  // namespace zorv_lib::crash
