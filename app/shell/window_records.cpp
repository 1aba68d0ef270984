/*
 * Keeps the records behind the grabber and player windows, and ends a play session with its
 * leftovers on disk. Grabber runs and play sessions sit in separate maps with a mutex each, while
 * a run's state has a mutex of its own. end_play_session takes the session out of the records,
 * cancels its work, ends the player's use in the manager and then has the feeds' work folders
 * deleted.
 */
#include "app/shell/window_records.hpp"

#include "core/manager/manager.hpp"
#include "platform/thread.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace zorv_lib::shell {

namespace {

// Removes the smallest of `ids` (ascending keys of `map`) until `keep` of them remain.
template <class Map>
void drop_oldest(Map& map, std::vector<std::uint64_t> const& ids, std::size_t keep)
{
    if (ids.size() <= keep) {
        return;
    }
    // With five ids and `keep` at 2, the first three go, which are the smallest because the list
    // ascends.
    for (std::size_t i = 0; i < ids.size() - keep; ++i) {
        map.erase(ids[i]);
    }
}

// Removes a live feed's work folder recursively on a detached thread, since closing the player
// must not block on disk I/O. Only a folder named like one is touched.
void delete_work_folder(std::filesystem::path folder)
{
    constexpr std::string_view Ending = ".zorvpart.d";
    auto const& text = folder.native();
    // A path that is nothing but the ending is refused as well.
    if (text.size() <= Ending.size() || !text.ends_with(Ending)) {
        return;
    }
    auto remove = [folder = std::move(folder)] {
        zorv_platform::name_this_thread("feed-cleanup");
        std::error_code ec;
        // Failures land in `ec`; an exception leaving a detached thread would end the whole
        // program.
        std::filesystem::remove_all(folder, ec);
    };
    try {
        std::thread{std::move(remove)}.detach();
    } catch (std::system_error const&) {
        remove();
    }
}

}  // namespace

GrabberState GrabberRun::copy() const
{
    std::lock_guard lock{mutex};
    return state;
}

bool GrabberRun::running() const
{
    std::lock_guard lock{mutex};
    return state.running;
}

void WindowRecords::put_grabber(std::uint64_t id, std::shared_ptr<GrabberRun> run)
{
    {
        // The lock ends with this block because expire() takes the same mutex.
        std::lock_guard lock{grabber_mutex_};
        grabbers_.insert_or_assign(id, std::move(run));
    }
    expire();
}

std::optional<GrabberState> WindowRecords::grabber_state(std::uint64_t id) const
{
    std::lock_guard lock{grabber_mutex_};
    auto const it = grabbers_.find(id);
    if (it == grabbers_.end()) {
        return std::nullopt;
    }
    // The run's mutex is taken while grabber_mutex_ is held, as in expire(). Code holding a run's
    // mutex must therefore not call these methods, or the two threads could block each other.
    return it->second->copy();
}

void WindowRecords::put_session(std::uint64_t download_id, PlaySession session)
{
    std::lock_guard lock{sessions_mutex_};
    sessions_.insert_or_assign(download_id, std::move(session));
}

bool WindowRecords::has_session(std::uint64_t download_id) const
{
    std::lock_guard lock{sessions_mutex_};
    return sessions_.contains(download_id);
}

std::optional<PlaySession> WindowRecords::take_session(std::uint64_t download_id)
{
    std::lock_guard lock{sessions_mutex_};
    // Finding and removing happen under one lock, so of two callers closing the same player only
    // one gets the session.
    auto node = sessions_.extract(download_id);
    if (node.empty()) {
        return std::nullopt;
    }
    return std::move(node.mapped());
}

void WindowRecords::expire()
{
    std::lock_guard lock{grabber_mutex_};
    std::vector<std::uint64_t> finished;
    for (auto const& [id, run] : grabbers_) {
        // Running grabbers are not listed, so they neither count towards the limit nor get
        // dropped.
        if (!run->running()) {
            finished.push_back(id);
        }
    }
    drop_oldest(grabbers_, finished, MaxFinishedGrabberRuns);
}

std::size_t WindowRecords::grabber_count() const
{
    std::lock_guard lock{grabber_mutex_};
    return grabbers_.size();
}

void end_play_session(WindowRecords& records, zorv_core::manager::Manager& manager, std::uint64_t download_id)
{
    std::vector<std::shared_ptr<zorv_core::engine::LiveFeed>> feeds;
    if (auto session = records.take_session(download_id)) {
        for (auto& token : session->work) {
            token.cancel();
        }
        if (session->feed) {
            feeds.push_back(std::move(session->feed));
        }
    }
    // The manager is asked even when no session was recorded, since it may hold a feed of its own.
    if (auto feed = manager.end_player_use(download_id)) {
        feeds.push_back(std::move(feed));
    }
    for (auto const& feed : feeds) {
        if (auto folder = feed->take_work_folder()) {
            delete_work_folder(std::move(*folder));
        }
    }
}

}  // namespace zorv_lib::shell
