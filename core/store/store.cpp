#include "core/store/store.hpp"

#include "core/base/clock.hpp"
#include "core/base/local_names.hpp"
#include "core/base/parallel.hpp"
#include "core/base/text.hpp"

#include "platform/local_time.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zorv_core::store {

namespace fs = std::filesystem;

namespace {

spdlog::logger& store_log() { return *zorv::log::logger<"zorv_core::store">(); }

// ---------------------------------------------------------------------------------------------
// Statements. Every value reaches SQL as a bound parameter.

constexpr char const* SchemaScript =
    "CREATE TABLE IF NOT EXISTS downloads (id INTEGER PRIMARY KEY, data TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS segments (\n"
    "    download_id INTEGER NOT NULL,\n"
    "    idx INTEGER NOT NULL,\n"
    "    start INTEGER NOT NULL,\n"
    "    end_ INTEGER,\n"
    "    downloaded INTEGER NOT NULL,\n"
    "    PRIMARY KEY (download_id, idx)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS queues (id TEXT PRIMARY KEY, ord INTEGER NOT NULL, data TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n";

constexpr char const* ConnectionPragmas[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA foreign_keys = OFF",
    // Deleted and replaced contents are overwritten, not left in free space: a completed or
    // removed download's cookies must not stay readable in the file.
    "PRAGMA secure_delete = ON",
};

constexpr std::string_view UpsertDownload =
    "INSERT INTO downloads (id, data) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET data = excluded.data";
constexpr std::string_view InsertSegment =
    "INSERT INTO segments (download_id, idx, start, end_, downloaded) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view SelectDownloads = "SELECT id, data FROM downloads ORDER BY id";
constexpr std::string_view SelectSegments =
    "SELECT start, end_, downloaded FROM segments WHERE download_id = ?1 ORDER BY idx";
constexpr std::string_view DeleteSegments = "DELETE FROM segments WHERE download_id = ?1";
constexpr std::string_view DeleteDownload = "DELETE FROM downloads WHERE id = ?1";
constexpr std::string_view SelectMaxId = "SELECT COALESCE(MAX(id), 0) FROM downloads";
constexpr std::string_view CountDownloads = "SELECT count(*) FROM downloads";
constexpr std::string_view SelectQueues = "SELECT data FROM queues ORDER BY ord";
constexpr std::string_view DeleteQueues = "DELETE FROM queues";
constexpr std::string_view InsertQueue = "INSERT INTO queues (id, ord, data) VALUES (?1, ?2, ?3)";
constexpr std::string_view SelectKv = "SELECT value FROM kv WHERE key = ?1";
constexpr std::string_view UpsertKv =
    "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view VacuumInto = "VACUUM INTO ?1";
constexpr std::string_view UpdateDownload = "UPDATE downloads SET data = ?2 WHERE id = ?1";
constexpr std::string_view BeginTransaction = "BEGIN DEFERRED";
constexpr std::string_view CommitTransaction = "COMMIT";
// The completion commit's own log sync, and the connection's setting after it.
constexpr std::string_view SyncEveryCommit = "PRAGMA synchronous = FULL";
constexpr std::string_view SyncAtCheckpoints = "PRAGMA synchronous = NORMAL";
constexpr std::string_view ProgressSavepoint = "SAVEPOINT progress";
constexpr std::string_view UndoProgressSavepoint = "ROLLBACK TO progress";
constexpr std::string_view ReleaseProgressSavepoint = "RELEASE progress";

// Backups kept after pruning.
constexpr std::size_t KeptBackups = 5;

// The column as UTF-8 text; nothing for another type or for bytes that are not UTF-8.
std::optional<std::string> text_column(sqlite::Statement const& st, int index)
{
    if (st.column_type(index) != sqlite::ColumnType::Text) {
        return std::nullopt;
    }
    auto text = st.column_text(index);
    if (!text::is_valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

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

sqlite::Result<sqlite::Connection> open_connection(fs::path const& path)
{
    return sqlite::Connection::open(path.string(), sqlite::OpenMode::ReadWriteCreate);
}

std::string cannot_read(fs::path const& path, std::string_view reason)
{
    return fmt::format("cannot read the database {}: {}", path.string(), reason);
}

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

// The check of "PRAGMA quick_check" without the mapping of errors: true for "ok".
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
    return *row && text_column(*st, 0) == std::optional<std::string>{"ok"};
}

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

// The log and shared-memory files beside a database as a look at it found them, so that those the
// look itself creates go again.
struct SideFiles {
    explicit SideFiles(fs::path const& path)
        : wal{side_file(path, "-wal")},
          shm{side_file(path, "-shm")},
          had_wal{local_names::entry_exists(wal)},
          had_shm{local_names::entry_exists(shm)}
    {
    }

    void remove_created() const
    {
        if (!had_wal) {
            remove_quietly(wal);
        }
        if (!had_shm) {
            remove_quietly(shm);
        }
    }

    fs::path wal;
    fs::path shm;
    bool had_wal;
    bool had_shm;
};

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
            store_log().warn("database restored from {}", candidate.string());
            return std::move(*healthy);
        }
        store_log().warn("backup {} is damaged too", candidate.string());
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
    store_log().error("no usable backup; starting with an empty download list");
    auto fresh = open_connection(path);
    if (!fresh) {
        return RecoveryFailed{fresh.error().message};
    }
    return StartedEmpty{std::move(*fresh)};
}

