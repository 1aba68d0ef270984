/*
 * Checks which facts a usage report carries for each kind of event, and the JSON text they become.
 * A statistics state, an event, the program version, system facts and a language code go into
 * build_payload, and to_json writes the payload out. Counters travel with the daily report and an
 * origin with the first-run report, while a crash record is set on the payload after it is built.
 * Error categories and languages that are not known are dropped or replaced on the way.
 */
#include "core/reports/usage_payload.hpp"
#include "core/stats/system_facts.hpp"

#include <gtest/gtest.h>

namespace zorv_core::stats {
namespace {

constexpr char const* InstallId = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";

// Fills the release and the edition too, so both members appear in the text. The checks for their
// absence bring their own facts.
SystemFacts sample_facts()
{
    return {.os_version = "6.1.0-18-amd64", .os_release = "12", .arch = "x86_64", .os_edition = "debian"};
}

// Without an origin the state is like one that does not know how it began; a first-run report then
// says "existing".
StatsState state_with(Counters counters, std::optional<Origin> origin = std::nullopt)
{
    StatsState s;
    s.id = InstallId;
    s.origin = origin;
    s.counters = std::move(counters);
    return s;
}

TEST(UsagePayloadTest, dailyCarriesCountersInOrderAndOthersNever)
{
    // Each error entry meets another rule: http_404 is dropped for its zero, legacy_error because
    // it is no known category, and disk_full is cut from 250,000 to 100,000. The cap is per
    // category, so the failed total of 250,010 passes whole. The origin is set to show that a
    // daily report leaves it out.
    auto const busy =
        state_with({.completed = 5,
                    .failed = 250'010,
                    .errors = {{"timeout", 3}, {"http_404", 0}, {"legacy_error", 7}, {"disk_full", 250'000}},
                    .browser_connects = 2},
                   Origin::fresh);
    EXPECT_EQ(to_json(build_payload(busy, StatsEvent::daily, "1.4.2", sample_facts(), "de")),
              std::string{R"({"v":1,"id":")"} + InstallId +
                  R"(","event":"daily","app":"1.4.2","os":"linux","os_version":"6.1.0-18-amd64","os_release":"12",)"
                  R"("os_edition":"debian","arch":"x86_64","lang":"de","browser_integration":true,)"
                  R"("downloads":{"completed":5,"failed":250010},"errors":{"disk_full":100000,"timeout":3}})");

    // What this system's facts give: neither a release name nor an edition.
    auto const from_kernel =
        to_json(build_payload(state_with({}), StatsEvent::daily, "1.0", facts_from("6.1.0-18-amd64").value(), "pt"));
    // facts_from reduces 6.1.0-18-amd64 to 6.1.0, whereas build_payload passes the longer text of
    // sample_facts on as it is.
    EXPECT_NE(from_kernel.find(R"("os_version":"6.1.0",)"), std::string::npos) << from_kernel;
    EXPECT_EQ(from_kernel.find("os_release"), std::string::npos) << from_kernel;
    EXPECT_EQ(from_kernel.find("os_edition"), std::string::npos) << from_kernel;
    // With nothing counted, downloads still appears with its zeros and browser_integration as
    // false, but the errors member is left out altogether.
    EXPECT_EQ(to_json(build_payload(state_with({}), StatsEvent::daily, "1.0",
                                    SystemFacts{.os_version = "6", .arch = "x86_64"}, "pt")),
              std::string{R"({"v":1,"id":")"} + InstallId +
                  R"(","event":"daily","app":"1.0","os":"linux","os_version":"6","arch":"x86_64","lang":"pt",)"
                  R"("browser_integration":false,"downloads":{"completed":0,"failed":0}})");

    struct Case {
        StatsEvent event;
        std::optional<Origin> origin;
        char const* expected_origin;  // null: no member
    };
    Case const cases[] = {
        {StatsEvent::first_run, Origin::fresh, "new"},         {StatsEvent::first_run, std::nullopt, "existing"},
        {StatsEvent::first_run, Origin::existing, "existing"}, {StatsEvent::alive, Origin::fresh, nullptr},
        {StatsEvent::uninstall, Origin::fresh, nullptr},       {StatsEvent::crash, Origin::fresh, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{log_name(c.event)});
        // The busy counters go in for every event, so their absence below comes from the event and
        // not from empty counters.
        auto const payload = build_payload(state_with(busy.counters, c.origin), c.event, "1.4.2", sample_facts(), "fr");
        EXPECT_FALSE(payload.browser_integration);
        EXPECT_FALSE(payload.downloads);
        EXPECT_FALSE(payload.errors);
        EXPECT_EQ(payload.origin, c.expected_origin ? std::optional<std::string>{c.expected_origin} : std::nullopt);
        auto const text = to_json(payload);
        // Looks at the text as well, because an empty field must leave no member behind, not even
        // a null one.
        EXPECT_EQ(text.find("downloads"), std::string::npos);
        if (c.expected_origin) {
            EXPECT_NE(text.find(R"(","event":"first_run","origin":")"), std::string::npos) << text;
        }
    }
}

TEST(UsagePayloadTest, errorsKeepOnlyKnownCategoriesWithTheirExactNames)
{
    Counters counters;
    for (auto const category : {"connect", "connection_reset", "disk_full", "dns", "ffmpeg", "file_in_use", "http_401",
                                "http_403", "http_404", "http_410", "http_416", "http_429", "http_4xx", "http_5xx",
                                "other", "permission_denied", "site_video", "timeout", "tls"}) {
        // A count of one is needed, since a category with zero is left out. Twenty names go in
        // with "Other" below, and nineteen come out.
        counters.errors[category] = 1;
    }
    counters.errors["Other"] = 4;  // no category: case matters
    auto const payload = build_payload(state_with(counters), StatsEvent::daily, "1.0", sample_facts(), "en");
    ASSERT_TRUE(payload.errors);
    EXPECT_EQ(payload.errors->size(), 19u);
    EXPECT_FALSE(payload.errors->contains("Other"));
}

TEST(UsagePayloadTest, languageMustBeASupportedCode)
{
    // The code is matched whole and by case: pt-BR is not shortened to pt, nor EN lowered to en.
    // Both fall back to English, as does the settings value "system".
    for (auto const& [given, sent] : std::initializer_list<std::pair<char const*, char const*>>{
             {"pt", "pt"}, {"ja", "ja"}, {"pt-BR", "en"}, {"EN", "en"}, {"", "en"}, {"system", "en"}}) {
        SCOPED_TRACE(given);
        EXPECT_EQ(build_payload(state_with({}), StatsEvent::alive, "1.0", sample_facts(), given).lang, sent);
    }
}

TEST(UsagePayloadTest, crashMemberCarriesTheRecord)
{
    auto payload = build_payload(state_with({}), StatsEvent::crash, "1.3.0", sample_facts(), "en");
    // The kind is not set here, so the "panic" in the text is the default of the type.
    payload.crash = crash::Crash{.message = "boom", .location = "core/x.cpp:1:2", .thread = "main", .at = 1700000000};
    auto const text = to_json(payload);
    EXPECT_NE(text.find(R"("event":"crash","app":"1.3.0")"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(
        R"("lang":"en","crash":{"kind":"panic","message":"boom","location":"core/x.cpp:1:2","thread":"main","at":1700000000}})"))
        << text;
}

}  // namespace
}  // namespace zorv_core::stats
