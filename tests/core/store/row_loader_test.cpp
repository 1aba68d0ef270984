// The rows of the downloads table read into records by the opening's loader: in id order, one
// call at a time, around the rows that do not read, whatever the batches and the threads.
#include "core/store/row_loader.hpp"

#include "core/base/rt.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "platform/log.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = zorv_core::rt;
namespace sqlite = zorv_core::sqlite;
namespace store = zorv_core::store;
using store::DownloadRecord;
using store::RowLoadPlan;
using store::UnreadableRow;

// The record stored in row `id`. Its text names another id, which the row's id must replace.
DownloadRecord stored_record(std::int64_t id)
{
    DownloadRecord r;
    r.id = static_cast<std::uint64_t>(id) + 1000;
    r.url = "https://example.test/file-" + std::to_string(id) + ".bin";
    r.file_name = "file-" + std::to_string(id) + ".bin";
    r.description = "row " + std::to_string(id);
    return r;
}

// A database of its own with the store's tables, filled row by row.
class RowTable {
public:
    RowTable() : db_{open(folder_ / "zorv.db")}
    {
        auto ready = store::init_schema(db_);
        EXPECT_TRUE(ready) << ready.error().message;
    }

    // Rows 1..count, the ids in `unreadable` holding text that is no record.
    void fill(std::int64_t count, std::set<std::int64_t> const& unreadable = {})
    {
        exec("BEGIN");
        for (std::int64_t id = 1; id <= count; ++id) {
            auto const text =
                unreadable.contains(id) ? std::string{"{\"id\": not json"} : stored_record(id).serialize();
            insert(id, text);
        }
        exec("COMMIT");
    }

    void insert(std::int64_t id, std::string const& text)
    {
        auto st = db_.prepare("INSERT INTO downloads (id, data) VALUES (?1, ?2)");
        ASSERT_TRUE(st);
        st->bind(1, id);
        st->bind(2, std::string_view{text});
        ASSERT_TRUE(st->run());
    }

    void exec(std::string const& sql)
    {
        auto done = db_.exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error().message;
    }

    sqlite::Connection& db() { return db_; }

private:
    static sqlite::Connection open(std::filesystem::path const& path)
    {
        auto db = sqlite::Connection::open(path.string(), sqlite::OpenMode::ReadWriteCreate);
        if (!db) {
            ADD_FAILURE() << db.error().message;
            std::abort();
        }
        return std::move(db).value();
    }

    zorv::test::TempFolder folder_;
    sqlite::Connection db_;
};

// What one load handed over, and how.
struct Handed {
    std::optional<std::size_t> rows;  // what the loader said the table holds, if it said
    std::vector<DownloadRecord> records;
    std::vector<UnreadableRow> unreadable;
    std::set<std::thread::id> threads;  // where `take` ran
    int most_at_once = 0;               // takes running at the same moment, at most
    bool ok = false;
};

// Loads `table` on `caller`'s thread (a job of a runtime's blocking pool, so that the other parts
// of the load find free threads beside it, or the test's thread when there is none).
Handed hand_over(RowTable& table, RowLoadPlan const& plan, bool keep_unreadable, rt::Runtime* runtime = nullptr)
{
    Handed loaded;
    std::atomic<int> inside = 0;
    std::function<void(std::size_t)> const rows = [&](std::size_t n) {
        EXPECT_TRUE(loaded.records.empty()) << "the count comes before the first record";
        loaded.rows = n;
    };
    std::function<void(DownloadRecord &&)> const take = [&](DownloadRecord&& record) {
        int const now = ++inside;
        // Lets a second call, were there one, run into this one.
        std::this_thread::yield();
        loaded.most_at_once = std::max(loaded.most_at_once, now);
        loaded.threads.insert(std::this_thread::get_id());
        loaded.records.push_back(std::move(record));
        --inside;
    };
    auto const run = [&] {
        store::RowTarget const target{
            .rows = rows, .take = take, .unreadable = keep_unreadable ? &loaded.unreadable : nullptr};
        loaded.ok = store::load_rows(table.db(), target, plan).has_value();
    };
    if (runtime == nullptr) {
        run();
        return loaded;
    }
    auto body = [&]() -> rt::Task<> {
        auto job = run;
        co_await rt::blocking(std::move(job));
    };
    runtime->spawn(std::move(body)).wait();
    return loaded;
}

// Small batches, so that a few dozen rows cross many batch edges and fill the bound on what waits.
constexpr RowLoadPlan SmallBatches{
    .max_threads = 4, .min_rows_per_parser = 8, .batch_rows = 4, .max_batches_in_flight = 2};

