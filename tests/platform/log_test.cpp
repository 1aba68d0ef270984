/*
 * Checks how a textual log filter picks a level for a target, and how a finished log line is laid
 * out. The filter rows are pure parsing and lookup, while the second test changes the process-wide
 * filter and watches a logger it fetched beforehand. The layout test feeds hand-built messages
 * straight to the formatter, so fixed times can be compared character by character.
 */
#include "platform/log.hpp"
#include "platform/log_format.hpp"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include <chrono>
#include <string>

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
    // In the fifth row both zorv_core and zorv_core::store fit the target, and the longer one
    // gives trace. The target zorv_core::storex fits only zorv_core, so it gets info.
    Case const cases[] = {
        {"info,zorv_core=info", "zorv_core::store", level::info},
        {"info,zorv_core=info", "zorv_lib::updater", level::info},
        {"warn,zorv_core=debug", "zorv_core::store", level::debug},
        {"warn,zorv_core=debug", "zorv_lib::player", level::warn},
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
    // The logger was fetched before this call, so the level it shows next proves that existing
    // loggers are updated too.
    zorv::log::set_filter(zorv::log::Filter::parse("info,zorv_core::logtest=error"));
    EXPECT_EQ(log->level(), level::err);
    // The filter is shared by the whole process, so the default goes back for the tests that run
    // after this one.
    zorv::log::set_filter(zorv::log::Filter::parse(zorv::log::DefaultFilter));
    EXPECT_EQ(log->level(), level::info);
}

// Lines are read by people and by scripts alike: one fixed layout, whose message column starts at
// the same place for every level.
TEST(LogFormatTest, lineCarriesMicrosecondsTheLevelWordAndTheModule)
{
    using namespace std::chrono;
    auto const day = sys_days{year{2025} / January / 31};
    struct Case {
        level_enum level;
        system_clock::time_point when;
        std::string_view line;
    };
    // The level word is padded on the left to five characters, critical shares the word ERROR, and
    // 42us must print as 000042.
    Case const cases[] = {
        {level::trace, day + 8h + 15min + 2s + 123456us, "2025-01-31T08:15:02.123456Z TRACE zorv_core::store: saved"},
        {level::debug, day + 8h + 15min + 2s + 42us, "2025-01-31T08:15:02.000042Z DEBUG zorv_core::store: saved"},
        {level::info, day + 23h + 59min + 59s + 999999us, "2025-01-31T23:59:59.999999Z  INFO zorv_core::store: saved"},
        {level::warn, day, "2025-01-31T00:00:00.000000Z  WARN zorv_core::store: saved"},
        {level::err, day, "2025-01-31T00:00:00.000000Z ERROR zorv_core::store: saved"},
        {level::critical, day, "2025-01-31T00:00:00.000000Z ERROR zorv_core::store: saved"},
    };
    auto const format = zorv::log::line_format();
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.line});
        spdlog::details::log_msg const message{c.when, {}, "zorv_core::store", c.level, "saved"};
        spdlog::memory_buf_t out;
        format->format(message, out);
        // The formatter ends the line itself, so the newline is part of what is compared.
        EXPECT_EQ(std::string(out.data(), out.size()), std::string{c.line} + "\n");
    }
}

}  // namespace
