// The address refresh through an opened manager on a fake clock: a link clicked in the browser
// after the user asked for a new address of a download either becomes that download's address or
// an ordinary addition.
#include "core/adds/pending.hpp"
#include "core/adds/refresh_target.hpp"
#include "core/settings/settings_service.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace adds = zorv_core::adds;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;

using Event = zorv_core::manager::ManagerEvent;
using zorv::test::eventually;

namespace {

// Opens the manager through the base fixture's own helpers rather than with its default options,
// because the clock has to be swapped in before the manager exists. The test then moves time by
// hand instead of waiting ten minutes.
class AddressRefreshTest : public zorv::test::OpenedManagerTest {
protected:
    void SetUp() override
    {
        auto o = options();
        o.clock = clock;
        auto opened = try_open(o);
        ASSERT_TRUE(opened) << opened.error();
        mgr = opened->manager;
        keep_parts(*opened);
        // The events are moved out of the opened result here, so keep_parts gets the whole result
        // first.
        receiver.emplace(std::move(opened->events));
        auto s = mgr->settings();
        s.default_save_dir = download_dir().string();
        // The categories are built from the save folder, so that folder has to be set on the line
        // before.
        s.categories = settings::default_categories(s.default_save_dir, false);
        s.proxy.mode = "none";
        // With the dialog on, a link that is not taken over ends up as a pending addition with no
        // download id, which is how the rows below tell the two outcomes apart.
        s.show_file_info_dialog = true;
        settings::apply_settings(*mgr->settings_snapshot(), s);
    }

    // Shared with the manager through the options, so advancing it here moves the time by which
    // the refresh expires. The initializer runs before SetUp needs it.
    std::shared_ptr<zorv::test::FakeClock> clock = std::make_shared<zorv::test::FakeClock>();
};

}  // namespace

// Each row arms a refresh for a new failed download, lets some seconds pass, offers a link and
// checks the download, the events and whether the refresh is still armed. All rows share one
// manager.
TEST_F(AddressRefreshTest, aBrowserLinkToTheSameFileTakesTheWaitingDownloadOver)
{
    // 3000 bytes agrees with the size the waiting download records and with the matching size
    // hint; the 2999 row misses by a single byte.
    auto const file = zorv::test::Resource::generated(3000);
    server.route("/new/movie.mkv", [&](auto const& r) { return serve_resource(r, file); });
    std::string const fresh = server.url("/new/movie.mkv");

    struct Row {
        char const* what;
        adds::PendingSource source;
        std::optional<std::string> file_name;
        std::optional<std::uint64_t> size;
        int later;  // seconds after the refresh was asked for
        bool taken;
        bool stays_armed;  // when not taken
    };
    using S = adds::PendingSource;
    // The first and third rows fix the time limit: 600 s still counts, 601 s does not. Among the
    // rows not taken, only the late one loses the refresh; a link of the wrong name, size or
    // source leaves it armed for a later one.
    Row const rows[] = {
        {"the name in other letter case, 600 s later", S::browser, "Movie.MKV", std::nullopt, 600, true, false},
        {"the name from the address, the same size", S::browser, std::nullopt, 3000, 5, true, false},
        {"601 s later", S::browser, "Movie.MKV", std::nullopt, 601, false, false},
        {"another extension", S::browser, "movie.mp4", std::nullopt, 5, false, true},
        {"another size", S::browser, "movie.mkv", 2999, 5, false, true},
        {"a stream from the page", S::media, "movie.mkv", std::nullopt, 5, false, true},
        {"the clipboard", S::clipboard, "movie.mkv", std::nullopt, 5, false, true},
    };
    std::uint64_t id = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        // Ids run from 1 upwards, so downloads left failed by earlier rows stay in the list under
        // the same file name, and only the armed id tells them apart.
        auto waiting = stopped(++id, "movie.mkv");
        waiting.status = store::DownloadStatus::failed;
        waiting.error = "HTTP 403 Forbidden";
        waiting.size = 3000;
        // These old values show what a takeover does to each: the final address is dropped, the
        // referer survives because the link has none, and cookies and user agent are replaced.
        waiting.final_url = "http://old.example/cdn/movie.mkv";
        waiting.referer = "http://old.example/page";
        waiting.cookies = "old=1";
        waiting.user_agent = "Old";
        add(waiting);
        // Arming again replaces a refresh that an earlier row left armed, so the last check of a
        // row expects this row's id.
        ASSERT_TRUE(
            zorv_core::adds::refresh_address(*faces.events, mgr->clock(), mgr->downloads(), *parts.refresh, id));
        clock->advance(std::chrono::seconds{row.later});
        // Empties the queue of what adding and arming caused, so that the events read after the
        // link are its own.
        events();

        adds::AddRequest link;
        link.url = fresh;
        link.file_name = row.file_name;
        link.size_hint = row.size;
        link.cookies = "new=1";
        link.user_agent = "New";
        auto const outcome = parts.intake->add_from_outside(link, row.source, std::nullopt, false);
        ASSERT_TRUE(outcome) << outcome.error();
        auto const seen = events();
        auto const record = mgr->downloads().get_download(id).value();
        if (row.taken) {
            EXPECT_EQ(outcome->download, id);
            EXPECT_TRUE(only<Event::PendingAdded>(seen).empty());
            auto const toasts = only<Event::Toast>(seen);
            ASSERT_EQ(toasts.size(), 1U);
            EXPECT_EQ(toasts[0].message, "Updated the address of \"movie.mkv\"");
            EXPECT_EQ(toasts[0].level, "info");
            EXPECT_EQ(record.url, fresh);
            // The old server's address is gone; the download starts at once, so its first answer
            // may already have named the new one.
            EXPECT_TRUE(!record.final_url || *record.final_url == fresh) << *record.final_url;
            EXPECT_FALSE(record.error);
            EXPECT_EQ(record.referer, "http://old.example/page");  // the link gave none
            EXPECT_EQ(record.cookies, "new=1");
            EXPECT_EQ(record.user_agent, "New");
            // The record above comes from the live list; this reads the store, where the new
            // address must have been saved too.
            auto const stored = mgr->store().load_downloads();
            EXPECT_TRUE(std::ranges::any_of(stored, [&](auto const& r) { return r.id == id && r.url == fresh; }));
            EXPECT_TRUE(eventually([&] { return status(id) == store::DownloadStatus::completed; }));
            // A takeover uses the refresh up, so a second link could not change the same download
            // again.
            EXPECT_FALSE(parts.refresh->current(mgr->clock().now()));
        } else {
            EXPECT_FALSE(outcome->download);
            EXPECT_EQ(only<Event::PendingAdded>(seen).size(), 1U);
            EXPECT_TRUE(only<Event::Toast>(seen).empty());
            EXPECT_EQ(record.url, waiting.url);
            EXPECT_EQ(record.error, waiting.error);
            EXPECT_EQ(parts.refresh->current(mgr->clock().now()), row.stays_armed ? std::optional{id} : std::nullopt);
        }
    }
}
