// The download manager's core: the downloads by id under the state lock, the store, and the
// operations through which a running transfer changes a download (its first answer, its
// progress) and the front end reads it (rows and detail).
//
// This is the part of the manager that the records, the views and the transfer engine need; the
// opening, starting and stopping, queues, events and ticks build on it (docs/manager.md).
//
// Locks, in the order they may be taken: a transfer's table lock, the state lock, the store's
// lock. A run's progress and log locks come after the state lock. The settings are read through
// their own lock and never while the state lock is held.
#pragma once

#include "core/base/util.hpp"
#include "core/engine/sink.hpp"
#include "core/manager/download_entry.hpp"
#include "core/manager/download_views.hpp"
#include "core/settings/settings.hpp"
#include "core/store/download_record.hpp"
#include "core/store/store.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zorv_core::manager {

// A copy of the settings in force, taken under the settings' own lock.
using SettingsSource = std::function<settings::Settings()>;

// The text of a transfer's failure when its download was deleted before the first answer.
inline constexpr std::string_view DownloadRemoved = "download was removed";

class Manager final : public engine::ProgressSink, public util::DownloadTargets {
public:
    // Everything behind the state lock.
    struct State {
        std::map<std::uint64_t, DownloadEntry> downloads;  // ascending by id
        std::uint64_t next_id = 1;                         // the id of the next added download; never 0
        std::unordered_set<std::uint64_t> changed;         // ids whose rows the next progress tick sends
    };

    // The manager takes the store over; `settings` must outlive it.
    Manager(store::Store store, SettingsSource settings);

    Manager(Manager const&) = delete;
    Manager& operator=(Manager const&) = delete;

    store::Store& store() { return store_; }
    settings::Settings settings() const { return settings_(); }

    // Runs `f(State&)` under the state lock and gives its result. `f` may take a run's locks but
    // must not wait, read the settings or call back into the manager.
    template <class F>
    decltype(auto) with_state(F&& f)
    {
        std::lock_guard lock{state_mutex_};
        return std::forward<F>(f)(state_);
    }

    // Puts a download into the map as loaded or added; `next_id` moves past its id.
    void insert(store::DownloadRecord record);
    // A copy of the download's record, or none.
    std::optional<store::DownloadRecord> get_download(std::uint64_t id) const;
    // One row per download, in ascending id order, built in one hold of the state lock.
    std::vector<DownloadInfo> list_rows() const;
    // The download's detail, or none when no download has the id.
    std::optional<DownloadDetail> download_detail(std::uint64_t id);
    // The ids marked changed since the last call; the set starts over empty.
    std::unordered_set<std::uint64_t> take_changed();

    // The transfer engine's receiver. apply_first_answer is on_response().
    zorv::Expected<std::filesystem::path> apply_first_answer(std::uint64_t id,
                                                             http_source::OpenAnswer const& answer) override;
    // Writes the record and its ranges in one store transaction, without the state lock held
    // meanwhile. When the download was deleted while the transaction ran, its rows are deleted
    // again, so that nothing of it stays stored.
    zorv::Expected<void> save_progress(std::uint64_t id, std::optional<std::uint64_t> size,
                                       segments::SegmentTable const& table) override;
    limiter::Limiter& global_limiter() override { return global_limiter_; }
    // Adds the bytes to the newest one-minute bucket of the traffic history.
    void count_traffic(std::uint64_t bytes) override;

    // One minute of received bytes; the download quota sums them.
    struct TrafficBucket {
        std::chrono::steady_clock::time_point started;
        std::uint64_t bytes = 0;
    };
    // At most a week of buckets is kept.
    static constexpr std::size_t MaxTrafficBuckets = 10'080;
    std::deque<TrafficBucket> traffic() const;

    // Whether a download other than `leave_out` that is not completed targets `path`, compared
    // component by component with the letter case significant. Takes the state lock itself.
    bool path_in_use(std::uint64_t leave_out, std::filesystem::path const& path) const override;
    // The same test for a caller that holds the state lock.
    static bool path_in_use(State const& state, std::uint64_t leave_out, std::filesystem::path const& path);

private:
    mutable std::mutex state_mutex_;
    State state_;
    store::Store store_;
    SettingsSource settings_;
    limiter::Limiter global_limiter_;
    mutable std::mutex traffic_mutex_;
    std::deque<TrafficBucket> traffic_;
};

// Adopts a server's first answer for download `id`: unless the record's name is locked, the
// answer names the file and may move the download to another category and its folder; a target
// that another download uses or that exists on disk gets a free name (an existing file is taken
// over when the settings say "overwrite"); then the record takes the answer's final address,
// size, resumability, type and validators, the partial file as `tempPath` and 0 bytes done, and
// is saved. Gives the partial file's path, or fails with "download was removed".
//
// The free name is tested on disk without any lock; it is written into the record only after a
// new test under the state lock, so two downloads answered at once never take the same name.
zorv::Expected<std::filesystem::path> on_response(Manager& manager, std::uint64_t id,
                                                  http_source::OpenAnswer const& answer);

}  // namespace zorv_core::manager
