// The player's sessions as the manager meets them: a run started under an open player counts as
// played and hands its live media to the session when it ends; closing the player ends every
// request, run and piece of work of the session and removes the live media's work folders.
#include "core/play/session_link.hpp"
#include "core/media/remux.hpp"
#include "core/play/feed.hpp"
#include "core/play/state.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace manager = zorv_core::manager;
namespace play = zorv_core::play;
namespace rt = zorv_core::rt;
using zorv::test::eventually;

class PlaySessionEndTest : public zorv::test::OpenedManagerTest {
protected:
    manager::ManagerCore& open_with_player()
    {
        auto o = options();
        o.player = std::make_shared<play::SessionLink>(player);
        return open(std::move(o));
    }

    std::shared_ptr<manager::DownloadRun> run_of(std::uint64_t id)
    {
        return mgr->with_state([id](manager::ManagerCore::State& s) { return s.downloads.at(id).run; });
    }

    std::shared_ptr<play::PlayServer> player = std::make_shared<play::PlayServer>();
};

// Ending a play session cancels the session's token (every request still waiting), its remux
// run and its work, clears the run's wanted positions and played mark and deletes the live
// media's work folders, but only folders named like one; with neither a session nor a run it
// does nothing.
TEST_F(PlaySessionEndTest, endingASessionStopsItsRequestsRunAndWorkAndRemovesItsFolders)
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

    ASSERT_TRUE(player->open_session(1));
    auto const request = player->session(1).child();
    boost::asio::io_context io;
    auto const remux = std::make_shared<zorv_core::media::remux::RemuxRun>(
        io.get_executor(), 1, std::map<std::uint32_t, std::filesystem::path>{});
    player->set_current_run(1, remux);
    rt::CancelToken const work;
    player->add_work(1, work);
    auto const handed = std::make_shared<zorv_core::engine::LiveFeed>();
    handed->set_played(true);
    handed->set_work_folder(session_folder);
    player->set_feed(1, handed);
    auto const run = m.with_state([](manager::ManagerCore::State& s) {
        auto& entry = s.downloads.at(1);
        entry.run = std::make_shared<manager::DownloadRun>(entry.record, std::vector<std::string>{});
        return entry.run;
    });
    run->live_feed.set_played(true);
    run->live_feed.set_work_folder(run_folder);
    run->play_focus.touch(4096);

    play::end_session(*player, *faces.player, 1);
    EXPECT_TRUE(request.cancelled());
    EXPECT_TRUE(remux->token.cancelled());
    EXPECT_TRUE(work.cancelled());
    EXPECT_FALSE(player->has_session(1));
    EXPECT_FALSE(run->live_feed.played());
    EXPECT_FALSE(handed->played());
    EXPECT_TRUE(run->play_focus.wanted_positions().empty());
    EXPECT_TRUE(eventually([&] { return !exists(session_folder) && !exists(run_folder); }));

    // A folder not named as a work folder stays; a download with nothing to end is left as it is.
    player->open_session(2);
    auto const feed = std::make_shared<zorv_core::engine::LiveFeed>();
    feed->set_work_folder(other_folder);
    player->set_feed(2, feed);
    play::end_session(*player, *faces.player, 2);
    play::end_session(*player, *faces.player, 2);
    play::end_session(*player, *faces.player, 99);
    EXPECT_FALSE(feed->take_work_folder());
    EXPECT_TRUE(exists(other_folder / "seg" / "0.ts"));

    m.with_state([](manager::ManagerCore::State& s) { s.downloads.at(1).run.reset(); });
}

// The manager asks the player whether a window is open when a run starts (the stream and site
// tasks then keep their files for it) and hands the run's live media to that window when the run
// ends, so that the player keeps its tracks; a download with no window open keeps nothing.
TEST_F(PlaySessionEndTest, aRunUnderAnOpenPlayerIsPlayedAndLeavesItsMediaToTheSession)
{
    auto file = zorv::test::Resource::generated(1 << 20);
    // By value: the manager's run may still ask for the file after this body has returned.
    server.route("/file", [file](auto const& request) {
        auto reply = serve_resource(request, file);
        reply.stall_after = 4096;  // the run stays until it is paused
        return reply;
    });
    auto& m = open_with_player();
    add(record(1, "/file"));
    add(record(2, "/file"));
    player->open_session(1);
    m.start_download(1);
    m.start_download(2);
    auto const played = run_of(1);
    auto const unplayed = run_of(2);
    ASSERT_TRUE(played && unplayed);
    EXPECT_TRUE(played->live_feed.played());
    EXPECT_FALSE(unplayed->live_feed.played());

    // While the run goes, its own feed is the one read, whatever the session holds.
    auto const stale = std::make_shared<zorv_core::engine::LiveFeed>();
    player->set_feed(1, stale);
    EXPECT_EQ(play::live_feed(*faces.player, *player, 1).get(), &played->live_feed);
    EXPECT_EQ(play::live_feed(*faces.player, *player, 2).get(), &unplayed->live_feed);

    m.pause({1, 2});
    ASSERT_TRUE(eventually([&] { return !running(1) && !running(2); }));
    EXPECT_EQ(player->session_feed(1).get(), &played->live_feed);
    EXPECT_EQ(play::live_feed(*faces.player, *player, 1).get(), &played->live_feed);
    EXPECT_EQ(stale.use_count(), 1);
    EXPECT_FALSE(play::live_feed(*faces.player, *player, 2));
    EXPECT_FALSE(player->has_session(2));
}

}  // namespace