// Why SQLite cannot be given this path, if it cannot.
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

// ---------------------------------------------------------------------------------------------
// The downloads' rows parsed by several threads

// Rows below which one thread reads and parses them all: a short list is done before the others
// would start.
constexpr std::size_t MinRowsPerParser = 4096;
// Rows a batch holds: enough that a hand-over costs little next to the parse, few enough that
// the threads start on the first one at once.
constexpr std::size_t BatchRows = 256;
// Batches read and not yet handed over, at most: the texts copied out of SQLite stay bounded
// when the parsers fall behind the reader.
constexpr std::size_t MaxBatchesInFlight = 16;

// Some consecutive rows: their texts, copied out of SQLite by the reader, and once parsed, their
// records.
struct RowBatch {
    std::vector<std::int64_t> ids;
    std::vector<std::size_t> ends;  // where each row's text ends in `texts`
    std::string texts;
    std::vector<zorv::Expected<DownloadRecord>> records;
    bool parsed = false;  // under the lock of the batches' owner

    void add(std::int64_t id, std::string_view text)
    {
        ids.push_back(id);
        texts.append(text);
        ends.push_back(texts.size());
    }

    void parse()
    {
        records.reserve(ids.size());
        std::size_t begin = 0;
        for (auto const end : ends) {
            records.push_back(DownloadRecord::deserialize(std::string_view{texts}.substr(begin, end - begin)));
            begin = end;
        }
    }
};

// Where the records of a load go, and where its unreadable rows are told.
struct RowsTarget {
    std::function<void(DownloadRecord&&)> const& take;
    // None: each unreadable row is logged at once. Otherwise its id and the reader's refusal are
    // kept here in id order, for the caller to log once it knows the file is to be kept.
    std::vector<std::pair<std::int64_t, std::string>>* unreadable = nullptr;
};

void log_unreadable(std::int64_t id, std::string const& error)
{
    // The row stays as it is: a later version, or a person, may still read it.
    store_log().error("download {} unreadable: {}", id, error);
}

// Hands one row's record over, or tells why the row cannot be read.
void hand_over(std::int64_t id, zorv::Expected<DownloadRecord>& record, RowsTarget const& target)
{
    if (!record) {
        if (target.unreadable != nullptr) {
            target.unreadable->emplace_back(id, std::move(record).error());
        } else {
            log_unreadable(id, record.error());
        }
        return;
    }
    record->id = static_cast<std::uint64_t>(id);  // the row's id wins over the text's
    target.take(std::move(*record));
}

// The reader's batches, parsed by whichever thread is free (the reader too, while it would
// otherwise wait) and handed over by one thread at a time, in the order they were read: whoever
// finds the oldest batch parsed and nobody handing over takes the turn. The caller sees what one
// thread reading row by row would show it, log lines included, only not always on one thread.
class ParsedRows {
public:
    explicit ParsedRows(RowsTarget const& target) : target_{target} {}

    // The reader: one more batch. Returns once fewer than MaxBatchesInFlight wait.
    void push(std::unique_ptr<RowBatch> batch)
    {
        std::unique_lock lock{mutex_};
        batches_.push_back(std::move(batch));
        work_.notify_one();
        while (batches_.size() >= MaxBatchesInFlight) {
            if (!help(lock)) {
                changed_.wait(lock);
            }
        }
    }

    // The reader, at the end of the rows: returns when every batch has been handed over. The
    // workers return then.
    void finish()
    {
        std::unique_lock lock{mutex_};
        closed_ = true;
        work_.notify_all();
        while (!batches_.empty() || handing_over_) {
            if (!help(lock)) {
                changed_.wait(lock);
            }
        }
    }

    // A worker: parses batches, and hands them over in its turn, until the reader has finished.
    void work()
    {
        std::unique_lock lock{mutex_};
        while (true) {
            work_.wait(lock, [&] { return closed_ || next_ < batches_.size(); });
            if (next_ >= batches_.size()) {
                return;
            }
            parse_next(lock);
        }
    }

private:
    // Parses the next batch here, or hands over the parsed ones; false when there was nothing to
    // do but wait for another thread.
    bool help(std::unique_lock<std::mutex>& lock)
    {
        if (next_ < batches_.size()) {
            parse_next(lock);
            return true;
        }
        if (!handing_over_ && !batches_.empty() && batches_.front()->parsed) {
            hand_over_parsed(lock);
            return true;
        }
        return false;
    }

