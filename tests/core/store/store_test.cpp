#include "core/store/store.hpp"

#include "core/store/sqlite.hpp"
#include "platform/log.hpp"

#include "tests/support/fake_clock.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/records.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/time_zone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sqlite = zorv_core::sqlite;
using zorv_core::store::DownloadRecord;
using zorv_core::store::Environment;
using zorv_core::store::QueueRow;
using zorv_core::store::SavedSegment;
using zorv_core::store::Store;

// ---------------------------------------------------------------------------------------------
// Fixtures

using zorv::test::file_bytes;
using zorv::test::LogCapture;
using zorv::test::write_file;

// Where the store logs.
constexpr std::string_view StoreLog = "zorv_core::store";

using spdlog::level::err;
using spdlog::level::warn;

Store open_store(fs::path const& path, Environment env = Environment::system())
{
    auto store = Store::open(path, std::move(env));
    if (!store) {
        ADD_FAILURE() << store.error();
        std::abort();
    }
    return std::move(store).value();
}

// What `Store::open_and_load` handed over, as the opening keeps it.
struct Loaded {
    std::vector<DownloadRecord> records;
    int drops = 0;

    Store::LoadSink sink()
    {
        return {.rows = [this](std::size_t rows) { records.reserve(rows); },
                .take = [this](DownloadRecord&& r) { records.push_back(std::move(r)); },
                .drop =
                    [this] {
                        records.clear();
                        ++drops;
                    }};
    }
};

Store open_and_load(fs::path const& path, Loaded& loaded, Environment env = Environment::system())
{
    auto store = Store::open_and_load(path, loaded.sink(), std::move(env));
    if (!store) {
        ADD_FAILURE() << store.error();
        std::abort();
    }
    return std::move(store).value();
}

// A second connection to the same file, as another process would have.
sqlite::Connection raw_connection(fs::path const& path)
{
    auto db = sqlite::Connection::open(path.string(), sqlite::OpenMode::ReadWrite);
    if (!db) {
        ADD_FAILURE() << db.error().message;
        std::abort();
    }
    return std::move(db).value();
}

