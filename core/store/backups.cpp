#include "core/store/backups.hpp"

#include "core/base/clock.hpp"
#include "core/base/local_names.hpp"
#include "core/base/text.hpp"
#include "core/store/download_record.hpp"

#include "platform/local_time.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <utility>
#include <variant>
#include <vector>

namespace zorv_core::store {

namespace fs = std::filesystem;

namespace {

spdlog::logger& backups_log() { return *zorv::log::logger<"zorv_core::store">(); }

// Backups kept after pruning.
constexpr std::size_t KeptBackups = 5;

constexpr std::string_view SelectDownloadRows = "SELECT id, data FROM downloads ORDER BY id";
constexpr std::string_view UpdateDownload = "UPDATE downloads SET data = ?2 WHERE id = ?1";
constexpr std::string_view VacuumInto = "VACUUM INTO ?1";

// ---------------------------------------------------------------------------------------------
// File names

std::string file_name_of(fs::path const& path) { return path.filename().string(); }

// The text after the last dot of a file name; none when there is no dot or the name begins
// with its only dot.
std::optional<std::string_view> extension_of(std::string_view name)
{
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

// `path` with the text after the last dot of its file name replaced (or, without one, added).
fs::path with_extension(fs::path const& path, std::string_view extension)
{
    std::string const name = file_name_of(path);
    std::string stem = name;
    if (extension_of(name)) {
        stem.resize(name.rfind('.'));
    }
    return path.parent_path() / (stem + "." + std::string{extension});
}

// SQLite's own names for the write-ahead log and the shared-memory file of a database.
fs::path side_file(fs::path const& database, std::string_view suffix)
{
    fs::path side = database;
    side += std::string{suffix};
    return side;
}

constexpr std::string_view SideSuffixes[] = {"wal", "shm"};

fs::path backups_folder(fs::path const& database) { return database.parent_path() / "backups"; }

// Entries of `backups` whose extension is exactly "db", in byte order of their names: with the
// daily names, oldest first. Nothing when the folder cannot be listed.
std::vector<fs::path> backup_candidates(fs::path const& folder)
{
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it{folder, ec};
    for (; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
        auto const name = file_name_of(it->path());
        if (extension_of(name) == std::optional<std::string_view>{"db"}) {
            found.push_back(it->path());
        }
    }
    std::sort(found.begin(), found.end(),
              [](fs::path const& a, fs::path const& b) { return a.filename().native() < b.filename().native(); });
    return found;
}

void remove_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

// A database file that was rejected: it goes together with any log and shared-memory file that
// SQLite left beside it, so that they cannot attach themselves to the next file at that path.
void remove_database_file(fs::path const& path)
{
    remove_quietly(path);
    for (auto suffix : SideSuffixes) {
        remove_quietly(side_file(path, std::string{"-"} + std::string{suffix}));
    }
}

std::string local_date(clock::Clock const& clock)
{
    auto const wall = std::chrono::system_clock::time_point{std::chrono::milliseconds{clock.unix_ms()}};
    std::tm const local = zorv_platform::local_time(wall);
    char text[16] = {};
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

// ---------------------------------------------------------------------------------------------
// Recovery of a damaged database

// Moves the damaged database and its side files to their "broken-<ms>" names. Only a side file
// that does not exist may be skipped. When the database itself, or a side file that exists,
// cannot be moved, whatever was already moved goes back and the open stops: otherwise a restored
// backup would be copied over the damaged file, or the damaged file's old log would be applied
// to the restored copy.
zorv::Expected<void> set_aside(fs::path const& path, Environment const& env)
{
    std::int64_t const ms = std::max<std::int64_t>(env.clock->unix_ms(), 0);
    struct Move {
        fs::path from;
        fs::path to;
    };
    std::vector<Move> moves{{path, with_extension(path, fmt::format("broken-{}", ms))}};
    for (auto suffix : SideSuffixes) {
        moves.push_back({side_file(path, fmt::format("-{}", suffix)),
                         with_extension(path, fmt::format("broken-{}-{}", ms, suffix))});
    }

    std::vector<Move const*> done;
    for (auto const& move : moves) {
        std::error_code const ec = env.rename(move.from, move.to);
        if (!ec) {
            done.push_back(&move);
            continue;
        }
        bool const is_side_file = &move != &moves.front();
        if (is_side_file && ec == std::errc::no_such_file_or_directory) {
            continue;
        }
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            (void)env.rename((*it)->to, (*it)->from);
        }
        return zorv::unexpected(cannot_read(
            path, fmt::format("cannot move {} to {}: {}", move.from.string(), move.to.string(), ec.message())));
    }
    return {};
}

// How the recovery of a damaged database ended.
struct RestoredFromBackup {
    sqlite::Connection connection;
};
struct StartedEmpty {
    sqlite::Connection connection;
};
struct RecoveryFailed {
    std::string error;
};
using RecoveryOutcome = std::variant<RestoredFromBackup, StartedEmpty, RecoveryFailed>;

// The three ways a database file can answer at start-up.
struct FailedCheck {};  // it opened, but the integrity check did not answer "ok"
using CheckedOpen = std::variant<sqlite::Connection, FailedCheck, sqlite::Error>;

// Opens the file and checks it; the connection is kept only when the file is healthy.
CheckedOpen open_checked(fs::path const& path)
{
    auto opened = open_connection(path);
    if (!opened) {
        return std::move(opened).error();
    }
    auto ok = answers_ok(*opened);
    if (!ok) {
        return std::move(ok).error();
    }
    if (!*ok) {
        return FailedCheck{};
    }
    return std::move(*opened);
}

// The verdict of the check without the connection.
using Verdict = std::variant<bool, sqlite::Error>;

CheckedOpen checked_open_from(Verdict verdict)
{
    if (auto* error = std::get_if<sqlite::Error>(&verdict)) {
        return std::move(*error);
    }
    return FailedCheck{};
}

// The start-up check of the database in place. A damaged file must reach its "broken" name with
// its log and shared-memory file exactly as the crash left them: the log may hold the latest
// commit. A connection with write access would change them: the first one to open a file
// truncates its shared-memory file, and closing the last one checkpoints the log into the
// database and deletes both side files. So
// - when a shared-memory file exists, the check reads through a read-only connection that
//   leaves it alone (OpenMode::Inspect), and a healthy file is then opened again for writing;
// - otherwise (SQLite cannot read a log without its shared-memory file read-only), or when that
//   read-only look fails for a reason other than damage, the check connection does not
//   checkpoint on close.
// Side files that the check itself created are removed again unless the file is healthy.
CheckedOpen open_checked_in_place(fs::path const& path)
{
    SideFiles const side{path};

    if (side.had_shm) {
        Verdict verdict = false;
        {
            auto inspected = sqlite::Connection::open(path.string(), sqlite::OpenMode::Inspect);
            if (!inspected) {
                verdict = std::move(inspected).error();
            } else if (auto ok = answers_ok(*inspected); !ok) {
                verdict = std::move(ok).error();
            } else {
                verdict = *ok;
            }
        }
        side.remove_created();
        if (auto const* healthy = std::get_if<bool>(&verdict); healthy && *healthy) {
            auto opened = open_connection(path);
            if (!opened) {
                return std::move(opened).error();
            }
            return std::move(*opened);
        }
        auto const* error = std::get_if<sqlite::Error>(&verdict);
        if (!error || error->is_damage()) {
            return checked_open_from(std::move(verdict));
        }
        // Any other failure (a shared-memory file left without its database, say) is not damage:
        // nothing will be set aside, so the ordinary check below may decide.
    }

    Verdict verdict = false;
    {
        auto opened = open_connection(path);
        if (!opened) {
            verdict = std::move(opened).error();
        } else if (auto kept = opened->set_checkpoint_on_close(false); !kept) {
            verdict = std::move(kept).error();
        } else if (auto ok = answers_ok(*opened); !ok) {
            verdict = std::move(ok).error();
        } else if (*ok) {
            if (auto restored = opened->set_checkpoint_on_close(true); !restored) {
                return std::move(restored).error();
            }
            return std::move(*opened);
        }
    }
    side.remove_created();
    return checked_open_from(std::move(verdict));
}

// Tries the backups newest first; a healthy copy takes the database's place.
std::optional<sqlite::Connection> restore_newest_healthy_backup(fs::path const& path, Environment const& env)
{
    auto const candidates = backup_candidates(backups_folder(path));
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        fs::path const& candidate = *it;
        if (env.copy(candidate, path)) {
            // A half-written copy must not stay where the empty database would be opened.
            remove_database_file(path);
            continue;
        }
        auto checked = open_checked(path);
        if (auto* healthy = std::get_if<sqlite::Connection>(&checked)) {
            backups_log().warn("database restored from {}", candidate.string());
            return std::move(*healthy);
        }
        backups_log().warn("backup {} is damaged too", candidate.string());
        remove_database_file(path);
    }
    return std::nullopt;
}

RecoveryOutcome recover(fs::path const& path, Environment const& env)
{
    if (auto aside = set_aside(path, env); !aside) {
        return RecoveryFailed{std::move(aside).error()};
    }
    if (auto restored = restore_newest_healthy_backup(path, env)) {
        return RestoredFromBackup{std::move(*restored)};
    }
    backups_log().error("no usable backup; starting with an empty download list");
    auto fresh = open_connection(path);
    if (!fresh) {
        return RecoveryFailed{fresh.error().message};
    }
    return StartedEmpty{std::move(*fresh)};
}

// ---------------------------------------------------------------------------------------------
// The day's backup

// The backup copy `path` without any download's request secrets, which are overwritten in the
// file (secure_delete) and never journalled to disk.
sqlite::Result<void> drop_backup_secrets(fs::path const& path)
{
    auto db = sqlite::Connection::open(text::utf8_lossy(path.string()), sqlite::OpenMode::ReadWrite);
    if (!db) {
        return zorv::unexpected(std::move(db).error());
    }
    for (char const* pragma : {"PRAGMA secure_delete = ON", "PRAGMA journal_mode = MEMORY"}) {
        if (auto done = db->exec(pragma); !done) {
            return done;
        }
    }
    std::vector<std::pair<std::int64_t, std::string>> changed;
    {
        auto st = db->prepare(SelectDownloadRows);
        if (!st) {
            return zorv::unexpected(std::move(st).error());
        }
        auto row = st->step();
        for (; row && *row; row = st->step()) {
            if (st->column_type(1) != sqlite::ColumnType::Text) {
                continue;
            }
            // The record's reader refuses text that is not UTF-8.
            auto record = DownloadRecord::deserialize(st->column_view(1));
            if (record && drop_request_secrets(*record)) {
                changed.emplace_back(st->column_int(0), record->serialize());
            }
        }
        if (!row) {
            return zorv::unexpected(std::move(row).error());
        }
    }
    if (changed.empty()) {
        return {};
    }
    if (auto begun = db->exec("BEGIN"); !begun) {
        return begun;
    }
    auto update = db->prepare(UpdateDownload);
    if (!update) {
        return zorv::unexpected(std::move(update).error());
    }
    for (auto const& [id, text] : changed) {
        update->bind(1, id);
        update->bind(2, std::string_view{text});
        if (auto done = update->run(); !done) {
            return done;  // the connection's end rolls the transaction back
        }
        update->reset();
    }
    return db->exec("COMMIT");
}

}  // namespace

// ---------------------------------------------------------------------------------------------

sqlite::Result<sqlite::Connection> open_connection(fs::path const& path)
{
    return sqlite::Connection::open(path.string(), sqlite::OpenMode::ReadWriteCreate);
}

sqlite::Result<bool> answers_ok(sqlite::Connection& db)
{
    auto st = db.prepare("PRAGMA quick_check");
    if (!st) {
        return zorv::unexpected(std::move(st).error());
    }
    auto row = st->step();
    if (!row) {
        return zorv::unexpected(std::move(row).error());
    }
    return *row && st->column_type(0) == sqlite::ColumnType::Text && st->column_view(0) == "ok";
}

std::optional<std::string> unusable_path(fs::path const& path)
{
    std::string const& text = path.native();
    if (text.find('\0') != std::string::npos) {
        return "the path contains a NUL character";
    }
    if (!text::is_valid_utf8(text)) {
        return "the path is not valid UTF-8";
    }
    return std::nullopt;
}

std::string cannot_read(fs::path const& path, std::string_view reason)
{
    return fmt::format("cannot read the database {}: {}", path.string(), reason);
}

SideFiles::SideFiles(fs::path const& database)
    : wal{side_file(database, "-wal")},
      shm{side_file(database, "-shm")},
      had_wal{local_names::entry_exists(wal)},
      had_shm{local_names::entry_exists(shm)}
{
}

void SideFiles::remove_created() const
{
    if (!had_wal) {
        remove_quietly(wal);
    }
    if (!had_shm) {
        remove_quietly(shm);
    }
}

zorv::Expected<sqlite::Connection> open_or_recover(fs::path const& path, Environment const& env)
{
    auto checked = open_checked_in_place(path);
    if (auto* healthy = std::get_if<sqlite::Connection>(&checked)) {
        return std::move(*healthy);
    }
    if (auto* error = std::get_if<sqlite::Error>(&checked)) {
        // Damage reported by SQLite itself is recovered from; anything else (no access, a
        // lock held for too long) stops the open and leaves the file alone.
        if (!error->is_damage()) {
            return zorv::unexpected(cannot_read(path, error->message));
        }
        backups_log().error("database {} is damaged ({}); restoring", path.string(), error->message);
    } else {
        backups_log().error("database {} failed the integrity check; restoring", path.string());
    }

    auto outcome = recover(path, env);
    if (auto* failure = std::get_if<RecoveryFailed>(&outcome)) {
        return zorv::unexpected(std::move(failure->error));
    }
    if (auto* restored = std::get_if<RestoredFromBackup>(&outcome)) {
        return std::move(restored->connection);
    }
    return std::move(std::get<StartedEmpty>(outcome).connection);
}

void make_backup(fs::path const& database, clock::Clock const& clock)
{
    fs::path const folder = backups_folder(database);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return;
    }
    auto const name = fmt::format("zorv-{}.db", local_date(clock));
    fs::path const target = folder / name;
    if (fs::exists(target, ec) || ec) {
        return;  // one backup per local day
    }
    fs::path const partial = folder / (name + ".partial");
    remove_quietly(partial);

