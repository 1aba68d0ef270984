/*
 * Tears down a closed player's session in two steps: the entry is taken out of the server's table
 * and its tokens are cancelled, then the manager's side is told that the player is done. Live
 * feeds from both steps meet in one list, and their work folders go last. The link class passes
 * the manager's calls on to the shared server.
 */
#include "core/play/session_link.hpp"

#include "core/engine/download_run.hpp"
#include "core/manager/player_session.hpp"
#include "core/media/remux.hpp"
#include "core/play/state.hpp"
#include "platform/thread.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zorv_core::play {

namespace {

// Removes a live feed's work folder on a detached thread: closing the player must not wait for
// the disk. Only a folder named like a work folder is touched.
void remove_feed_work_folder(std::filesystem::path folder)
{
    constexpr std::string_view Ending = ".zorvpart.d";
    auto const& text = folder.native();
    // The path must be longer than the ending: "film.zorvpart.d" passes, a bare ".zorvpart.d" does
    // not.
    if (text.size() <= Ending.size() || !text.ends_with(Ending)) {
        return;
    }
    auto remove = [folder = std::move(folder)] {
        zorv_platform::name_this_thread("feed-cleanup");
        // With an error code a failed deletion is ignored; an exception leaving the thread would
        // end the program.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    };
    try {
        std::thread{std::move(remove)}.detach();
    } catch (std::system_error const&) {
        remove();
    }
}

}  // namespace

void end_session(PlayServer& server, manager::PlayerSession& manager_session, std::uint64_t download_id)
{
    std::vector<std::shared_ptr<engine::LiveFeed>> feeds;
    // Taking the entry out comes first: a run or work item that arrives later finds no session,
    // and the server cancels it at once.
    if (auto session = server.take_session(download_id)) {
        session->token.cancel();
        if (session->run) {
            session->run->token.cancel();
        }
        for (auto const& work : session->work) {
            work.cancel();
        }
        if (session->feed) {
            session->feed->set_played(false);
            feeds.push_back(std::move(session->feed));
        }
    }
    // Asked even when the table had no session, since the download may still be running.
    if (auto feed = manager_session.end_player_use(download_id)) {
        feeds.push_back(std::move(feed));
    }
    for (auto const& feed : feeds) {
        if (auto folder = feed->take_work_folder()) {
            remove_feed_work_folder(std::move(*folder));
        }
    }
}

SessionLink::SessionLink(std::shared_ptr<PlayServer> server, ReadyCheckOptions options)
    : server_(std::move(server)), options_(std::move(options))
{
}

bool SessionLink::has_session(std::uint64_t id) const { return server_->has_session(id); }

void SessionLink::hand_feed(std::uint64_t id, std::shared_ptr<engine::LiveFeed> feed)
{
    server_->set_feed(id, std::move(feed));
}

void SessionLink::ready_check(manager::PlayerSession& session) { check_ready_to_play(session, server_, options_); }

}  // namespace zorv_core::play
