#include "platform/log.hpp"

#include <gtest/gtest.h>

namespace {

using spdlog::level::level_enum;
namespace level = spdlog::level;

TEST(LogFilterTest, longestWholeSegmentPrefixWins)
{
    struct Case {
        std::string_view filter;
        std::string_view target;
        level_enum expected;
    };
    Case const cases[] = {
        {"info,zorv_core=info", "zorv_core::store", level::info},
        {"info,zorv_core=info", "zorv_lib::updater", level::info},
        {"warn,zorv_core=debug", "zorv_core::store", level::debug},
        {"warn,zorv_core=debug", "zorv_media::resolve", level::warn},
        {"error,zorv_core=info,zorv_core::store=trace", "zorv_core::store", level::trace},
        {"error,zorv_core=info,zorv_core::store=trace", "zorv_core::storex", level::info},
        // A prefix must end at a segment boundary: "zorv_co" says nothing about "zorv_core".
        {"error,zorv_co=trace", "zorv_core::store", level::err},
        // Unknown words are skipped rather than silencing everything.
        {"loud,zorv_core=nonsense", "zorv_core::store", level::info},
        {"", "zorv_core", level::info},
        {" debug , zorv_lib = off ", "zorv_lib::commands", level::off},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.filter} + " / " + std::string{c.target});
        EXPECT_EQ(zorv::log::Filter::parse(c.filter).level_for(c.target), c.expected);
    }
}

TEST(LogFilterTest, setFilterReachesExistingLoggers)
{
    auto log = zorv::log::target("zorv_core::logtest");
    EXPECT_EQ(log, zorv::log::target("zorv_core::logtest"));
    zorv::log::set_filter(zorv::log::Filter::parse("info,zorv_core::logtest=error"));
    EXPECT_EQ(log->level(), level::err);
    zorv::log::set_filter(zorv::log::Filter::parse(zorv::log::DefaultFilter));
    EXPECT_EQ(log->level(), level::info);
}

}  // namespace