    void parse_next(std::unique_lock<std::mutex>& lock)
    {
        RowBatch* const batch = batches_[next_++].get();
        lock.unlock();
        batch->parse();
        lock.lock();
        batch->parsed = true;
        changed_.notify_all();
        hand_over_parsed(lock);
    }

    // Takes the turn, unless another thread has it: that one sees the batches parsed meanwhile,
    // since it looks at the front again under the lock before it gives the turn back.
    void hand_over_parsed(std::unique_lock<std::mutex>& lock)
    {
        if (handing_over_) {
            return;
        }
        handing_over_ = true;
        while (!batches_.empty() && batches_.front()->parsed) {
            auto batch = std::move(batches_.front());
            batches_.pop_front();
            --next_;  // a parsed batch was taken: it lay before `next_`
            changed_.notify_all();
            lock.unlock();
            for (std::size_t i = 0; i < batch->ids.size(); ++i) {
                hand_over(batch->ids[i], batch->records[i], target_);
            }
            batch.reset();
            lock.lock();
        }
        handing_over_ = false;
        changed_.notify_all();
    }

    RowsTarget const& target_;
    std::mutex mutex_;
    std::condition_variable work_;                   // a batch to parse, or the end of the rows
    std::condition_variable changed_;                // a batch parsed or handed over, or a turn ended
    std::deque<std::unique_ptr<RowBatch>> batches_;  // read and not yet handed over, in order
    std::size_t next_ = 0;                           // the first of `batches_` that nobody parses yet
    bool handing_over_ = false;                      // some thread has the turn to hand over
    bool closed_ = false;
};

