// The database `zorv.db`: downloads, their saved byte ranges, queues and named text entries.
//
// `Store::open` checks the file at every start and recovers a damaged one from the newest
// healthy daily backup; `Store::backup` makes that day's backup. Every other operation locks the
// store's one mutex for its whole run, so the store may be shared by any threads. Operations
// block: asynchronous code runs them on the blocking pool. None of them hands an error to its
// caller; failures are logged under `zorv_core::store` and the caller gets a usable value.
#pragma once

#include "core/store/download_record.hpp"
#include "core/store/environment.hpp"
#include "core/store/faces.hpp"
#include "core/store/sqlite.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorv_core::store {

// The database's file name in the data folder.
inline constexpr std::string_view DatabaseFileName = "zorv.db";

// One stored queue: its id and its JSON text, which the queue record writes and parses. The
// store keeps the text exactly as it was given.
struct QueueRow {
    std::string id;
    std::string data;
};

struct LoadedQueues {
    std::vector<std::string> texts;  // the JSON texts in queue-list order
    bool complete = true;            // false when some stored row could not be read
};

class Store final : public SegmentReader, public NamedTexts {
public:
    // Opens the database file `path` (normally "zorv.db" in the data folder), creating it and
    // its folder when missing. A damaged file is set aside as "zorv.broken-<ms>" with its
    // side files and replaced by the newest healthy backup, or else by an empty database.
    // Fails with "cannot read the database <path>: <reason>" when the file cannot be read for
    // another reason or cannot be set aside; nothing is changed then.
    static zorv::Expected<Store> open(std::filesystem::path const& path,
                                      Environment environment = Environment::system());

    // Where `open_and_load` puts the downloads it reads.
    struct LoadSink {
        // Told how many rows the table holds, before the first record (only when it holds any).
        std::function<void(std::size_t)> rows;
        // Each record as it is read, by the hand-over rule of core/store/row_loader.hpp: in id
        // order and one call at a time, on any of the open's threads.
        std::function<void(DownloadRecord&&)> take;
        // Everything taken so far is to be forgotten: the file failed its check after its rows
        // were read. The rows of the database that the open ends with follow.
        std::function<void()> drop;
    };
    // `open`, then `load_downloads` into `sink`, with the check of the file run on a connection of
    // its own while the rows are read, so that an opening waits for the longer of the two instead
    // of both. Nothing is written to the file before the check has passed, and the rows of a file
    // that fails it are dropped unseen (nor are its unreadable rows logged): the open then goes
    // as `open` goes, setting the file aside before anything else, and loads what it ends with.
    static zorv::Expected<Store> open_and_load(std::filesystem::path const& path, LoadSink const& sink,
                                               Environment environment = Environment::system());

    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    ~Store();

    std::filesystem::path const& path() const;

    // Inserts or replaces the download's row.
    void save_download(DownloadRecord const& record);
    // Inserts or replaces the rows of several downloads in one transaction: all or none.
    void save_downloads(std::vector<DownloadRecord> const& records);
    // A finished download's row written from `record` and its saved ranges deleted, in one
    // transaction: a crash leaves either the unfinished row with its ranges or the finished one.
    // False when nothing was committed (the reason goes to the program log).
    bool commit_completed(DownloadRecord const& record);
    // The same for several finished downloads in one transaction: all rows or none. The failure
    // is SQLite's text ("database or disk is full"), also logged.
    zorv::Expected<void> commit_completed(std::vector<DownloadRecord> const& records);
    // The progress of one download in one transaction: its saved ranges replaced by `rows` (in
    // list order) and its row written from `record`. At the first failed statement the
    // transaction is rolled back, so the stored list is never half replaced. False when nothing
    // was committed (the reason goes to the program log).
    bool commit_progress(DownloadRecord const& record, std::vector<SavedSegment> const& rows);
    // The saves of several downloads at once, each its row with its ranges replaced by `rows`
    // (or the row alone without them), in one transaction and each under a savepoint of its own,
    // so that one failed save spoils only itself. Whether each was committed, in order.
    struct ProgressSave {
        DownloadRecord const* record = nullptr;
        std::vector<SavedSegment> const* rows = nullptr;
    };
    std::vector<bool> commit_progress(std::vector<ProgressSave> const& saves);
    // Every readable download in id order, each with its row's id. A row that cannot be read is
    // logged and left in the table.
    std::vector<DownloadRecord> load_downloads();
    // The same, each record handed to `take` as it is read, after `rows` is told how many rows the
    // table holds: for a caller that keeps the records elsewhere than in one vector of them. A
    // long list is parsed by a few threads of the blocking pool as well, and `take` may be called
    // on any of them, but one call at a time and in id order (the hand-over rule of
    // core/store/row_loader.hpp); all have ended when the call returns.
    void load_downloads(std::function<void(std::size_t)> const& rows,
                        std::function<void(DownloadRecord&&)> const& take);

