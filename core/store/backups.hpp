// The database file's safekeeping, for the store's own use: the check of the file at the opening,
// a damaged file set aside with its side files and replaced by the newest healthy daily backup (or
// an empty database), and the day's backup itself. store.hpp states what callers of the store see
// of it; this header is what the store's implementation shares with it.
//
// Files, all beside the database "zorv.db" unless said:
//   zorv.db-wal, zorv.db-shm          SQLite's log and shared-memory file
//   zorv.broken-<ms>[-wal|-shm]       a damaged database and its side files, set aside
//   backups/zorv-<YYYYMMDD>.db        the backup of a local day; the five newest are kept
//   backups/zorv-<YYYYMMDD>.db.partial  a backup being written
// A backup candidate is any entry of backups/ whose name ends in ".db", taken in byte order of
// the names (oldest first, with the daily names).
//
// Nothing here deletes a damaged database or a backup, but the pruning of surplus backups and a
// failed copy of one at the database's path.
#pragma once

#include "core/store/environment.hpp"
#include "core/store/sqlite.hpp"
#include "platform/expected.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::store {

// A connection to read and write through, creating the file when it is missing.
sqlite::Result<sqlite::Connection> open_connection(std::filesystem::path const& path);

// "PRAGMA quick_check" on `db`, its errors as SQLite gave them: true when it answers "ok".
sqlite::Result<bool> answers_ok(sqlite::Connection& db);

// Why SQLite cannot be given this path (a NUL character, bytes that are not UTF-8), if it cannot.
std::optional<std::string> unusable_path(std::filesystem::path const& path);

// The refusal of an open that stops: "cannot read the database <path>: <reason>".
std::string cannot_read(std::filesystem::path const& path, std::string_view reason);

// The log and shared-memory files beside a database as a look at it found them, so that those the
// look itself creates go again.
struct SideFiles {
    explicit SideFiles(std::filesystem::path const& database);

    // Removes the side files that did not exist when this was made.
    void remove_created() const;

    std::filesystem::path wal;
    std::filesystem::path shm;
    bool had_wal;
    bool had_shm;
};

// The database at `path`, checked where it lies, as the connection the store works through. A
// file that SQLite calls corrupt or not a database, or that fails the check, is logged, set aside
// under its "broken-<ms>" name with its side files exactly as they were (the log may hold the
// latest commit) and replaced by the newest healthy backup, else by an empty database. Fails with
// `cannot_read` when the file cannot be read for another reason or cannot be set aside; nothing
// is changed then.
zorv::Expected<sqlite::Connection> open_or_recover(std::filesystem::path const& path, Environment const& env);

// Makes the backup of the local day that `clock` gives, as `Store::backup` describes it, through a
// connection of its own: the store's connection and its mutex are not involved.
void make_backup(std::filesystem::path const& database, clock::Clock const& clock);

}  // namespace zorv_core::store
