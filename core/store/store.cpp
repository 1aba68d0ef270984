// The store: its connection behind one mutex, the saves that meet at it written in one
// transaction, and every statement of its tables. Checking, recovering and backing up the file
// are backups.cpp's; reading the downloads' rows into records is row_loader.cpp's.
#include "core/store/store.hpp"

#include "core/base/clock.hpp"
#include "core/base/parallel.hpp"
#include "core/base/text.hpp"
#include "core/store/backups.hpp"
#include "core/store/row_loader.hpp"

#include "platform/log.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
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
constexpr std::string_view SelectSegments =
    "SELECT start, end_, downloaded FROM segments WHERE download_id = ?1 ORDER BY idx";
constexpr std::string_view DeleteSegments = "DELETE FROM segments WHERE download_id = ?1";
constexpr std::string_view DeleteDownload = "DELETE FROM downloads WHERE id = ?1";
constexpr std::string_view SelectMaxId = "SELECT COALESCE(MAX(id), 0) FROM downloads";
constexpr std::string_view SelectQueues = "SELECT data FROM queues ORDER BY ord";
constexpr std::string_view DeleteQueues = "DELETE FROM queues";
constexpr std::string_view InsertQueue = "INSERT INTO queues (id, ord, data) VALUES (?1, ?2, ?3)";
constexpr std::string_view SelectKv = "SELECT value FROM kv WHERE key = ?1";
constexpr std::string_view UpsertKv =
    "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view BeginTransaction = "BEGIN DEFERRED";
constexpr std::string_view CommitTransaction = "COMMIT";
// The completion commit's own log sync, and the connection's setting after it.
constexpr std::string_view SyncEveryCommit = "PRAGMA synchronous = FULL";
constexpr std::string_view SyncAtCheckpoints = "PRAGMA synchronous = NORMAL";
constexpr std::string_view ProgressSavepoint = "SAVEPOINT progress";
constexpr std::string_view UndoProgressSavepoint = "ROLLBACK TO progress";
constexpr std::string_view ReleaseProgressSavepoint = "RELEASE progress";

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

}  // namespace

// ---------------------------------------------------------------------------------------------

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

    auto db = open_or_recover(path, env);
    if (!db) {
        return zorv::unexpected(std::move(db).error());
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

    // The connections are opened as the check in `open_or_recover` opens its own, for the same
    // reasons: with a shared-memory file, read-only looks that leave it alone; without one,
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
    std::vector<UnreadableRow> unreadable;
    RowTarget const target{.rows = sink.rows, .take = sink.take, .unreadable = &unreadable};
    parallel::run_parts(2, [&](std::size_t part) {
        if (part == 1) {
            auto checker = look();
            if (checker) {
                auto ok = answers_ok(*checker);
                healthy = ok && *ok;
            }
            return;
        }
        rows_read = load_rows(*reader, target, RowLoadPlan{.max_threads = threads - 1}).has_value();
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
    for (auto const& row : unreadable) {
        log_unreadable(row);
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
    if (auto loaded = load_rows(impl_->db, RowTarget{.rows = rows, .take = take}); !loaded) {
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

void Store::backup() { make_backup(impl_->path, *impl_->env.clock); }

}  // namespace zorv_core::store