void exec(sqlite::Connection& db, std::string const& sql)
{
    auto done = db.exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

std::int64_t count_rows(fs::path const& path, std::string const& table)
{
    auto db = raw_connection(path);
    auto st = db.prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(st);
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return st->column_int(0);
}

std::vector<std::string> file_names(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator{folder}) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// An environment on a fake clock whose day the test can move. The time zone is fixed so that the
// day of a wall time does not depend on the machine's.
struct FakeWorld {
    zorv::test::ScopedTimeZone zone{"UTC"};
    std::shared_ptr<zorv::test::FakeClock> clock = std::make_shared<zorv::test::FakeClock>(at_noon("20260101"));

    std::int64_t now_ms() const { return clock->unix_ms(); }
    // Moves the wall time to noon of `day` ("%Y%m%d").
    void set_date(std::string_view day) { clock->set_unix_ms(at_noon(day)); }
    Environment environment() { return Environment::system(clock); }

    static std::int64_t at_noon(std::string_view day)
    {
        auto const number = [&](std::size_t from, std::size_t count) {
            return std::stoi(std::string{day.substr(from, count)});
        };
        std::chrono::year_month_day const date{std::chrono::year{number(0, 4)},
                                               std::chrono::month{static_cast<unsigned>(number(4, 2))},
                                               std::chrono::day{static_cast<unsigned>(number(6, 2))}};
        auto const midnight = std::chrono::sys_days{date}.time_since_epoch();
        return std::chrono::duration_cast<std::chrono::milliseconds>(midnight + std::chrono::hours{12}).count() + 123;
    }
};

DownloadRecord record(std::uint64_t id, std::string description = {})
{
    DownloadRecord r;
    r.id = id;
    r.url = "https://example.test/file-" + std::to_string(id) + ".bin";
    r.file_name = "file-" + std::to_string(id) + ".bin";
    r.save_dir = "/home/u/Downloads";
    r.description = std::move(description);
    return r;
}

using zorv::test::busy_record;

// ---------------------------------------------------------------------------------------------
// Schema and key/value entries

TEST(StoreTest, createsTheDatabaseWithItsFolderAndFourTables)
{
    zorv::test::TempFolder tmp;
    auto const path = tmp.path() / "data" / "nested" / "zorv.db";
    LogCapture log{StoreLog};
    auto store = open_store(path);

    EXPECT_TRUE(fs::exists(path));
    auto db = raw_connection(path);
    auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    ASSERT_TRUE(st);
    std::vector<std::string> tables;
    for (auto row = st->step(); row && *row; row = st->step()) {
        tables.push_back(st->column_text(0));
    }
    EXPECT_EQ(tables, (std::vector<std::string>{"downloads", "kv", "queues", "segments"}));
    auto mode = db.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && mode->step());
    EXPECT_EQ(mode->column_text(0), "wal");

    EXPECT_EQ(store.max_id(), 0);
    EXPECT_EQ(store.kv_get("settings"), std::nullopt);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(StoreTest, keyValueEntriesRoundTripAndReplace)
{
    zorv::test::TempFolder tmp;
    auto store = open_store(tmp.path() / "zorv.db");
    std::string const text = "{\"a\":\"\xC3\xA9\\u0000\"}\n";
    EXPECT_TRUE(store.kv_set("settings", "old"));
    EXPECT_TRUE(store.kv_set("settings", text));
    EXPECT_EQ(store.kv_get("settings"), text);
    EXPECT_EQ(count_rows(store.path(), "kv"), 1);
}

TEST(StoreTest, keyValueReadTakesTextAndUtf8BlobsOnly)
{
    zorv::test::TempFolder tmp;
    auto store = open_store(tmp.path() / "zorv.db");
    auto db = raw_connection(store.path());
    exec(db,
         "INSERT INTO kv (key, value) VALUES ('text', 'plain'), ('blob', CAST('caf\xC3\xA9' AS BLOB)),"
         " ('bad-blob', x'ff00'), ('bad-text', CAST(x'c328' AS TEXT))");

    struct Case {
        char const* key;
        std::optional<std::string> value;
        bool warned;
    };
    Case const cases[] = {
        {"text", "plain", false},         {"blob", "caf\xC3\xA9", false},   {"bad-blob", std::nullopt, false},
        {"bad-text", std::nullopt, true}, {"missing", std::nullopt, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        LogCapture log{StoreLog};
        EXPECT_EQ(store.kv_get(c.key), c.value);
        EXPECT_EQ(log.any_contains(std::string{"store: cannot read "} + c.key), c.warned) << log.dump();
    }
}

// A statement that SQLite refuses: a trigger raised from outside, as a full disk or a read-only
// file would refuse it. The failure is logged with the key, never with the value.
TEST(StoreTest, failedKeyValueWriteReturnsFalseAndLogsTheKeyOnly)
{
    zorv::test::TempFolder tmp;
    auto store = open_store(tmp.path() / "zorv.db");
    ASSERT_TRUE(store.kv_set("remote_status", "before"));
    auto db = raw_connection(store.path());
    exec(db, "CREATE TRIGGER refuse_kv BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'disk says no'); END");

    LogCapture log{StoreLog};
    EXPECT_FALSE(store.kv_set("remote_status", "secret-value"));
    EXPECT_TRUE(log.has(err, "save remote_status: disk says no")) << log.dump();
    EXPECT_FALSE(log.any_contains("secret-value"));
    EXPECT_EQ(store.kv_get("remote_status"), "before");

    exec(db, "DROP TRIGGER refuse_kv");
    EXPECT_TRUE(store.kv_set("remote_status", "after"));
    EXPECT_EQ(store.kv_get("remote_status"), "after");
}

// ---------------------------------------------------------------------------------------------
// Byte ranges and the progress transaction

TEST(StoreTest, progressIsReadBackExactlyAfterReopening)
{
    zorv::test::TempFolder tmp;
    auto const path = tmp.path() / "zorv.db";
    std::vector<SavedSegment> const ranges = {
        {0, 99, 100},
        {100, 8'999'999'999, 8'999'999'900},
        {9'000'000'000, std::nullopt, 0},
    };
    {
        auto store = open_store(path);
        store.save_download(record(2));
        store.commit_progress(busy_record(7), ranges);
    }
    auto store = open_store(path);
    EXPECT_EQ(store.load_downloads(), (std::vector<DownloadRecord>{record(2), busy_record(7)}));
    EXPECT_EQ(store.load_segments(7), ranges);
    EXPECT_TRUE(store.load_segments(2).empty());
    EXPECT_EQ(store.max_id(), 7);
}

TEST(StoreTest, progressReplacesTheRangeListWhole)
{
    zorv::test::TempFolder tmp;
    auto store = open_store(tmp.path() / "zorv.db");
    std::vector<SavedSegment> const five = {
        {0, 99, 100}, {100, 199, 50}, {200, 299, 0}, {300, 399, 7}, {400, std::nullopt, 12},
    };
    store.commit_progress(record(7), five);
    EXPECT_EQ(store.load_segments(7), five);

    // The list shrank: exactly two rows remain, numbered 0 and 1.
    std::vector<SavedSegment> const two = {{0, 199, 200}, {200, std::nullopt, 0}};
    store.commit_progress(record(7), two);
    EXPECT_EQ(store.load_segments(7), two);
    auto db = raw_connection(store.path());
    auto st = db.prepare("SELECT idx FROM segments WHERE download_id = 7 ORDER BY idx");
    ASSERT_TRUE(st);
    std::vector<std::int64_t> idx;
    for (auto row = st->step(); row && *row; row = st->step()) {
        idx.push_back(st->column_int(0));
    }
    EXPECT_EQ(idx, (std::vector<std::int64_t>{0, 1}));

    store.delete_segments(7);
    EXPECT_TRUE(store.load_segments(7).empty());
    EXPECT_EQ(store.load_downloads().size(), 1U);
}

TEST(StoreTest, failedStatementRollsTheWholeProgressBack)
{
    zorv::test::TempFolder tmp;
    auto store = open_store(tmp.path() / "zorv.db");
    std::vector<SavedSegment> const saved = {{0, 49, 10}, {50, 99, 20}};
    store.commit_progress(record(3, "saved"), saved);

    auto db = raw_connection(store.path());
    exec(db,
         "CREATE TRIGGER refuse_third BEFORE INSERT ON segments WHEN NEW.idx = 2"
         " BEGIN SELECT RAISE(ABORT, 'third range refused'); END");
    {
        LogCapture log{StoreLog};
        store.commit_progress(record(3, "not saved"), {{0, 24, 1}, {25, 49, 2}, {50, 74, 3}, {75, 99, 4}});
        EXPECT_TRUE(log.has(err, "progress commit 3: third range refused")) << log.dump();
    }
    // Neither the deleted rows nor the new record reached the file.
    EXPECT_EQ(store.load_segments(3), saved);
    EXPECT_EQ(store.load_downloads(), std::vector<DownloadRecord>{record(3, "saved")});

    // The connection is out of the transaction: the next save goes through.
    exec(db, "DROP TRIGGER refuse_third");
    store.commit_progress(record(3, "again"), {{0, 99, 100}});
    EXPECT_EQ(store.load_segments(3), (std::vector<SavedSegment>{{0, 99, 100}}));
    EXPECT_EQ(store.load_downloads(), std::vector<DownloadRecord>{record(3, "again")});
}

// Saves from many threads at once may be written together: each still gets its own answer, a
// refused one spoils only its own save, and every download ends with its last save.
TEST(StoreTest, progressSavedAtOnceFromManyThreadsKeepsEachOwnOutcome)
{
    zorv::test::TempFolder tmp;
    auto store = open_store(tmp.path() / "zorv.db");
    auto db = raw_connection(store.path());
    exec(db,
         "CREATE TRIGGER refuse_fifth BEFORE INSERT ON segments WHEN NEW.download_id = 5 AND NEW.idx = 2"
         " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    constexpr int Threads = 8;
    constexpr int Saves = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 1; i <= Saves; ++i) {
                auto const id = static_cast<std::uint64_t>(t);
                std::vector<SavedSegment> const rows = {
                    {0, 9, i}, {10, 19, i}, {20, std::nullopt, static_cast<std::int64_t>(t)}};
                bool const saved = store.commit_progress(record(id, "save " + std::to_string(i)), rows);
                if (saved != (t != 5)) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    auto const loaded = store.load_downloads();
    ASSERT_EQ(loaded.size(), static_cast<std::size_t>(Threads - 1));
    for (auto const& one : loaded) {
        SCOPED_TRACE(one.id);
        EXPECT_NE(one.id, 5u);
        EXPECT_EQ(one.description, "save " + std::to_string(Saves));
        EXPECT_EQ(store.load_segments(static_cast<std::int64_t>(one.id)),
                  (std::vector<SavedSegment>{
                      {0, 9, Saves}, {10, 19, Saves}, {20, std::nullopt, static_cast<std::int64_t>(one.id)}}));
    }
    EXPECT_TRUE(store.load_segments(5).empty());
}

// Row saves meet progress saves at the store and may share their transactions: a row save
// leaves the ranges alone, a refused one is logged and spoils nothing else, and each download
// ends with what it wrote last.
TEST(StoreTest, rowSavesAmongProgressSavesKeepTheirOrderAndOutcome)
{
    zorv::test::TempFolder tmp;
    auto store = open_store(tmp.path() / "zorv.db");
    auto db = raw_connection(store.path());
    exec(db,
         "CREATE TRIGGER refuse_row BEFORE UPDATE ON downloads WHEN NEW.id = 6 AND NEW.data LIKE '%row%'"
         " BEGIN SELECT RAISE(ABORT, 'row refused'); END");
    constexpr int Threads = 8;
    constexpr int Saves = 40;
    auto const ranges = [](int i) { return std::vector<SavedSegment>{{0, 9, i}, {10, std::nullopt, 0}}; };
    LogCapture log{StoreLog};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= Threads; ++t) {
        threads.emplace_back([&, t] {
            auto const id = static_cast<std::uint64_t>(t);
            for (int i = 1; i <= Saves; ++i) {
                if (!store.commit_progress(record(id, "progress " + std::to_string(i)), ranges(i))) ++refused;
                store.save_download(record(id, "row " + std::to_string(i)));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(log.has(err, "save download 6: row refused")) << log.dump();
    auto const loaded = store.load_downloads();
    ASSERT_EQ(loaded.size(), static_cast<std::size_t>(Threads));
    for (auto const& one : loaded) {
        SCOPED_TRACE(one.id);
        EXPECT_EQ(one.description, (one.id == 6 ? "progress " : "row ") + std::to_string(Saves));
        EXPECT_EQ(store.load_segments(static_cast<std::int64_t>(one.id)), ranges(Saves));
    }
}

// Saves handed over together share one transaction, yet each stands alone: a refused one keeps
// what was stored before it, with its ranges, and spoils none of the others; a save without
// ranges leaves the stored ones as they were.
TEST(StoreTest, savesHandedOverTogetherSucceedOrFailEachOnItsOwn)
{
    zorv::test::TempFolder tmp;
    auto store = open_store(tmp.path() / "zorv.db");
    std::vector<SavedSegment> const before = {{0, 49, 10}, {50, 99, 0}};
    std::vector<SavedSegment> const after = {{0, 49, 50}, {50, 99, 50}};
    for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(store.commit_progress(record(id, "before"), before));

    auto db = raw_connection(store.path());
    exec(db,
         "CREATE TRIGGER refuse_two BEFORE UPDATE ON downloads WHEN NEW.id = 2"
         " BEGIN SELECT RAISE(ABORT, 'record refused'); END");
    auto const one = record(1, "after");
    auto const two = record(2, "after");
    auto const three = record(3, "after");
    LogCapture log{StoreLog};
    auto const saved = store.commit_progress(
        {{.record = &one, .rows = &after}, {.record = &two, .rows = &after}, {.record = &three, .rows = nullptr}});
    EXPECT_EQ(saved, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(log.has(err, "progress commit 2: record refused")) << log.dump();
    EXPECT_EQ(store.load_downloads(),
              (std::vector<DownloadRecord>{record(1, "after"), record(2, "before"), record(3, "after")}));
    EXPECT_EQ(store.load_segments(1), after);
    EXPECT_EQ(store.load_segments(2), before);
    EXPECT_EQ(store.load_segments(3), before);
}

// A finished download's record and the deletion of its ranges reach the file together or not
// at all, and so does a batch of records: a crash or a refused write never leaves half of one.
TEST(StoreTest, completionAndBatchesAreCommittedWholeOrNotAtAll)
{
    zorv::test::TempFolder tmp;
    auto store = open_store(tmp.path() / "zorv.db");
    std::vector<SavedSegment> const saved = {{0, 49, 10}, {50, 99, 20}};
    store.commit_progress(record(3, "saved"), saved);

    auto db = raw_connection(store.path());
    exec(db,
         "CREATE TRIGGER refuse_done BEFORE UPDATE ON downloads WHEN NEW.data LIKE '%done%'"
         " BEGIN SELECT RAISE(ABORT, 'record refused'); END");
    {
        LogCapture log{StoreLog};
        EXPECT_FALSE(store.commit_completed(record(3, "done")));
        EXPECT_TRUE(log.has(err, "completion commit 3: record refused")) << log.dump();
    }
    EXPECT_EQ(store.load_segments(3), saved);
    {
        LogCapture log{StoreLog};
        // The new record 4 comes first and is undone with the refused one.
        store.save_downloads({record(4, "new"), record(3, "done too")});
        EXPECT_TRUE(log.has(err, "save downloads: record refused")) << log.dump();
    }
    EXPECT_EQ(store.load_downloads(), std::vector<DownloadRecord>{record(3, "saved")});

    // Out of the failed transactions, the same writes go through.
    exec(db, "DROP TRIGGER refuse_done");
    EXPECT_TRUE(store.commit_completed(record(3, "done")));
    EXPECT_TRUE(store.load_segments(3).empty());
    store.save_downloads({record(4, "new"), record(5, "new")});
    EXPECT_EQ(store.load_downloads(),
              (std::vector<DownloadRecord>{record(3, "done"), record(4, "new"), record(5, "new")}));
}

TEST(StoreTest, unreadableDownloadRowsAreLoggedSkippedAndKept)
{
    zorv::test::TempFolder tmp;
    auto store = open_store(tmp.path() / "zorv.db");
    auto with_id_7 = record(7, "moved");
    auto const broken = [](std::string text) {  // a string holding a byte that starts no character
        text.replace(text.find("broken"), 6, "bro\xC3ken");
        return text;
    };
    auto db = raw_connection(store.path());
    struct Row {
        std::int64_t id;
        std::string data;
    };
    Row const rows[] = {
        {1, record(1).serialize() + " \t\r\n"},  // white space may follow
        {2, record(2).serialize() + " {}"},      // anything else may not
        {3, "not json"},
        {9, with_id_7.serialize()},  // the row's id wins
        {5, broken(record(5, "broken").serialize())},
        {8, record(8, "caf\xC3\xA9 \xE2\x82\xAC").serialize()},  // whole characters beyond ASCII
    };
    for (auto const& row : rows) {
        auto st = db.prepare("INSERT INTO downloads (id, data) VALUES (?1, ?2)");
        ASSERT_TRUE(st);
        st->bind(1, row.id);
        st->bind(2, std::string_view{row.data});
        ASSERT_TRUE(st->run());
    }
    exec(db, "INSERT INTO downloads (id, data) VALUES (4, x'7b7d')");  // a blob is not text

    LogCapture log{StoreLog};
    with_id_7.id = 9;
    EXPECT_EQ(store.load_downloads(),
              (std::vector<DownloadRecord>{record(1), record(8, "caf\xC3\xA9 \xE2\x82\xAC"), with_id_7}));
    EXPECT_TRUE(log.any_contains("download 2 unreadable: trailing characters")) << log.dump();
    EXPECT_TRUE(log.any_contains("download 3 unreadable: ")) << log.dump();
    EXPECT_FALSE(log.any_contains("download 4")) << log.dump();
    EXPECT_TRUE(log.any_contains("download 5 unreadable: invalid unicode code point")) << log.dump();
    EXPECT_EQ(count_rows(store.path(), "downloads"), 7);
}

// A list long enough to be parsed by several threads in batches, with unreadable rows at its
// start, on both sides of a batch's end and at its end: both loads hand the others over in id
// order and report each unreadable row once, in id order.
TEST(StoreTest, longListLoadsInIdOrderAroundItsUnreadableRows)
{
    zorv::test::TempFolder tmp;
    fs::path const path = tmp.path() / "zorv.db";
    std::vector<std::int64_t> const unreadable{1, 256, 257, 4097, 9000};
    std::vector<DownloadRecord> expected;
    {
        auto store = open_store(path);
        auto db = raw_connection(path);
        exec(db, "BEGIN");
        for (std::int64_t id = 1; id <= 9000; ++id) {
            auto const r = record(static_cast<std::uint64_t>(id), "row " + std::to_string(id));
            bool const bad = std::find(unreadable.begin(), unreadable.end(), id) != unreadable.end();
            auto st = db.prepare("INSERT INTO downloads (id, data) VALUES (?1, ?2)");
            ASSERT_TRUE(st);
            st->bind(1, id);
            st->bind(2, bad ? std::string_view{"{\"id\": not json"} : std::string_view{r.serialize()});
            ASSERT_TRUE(st->run());
            if (!bad) {
                expected.push_back(r);
            }
        }
        exec(db, "COMMIT");
    }
    for (bool const opening : {false, true}) {
        SCOPED_TRACE(opening ? "open_and_load" : "load_downloads");
        LogCapture log{StoreLog};
        Loaded loaded;
        if (opening) {
            auto store = open_and_load(path, loaded);
        } else {
            loaded.records = open_store(path).load_downloads();
        }
        EXPECT_EQ(loaded.drops, 0);
        ASSERT_EQ(loaded.records.size(), expected.size());
        EXPECT_TRUE(loaded.records == expected) << "the records differ or are out of order";
        std::vector<std::int64_t> reported;
        for (auto const& line : log.lines()) {
            if (auto const at = line.find(" unreadable: "); at != std::string::npos) {
                reported.push_back(std::stoll(line.substr(line.find("download ") + 9)));
            }
        }
        EXPECT_EQ(reported, unreadable) << log.dump();
    }
}

TEST(StoreTest, deletingADownloadRemovesItsRowAndRanges)
{
    zorv::test::TempFolder tmp;
    auto store = open_store(tmp.path() / "zorv.db");
    store.commit_progress(record(1), {{0, 9, 10}});
    store.commit_progress(record(2), {{0, 9, 5}});
    LogCapture log{StoreLog};
    store.delete_download(1);
    EXPECT_TRUE(log.has(spdlog::level::info, "store: deleting download 1")) << log.dump();
    EXPECT_TRUE(store.load_segments(1).empty());
    EXPECT_EQ(store.load_segments(2).size(), 1U);
    EXPECT_EQ(store.load_downloads(), std::vector<DownloadRecord>{record(2)});
    EXPECT_EQ(store.max_id(), 2);
}

// ---------------------------------------------------------------------------------------------
// Queues

TEST(StoreTest, queueListIsReplacedWholeOrNotAtAll)
{
    zorv::test::TempFolder tmp;
    auto store = open_store(tmp.path() / "zorv.db");
    std::vector<QueueRow> five;
    for (int i = 0; i < 5; ++i) {
        five.push_back({"old" + std::to_string(i), "{\"n\":" + std::to_string(i) + "}"});
    }
    store.save_queues(five);
    store.save_queues({{"main", "{\"a\":1}"}, {"night", "{\"a\":2}"}, {"x", "{\"a\":3}"}});
    auto loaded = store.load_queues();
    EXPECT_TRUE(loaded.complete);
    EXPECT_EQ(loaded.texts, (std::vector<std::string>{"{\"a\":1}", "{\"a\":2}", "{\"a\":3}"}));
    {
        auto db = raw_connection(store.path());
        auto st = db.prepare("SELECT id, ord FROM queues ORDER BY ord");
        ASSERT_TRUE(st);
        std::vector<std::pair<std::string, std::int64_t>> rows;
        for (auto row = st->step(); row && *row; row = st->step()) {
            rows.emplace_back(st->column_text(0), st->column_int(1));
        }
        EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::int64_t>>{{"main", 0}, {"night", 1}, {"x", 2}}));
    }

    // A duplicate id fails the second insert: the earlier list stays as it was.
    LogCapture log{StoreLog};
    store.save_queues({{"dup", "{}"}, {"dup", "{}"}});
    EXPECT_TRUE(log.any_contains("save queues: UNIQUE constraint failed")) << log.dump();
    EXPECT_EQ(store.load_queues().texts, loaded.texts);
}

TEST(StoreTest, unreadableQueueRowsClearTheFlagAndStayStored)
{
    zorv::test::TempFolder tmp;
    auto store = open_store(tmp.path() / "zorv.db");
    store.save_queues({{"main", "{\"a\":1}"}});
    auto db = raw_connection(store.path());
    exec(db, "INSERT INTO queues (id, ord, data) VALUES ('bin', 1, x'00ff')");

    LogCapture log{StoreLog};
    auto loaded = store.load_queues();
    EXPECT_FALSE(loaded.complete);
    EXPECT_EQ(loaded.texts, (std::vector<std::string>{"{\"a\":1}"}));
    EXPECT_TRUE(log.has(warn, "some saved queues could not be read; keeping them stored as they are"));
    EXPECT_EQ(count_rows(store.path(), "queues"), 2);
}

// ---------------------------------------------------------------------------------------------
// Backups

TEST(StoreTest, backupOncePerLocalDayAndKeepFive)
{
    zorv::test::TempFolder tmp;
    FakeWorld world;
    auto store = open_store(tmp.path() / "zorv.db", world.environment());
    auto const backups = tmp.path() / "backups";
    fs::create_directories(backups);
    for (auto name : {"zorv-20251227.db", "zorv-20251228.db", "zorv-20251229.db", "zorv-20251230.db",
                      "zorv-20251231.db", "x.db", "notes.txt", ".db", "zorv-20260101.db.partial"}) {
        write_file(backups / name, "old");
    }

    ASSERT_TRUE(store.kv_set("day", "first"));
    store.backup();
    // Seven candidates after the backup: the two first by name go ("x.db" sorts before "zorv-").
    EXPECT_EQ(file_names(backups),
              (std::vector<std::string>{".db", "notes.txt", "zorv-20251228.db", "zorv-20251229.db", "zorv-20251230.db",
                                        "zorv-20251231.db", "zorv-20260101.db"}));
    {
        auto copy = raw_connection(backups / "zorv-20260101.db");
        auto st = copy.prepare("SELECT value FROM kv WHERE key = 'day'");
        ASSERT_TRUE(st && st->step());
        EXPECT_EQ(st->column_text(0), "first");
    }

    // The same day again leaves the day's backup as it was.
    ASSERT_TRUE(store.kv_set("day", "second"));
    auto const before = file_bytes(backups / "zorv-20260101.db");
    store.backup();
    EXPECT_EQ(file_bytes(backups / "zorv-20260101.db"), before);
}

TEST(StoreTest, hourlyJobMakesTheBackupOfANewLocalDay)
{
    zorv::test::TempFolder tmp;
    FakeWorld world;
    world.set_date("20260314");
    auto store = open_store(tmp.path() / "zorv.db", world.environment());
    using zorv_core::store::BackupSchedule;
    BackupSchedule::Clock::time_point const start{};
    BackupSchedule schedule{start};

    store.backup();  // the start-up backup
    EXPECT_FALSE(schedule.due(start + std::chrono::seconds{3600}));
    EXPECT_TRUE(schedule.due(start + std::chrono::seconds{3601}));
    store.backup();  // same day: nothing new
    EXPECT_EQ(file_names(tmp.path() / "backups"), std::vector<std::string>{"zorv-20260314.db"});

    world.set_date("20260315");  // past local midnight
    EXPECT_FALSE(schedule.due(start + std::chrono::seconds{7201}));
    EXPECT_TRUE(schedule.due(start + std::chrono::seconds{7202}));
    store.backup();
    EXPECT_EQ(file_names(tmp.path() / "backups"), (std::vector<std::string>{"zorv-20260314.db", "zorv-20260315.db"}));
}

TEST(StoreTest, failedBackupIsLoggedAndLeavesNoPartialFile)
{
    zorv::test::TempFolder tmp;
    FakeWorld world;
    auto store = open_store(tmp.path() / "zorv.db", world.environment());
    // A folder where the partial file must go cannot be removed or written over.
    fs::create_directories(tmp.path() / "backups" / "zorv-20260101.db.partial" / "inside");
    LogCapture log{StoreLog};
    store.backup();
    EXPECT_TRUE(log.any_contains("backup failed: ")) << log.dump();
    EXPECT_FALSE(fs::exists(tmp.path() / "backups" / "zorv-20260101.db"));
    EXPECT_TRUE(store.kv_set("still", "works"));
}

TEST(StoreTest, existingDataIsAFilledDatabaseOrAnyBackupEntry)
{
    struct Case {
        char const* name;
        std::string_view database;  // empty: no file; "-": a zero-byte file
        bool backups_folder;
        bool backup_entry;
        bool expected;
    };
    Case const cases[] = {
        {"nothing", "", false, false, false},
        {"zero-byte database", "-", false, false, false},
        {"filled database", "SQLite", false, false, true},
        {"empty backups folder", "-", true, false, false},
        {"backups folder with an entry", "", true, true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zorv::test::TempFolder tmp;
        if (!c.database.empty()) {
            write_file(tmp.path() / "zorv.db", c.database == "-" ? "" : c.database);
        }
        if (c.backups_folder) {
            fs::create_directories(tmp.path() / "backups");
        }
        if (c.backup_entry) {
            write_file(tmp.path() / "backups" / "notes.txt", "x");
        }
        EXPECT_EQ(zorv_core::store::has_existing_data(tmp.path()), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Opening, setting aside and restoring

// A data folder with three daily backups whose kv entry "day" names their day.
struct DataFolder {
    zorv::test::TempFolder tmp;
    FakeWorld world;
    fs::path db = tmp.path() / "zorv.db";
    fs::path backups = tmp.path() / "backups";

    DataFolder()
    {
        auto store = open_store(db, world.environment());
        for (std::uint64_t id = 1; id <= 200; ++id) {  // enough pages for a truncation to cut into
            store.commit_progress(record(id, std::string(300, 'r')), {{0, 9, 1}});
        }
        for (auto day : {"20260101", "20260102", "20260103"}) {
            world.set_date(day);
            EXPECT_TRUE(store.kv_set("day", day));
            store.backup();
        }
        EXPECT_TRUE(store.kv_set("day", "live"));
    }

    fs::path backup(std::string_view day) const { return backups / ("zorv-" + std::string{day} + ".db"); }
    fs::path broken(std::string_view suffix = "") const
    {
        return tmp.path() / ("zorv.broken-" + std::to_string(world.now_ms()) + std::string{suffix});
    }
};

void damage(fs::path const& db, std::string_view how)
{
    if (how == "garbage") {
        write_file(db, std::string(5000, 'g'));
    } else {
        fs::resize_file(db, fs::file_size(db) / 2);
    }
}

TEST(StoreTest, healthyDatabaseOpensWithItsContent)
{
    DataFolder data;
    LogCapture log{StoreLog};
    auto store = open_store(data.db, data.world.environment());
    EXPECT_EQ(store.kv_get("day"), "live");
    EXPECT_EQ(store.max_id(), 200);
    EXPECT_FALSE(fs::exists(data.broken()));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(StoreTest, damagedDatabaseIsSetAsideAndTheNewestHealthyBackupRestored)
{
    for (auto how : {"garbage", "truncated"}) {
        SCOPED_TRACE(how);
        DataFolder data;
        damage(data.db, how);
        std::string const damaged = file_bytes(data.db);
        write_file(data.backup("20260103"), "garbage backup");
        auto const good_backup = file_bytes(data.backup("20260102"));

        // The rejected copy brings side files of its own, as a copy opened in WAL mode would;
        // none of them may still lie at the database path when the next backup is copied there.
        auto env = data.world.environment();
        std::vector<std::string> moves;
        env.rename = [&, system = Environment::system()](fs::path const& from, fs::path const& to) {
            auto ec = system.rename(from, to);
            moves.push_back(from.filename().string() + " > " + to.filename().string() + " " + ec.message());
            return ec;
        };
        std::vector<std::string> problems;
        env.copy = [&, system = Environment::system()](fs::path const& from, fs::path const& to) {
            for (auto suffix : {"", "-wal", "-shm"}) {
                if (fs::exists(fs::path{to} += suffix)) {
                    problems.push_back("left over before copying " + from.filename().string() + ": " + suffix);
                }
            }
            auto ec = system.copy(from, to);
            if (from.filename() == "zorv-20260103.db") {
                write_file(fs::path{to} += "-wal", "wal of the rejected copy");
                write_file(fs::path{to} += "-shm", "shm of the rejected copy");
            }
            return ec;
        };

        LogCapture log{StoreLog};
        auto store = open_store(data.db, env);
        EXPECT_EQ(problems, std::vector<std::string>{});
        EXPECT_EQ(store.kv_get("day"), "20260102");
        EXPECT_EQ(store.max_id(), 200);
        EXPECT_EQ(file_bytes(data.broken()), damaged);
        // The side files follow under the same time; that they do not exist is no failure.
        auto const ms = std::to_string(data.world.now_ms());
        auto const missing = std::make_error_code(std::errc::no_such_file_or_directory).message();
        EXPECT_EQ(moves, (std::vector<std::string>{"zorv.db > zorv.broken-" + ms + " Success",
                                                   "zorv.db-wal > zorv.broken-" + ms + "-wal " + missing,
                                                   "zorv.db-shm > zorv.broken-" + ms + "-shm " + missing}));
        // The backups themselves are left as they were.
        EXPECT_EQ(file_bytes(data.backup("20260103")), "garbage backup");
        EXPECT_EQ(file_bytes(data.backup("20260102")), good_backup);

        auto const path = data.db.string();
        EXPECT_TRUE(log.has(err, "database " + path + " failed the integrity check; restoring") ||
                    log.any_contains("database " + path + " is damaged ("))
            << log.dump();
        EXPECT_TRUE(log.has(warn, "backup " + data.backup("20260103").string() + " is damaged too")) << log.dump();
        EXPECT_TRUE(log.has(warn, "database restored from " + data.backup("20260102").string())) << log.dump();
    }
}

// The opening that reads the rows while the check runs: a damaged file's rows are dropped
// unreported and the file is set aside untouched, then the restored backup's rows are read. The
// damage is either where the downloads are, or in another table only, so that every download's
// row still reads and only the check finds the damage.
TEST(StoreTest, damagedDatabaseReadWhileCheckedGivesTheBackupsRowsOnly)
{
    for (auto how : {"truncated", "another table"}) {
        SCOPED_TRACE(how);
        DataFolder data;
        std::vector<DownloadRecord> backed_up;
        {
            auto store = open_store(data.db, data.world.environment());
            backed_up = store.load_downloads();
            // Rows that only the damaged file has: none of them may come back.
            for (std::uint64_t id = 201; id <= 260; ++id) {
                store.save_download(record(id, "after the backup"));
            }
        }
        if (std::string_view{how} == "truncated") {
            damage(data.db, how);
        } else {
            {
                auto db = raw_connection(data.db);
                exec(db, "CREATE TABLE other (x TEXT)");
                exec(db,
                     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100) "
                     "INSERT INTO other SELECT printf('%.1000c', 'o') FROM c");
            }
            // The pages at the file's end are the other table's, written last.
            auto bytes = file_bytes(data.db);
            bytes.replace(bytes.size() - 3 * 4096, 4096, std::string(4096, '\xff'));
            write_file(data.db, bytes);
        }
        std::string const damaged = file_bytes(data.db);

        LogCapture log{StoreLog};
        Loaded loaded;
        auto store = open_and_load(data.db, loaded, data.world.environment());
        EXPECT_EQ(file_bytes(data.broken()), damaged);
        EXPECT_TRUE(log.has(warn, "database restored from " + data.backup("20260103").string())) << log.dump();
        EXPECT_FALSE(log.any_contains("unreadable")) << log.dump();
        EXPECT_EQ(loaded.drops, 1);
        ASSERT_EQ(loaded.records.size(), backed_up.size());
        EXPECT_TRUE(loaded.records == backed_up);
        EXPECT_EQ(store.kv_get("day"), "20260103");
    }
}

TEST(StoreTest, damagedDatabaseWithoutBackupsStartsEmpty)
{
    DataFolder data;
    fs::remove_all(data.backups);
    damage(data.db, "garbage");
    LogCapture log{StoreLog};
    auto store = open_store(data.db, data.world.environment());
    EXPECT_EQ(store.max_id(), 0);
    EXPECT_EQ(store.kv_get("day"), std::nullopt);
    EXPECT_TRUE(fs::exists(data.broken()));
    EXPECT_TRUE(log.has(err, "no usable backup; starting with an empty download list")) << log.dump();
}

// The files of a database in WAL mode as a crash leaves them: a table "t" of 200 rows in the
// database file beside an empty table of downloads, and a log holding the commit of one more row,
// "latest", that was never checkpointed.
struct CrashImage {
    std::string main_file;
    std::string log_file;
    std::string shm_file;

    explicit CrashImage(fs::path const& db)
    {
        auto writer = sqlite::Connection::open(db.string(), sqlite::OpenMode::ReadWriteCreate);
        EXPECT_TRUE(writer);
        exec(*writer, "PRAGMA journal_mode = WAL");
        exec(*writer, "PRAGMA wal_autocheckpoint = 0");
        exec(*writer, "CREATE TABLE t (x TEXT)");
        exec(*writer,
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
             "INSERT INTO t SELECT printf('%.500c', 'y') FROM c");
        exec(*writer, "CREATE TABLE downloads (id INTEGER PRIMARY KEY, data TEXT NOT NULL)");
        exec(*writer, "PRAGMA wal_checkpoint(TRUNCATE)");
        exec(*writer, "INSERT INTO t VALUES ('latest')");
        // Taken while the writer still has the files open; its close checkpoints them away.
        main_file = file_bytes(db);
        log_file = file_bytes(fs::path{db} += "-wal");
        shm_file = file_bytes(fs::path{db} += "-shm");
        EXPECT_FALSE(log_file.empty());
        EXPECT_FALSE(shm_file.empty());
    }

    // Puts the image back at `db`, with or without its shared-memory file.
    void write(fs::path const& db, bool with_shm) const
    {
        write_file(db, main_file);
        write_file(fs::path{db} += "-wal", log_file);
        fs::remove(fs::path{db} += "-shm");
        if (with_shm) {
            write_file(fs::path{db} += "-shm", shm_file);
        }
    }
};

// A damaged page in the database file while the log holds the latest commit. The check before
// the set-aside must leave all of it as it was: a connection that checkpoints on close would
// write the log into the damaged file and delete it, and a first connection with write access
// would truncate the shared-memory file.
TEST(StoreTest, damagedDatabaseIsSetAsideWithItsLogExactlyAsItWas)
{
    for (bool const with_shm : {true, false}) {
        SCOPED_TRACE(with_shm ? "with the shared-memory file" : "without the shared-memory file");
        zorv::test::TempFolder tmp;
        FakeWorld world;
        fs::path const db = tmp / "zorv.db";
        CrashImage image{db};
        // An early page of the table, which the last commit did not touch, is overwritten.
        std::size_t const damaged_at = 4 * 4096 + 100;
        ASSERT_GT(image.main_file.size(), damaged_at + 500);
        image.main_file.replace(damaged_at, 500, std::string(500, '\xff'));
        image.write(db, with_shm);

        for (bool const loading : {false, true}) {
            SCOPED_TRACE(loading ? "open_and_load" : "open");
            fs::path const broken = tmp / ("zorv.broken-" + std::to_string(world.now_ms()));
            for (auto suffix : {"", "-wal", "-shm"}) {
                fs::remove(fs::path{broken} += suffix);
            }
            image.write(db, with_shm);
            LogCapture log{StoreLog};
            Loaded loaded;
            auto store = loading ? open_and_load(db, loaded, world.environment()) : open_store(db, world.environment());
            EXPECT_TRUE(log.any_contains("is damaged") || log.any_contains("failed the integrity check")) << log.dump();
            EXPECT_EQ(store.max_id(), 0) << "no backup: an empty database took its place";
            // Compared as booleans: the files are binary and large.
            EXPECT_TRUE(file_bytes(broken) == image.main_file) << "the set-aside database was changed";
            EXPECT_TRUE(file_bytes(fs::path{broken} += "-wal") == image.log_file) << "the log was changed or lost";
            if (with_shm) {
                EXPECT_TRUE(file_bytes(fs::path{broken} += "-shm") == image.shm_file)
                    << "the shared-memory file was changed";
            } else {
                EXPECT_FALSE(fs::exists(fs::path{broken} += "-shm")) << "the check left its own shared-memory file";
            }
        }
    }
}

// The same image undamaged is healthy: the store opens it in place with the log's commit.
TEST(StoreTest, healthyCrashImageOpensWithTheCommitInItsLog)
{
    for (bool const with_shm : {true, false}) {
        SCOPED_TRACE(with_shm ? "with the shared-memory file" : "without the shared-memory file");
        zorv::test::TempFolder tmp;
        fs::path const db = tmp / "zorv.db";
        CrashImage const image{db};
        image.write(db, with_shm);

        LogCapture log{StoreLog};
        {
            auto store = open_store(db);
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        }
        EXPECT_EQ(file_names(tmp.path()), (std::vector<std::string>{"zorv.db"}))
            << "nothing is set aside, and the store's close folds the log in";
        auto reader = raw_connection(db);
        auto st = reader.prepare("SELECT COUNT(*) FROM t WHERE x = 'latest'");
        ASSERT_TRUE(st);
        auto row = st->step();
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(st->column_int(0), 1);
    }
}

// A shared-memory file whose database is gone is no reason to refuse the start.
TEST(StoreTest, aSharedMemoryFileWithoutItsDatabaseStillOpens)
{
    zorv::test::TempFolder tmp;
    write_file(tmp / "zorv.db-shm", std::string(32768, '\0'));
    LogCapture log{StoreLog};
    auto store = Store::open(tmp / "zorv.db");
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->max_id(), 0);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// When the damaged file cannot be moved out of the way, nothing may be copied over it; when its
// log exists but cannot follow it, the file goes back so that the old log is never applied to a
// restored backup.
TEST(StoreTest, failedSetAsideEndsTheOpenAndChangesNothing)
{
    struct Case {
        char const* name;
        std::string_view failing;  // file name whose move fails as if access were denied
    };
    Case const cases[] = {
        {"the database cannot be moved", "zorv.db"},
        {"the existing log cannot be moved", "zorv.db-wal"},
        {"the existing shared-memory file cannot be moved", "zorv.db-shm"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DataFolder data;
        damage(data.db, "garbage");
        auto const before = file_names(data.tmp.path());
        auto env = data.world.environment();
        env.rename = [&, system = Environment::system()](fs::path const& from, fs::path const& to) {
            if (from.filename() == c.failing) {
                return std::make_error_code(std::errc::permission_denied);
            }
            return system.rename(from, to);
        };
        bool copied = false;
        env.copy = [&](fs::path const&, fs::path const&) {
            copied = true;
            return std::error_code{};
        };

        auto store = Store::open(data.db, env);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().rfind("cannot read the database " + data.db.string() + ": ", 0), 0U) << store.error();
        EXPECT_NE(store.error().find("Permission denied"), std::string::npos) << store.error();
        EXPECT_FALSE(copied);
        EXPECT_EQ(file_names(data.tmp.path()), before);
        EXPECT_EQ(file_bytes(data.db), std::string(5000, 'g'));
    }
}

TEST(StoreTest, unreadableDatabaseIsNotTouched)
{
    zorv::test::TempFolder tmp;
    struct Case {
        char const* name;
        fs::path path;
    };
    fs::create_directories(tmp.path() / "folder.db");
    Case const cases[] = {
        {"a folder in its place", tmp.path() / "folder.db"},
        {"a path that is not UTF-8", tmp.path() / "zorv-\xFF.db"},
        {"a path with NUL", tmp.path() / std::string{"zorv\0.db", 8}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log{StoreLog};
        auto store = Store::open(c.path);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().rfind("cannot read the database ", 0), 0U) << store.error();
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
    EXPECT_EQ(file_names(tmp.path()), std::vector<std::string>{"folder.db"});
}

}  // namespace