// Reads every download's row through `db` in id order, each record handed to `target` as it
// is read, after `rows` is told how many rows the table holds; with at most `max_parts` threads.
// False, with the reason, when the rows cannot be asked for at all.
sqlite::Result<void> load_rows(sqlite::Connection& db, std::size_t max_parts,
                               std::function<void(std::size_t)> const& rows, RowsTarget const& target)
{
    std::size_t expected = 0;
    if (auto count = db.prepare(CountDownloads)) {
        if (auto const row = count->step(); row && *row && count->column_int(0) > 0) {
            expected = static_cast<std::size_t>(count->column_int(0));
            rows(expected);
        }
    }
    auto st = db.prepare(SelectDownloads);
    if (!st) {
        return zorv::unexpected(std::move(st).error());
    }
    // Whether a row holds what a download's row holds; others are skipped.
    auto const well_formed = [&] {
        return st->column_type(0) == sqlite::ColumnType::Integer && st->column_type(1) == sqlite::ColumnType::Text;
    };
    // Not checked as UTF-8 as a whole first: the record's reader refuses any byte outside its
    // strings that is not JSON and checks each string that holds more than ASCII. A failing query
    // ends the list; the rows read so far are kept.
    std::size_t const parsers = std::min(parallel::parts_for(expected, MinRowsPerParser), max_parts);
    if (parsers == 1) {
        for (auto row = st->step(); row && *row; row = st->step()) {
            if (!well_formed()) {
                continue;
            }
            auto record = DownloadRecord::deserialize(st->column_view(1));
            hand_over(st->column_int(0), record, target);
        }
        return {};
    }
    // The parse of a row's text costs more than SQLite's step to the next one: this thread reads,
    // the others parse and hand over in turn.
    ParsedRows parsed{target};
    parallel::run_parts(parsers, [&](std::size_t part) {
        if (part != 0) {
            parsed.work();
            return;
        }
        auto batch = std::make_unique<RowBatch>();
        for (auto row = st->step(); row && *row; row = st->step()) {
            if (!well_formed()) {
                continue;
            }
            batch->add(st->column_int(0), st->column_view(1));
            if (batch->ids.size() == BatchRows) {
                parsed.push(std::move(batch));
                batch = std::make_unique<RowBatch>();
            }
        }
        if (!batch->ids.empty()) {
            parsed.push(std::move(batch));
        }
        parsed.finish();
    });
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Environment Environment::system(std::shared_ptr<clock::Clock> clock)
{
    Environment env;
    env.clock = clock ? std::move(clock) : clock::real();
    env.rename = [](fs::path const& from, fs::path const& to) {
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    };
    env.copy = [](fs::path const& from, fs::path const& to) {
        std::error_code ec;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        return ec;
    };
    return env;
}

sqlite::Result<Health> quick_check(sqlite::Connection& db)
{
    auto ok = answers_ok(db);
    if (!ok) {
        if (ok.error().is_damage()) {
            return Health::Damaged;
        }
        return zorv::unexpected(std::move(ok).error());
    }
    return *ok ? Health::Healthy : Health::Damaged;
}

sqlite::Result<void> init_schema(sqlite::Connection& db)
{
    for (char const* pragma : ConnectionPragmas) {
        if (auto done = db.exec(pragma); !done) {
            return done;
        }
    }
    return db.exec(SchemaScript);
}

bool has_existing_data(fs::path const& folder)
{
    std::error_code ec;
    auto const size = fs::file_size(folder / DatabaseFileName, ec);
    if (!ec && size > 0) {
        return true;
    }
    fs::directory_iterator it{folder / "backups", ec};
    return !ec && it != fs::directory_iterator{};
}

// ---------------------------------------------------------------------------------------------
// Store

struct Store::Impl {
    Impl(fs::path path, Environment env, sqlite::Connection db)
        : path{std::move(path)}, env{std::move(env)}, db{std::move(db)}
    {
    }

    // Prepares (once per connection: parsing costs more than running these small statements),
    // binds and runs one statement that returns no rows. The kept statement is reset after
    // each use. `sql` is one of the constants of this file, so its address names it.
    template <class Bind>
    sqlite::Result<void> run(std::string_view sql, Bind&& bind)
    {
        auto it = statements.find(sql.data());
        if (it == statements.end()) {
            auto st = db.prepare(sql);
            if (!st) {
                return zorv::unexpected(std::move(st).error());
            }
            it = statements.emplace(sql.data(), std::move(*st)).first;
        }
        auto& st = it->second;
        bind(st);
        auto done = st.run();
        st.reset();
        return done;
    }

    sqlite::Result<void> run(std::string_view sql)
    {
        return run(sql, [](auto&) {});
    }

    // Runs `write` (which returns sqlite::Result<void>) inside one transaction and commits it;
    // at the first failure everything is rolled back and logged as "<what()>: <reason>".
    template <class What, class Write>
    bool in_transaction(What&& what, Write&& write)
    {
        auto const failed = [&](sqlite::Error const& error) {
            last_failure = error.message;
            store_log().error("{}: {}", what(), error.message);
            return false;
        };
        if (auto begun = run(BeginTransaction); !begun) {
            return failed(begun.error());
        }
        if (auto written = std::forward<Write>(write)(); !written) {
            roll_back();
            return failed(written.error());
        }
        auto committed = run(CommitTransaction);
        roll_back();  // a commit that failed can leave the transaction open
        if (!committed) {
            return failed(committed.error());
        }
        return true;
    }

    // Undoes an open transaction; SQLite has already undone it after some errors.
    void roll_back()
    {
        if (!db.autocommit()) {
            (void)db.exec("ROLLBACK");
        }
    }

    sqlite::Result<void> upsert_download(std::int64_t id, std::string_view text)
    {
        return run(UpsertDownload, [&](auto& st) {
            st.bind(1, id);
            st.bind(2, text);
        });
    }

    // One save waiting for the store (`commit_progress`, `save_download`); lives on its saver's
    // stack until `done`, which is set under `mutex`.
    struct QueuedProgress {
        std::int64_t id = 0;
        std::string text;
        std::vector<SavedSegment> const* rows = nullptr;  // none: the row alone is written
        bool done = false;
        bool saved = false;
    };

    // The statements of one save: its range list replaced whole (when it has one), then its row.
    sqlite::Result<void> write_progress(QueuedProgress const& one)
    {
        if (one.rows == nullptr) {
            return upsert_download(one.id, one.text);
        }
        auto written = run(DeleteSegments, [&](auto& st) { st.bind(1, one.id); });
        auto const& rows = *one.rows;
        for (std::size_t idx = 0; written && idx < rows.size(); ++idx) {
            written = run(InsertSegment, [&](auto& st) {
                st.bind(1, one.id);
                st.bind(2, static_cast<std::int64_t>(idx));
                st.bind(3, rows[idx].start);
                st.bind(4, rows[idx].end);
                st.bind(5, rows[idx].downloaded);
            });
        }
        if (!written) {
            return written;
        }
        return upsert_download(one.id, one.text);
    }

    // What a failed save of `one` is logged as.
    static std::string save_name(QueuedProgress const& one)
    {
        return fmt::format("{} {}", one.rows == nullptr ? "save download" : "progress commit", one.id);
    }

    // Queues `mine` and waits for the store; whoever takes it first writes every queued save.
    // The caller holds neither lock.
    bool save_queued(QueuedProgress& mine)
    {
        save_queued(std::span{&mine, 1});
        return mine.saved;
    }

    // The same for several saves, queued together so that they go in one transaction.
    void save_queued(std::span<QueuedProgress> mine)
    {
        if (mine.empty()) {
            return;
        }
        {
            std::lock_guard queue{queue_mutex};
            for (auto& one : mine) {
                queued.push_back(&one);
            }
        }
        std::lock_guard lock{mutex};
        // Queued under one hold of the queue's lock, they are taken by one batch: all done or none.
        if (mine.front().done) {
            return;
        }
        std::vector<QueuedProgress*> batch;
        {
            std::lock_guard queue{queue_mutex};
            batch.swap(queued);
        }
        commit_queued(batch);
    }

    // Writes `batch` in one transaction and marks each save done; the caller holds `mutex`.
    void commit_queued(std::vector<QueuedProgress*> const& batch)
    {
        if (batch.size() == 1) {
            auto& one = *batch.front();
            one.saved = in_transaction([&] { return save_name(one); }, [&] { return write_progress(one); });
            one.done = true;
            return;
        }
        bool const committed =
            in_transaction([&] { return fmt::format("commit of {} saves", batch.size()); },
                           [&]() -> sqlite::Result<void> {
                               for (auto* one : batch) {
                                   if (auto begun = run(ProgressSavepoint); !begun) {
                                       return begun;
                                   }
                                   auto written = write_progress(*one);
                                   if (!written) {
                                       store_log().error("{}: {}", save_name(*one), written.error().message);
                                       if (auto undone = run(UndoProgressSavepoint); !undone) {
                                           return undone;
                                       }
                                   }
                                   if (auto released = run(ReleaseProgressSavepoint); !released) {
                                       return released;
                                   }
                                   one->saved = written.has_value();
                               }
                               return {};
                           });
        for (auto* one : batch) {
            one->saved = one->saved && committed;
            one->done = true;
        }
    }

    fs::path const path;
    Environment const env;
    std::mutex mutex;
    std::mutex queue_mutex;               // guards `queued`; never waited for while holding it
    std::vector<QueuedProgress*> queued;  // progress saves waiting for `mutex`
    sqlite::Connection db;
    // Declared after the connection, so that they are finalised before it closes.
    std::unordered_map<char const*, sqlite::Statement> statements;
    // SQLite's text of the last failed transaction.
    std::string last_failure;
};

Store::Store(std::unique_ptr<Impl> impl) : impl_{std::move(impl)} {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

fs::path const& Store::path() const { return impl_->path; }

zorv::Expected<Store> Store::open(fs::path const& path, Environment env)
{
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            return zorv::unexpected(ec.message());
        }
    }

    if (auto reason = unusable_path(path)) {
        return zorv::unexpected(cannot_read(path, *reason));
    }

    std::optional<sqlite::Connection> db;
    auto checked = open_checked_in_place(path);
    if (auto* healthy = std::get_if<sqlite::Connection>(&checked)) {
        db = std::move(*healthy);
    } else if (auto* error = std::get_if<sqlite::Error>(&checked)) {
        // Damage reported by SQLite itself is recovered from; anything else (no access, a
        // lock held for too long) stops the open and leaves the file alone.
        if (!error->is_damage()) {
            return zorv::unexpected(cannot_read(path, error->message));
        }
        store_log().error("database {} is damaged ({}); restoring", path.string(), error->message);
    } else {
        store_log().error("database {} failed the integrity check; restoring", path.string());
    }

    if (!db) {
        auto outcome = recover(path, env);
        if (auto* failure = std::get_if<RecoveryFailed>(&outcome)) {
            return zorv::unexpected(std::move(failure->error));
        }
        if (auto* restored = std::get_if<RestoredFromBackup>(&outcome)) {
            db = std::move(restored->connection);
        } else {
            db = std::move(std::get<StartedEmpty>(outcome).connection);
        }
    }

    if (auto ready = init_schema(*db); !ready) {
        return zorv::unexpected(ready.error().message);
    }
    return Store{std::make_unique<Impl>(path, std::move(env), std::move(*db))};
}