TEST(RowLoader, handsRecordsOverInIdOrderAroundTheRowsThatDoNotRead)
{
    struct Case {
        char const* name;
        std::int64_t rows;
        std::set<std::int64_t> unreadable;
        RowLoadPlan plan = SmallBatches;
    };
    Case const cases[] = {
        {.name = "no rows", .rows = 0, .unreadable = {}},
        {.name = "fewer than two parsers' worth: read alone", .rows = 15, .unreadable = {3}},
        {.name = "whole batches only", .rows = 32, .unreadable = {}},
        {.name = "a last batch of one row", .rows = 33, .unreadable = {}},
        // At the first row, on both sides of the edge between the first two batches, at the end.
        {.name = "unreadable rows at the batch edges", .rows = 41, .unreadable = {1, 4, 5, 41}},
        {.name = "no row reads", .rows = 20, .unreadable = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                            11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        // The reader may never get ahead by more than the one batch: it parses and hands over itself.
        {.name = "one batch in flight",
         .rows = 50,
         .unreadable = {25},
         .plan = {.max_threads = 4, .min_rows_per_parser = 8, .batch_rows = 3, .max_batches_in_flight = 1}},
        {.name = "one batch for the whole list",
         .rows = 40,
         .unreadable = {40},
         .plan = {.max_threads = 4, .min_rows_per_parser = 8, .batch_rows = 100, .max_batches_in_flight = 2}},
    };
    rt::Runtime runtime{rt::RuntimeOptions{.blocking_threads = zorv_core::parallel::MaxParts}};
    for (auto const& c : cases) {
        RowTable table;
        table.fill(c.rows, c.unreadable);
        std::vector<DownloadRecord> expected;
        for (std::int64_t id = 1; id <= c.rows; ++id) {
            if (!c.unreadable.contains(id)) {
                expected.push_back(stored_record(id));
                expected.back().id = static_cast<std::uint64_t>(id);  // the row's id, not the text's
            }
        }
        std::vector<std::int64_t> const unreadable{c.unreadable.begin(), c.unreadable.end()};
        for (bool const keep : {true, false}) {
            SCOPED_TRACE(std::string{c.name} + (keep ? ", unreadable rows kept" : ", unreadable rows logged"));
            zorv::test::LogCapture log{"zorv_core::store"};
            auto const loaded = hand_over(table, c.plan, keep, &runtime);
            EXPECT_TRUE(loaded.ok);
            EXPECT_EQ(loaded.rows, c.rows == 0 ? std::nullopt : std::optional<std::size_t>(c.rows));
            EXPECT_TRUE(loaded.records == expected) << "the records differ or are out of order";
            EXPECT_LE(loaded.most_at_once, 1) << "two takes ran at once";
            std::vector<std::int64_t> told;
            if (keep) {
                for (auto const& row : loaded.unreadable) {
                    EXPECT_NE(row.error.find("expected"), std::string::npos) << row.error;
                    told.push_back(row.id);
                }
                EXPECT_TRUE(log.lines().empty()) << log.dump();
            } else {
                EXPECT_TRUE(loaded.unreadable.empty());
                for (auto const& line : log.lines()) {
                    auto const at = line.find(" unreadable: ");
                    ASSERT_NE(at, std::string::npos) << line;
                    told.push_back(std::stoll(line.substr(line.find("download ") + 9, at)));
                }
            }
            EXPECT_EQ(told, unreadable);
        }
    }
}

// Below two parsers' worth of rows the caller reads and parses alone, even beside a free pool; the
// plan's cap on threads holds however long the list.
TEST(RowLoader, aShortListIsReadAndParsedOnTheCallersThreadAlone)
{
    struct Case {
        std::size_t rows;
        RowLoadPlan plan;
        std::size_t at_most;
    };
    Case const cases[] = {
        {.rows = 0, .plan = {}, .at_most = 1},
        {.rows = 8191, .plan = {}, .at_most = 1},
        {.rows = 15, .plan = SmallBatches, .at_most = 1},
        {.rows = 1'000'000, .plan = {.max_threads = 1}, .at_most = 1},
        {.rows = 1'000'000, .plan = {.max_threads = 0}, .at_most = 1},
        {.rows = 1'000'000, .plan = {.max_threads = 3}, .at_most = 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.rows);
        auto const parsers = store::parsers_for(c.rows, c.plan);
        EXPECT_GE(parsers, 1U);
        EXPECT_LE(parsers, c.at_most);
    }
    // As many as the machine allows once every parser has its share.
    auto const many = store::parsers_for(1'000'000, {});
    EXPECT_EQ(many, std::min<std::size_t>(std::max(std::thread::hardware_concurrency(), 1U), 4));

    rt::Runtime runtime{rt::RuntimeOptions{.blocking_threads = zorv_core::parallel::MaxParts}};
    RowTable table;
    table.fill(15);
    auto const loaded = hand_over(table, SmallBatches, true, &runtime);
    ASSERT_EQ(loaded.records.size(), 15U);
    EXPECT_EQ(loaded.threads.size(), 1U) << "a short list was handed over from several threads";
}

TEST(RowLoader, rowsOfAnotherShapeArePassedOverAndAMissingTableFails)
{
    RowTable table;
    table.insert(1, stored_record(1).serialize());
    // A blob is not text (the column's affinity keeps it a blob; a number would become text).
    table.exec("INSERT INTO downloads (id, data) VALUES (2, x'7b7d')");
    table.insert(4, stored_record(4).serialize());
    zorv::test::LogCapture log{"zorv_core::store"};
    auto const loaded = hand_over(table, {}, false);
    EXPECT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.rows, 3U);
    ASSERT_EQ(loaded.records.size(), 2U);
    EXPECT_EQ(loaded.records[0].id, 1U);
    EXPECT_EQ(loaded.records[1].id, 4U);
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    // Without the table (a file made by no store yet) nothing is counted or taken.
    table.exec("DROP TABLE downloads");
    auto const missing = hand_over(table, {}, false);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.rows, std::nullopt);
    EXPECT_TRUE(missing.records.empty());
}

}  // namespace
