/*
 * Keeps the state a download run shares with its tasks and readers: progress with retry notices, a
 * wake-up signal, and the tracks, files and position of a live feed. Each LiveFeed value sits
 * behind its own mutex or atomic, and getters return copies. Setters that touch two values lock
 * them one after the other, never nested, so a reader may briefly see one updated and the other
 * not. A new wanted position is stored first and then announced through PermitSignal.
 */
#include "core/engine/download_run.hpp"

#include <algorithm>
#include <utility>

namespace zorv_core::engine {

DownloadRun::DownloadRun(store::DownloadRecord const& record, std::vector<std::string> earlier_log,
                         std::shared_ptr<clock::Clock> clock)
    : connection_limit(clamp_connections(record.max_connections)),
      // A stored limit of 0 still limits, to the smallest rate; only no limit at all is unlimited.
      limiter(record.speed_limit ? limiter::kib_per_second(std::max<std::uint64_t>(*record.speed_limit, 1)) : 0,
              std::move(clock)),
      log(std::move(earlier_log)),
      play_while_downloading(record.play_while_downloading),
      created(std::chrono::steady_clock::now())
{
    progress.size = record.size;
    progress.downloaded = record.downloaded;
}

RunProgress DownloadRun::progress_copy() const
{
    std::lock_guard lock{progress_mutex};
    return progress;
}

std::int64_t unix_ms_after(std::chrono::steady_clock::duration wait)
{
    // The wall clock, not the run's own: the row is read against the user's clock.
    auto const now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // Part of a millisecond in the wait counts as a whole one: 1.2 ms adds 2, so a positive wait
    // never adds 0.
    return (now + std::chrono::ceil<std::chrono::milliseconds>(wait)).count();
}

std::int64_t DownloadRun::waiting_to_retry(std::string error, std::chrono::steady_clock::duration wait)
{
    auto const at = unix_ms_after(wait);
    // Error and retry time change under one lock, so progress_copy() never pairs a new error with
    // an old time. The instant is also returned, which lets the connection's status show the same
    // one.
    std::lock_guard lock{progress_mutex};
    progress.error = std::move(error);
    progress.next_try_at = at;
    return at;
}

void DownloadRun::retry_succeeded()
{
    std::lock_guard lock{progress_mutex};
    progress.error.reset();
    progress.next_try_at.reset();
}

void PermitSignal::raise()
{
    std::lock_guard lock{mutex_};
    // At most one permit is stored: three raises before a wait give one wake-up, so the waiter
    // must read the current state rather than count signals.
    if (stored_) return;
    stored_ = true;
    channel_.first.send(true);
}

// A raise that comes between the receive and the reset below is folded into the wake-up that
// just happened; the waiter reads the state it was woken for only after this returns, so it
// still sees what that raise announced.
rt::Task<> PermitSignal::wait()
{
    co_await channel_.second.receive();
    // Locked only after the await, since a mutex held across the suspension would block the
    // raise() that is to end it.
    std::lock_guard lock{mutex_};
    stored_ = false;
}

bool PermitSignal::try_take()
{
    if (!channel_.second.try_receive()) return false;
    std::lock_guard lock{mutex_};
    stored_ = false;
    return true;
}

void LiveFeed::set_played(bool played) { played_.store(played); }

bool LiveFeed::played() const { return played_.load(); }

void LiveFeed::set_work_folder(std::filesystem::path folder)
{
    std::lock_guard lock{folder_mutex_};
    work_folder_ = std::move(folder);
}

std::optional<std::filesystem::path> LiveFeed::take_work_folder()
{
    std::lock_guard lock{folder_mutex_};
    // Leaves nullopt behind, so each stored folder is handed out once.
    return std::exchange(work_folder_, std::nullopt);
}

void LiveFeed::publish(std::vector<StreamTrack> tracks, std::optional<double> duration)
{
    {
        std::lock_guard lock{tracks_mutex_};
        tracks_ = std::move(tracks);
    }
    // Without a new duration, the one already known stays.
    if (duration) set_duration(*duration);
}

std::vector<StreamTrack> LiveFeed::tracks() const
{
    std::lock_guard lock{tracks_mutex_};
    return tracks_;
}

void LiveFeed::set_duration(double seconds)
{
    std::lock_guard lock{duration_mutex_};
    duration_ = seconds;
}

std::optional<double> LiveFeed::duration() const
{
    std::lock_guard lock{duration_mutex_};
    return duration_;
}

void LiveFeed::set_live_refused() { live_refused_.store(true); }

bool LiveFeed::live_refused() const { return live_refused_.load(); }

void LiveFeed::set_site_files(std::vector<SiteStreamFile> files, SiteOutputPlace place)
{
    {
        std::lock_guard lock{site_files_mutex_};
        site_files_ = std::move(files);
    }
    std::lock_guard lock{output_mutex_};
    output_ = std::move(place);
}

std::vector<SiteStreamFile> LiveFeed::site_files() const
{
    std::lock_guard lock{site_files_mutex_};
    return site_files_;
}

std::optional<SiteOutputPlace> LiveFeed::output() const
{
    std::lock_guard lock{output_mutex_};
    return output_;
}

void LiveFeed::update_site_file(std::string_view format_id, std::optional<std::uint64_t> size, bool finished)
{
    std::lock_guard lock{site_files_mutex_};
    auto const file = std::find_if(site_files_.begin(), site_files_.end(),
                                   [format_id](SiteStreamFile const& f) { return f.format_id == format_id; });
    // An unknown format_id changes nothing. For a known one, a missing size keeps the old value,
    // and finished is only ever set here, not cleared.
    if (file == site_files_.end()) return;
    if (size) file->size = size;
    if (finished) file->finished = true;
}

void LiveFeed::finish_site_files(std::filesystem::path final_file)
{
    {
        // The path is stored before the files are marked, so a reader who sees a flag set below
        // already finds final_file() filled.
        std::lock_guard lock{final_file_mutex_};
        final_file_ = std::move(final_file);
    }
    std::lock_guard lock{site_files_mutex_};
    for (auto& file : site_files_) file.finished = true;
}

std::optional<std::filesystem::path> LiveFeed::final_file() const
{
    std::lock_guard lock{final_file_mutex_};
    return final_file_;
}

void LiveFeed::set_wanted_position(double seconds)
{
    {
        std::lock_guard lock{position_mutex_};
        // Repeating the exact same position wakes nobody; going from 12.0 to 12.5 does.
        if (wanted_position_ && *wanted_position_ == seconds) return;
        wanted_position_ = seconds;
    }
    // Raised after the lock is released, so the woken waiter can read the position without
    // blocking on this call.
    position_signal.raise();
}

std::optional<double> LiveFeed::wanted_position() const
{
    std::lock_guard lock{position_mutex_};
    return wanted_position_;
}

}  // namespace zorv_core::engine