zorv::Expected<Store> Store::open_and_load(fs::path const& path, LoadSink const& sink, Environment env)
{
    auto const open_then_load = [&]() -> zorv::Expected<Store> {
        auto store = open(path, std::move(env));
        if (store) {
            store->load_downloads(sink.rows, sink.take);
        }
        return store;
    };
    // The machine's threads for this: one checks, the others read.
    std::size_t const threads = parallel::parts_for(parallel::MaxParts, 1);
    std::error_code ec;
    auto const size = fs::file_size(path, ec);
    if (threads < 2 || ec || size == 0 || unusable_path(path)) {
        return open_then_load();  // nothing to read while a check runs, or nothing to gain
    }

    // The connections are opened as the check of `open_checked_in_place` opens its own, for the
    // same reasons: with a shared-memory file, read-only looks that leave it alone; without one,
    // connections that do not checkpoint on close. Neither writes to the file; side files that
    // they create are removed again unless the file is healthy.
    SideFiles const side{path};
    auto const look = [&]() -> sqlite::Result<sqlite::Connection> {
        if (side.had_shm) {
            return sqlite::Connection::open(path.string(), sqlite::OpenMode::Inspect);
        }
        auto opened = open_connection(path);
        if (opened) {
            if (auto kept = opened->set_checkpoint_on_close(false); !kept) {
                return zorv::unexpected(std::move(kept).error());
            }
        }
        return opened;
    };
    // Any answer but "ok" hands the file to `open`, which checks it again and reports and
    // recovers as it always does; what was read is dropped first.
    auto const start_over = [&](std::optional<sqlite::Connection>& reader) {
        reader.reset();
        side.remove_created();
        sink.drop();
        return open_then_load();
    };

    std::optional<sqlite::Connection> reader;
    if (auto opened = look()) {
        reader = std::move(*opened);
    } else {
        return start_over(reader);
    }
    bool healthy = false;
    bool rows_read = false;
    std::vector<std::pair<std::int64_t, std::string>> unreadable;
    RowsTarget const target{.take = sink.take, .unreadable = &unreadable};
    parallel::run_parts(2, [&](std::size_t part) {
        if (part == 1) {
            auto checker = look();
            if (checker) {
                auto ok = answers_ok(*checker);
                healthy = ok && *ok;
            }
            return;
        }
        rows_read = load_rows(*reader, threads - 1, sink.rows, target).has_value();
    });
    // A file without the table yet (an older one) is read after `open` has made it.
    if (!healthy || !rows_read) {
        return start_over(reader);
    }

    if (side.had_shm) {
        // The read-only look goes; the store's own connection is opened as `open` opens it.
        reader.reset();
        side.remove_created();
        auto opened = open_connection(path);
        if (!opened) {
            return start_over(reader);
        }
        reader = std::move(*opened);
    } else if (auto restored = reader->set_checkpoint_on_close(true); !restored) {
        return start_over(reader);
    }
    if (auto ready = init_schema(*reader); !ready) {
        return zorv::unexpected(ready.error().message);
    }
    for (auto const& [id, error] : unreadable) {
        log_unreadable(id, error);
    }
    return Store{std::make_unique<Impl>(path, std::move(env), std::move(*reader))};
}