    {
        // A connection of its own, reading a snapshot of the log-mode database: the copy of a
        // large list takes a while, and the store's own connection (and every save through it)
        // goes on meanwhile instead of waiting for the mutex.
        auto const copied = [&]() -> sqlite::Result<void> {
            auto reader = sqlite::Connection::open(database.string(), sqlite::OpenMode::ReadOnly);
            if (!reader) return zorv::unexpected(std::move(reader).error());
            auto st = reader->prepare(VacuumInto);
            if (!st) return zorv::unexpected(std::move(st).error());
            st->bind(1, text::utf8_lossy(partial.string()));
            return st->run();
        }();
        if (!copied) {
            backups_log().warn("backup failed: {}", copied.error().message);
            remove_quietly(partial);
            return;
        }
    }
    if (auto dropped = drop_backup_secrets(partial); !dropped) {
        backups_log().warn("backup failed: {}", dropped.error().message);
        remove_quietly(partial);
        return;
    }

    fs::rename(partial, target, ec);
    if (ec) {
        backups_log().warn("backup failed: {}", ec.message());
        remove_quietly(partial);
        return;
    }

    auto candidates = backup_candidates(folder);
    for (std::size_t i = 0; i + KeptBackups < candidates.size(); ++i) {
        remove_quietly(candidates[i]);
    }
}

}  // namespace zorv_core::store