    std::vector<SavedSegment> load_segments(std::int64_t id) override;
    void delete_segments(std::int64_t id);
    // Removes the download's row and its ranges.
    void delete_download(std::int64_t id);
    // The highest stored download id, where new ids continue; 0 when there is none or on error.
    std::int64_t max_id();

    // The stored queues in list order. Rows that cannot be read stay stored and clear
    // `complete`, so that the caller can avoid saving over them.
    LoadedQueues load_queues();
    // Replaces the whole stored queue list in one transaction; on failure nothing changes.
    void save_queues(std::vector<QueueRow> const& queues);

    std::optional<std::string> kv_get(std::string_view key) override;
    bool kv_set(std::string_view key, std::string_view value) override;

    // Writes the log into the database and empties it, so that the old versions of rows changed
    // or deleted since (a download's cookies, say) are in neither file any more: deleted and
    // replaced contents are overwritten with zeros as they go. False (and a log line) when
    // another reader kept the log from being emptied. Blocks for a disk sync.
    bool forget_old_versions();

    // Makes today's backup "backups/zorv-<YYYYMMDD>.db" beside the database unless it exists,
    // with VACUUM INTO, without any download's request secrets (`drop_request_secrets`: a
    // restored download asks for them again), then keeps the five newest backups. The copy is
    // read through a connection of its own from a snapshot of the file, so the store's mutex is
    // not held and saves go on meanwhile. Blocks for a while: never call it on an io_context
    // thread.
    void backup();

private:
    struct Impl;
    explicit Store(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

// Whether this is not a first start: the data folder has a "zorv.db" that is not empty, or a
// "backups" folder that is not empty. Only metadata is read.
bool has_existing_data(std::filesystem::path const& folder);

// The result of SQLite's quick integrity check.
enum class Health { Healthy, Damaged };

// Runs "PRAGMA quick_check": "ok" is healthy, any other answer (or an SQLite error saying the
// file is corrupt or not a database) is damaged; other failures are errors.
sqlite::Result<Health> quick_check(sqlite::Connection& db);

// Makes a connection ready for use: write-ahead log, NORMAL synchronisation, no foreign keys,
// and the four tables. Stops at the first failure.
sqlite::Result<void> init_schema(sqlite::Connection& db);

// When the hourly backup job is due: more than an hour after the schedule began or after the
// job last ran. The manager's scheduler tick asks every second and, when due, runs
// `Store::backup` on the blocking pool; since a day's backup is made once, the effect is the
// first backup of a new local day within about an hour after midnight.
class BackupSchedule {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds Interval{3600};

    explicit BackupSchedule(Clock::time_point start) : last_run_{start} {}

    // True when the job should run now; the next hour is then counted from `now`.
    bool due(Clock::time_point now)
    {
        if (now - last_run_ <= Interval) {
            return false;
        }
        last_run_ = now;
        return true;
    }

private:
    Clock::time_point last_run_;
};

}  // namespace zorv_core::store