std::vector<SavedSegment> Store::load_segments(std::int64_t id)
{
    std::lock_guard lock{impl_->mutex};
    std::vector<SavedSegment> rows;
    auto st = impl_->db.prepare(SelectSegments);
    if (!st) {
        return rows;
    }
    st->bind(1, id);
    for (auto row = st->step(); row && *row; row = st->step()) {
        using sqlite::ColumnType;
        if (st->column_type(0) != ColumnType::Integer || st->column_type(2) != ColumnType::Integer) {
            continue;
        }
        SavedSegment segment{.start = st->column_int(0), .end = std::nullopt, .downloaded = st->column_int(2)};
        if (auto const end_type = st->column_type(1); end_type == ColumnType::Integer) {
            segment.end = st->column_int(1);
        } else if (end_type != ColumnType::Null) {
            continue;
        }
        rows.push_back(segment);
    }
    return rows;
}

void Store::delete_segments(std::int64_t id)
{
    std::lock_guard lock{impl_->mutex};
    if (auto done = impl_->run(DeleteSegments, [&](auto& st) { st.bind(1, id); }); !done) {
        store_log().error("delete segments {}: {}", id, done.error().message);
    }
}

void Store::delete_download(std::int64_t id)
{
    store_log().info("store: deleting download {}", id);
    std::lock_guard lock{impl_->mutex};
    for (auto sql : {DeleteDownload, DeleteSegments}) {
        if (auto done = impl_->run(sql, [&](auto& st) { st.bind(1, id); }); !done) {
            store_log().error("delete download {}: {}", id, done.error().message);
        }
    }
}

std::int64_t Store::max_id()
{
    std::lock_guard lock{impl_->mutex};
    auto st = impl_->db.prepare(SelectMaxId);
    if (!st) {
        return 0;
    }
    auto row = st->step();
    if (!row || !*row || st->column_type(0) != sqlite::ColumnType::Integer) {
        return 0;
    }
    return st->column_int(0);
}

LoadedQueues Store::load_queues()
{
    LoadedQueues loaded;
    {
        std::lock_guard lock{impl_->mutex};
        auto st = impl_->db.prepare(SelectQueues);
        if (!st) {
            // The caller then saves nothing, so the stored rows stay.
            loaded.complete = false;
            return loaded;
        }
        // The texts are handed over as they are; the queue record parses them, and a text it
        // cannot read must clear `complete` in the same way.
        for (;;) {
            auto row = st->step();
            if (!row) {
                loaded.complete = false;
                break;
            }
            if (!*row) {
                break;
            }
            if (auto text = text_column(*st, 0)) {
                loaded.texts.push_back(std::move(*text));
            } else {
                loaded.complete = false;
            }
        }
    }
    if (!loaded.complete) {
        store_log().warn("some saved queues could not be read; keeping them stored as they are");
    }
    return loaded;
}

