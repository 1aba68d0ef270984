// What the shell keeps for open windows: grabber runs read by id and dropped beyond their
// limit, the running count, and the end of a play session.
#include "app/shell/window_records.hpp"
#include "core/base/json.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using zorv::test::eventually;
namespace json = zorv_core::json;
namespace manager = zorv_core::manager;
using zorv_lib::shell::GrabberRun;
using zorv_lib::shell::GrabberState;
using zorv_lib::shell::WindowRecords;

std::shared_ptr<GrabberRun> grabber(std::uint64_t id, bool running)
{
    auto run = std::make_shared<GrabberRun>();
    run->state.id = id;
    run->state.running = running;
    run->state.done = !running;
    return run;
}

std::vector<std::uint64_t> present(WindowRecords const& w, std::uint64_t last)
{
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= last; ++id) {
        if (w.grabber_state(id).has_value()) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last)
{
    std::vector<std::uint64_t> ids;
    for (auto id = first; id <= last; ++id) {
        ids.push_back(id);
    }
    return ids;
}

// Finished grabber runs beyond five go oldest first; running runs neither go nor count. A
// finished run stays readable, with `done` set, until then.
TEST(WindowStateTest, oldestFinishedGrabberRunsGoBeyondTheLimit)
{
    struct Case {
        char const* name;
        std::uint64_t finished;  // ids 1..finished
        std::uint64_t running;   // the ids after them
        std::vector<std::uint64_t> left;
    };
    Case const cases[] = {
        {"at the limit", 5, 0, range(1, 5)},
        {"over the limit, some running", 7, 3, range(3, 10)},
        {"running ones do not count", 4, 6, range(1, 10)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        WindowRecords w;
        for (std::uint64_t id = 1; id <= c.finished + c.running; ++id) {
            w.put_grabber(id, grabber(id, id > c.finished));
        }
        w.expire();
        EXPECT_EQ(present(w, c.finished + c.running), c.left);
    }
}

TEST(WindowStateTest, grabberStateIsACopyTakenUnderTheRunsLock)
{
    WindowRecords w;
    EXPECT_FALSE(w.grabber_state(9));
    auto run = grabber(9, true);
    w.put_grabber(9, run);
    {
        std::lock_guard lock{run->mutex};
        run->state.running = false;
        run->state.done = true;
        run->state.files.push_back({.url = "http://h/a.zip",
                                    .file_name = "a.zip",
                                    .ext = "zip",
                                    .size = std::nullopt,
                                    .page_url = "http://h/"});
    }
    auto const state = w.grabber_state(9).value();
    EXPECT_TRUE(state.done);
    EXPECT_EQ(json::to_text(state),
              R"({"id":9,"running":false,"pagesExplored":0,"pagesQueued":0,"files":[{"url":"http://h/a.zip",)"
              R"("fileName":"a.zip","ext":"zip","size":null,"pageUrl":"http://h/"}],"errors":0,"currentUrl":null,)"
              R"("done":true})");
}

class WindowManagerTest : public zorv::test::OpenedManagerTest {
protected:
    WindowRecords records;
};

// Ending a play session cancels the session's work, clears the run's wanted positions and deletes
// the live media's work folders, but only folders named like one; with neither a session nor a
// run it does nothing.
TEST_F(WindowManagerTest, endingAPlaySessionStopsItsWorkAndRemovesItsFolders)
{
    auto& m = open();
    add(record(1, "/file"));
    add(record(2, "/file"));
    auto const session_folder = temp / "a.mp4.zorvpart.d";
    auto const run_folder = temp / "b.mp4.zorvpart.d";
    auto const other_folder = temp / "keep";
    for (auto const& f : {session_folder, run_folder, other_folder}) {
        std::filesystem::create_directories(f / "seg");
        std::ofstream{f / "seg" / "0.ts"} << "x";
    }

    zorv_lib::shell::PlaySession session;
    session.work.emplace_back();
    auto const work = session.work.back();
    session.feed = std::make_shared<zorv_core::engine::LiveFeed>();
    session.feed->set_work_folder(session_folder);
    records.put_session(1, session);
    auto const run = m.with_state([](manager::Manager::State& s) {
        auto& entry = s.downloads.at(1);
        entry.run = std::make_shared<manager::DownloadRun>(entry.record, std::vector<std::string>{});
        return entry.run;
    });
    run->live_feed.set_played(true);
    run->live_feed.set_work_folder(run_folder);
    run->play_focus.touch(4096);
    EXPECT_EQ(m.running_count(), 1u);  // nothing ran after the opening but this

    zorv_lib::shell::end_play_session(records, m, 1);
    EXPECT_TRUE(work.cancelled());
    EXPECT_FALSE(records.has_session(1));
    EXPECT_FALSE(run->live_feed.played());
    EXPECT_TRUE(run->play_focus.wanted_positions().empty());
    EXPECT_TRUE(eventually([&] { return !exists(session_folder) && !exists(run_folder); }));

    // A folder not named as a work folder stays; a download with nothing to end is left as it is.
    auto feed = std::make_shared<zorv_core::engine::LiveFeed>();
    feed->set_work_folder(other_folder);
    records.put_session(2, {.work = {}, .feed = feed});
    zorv_lib::shell::end_play_session(records, m, 2);
    zorv_lib::shell::end_play_session(records, m, 2);
    zorv_lib::shell::end_play_session(records, m, 99);
    EXPECT_FALSE(feed->take_work_folder());
    EXPECT_TRUE(exists(other_folder / "seg" / "0.ts"));

    m.with_state([](manager::Manager::State& s) { s.downloads.at(1).run.reset(); });
}

}  // namespace
