/*
 * Follows the usage statistics from the environment's opt-out, through the install id and the
 * state's JSON text, to the file on disk and the Stats object that keeps both in step. The lower
 * tests call the building blocks directly: state_text and parse_state must be inverses, and
 * save_state and load_state add the file around them. The service tests open Stats on a temporary
 * data folder and compare its snapshot with what the file holds. Opening it again on the same
 * folder plays the next start of the program. Reporting is covered by its bookkeeping alone: a
 * copy is taken, counting goes on, and mark_sent then subtracts the copy.
 */
#include "core/stats/state.hpp"

#include "platform/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

namespace zorv_core::stats {
namespace {

namespace fs = std::filesystem;

// A valid id in lower case: the third group starts with 4 and the fourth with 8. The longer ids
// refused further down are this one with a single rule broken.
constexpr char const* GoodId = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";

TEST(StatsOptOutTest, environmentDecides)
{
    struct Case {
        std::map<std::string, std::string> variables;
        std::optional<std::string> reason;
    };
    // The two variables are read differently. ZORV_SELFTEST counts by being present, even with an
    // empty value, and ZORV_NO_STATS=0 does not cancel it. ZORV_NO_STATS counts by value: "1", or
    // "true" in either case with blanks around it trimmed, so "yes" and "on" do not opt out.
    Case const cases[] = {
        {{}, std::nullopt},
        {{{"ZORV_SELFTEST", ""}}, "ZORV_SELFTEST is set"},
        {{{"ZORV_SELFTEST", "x"}, {"ZORV_NO_STATS", "0"}}, "ZORV_SELFTEST is set"},
        {{{"ZORV_NO_STATS", "1"}}, "ZORV_NO_STATS is set"},
        {{{"ZORV_NO_STATS", "  TRUE\t"}}, "ZORV_NO_STATS is set"},
        {{{"ZORV_NO_STATS", "yes"}}, std::nullopt},
        {{{"ZORV_NO_STATS", "on"}}, std::nullopt},
        {{{"ZORV_NO_STATS", "0"}}, std::nullopt},
        {{{"ZORV_NO_STATS", "false"}}, std::nullopt},
        {{{"ZORV_NO_STATS", ""}}, std::nullopt},
    };
    for (auto const& c : cases) {
        std::string trace;
        for (auto const& [name, value] : c.variables) trace += name + "=" + value + " ";
        SCOPED_TRACE(trace);
        // The lookup reads the row's map instead of the process environment, so a variable set on
        // the build machine cannot change the outcome. An unset name gives nullopt, which must
        // stay distinct from a variable set to an empty string.
        Environment const env = [&](char const* name) -> std::optional<std::string> {
            auto const it = c.variables.find(name);
            if (it == c.variables.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(opt_out_reason(env), c.reason);
    }
}

TEST(StatsInstallIdTest, idsAreVersionFourAndTheCheckRefusesOthers)
{
    std::array<unsigned char, 16> ones{};
    // All ones and all zeros make the fixed bits visible. The seventh byte gets 4 as its upper
    // half, so 0xFF becomes 4f and 0x00 becomes 40; the ninth gets 10 as its top two bits, so they
    // become bf and 80. The other bits pass through unchanged.
    ones.fill(0xFF);
    EXPECT_EQ(install_id_from(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    std::array<unsigned char, 16> zeros{};
    EXPECT_EQ(install_id_from(zeros), "00000000-0000-4000-8000-000000000000");

    // The fourth group may start only with 8, 9, a or b, because its top two bits are fixed to 10.
    std::regex const pattern{"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"};
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto const id = new_install_id();
        EXPECT_TRUE(std::regex_match(id, pattern)) << id;
        EXPECT_TRUE(is_install_id(id)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a size of 50 means that no id came twice.
    EXPECT_EQ(seen.size(), 50u);

    // In order: upper case, version 3, a wrong variant digit, no hyphens, one digit short, and
    // empty.
    for (std::string_view bad : {"0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B", "0f1e2d3c-4b5a-3978-8a6b-5c4d3e2f1a0b",
                                 "0f1e2d3c-4b5a-4978-7a6b-5c4d3e2f1a0b", "0f1e2d3c4b5a49788a6b5c4d3e2f1a0b",
                                 "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0", ""}) {
        EXPECT_FALSE(is_install_id(bad)) << bad;
    }
}

TEST(StatsFileTest, writtenLayoutReadsBack)
{
    StatsState state;
    state.id = GoodId;
    state.first_run_sent = true;
    state.last_day = "2026-03-01";
    state.lang = "de";
    state.counters.completed = 7;
    state.counters.failed = 4;
    // The pairs are given with timeout first, yet the text below must list dns first: the file's
    // order follows the names, not the order of insertion.
    state.counters.errors = {{"timeout", 3}, {"dns", 1}};
    state.counters.browser_connects = 2;
    auto const text = state_text(state);
    EXPECT_EQ(text, std::string{"{\n"
                                "  \"id\": \""} +
                        GoodId +
                        "\",\n"
                        "  \"firstRunSent\": true,\n"
                        "  \"lastDay\": \"2026-03-01\",\n"
                        "  \"lang\": \"de\",\n"
                        "  \"origin\": null,\n"
                        "  \"counters\": {\n"
                        "    \"completed\": 7,\n"
                        "    \"failed\": 4,\n"
                        "    \"errors\": {\n"
                        "      \"dns\": 1,\n"
                        "      \"timeout\": 3\n"
                        "    },\n"
                        "    \"browserConnects\": 2\n"
                        "  }\n"
                        "}");
    // An empty optional never equals a plain state, so this fails both when the text is refused
    // and when a field is lost on the way.
    EXPECT_EQ(parse_state(text), state);

    // Covers the forms the first state does not: Origin::fresh is spelled "new" in the file, and
    // an empty error map is written as {} on one line.
    StatsState fresh;
    fresh.id = GoodId;
    fresh.origin = Origin::fresh;
    auto const fresh_text = state_text(fresh);
    EXPECT_NE(fresh_text.find("\"origin\": \"new\""), std::string::npos);
    EXPECT_NE(fresh_text.find("\"errors\": {}"), std::string::npos);
    EXPECT_EQ(parse_state(fresh_text), fresh);
}

TEST(StatsFileTest, readingRules)
{
    std::string const id = std::string{"\""} + GoodId + "\"";
    struct Case {
        std::string text;
        bool readable;
    };
    // Only the id is required. Unknown members are skipped, at the top level and inside the
    // counters, and blanks after the closing brace are fine. A known member with a bad value, a
    // repeated member or other trailing text makes the whole text unreadable; nothing is salvaged
    // from it.
    Case const cases[] = {
        {"{\"id\":" + id + "}", true},
        {"{\"id\":" + id + ",\"extra\":[1,2],\"counters\":{\"completed\":1,\"more\":true}}", true},
        {"{\"id\":" + id + "}  \n", true},
        {"{\"id\":" + id + ",\"origin\":\"existing\"}", true},
        {"{\"id\":" + id + ",\"origin\":\"old\"}", false},
        {"{\"id\":" + id + ",\"counters\":{\"failed\":1,\"failed\":2}}", false},
        {"{\"id\":" + id + ",\"counters\":{\"completed\":-1}}", false},
        {"{\"id\":" + id + ",\"counters\":{\"completed\":1.5}}", false},
        {"{\"id\":" + id + ",\"counters\":{\"errors\":{\"dns\":-2}}}", false},
        {"{\"id\":null}", false},
        {"{\"id\":12}", false},
        {"{}", false},  // no id is no install id
        {"{\"id\":\"0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B\"}", false},
        {"{\"id\":" + id + "} x", false},
        {"not json", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_state(c.text).has_value(), c.readable);
    }
    auto const defaults = parse_state("{\"id\":" + id + "}");
    ASSERT_TRUE(defaults);
    EXPECT_FALSE(defaults->first_run_sent);
    EXPECT_EQ(defaults->last_day, std::nullopt);
    EXPECT_EQ(defaults->origin, std::nullopt);
    EXPECT_EQ(defaults->counters, Counters{});
}

TEST(StatsFileTest, saveReplacesThroughATemporaryFileAndAFailureKeepsTheOldFile)
{
    zorv::test::TempFolder dir;
    auto const file = dir / "usage-stats.json";
    StatsState state;
    state.id = GoodId;
    save_state(file, state);
    EXPECT_EQ(load_state(file), state);
    // A leftover temporary file would mean that the rename over the real name did not happen.
    EXPECT_FALSE(fs::exists(dir / "usage-stats.json.tmp"));
    auto const text = zorv::test::file_bytes(file);
    EXPECT_EQ(text.back(), '}');

    // A folder in the file's place makes the rename fail.
    zorv::test::TempFolder other;
    auto const blocked = other / "usage-stats.json";
    // The inner folder keeps the blocked path non-empty, so a plain remove could not clear it out
    // of the way either.
    fs::create_directories(blocked / "inside");
    auto const logger = zorv::log::target("zorv_core::stats");
    // The logger is looked up by name and shared with the rest of the test program, so its level
    // is put back after the save.
    auto const level = logger->level();
    logger->set_level(spdlog::level::debug);  // the failure is told at debug level
    zorv::test::LogCapture log{"zorv_core::stats"};
    save_state(blocked, state);
    logger->set_level(level);
    EXPECT_TRUE(fs::is_directory(blocked));
    // A failed save must also clean up its temporary file, and it reports the failure through the
    // log instead of throwing.
    EXPECT_FALSE(fs::exists(other / "usage-stats.json.tmp"));
    EXPECT_TRUE(log.any_contains("usage statistics: cannot save")) << log.dump();
    EXPECT_EQ(load_state(dir / "missing.json"), std::nullopt);
}

TEST(StatsCountersTest, subtractKeepsWhatGrewMeanwhile)
{
    Counters live{
        .completed = 6, .failed = 3, .errors = {{"dns", 1}, {"timeout", 2}, {"tls", 1}}, .browser_connects = 1};
    // Each entry covers one case. Completed goes from 6 to 1; failed would be 3 - 4 and stops at
    // 0. The dns entry reaches 0 and is removed, timeout keeps 1, tls was not sent and stays, and
    // ffmpeg exists only in the sent copy and must not appear.
    Counters const sent{
        .completed = 5, .failed = 4, .errors = {{"dns", 1}, {"timeout", 1}, {"ffmpeg", 9}}, .browser_connects = 1};
    live.subtract(sent);
    EXPECT_EQ(live,
              (Counters{.completed = 1, .failed = 0, .errors = {{"timeout", 1}, {"tls", 1}}, .browser_connects = 0}));
}

// A data folder and the statistics opened on it, as a start of the program would.
class StatsServiceTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so tests do not see each other's files, while
    // several open calls within one test share the folder.
    zorv::test::TempFolder dir;
    fs::path file() const { return dir / "usage-stats.json"; }
    fs::path crashes() const { return dir / "crashes"; }

    // The existing argument matters only when a new state has to be made: it then becomes
    // Origin::existing instead of Origin::fresh. A passed opt_out holds the reason that is logged.
    std::shared_ptr<Stats> open(bool enabled, bool existing = false,
                                std::optional<std::string> opt_out = std::nullopt) const
    {
        return Stats::open({.data_dir = dir.path(),
                            .enabled = enabled,
                            .existing = existing,
                            .opt_out = std::move(opt_out),
                            .facts = SystemFacts{.os_version = "6.1.0", .arch = "x86_64"}});
    }
};

TEST_F(StatsServiceTest, firstStartCreatesAndNextStartLoads)
{
    auto const first = open(true, false);
    auto const state = first->snapshot();
    ASSERT_TRUE(state);
    EXPECT_TRUE(is_install_id(state->id));
    EXPECT_EQ(state->origin, Origin::fresh);
    EXPECT_EQ(load_state(file()), state);

    // The file wins over the argument: existing is true now, but the stored origin stays fresh.
    // Only after the file is removed does the argument decide.
    auto const again = open(true, true);
    EXPECT_EQ(again->snapshot(), state);

    fs::remove(file());
    EXPECT_EQ(open(true, true)->snapshot()->origin, Origin::existing);
}

TEST_F(StatsServiceTest, unusableFileIsReplacedWithANewId)
{
    // The upper-case id makes the whole file unreadable, so the 9 completions go with it and the
    // new state starts at 0.
    zorv::test::write_file(file(), "{\"id\":\"0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B\",\"counters\":{\"completed\":9}}");
    auto const stats = open(true, true);
    auto const state = stats->snapshot();
    ASSERT_TRUE(state);
    EXPECT_NE(state->id, "0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B");
    EXPECT_EQ(state->counters.completed, 0u);
    EXPECT_EQ(load_state(file()), state);
}

TEST_F(StatsServiceTest, optedOutRunLeavesTheFileAloneAndCountsNothing)
{
    std::string const text = std::string{"{\"id\":\""} + GoodId + "\"}";
    zorv::test::write_file(file(), text);
    zorv::test::write_file(crashes() / "1-00000000.json", "{}");
    zorv::test::LogCapture log{"zorv_core::stats"};
    auto const stats = open(true, false, "ZORV_NO_STATS is set");
    EXPECT_TRUE(log.has(spdlog::level::info, "usage statistics: nothing is sent by this run (ZORV_NO_STATS is set)"))
        << log.dump();
    EXPECT_FALSE(stats->has_state());
    stats->count_completed();
    stats->count("dns");
    // The opt-out outranks the setting: switching on does not create a state during this run.
    EXPECT_FALSE(stats->set_enabled(true));
    // The file was written in compact form, so even a save with the same content would change its
    // bytes and be noticed here.
    EXPECT_EQ(zorv::test::file_bytes(file()), text);

    // Off with an opt-out: nothing logged or deleted at the start; a later save with statistics
    // off deletes all the same.
    zorv::test::LogCapture quiet{"zorv_core::stats"};
    auto const off = open(false, false, "ZORV_SELFTEST is set");
    EXPECT_TRUE(quiet.lines().empty()) << quiet.dump();
    EXPECT_TRUE(fs::exists(file()));
    off->set_enabled(false);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(crashes()));
}

TEST_F(StatsServiceTest, switchingOffDeletesTheFileAndCrashReportsAndOnMakesANewId)
{
    auto const stats = open(true);
    auto const first_id = stats->snapshot()->id;
    zorv::test::write_file(crashes() / "1-00000000.json", "{}");
    // An unfinished report is included because the whole folder has to go, not just the finished
    // .json files.
    zorv::test::write_file(crashes() / "2-00000000.json.tmp", "{}");

    zorv::test::LogCapture log{"zorv_core::stats"};
    EXPECT_FALSE(stats->set_enabled(false));
    EXPECT_FALSE(stats->has_state());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(crashes()));
    EXPECT_TRUE(log.has(spdlog::level::info, "usage statistics off: install id deleted")) << log.dump();
    EXPECT_TRUE(log.has(spdlog::level::info, "usage statistics off: pending crash reports deleted")) << log.dump();

    // Again with nothing left: nothing to say.
    zorv::test::LogCapture quiet{"zorv_core::stats"};
    EXPECT_FALSE(stats->set_enabled(false));
    EXPECT_TRUE(quiet.lines().empty()) << quiet.dump();

    stats->count_completed();  // off: no file appears
    EXPECT_FALSE(fs::exists(file()));

    // The result is true only for the call that actually turns statistics on; switching off, or on
    // when already on, gives false.
    EXPECT_TRUE(stats->set_enabled(true));
    auto const second = stats->snapshot();
    ASSERT_TRUE(second);
    EXPECT_NE(second->id, first_id);
    // This object was opened with existing false, but an id made by switching on later does not
    // count as a fresh install.
    EXPECT_EQ(second->origin, Origin::existing);
    EXPECT_FALSE(second->first_run_sent);
    EXPECT_EQ(load_state(file()), second);
    EXPECT_FALSE(stats->set_enabled(true));  // already on: nothing changes
    EXPECT_EQ(stats->snapshot(), second);
}

TEST_F(StatsServiceTest, startWithStatisticsOffDeletesLeftovers)
{
    zorv::test::write_file(file(), std::string{"{\"id\":\""} + GoodId + "\"}");
    zorv::test::write_file(crashes() / "1-00000000.json", "{}");
    // No opt-out is given, so the start itself deletes the leftovers. With an opt-out the same
    // start would leave them until set_enabled(false) is called.
    auto const stats = open(false);
    EXPECT_FALSE(stats->has_state());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(crashes()));
}

TEST_F(StatsServiceTest, countsAreSavedAtOnce)
{
    auto const stats = open(true);
    // Each call raises both the total and its category, so four calls give failed 4, made up of
    // timeout 3 and dns 1.
    for (auto const* category : {"timeout", "dns", "timeout", "timeout"}) stats->count(category);
    stats->count_completed();
    stats->count_browser_connect();
    // Read while stats is still open, so the counts cannot depend on a save at shutdown.
    auto const saved = load_state(file());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->counters.failed, 4u);
    EXPECT_EQ(saved->counters.completed, 1u);
    EXPECT_EQ(saved->counters.browser_connects, 1u);
    EXPECT_EQ(saved->counters.errors, (std::map<std::string, std::uint64_t>{{"dns", 1}, {"timeout", 3}}));
    auto const text = zorv::test::file_bytes(file());
    EXPECT_LT(text.find("\"dns\""), text.find("\"timeout\""));

    // A batch of completions is one save with all of them, and the next start reads them back.
    stats->count_completed(3);
    EXPECT_EQ(load_state(file())->counters.completed, 4u);
    EXPECT_EQ(open(true, true)->snapshot(), stats->snapshot());
}

TEST_F(StatsServiceTest, aCountLeavesExactlyTheNewTextWhateverTheFileHeldBefore)
{
    // As this program writes it (overwritten in place), compact, and padded to be longer than
    // what a count writes (replaced): no case may keep a tail of the old text.
    auto const id = std::string{GoodId};
    // The padded text stays readable because blanks after the object are allowed. Leftover blanks
    // would therefore still parse, which is why the bytes are compared and not the parsed state.
    for (auto const& before : {std::string{}, "{\"id\":\"" + id + "\"}",
                               "{\"id\":\"" + id + "\", \"counters\": {\"completed\": 7}}" + std::string(400, ' ')}) {
        SCOPED_TRACE(before.substr(0, 20));
        // The rows share one folder, so the file of the previous row has to go first; removing a
        // missing file is no error.
        fs::remove(file());
        if (!before.empty()) zorv::test::write_file(file(), before);
        auto const stats = open(true, true);
        stats->count_completed();
        // The first count meets the old text, the second the text that the first one has just
        // written.
        stats->count("dns");
        EXPECT_EQ(zorv::test::file_bytes(file()), state_text(*stats->snapshot()));
    }
}

TEST_F(StatsServiceTest, languageIsRecordedOnlyWhenSupportedAndChanged)
{
    auto const stats = open(true);
    // Codes have to match exactly: a region suffix, upper case or the word "system" leaves the
    // language empty.
    for (auto const* code : {"system", "en-US", "EN", ""}) {
        stats->set_language(code);
        EXPECT_EQ(stats->snapshot()->lang, "") << code;
    }
    stats->set_language("fr");
    EXPECT_EQ(load_state(file())->lang, "fr");
    EXPECT_EQ(stats->ui_language(), "fr");

    // The same code again writes nothing: a file changed behind our back stays as it is.
    zorv::test::write_file(file(), "changed");
    stats->set_language("fr");
    EXPECT_EQ(zorv::test::file_bytes(file()), "changed");
}

TEST_F(StatsServiceTest, markSentRecordsDeliveryOnlyForTheSameInstall)
{
    auto const stats = open(true);
    stats->count("timeout");
    stats->count_completed();
    // Copied by value, because the subtraction needs the counts as they were when the report was
    // built. The copy holds 1 completion and the live state reaches 2, so 1 is left; timeout goes
    // from 1 to 0 and its entry disappears.
    auto const copy = *stats->snapshot();
    stats->count_completed();  // while the report is on its way

    stats->mark_sent("2026-03-01", copy, true);
    auto const after = stats->snapshot();
    EXPECT_TRUE(after->first_run_sent);
    EXPECT_EQ(after->last_day, "2026-03-01");
    EXPECT_EQ(after->counters.completed, 1u);
    EXPECT_TRUE(after->counters.errors.empty());
    EXPECT_EQ(load_state(file()), after);

    // Off and on again meanwhile: the late delivery belongs to the old install.
    auto const old_copy = *stats->snapshot();
    // Off and on gives a new id, and mark_sent compares ids, so the old copy must neither set the
    // day nor subtract anything.
    stats->set_enabled(false);
    stats->set_enabled(true);
    stats->mark_sent("2026-03-02", old_copy, false);
    EXPECT_FALSE(stats->snapshot()->first_run_sent);
    EXPECT_EQ(stats->snapshot()->last_day, std::nullopt);
}

TEST_F(StatsServiceTest, wakeSignalIsKeptForTheNextWait)
{
    auto const stats = open(true);
    EXPECT_FALSE(stats->take_wake());
    // The signal is a flag, not a count: two wakes before a wait are answered by a single
    // take_wake, which also clears it.
    stats->wake();
    stats->wake();
    EXPECT_TRUE(stats->take_wake());
    EXPECT_FALSE(stats->take_wake());
    // The claim succeeds once per Stats object, so a second caller learns that the loops are
    // already taken.
    EXPECT_TRUE(stats->claim_loops());
    EXPECT_FALSE(stats->claim_loops());
}

}  // namespace
}  // namespace zorv_core::stats