void Store::save_queues(std::vector<QueueRow> const& queues)
{
    std::lock_guard lock{impl_->mutex};
    auto& impl = *impl_;
    // Stop at the first failed statement: a partly replaced queue list must never be committed.
    impl.in_transaction([] { return std::string{"save queues"}; },
                        [&]() -> sqlite::Result<void> {
                            auto written = impl.run(DeleteQueues);
                            for (std::size_t ord = 0; written && ord < queues.size(); ++ord) {
                                written = impl.run(InsertQueue, [&](auto& st) {
                                    st.bind(1, std::string_view{queues[ord].id});
                                    st.bind(2, static_cast<std::int64_t>(ord));
                                    st.bind(3, std::string_view{queues[ord].data});
                                });
                            }
                            return written;
                        });
}

std::optional<std::string> Store::kv_get(std::string_view key)
{
    std::lock_guard lock{impl_->mutex};
    auto const cannot_read_key = [&](std::string_view reason) {
        store_log().warn("store: cannot read {}: {}", key, reason);
        return std::nullopt;
    };
    auto st = impl_->db.prepare(SelectKv);
    if (!st) {
        return cannot_read_key(st.error().message);
    }
    st->bind(1, key);
    auto row = st->step();
    if (!row) {
        return cannot_read_key(row.error().message);
    }
    if (!*row) {
        return std::nullopt;
    }
    switch (st->column_type(0)) {
    case sqlite::ColumnType::Text:
    case sqlite::ColumnType::Blob: {
        auto text = st->column_text(0);
        if (!text::is_valid_utf8(text)) {
            if (st->column_type(0) == sqlite::ColumnType::Text) {
                return cannot_read_key("the stored text is not valid UTF-8");
            }
            return std::nullopt;
        }
        return text;
    }
    default: return std::nullopt;
    }
}

bool Store::kv_set(std::string_view key, std::string_view value)
{
    std::lock_guard lock{impl_->mutex};
    auto done = impl_->run(UpsertKv, [&](auto& st) {
        st.bind(1, key);
        st.bind(2, value);
    });
    if (!done) {
        // The value may be a secret or large; the key and SQLite's reason say enough.
        store_log().error("save {}: {}", key, done.error().message);
        return false;
    }
    return true;
}

void Store::save_download(DownloadRecord const& record)
{
    // Written before locking: the mutex guards the database, not the record. Saves that meet at
    // the store share one transaction, as progress saves do; each returns once its row is in.
    Impl::QueuedProgress mine{.id = static_cast<std::int64_t>(record.id), .text = record.serialize()};
    (void)impl_->save_queued(mine);
}

void Store::save_downloads(std::vector<DownloadRecord> const& records)
{
    if (records.empty()) {
        return;
    }
    std::vector<std::string> texts;
    texts.reserve(records.size());
    for (auto const& record : records) {
        texts.push_back(record.serialize());
    }
    std::lock_guard lock{impl_->mutex};
    auto& impl = *impl_;
    impl.in_transaction(
        [] { return std::string{"save downloads"}; },
        [&]() -> sqlite::Result<void> {
            for (std::size_t i = 0; i < records.size(); ++i) {
                if (auto done = impl.upsert_download(static_cast<std::int64_t>(records[i].id), texts[i]); !done) {
                    return done;
                }
            }
            return {};
        });
}

bool Store::commit_completed(DownloadRecord const& record)
{
    return commit_completed(std::vector<DownloadRecord>{record}).has_value();
}

zorv::Expected<void> Store::commit_completed(std::vector<DownloadRecord> const& records)
{
    if (records.empty()) {
        return {};
    }
    std::vector<std::string> texts;
    texts.reserve(records.size());
    for (auto const& record : records) {
        texts.push_back(record.serialize());
    }
    std::lock_guard lock{impl_->mutex};
    auto& impl = *impl_;
    auto const what = [&] {
        std::string ids;
        for (auto const& record : records) {
            ids += fmt::format("{}{}", ids.empty() ? "" : ", ", record.id);
        }
        return fmt::format("completion commit {}", ids);
    };
    // A completed download is announced once this returns, so its record must survive a power
    // cut, which the connection's "NORMAL" synchronisation does not promise for the latest commits
    // of the write-ahead log: this one commit syncs the log, and the connection goes back to its
    // setting after it, whatever the commit did.
    (void)impl.run(SyncEveryCommit);
    bool const committed = impl.in_transaction(what, [&]() -> sqlite::Result<void> {
        for (std::size_t i = 0; i < records.size(); ++i) {
            auto const id = static_cast<std::int64_t>(records[i].id);
            auto done = impl.run(DeleteSegments, [&](auto& st) { st.bind(1, id); });
            if (done) {
                done = impl.upsert_download(id, texts[i]);
            }
            if (!done) {
                return done;
            }
        }
        return {};
    });
    (void)impl.run(SyncAtCheckpoints);
    if (!committed) {
        return zorv::unexpected(impl.last_failure);
    }
    return {};
}

