/*
 * Runs downloads and settings changes through an opened manager and checks the usage statistics by
 * reading their state file back from disk. Results reach the counters either through a finished
 * run or through a direct call to count_result(). Switching the setting off removes the file, and
 * switching it on again starts a new state under a new id. The environment must be cleared of the
 * variables that turn statistics off before the manager opens, which the fixture's constructor
 * does.
 */
#include "core/manager/usage_count.hpp"

#include "core/settings/settings_service.hpp"
#include "core/stats/state.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zorv::test {
namespace {

namespace fs = std::filesystem;
namespace stats = zorv_core::stats;
namespace settings = zorv_core::settings;
using store::DownloadStatus;

// The manager opened with usage statistics on, as a plain start of the program has them.
class UsageCountTest : public OpenedManagerTest {
protected:
    UsageCountTest()
    {
        ::unsetenv("ZORV_NO_STATS");
        ::unsetenv("ZORV_SELFTEST");
    }
    fs::path state_file() const { return data_dir() / "usage-stats.json"; }
};

TEST_F(UsageCountTest, finishedDownloadsAreCountedAndFailuresClassified)
{
    server.route("/file", [](ReceivedRequest const&) { return Reply::text(200, "bytes"); });
    server.route("/gone", [](ReceivedRequest const&) { return Reply::not_found(); });
    auto& m = open();
    ASSERT_TRUE(fs::exists(state_file()));
    // The data folder held no state before this start, so the origin is fresh; the settings test
    // expects existing after switching back on.
    EXPECT_EQ(stats::load_state(state_file())->origin, stats::Origin::fresh);

    add(record(1, "/file"));
    auto gone = record(2, "/gone");
    gone.file_name = "other.bin";
    add(gone);
    m.start({1, 2});
    // Waiting for both runs to stop, not just for their final status, matters because the counters
    // are read from disk straight afterwards.
    ASSERT_TRUE(eventually([&] {
        return status(1) == DownloadStatus::completed && status(2) == DownloadStatus::failed && !running(1) &&
               !running(2);
    }));

    auto const saved = stats::load_state(state_file());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->counters.completed, 1u);
    EXPECT_EQ(saved->counters.failed, 1u);
    EXPECT_EQ(saved->counters.errors, (std::map<std::string, std::uint64_t>{{"http_404", 1}}));

    // A site download is classified as one, whatever its text says; a vanished one is not.
    auto site = record(3, "/file");
    // The kind decides before the text: id 3 with a 404 text counts as site_video. Id 99 has no
    // record, so only its text is left to go by, and http_404 rises from 1 to 2.
    site.kind = store::DownloadKind::site;
    site.file_name = "site.bin";
    add(site);
    zorv_core::manager::count_result(m, 3, "HTTP 404 Not Found");
    zorv_core::manager::count_result(m, 99, "HTTP 404 Not Found");
    EXPECT_EQ(stats::load_state(state_file())->counters.errors,
              (std::map<std::string, std::uint64_t>{{"http_404", 2}, {"site_video", 1}}));
}

TEST_F(UsageCountTest, settingsSaveSwitchesStatisticsAndWakesTheReports)
{
    auto& m = open();
    auto const service = m.stats();
    ASSERT_TRUE(service);
    auto const first_id = service->snapshot()->id;
    // Created by hand so that its removal can be observed when statistics are switched off.
    fs::create_directories(data_dir() / "crashes");

    // Goes through apply_settings() as a save does, starting from the current settings so that
    // only usage_stats differs.
    auto change = [&](bool on) {
        auto s = m.settings();
        s.usage_stats = on;
        settings::apply_settings(*m.settings_snapshot(), s);
    };
    change(false);
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_FALSE(fs::exists(data_dir() / "crashes"));
    EXPECT_FALSE(service->take_wake());

    // A download that ends while statistics are off leaves no file behind.
    zorv_core::manager::count_result(m, 1, std::nullopt);
    EXPECT_FALSE(fs::exists(state_file()));

    change(true);
    auto const state = stats::load_state(state_file());
    ASSERT_TRUE(state);
    // Switching on again must not link back to the earlier statistics, so the id differs from the
    // one noted at the start.
    EXPECT_NE(state->id, first_id);
    EXPECT_EQ(state->origin, stats::Origin::existing);
    // Taking the wake-up also clears it, so the second take below would show a new one only if the
    // repeated save had raised it.
    EXPECT_TRUE(service->take_wake());
    change(true);  // already on: no new id, no second wake-up
    EXPECT_EQ(stats::load_state(state_file())->id, state->id);
    EXPECT_FALSE(service->take_wake());
}

}  // namespace
}  // namespace zorv::test