bool Store::commit_progress(DownloadRecord const& record, std::vector<SavedSegment> const& rows)
{
    // Many small downloads save their progress on the same tick: a save that finds the store
    // busy leaves its rows in the queue, and whoever takes the store next writes every queued
    // save in one transaction (each under a savepoint of its own, so one failure spoils only its
    // own save). The saver that took the store writes the rows of those who wait behind it.
    Impl::QueuedProgress mine{.id = static_cast<std::int64_t>(record.id), .text = record.serialize(), .rows = &rows};
    return impl_->save_queued(mine);
}

std::vector<bool> Store::commit_progress(std::vector<ProgressSave> const& saves)
{
    std::vector<Impl::QueuedProgress> mine;
    mine.reserve(saves.size());
    for (auto const& save : saves) {
        mine.push_back(
            {.id = static_cast<std::int64_t>(save.record->id), .text = save.record->serialize(), .rows = save.rows});
    }
    impl_->save_queued(std::span{mine});
    std::vector<bool> saved;
    saved.reserve(mine.size());
    for (auto const& one : mine) {
        saved.push_back(one.saved);
    }
    return saved;
}

std::vector<DownloadRecord> Store::load_downloads()
{
    std::vector<DownloadRecord> records;
    // Reserved from a count first: a growing vector moves every record it holds at each growth,
    // which on a long list costs more than the count's walk over the table.
    load_downloads([&](std::size_t rows) { records.reserve(rows); },
                   [&](DownloadRecord&& record) { records.push_back(std::move(record)); });
    return records;
}

void Store::load_downloads(std::function<void(std::size_t)> const& rows,
                           std::function<void(DownloadRecord&&)> const& take)
{
    std::lock_guard lock{impl_->mutex};
    if (auto loaded = load_rows(impl_->db, parallel::MaxParts, rows, RowsTarget{.take = take}); !loaded) {
        store_log().error("load downloads: {}", loaded.error().message);
    }
}

bool Store::forget_old_versions()
{
    std::lock_guard lock{impl_->mutex};
    auto st = impl_->db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!st) {
        store_log().warn("checkpoint: {}", st.error().message);
        return false;
    }
    // One row: busy (1 when a reader kept the log from being emptied), frames in the log,
    // frames written back.
    auto const row = st->step();
    if (!row || !*row || st->column_int(0) != 0) {
        store_log().warn("checkpoint: the log could not be emptied");
        return false;
    }
    return true;
}

namespace {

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
        auto st = db->prepare(SelectDownloads);
        if (!st) {
            return zorv::unexpected(std::move(st).error());
        }
        auto row = st->step();
        for (; row && *row; row = st->step()) {
            auto text = text_column(*st, 1);
            if (!text) {
                continue;
            }
            auto record = DownloadRecord::deserialize(*text);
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

void Store::backup()
{
    auto const& impl = *impl_;
    fs::path const folder = backups_folder(impl.path);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return;
    }
    auto const name = fmt::format("zorv-{}.db", local_date(*impl.env.clock));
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
            auto reader = sqlite::Connection::open(impl.path.string(), sqlite::OpenMode::ReadOnly);
            if (!reader) return zorv::unexpected(std::move(reader).error());
            auto st = reader->prepare(VacuumInto);
            if (!st) return zorv::unexpected(std::move(st).error());
            st->bind(1, text::utf8_lossy(partial.string()));
            return st->run();
        }();
        if (!copied) {
            store_log().warn("backup failed: {}", copied.error().message);
            remove_quietly(partial);
            return;
        }
    }
    if (auto dropped = drop_backup_secrets(partial); !dropped) {
        store_log().warn("backup failed: {}", dropped.error().message);
        remove_quietly(partial);
        return;
    }

    fs::rename(partial, target, ec);
    if (ec) {
        store_log().warn("backup failed: {}", ec.message());
        remove_quietly(partial);
        return;
    }

    auto candidates = backup_candidates(folder);
    for (std::size_t i = 0; i + KeptBackups < candidates.size(); ++i) {
        remove_quietly(candidates[i]);
    }
}

}  // namespace zorv_core::store
