/*
 * Drives a download manager over a real SQLite file in a temporary folder and checks that its
 * in-memory state, its stored rows and the partial-file paths it hands out agree. Most tests
 * insert records straight into the manager's table, then act as the transfer engine would, either
 * saving progress or handing over a server's first answer through the `adopt` helper, and finally
 * compare memory with the store. The fixture's settings are read through a callback, so a test may
 * change them midway. Several tests force an unlucky order of events, either with a second
 * database connection that holds the write lock or with threads released together.
 */
#include "core/manager/manager_core.hpp"

#include "core/base/json.hpp"
#include "core/base/local_names.hpp"
#include "core/http/headers.hpp"
#include "core/http/source.hpp"
#include "core/manager/download_table.hpp"
#include "core/store/sqlite.hpp"
#include "tests/support/async.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/planted.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace http_source = zorv_core::http_source;
namespace json = zorv_core::json;
namespace manager = zorv_core::manager;
namespace segments = zorv_core::segments;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using manager::DownloadEntry;
using manager::ManagerCore;
using store::DownloadKind;
using store::DownloadRecord;
using store::DownloadStatus;

// The manager as the transfer engine reaches it.
zorv_core::engine::ProgressSink& sink(ManagerCore& manager) { return manager.progress_sink(); }

// A manager over a fresh database in a temporary folder, with settings whose download folder is
// "dl" in that folder and whose categories keep their own folders below it.
class ManagerTest : public ::testing::Test {
protected:
    // Order matters here: the category folders are derived from the default folder, so that one is
    // set first. The manager is built last, from a store that opened; the `ASSERT` ends the set-up
    // early otherwise, and `manager` then stays null.
    void SetUp() override
    {
        settings_.default_save_dir = (temp / "dl").string();
        settings_.categories = settings::default_categories(settings_.default_save_dir, true);
        // With `Ask`, a first answer whose target already exists is given a numbered name instead
        // of waiting for anyone, as the "existing file, rename" case further down shows.
        settings_.duplicate_action = {settings::DuplicateAction::Ask};
        auto opened = store::Store::open(temp / "zorv.db");
        ASSERT_TRUE(opened.has_value()) << opened.error();
        // The callback returns a copy of `settings_` as it is at the time of the call. That is why
        // a test can assign new folders or another duplicate action after the manager exists and
        // still see them take effect.
        manager = std::make_unique<ManagerCore>(std::move(*opened), [this] { return settings_; });
    }

    std::string general_dir() const { return settings_.default_save_dir; }
    // Gives an empty string for an id that no category has. A mistyped id therefore does not fail
    // here but shows up later as a path relative to the working folder.
    std::string folder_of(std::string_view category) const
    {
        for (auto const& c : settings_.categories) {
            if (c.id == category) {
                return c.save_dir;
            }
        }
        return {};
    }

    // A record as it stands before any server answer: general folder, general category, name not
    // locked. Because its folder is the general one and not a chosen one, an answer may move it to
    // another category's folder. The id is part of the URL, so `record(5, ...)` asks for
    // `get?id=5`.
    DownloadRecord record(std::uint64_t id, std::string name) const
    {
        DownloadRecord r;
        r.id = id;
        r.url = "http://example.com/get?id=" + std::to_string(id);
        r.file_name = std::move(name);
        r.save_dir = general_dir();
        r.category = "general";
        r.max_connections = 4;
        return r;
    }

    // Makes a one-byte plain file, along with any folders above it. The stream is a temporary, so
    // the file is closed and on disk when the call returns.
    static void touch(fs::path const& path)
    {
        fs::create_directories(path.parent_path());
        std::ofstream{path} << "x";
    }

    // Members are destroyed in reverse order, so the manager goes first, while the settings its
    // callback reads and the folder holding its open database still exist. Keep `manager` last.
    zorv::test::TempFolder temp;
    settings::Settings settings_ = settings::Settings::defaults();
    std::unique_ptr<ManagerCore> manager;
};

// The higher id is inserted first on purpose: rows must come out sorted by id, not in order of
// insertion.
TEST_F(ManagerTest, rowsAndDetailByIdFollowTheMap)
{
    manager->downloads().insert(record(5, "b.bin"));
    manager->downloads().insert(record(2, "a.bin"));
    auto const rows = manager->downloads().list_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, 2u);
    EXPECT_EQ(rows[1].id, 5u);
    EXPECT_EQ(manager->downloads().download_detail(5)->info, rows[1]);
    EXPECT_FALSE(manager->downloads().download_detail(3));
    // The next id is one past the highest seen, not one past the last inserted: after 5 and then 2
    // it is 6, not 3.
    EXPECT_EQ(manager->with_state([](ManagerCore::State& s) { return s.next_id; }), 6u);
}

// A list long enough to be written by several threads, with holes where downloads were erased:
// its answer is the one text of its rows, in id order.
TEST_F(ManagerTest, listAnswerIsTheTextOfItsRows)
{
    EXPECT_EQ(manager->downloads().list_answer(), "[]");
    manager::DownloadTable table;
    manager::TargetIndex filed;
    // The table and the target index are filled side by side because `adopt` takes both, and each
    // download in one must be filed in the other.
    for (std::uint64_t id = 1; id <= 20'000; ++id) {
        auto& entry = table.renew(id);
        entry.record = record(id, "f" + std::to_string(id) + ".bin");
        filed.file(id, entry.record);
    }
    // Erases ids 4,990 to 5,019, which is 30 downloads, so 20,000 - 30 = 19,970 rows remain for
    // the count below.
    for (std::uint64_t id = 4'990; id < 5'020; ++id) {
        table.erase(id);
        filed.drop(id);
    }
    manager->downloads().adopt(std::move(table), std::move(filed));
    auto const answer = manager->downloads().list_answer();
    // Compared with `==` inside `EXPECT_TRUE` so that a mismatch prints a short message and not
    // two texts of nearly twenty thousand rows each.
    EXPECT_TRUE(answer == json::to_text(manager->downloads().list_rows())) << "the texts differ";
    EXPECT_EQ(json::from_text<std::vector<manager::DownloadInfo>>(answer)->size(), 19'970u);
}

// ---------------------------------------------------------------------------------------------
// Progress saves

segments::SegmentTable two_ranges()
{
    // A finished range and an open one. The first covers bytes 0 to 99, both ends included, and
    // has all 100 of them; the second starts at 100, has no known end and holds 25. A save of this
    // table must therefore record 100 + 25 = 125 downloaded bytes, the number the tests below wait
    // for.
    segments::SegmentTable table;
    table.list = {{.end = 99, .connection = 1, .start = 0, .downloaded = 100, .id = 0},
                  {.end = std::nullopt, .connection = std::nullopt, .start = 100, .downloaded = 25, .id = 1}};
    return table;
}

TEST_F(ManagerTest, progressSaveWritesRecordAndRanges)
{
    auto r = record(3, "a.bin");
    r.size = 777;
    manager->downloads().insert(r);

    // The record's size of 777 differs from anything the ranges add up to, so a size wrongly
    // computed from them would show.
    ASSERT_TRUE(sink(*manager).save_progress(3, std::nullopt, two_ranges()));
    EXPECT_EQ(manager->downloads().get_download(3)->downloaded, 125u);
    EXPECT_EQ(manager->downloads().get_download(3)->size, 777u);  // no size given: the stored one stays
    EXPECT_EQ(manager->store().load_segments(3),
              (std::vector<store::SavedSegment>{{.start = 0, .end = 99, .downloaded = 100},
                                                {.start = 100, .end = std::nullopt, .downloaded = 25}}));
    // The stored record must equal the one in memory in every compared field, including the 125
    // bytes just counted, so a restart would load what the user last saw.
    EXPECT_EQ(manager->store().load_downloads(), std::vector{*manager->downloads().get_download(3)});

    // A size that is given replaces the stored one, even though the ranges are the same as before.
    ASSERT_TRUE(sink(*manager).save_progress(3, 5000, two_ranges()));
    EXPECT_EQ(manager->downloads().get_download(3)->size, 5000u);
}

TEST_F(ManagerTest, progressOfAnUnknownDownloadWritesNothing)
{
    EXPECT_TRUE(sink(*manager).save_progress(9, 100, two_ranges()));  // nothing to save is no failure
    EXPECT_TRUE(manager->store().load_segments(9).empty());
    // A highest id of 0 means that no download row was written either, not merely that the ranges
    // were skipped.
    EXPECT_EQ(manager->store().max_id(), 0);
}

// A save updates memory under the state lock but commits after letting it go, so a delete can slip
// in between. The save must notice this and leave nothing behind, or the deleted download would be
// back at the next start.
TEST_F(ManagerTest, downloadDeletedDuringTheCommitLeavesNoRows)
{
    manager->downloads().insert(record(4, "a.bin"));

    // A second connection holds the database's write lock, so the commit waits inside the store.
    auto blocker =
        zorv_core::sqlite::Connection::open((temp / "zorv.db").string(), zorv_core::sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(blocker.has_value());
    // `BEGIN IMMEDIATE` takes SQLite's write lock at once, where a plain `BEGIN` would wait for
    // the first write. From here until the `COMMIT` below, another connection's write has to wait.
    ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE").has_value());

    std::thread saver([&] { EXPECT_TRUE(sink(*manager).save_progress(4, 125, two_ranges())); });
    // The in-memory update and the copy happen in one hold of the lock; once the update shows,
    // the save is on its way to the store.
    zorv::test::eventually([&] { return manager->downloads().get_download(4)->downloaded == 125; },
                           std::chrono::seconds{4});
    ASSERT_EQ(manager->downloads().get_download(4)->downloaded, 125u);
    // Only the in-memory entry is erased and the test makes no delete call on the store, so the
    // empty tables checked at the end are the work of the save itself.
    manager->with_state([](ManagerCore::State& s) { s.downloads.erase(4); });
    ASSERT_TRUE(blocker->exec("COMMIT").has_value());
    saver.join();

    EXPECT_TRUE(manager->store().load_segments(4).empty());
    EXPECT_EQ(manager->store().max_id(), 0);
}

// ---------------------------------------------------------------------------------------------
// Detail

TEST_F(ManagerTest, detailOfARunningDownloadShowsTheRunNotItsStoredRanges)
{
    manager->downloads().insert(record(5, "b.bin"));
    // Written straight to the store, past the manager's state, to stand for ranges left by an
    // earlier run. Before a run begins the detail shows them, which proves that they are there to
    // be hidden afterwards.
    ASSERT_TRUE(manager->store().commit_progress(record(5, "b.bin"), {{.start = 0, .end = 99, .downloaded = 10}}));
    ASSERT_EQ(manager->downloads().download_detail(5)->segments.size(), 1u);

    // Marks the download as running without any engine behind it. The run has reported no ranges
    // yet, so an empty list is the right answer and the stored range must not fill the gap.
    manager->with_state([](ManagerCore::State& s) { manager::begin_run(s.downloads.at(5)); });
    EXPECT_TRUE(manager->downloads().download_detail(5)->segments.empty()) << "stored ranges of an earlier run";
}

// The detail's query of the saved ranges may wait seconds on a busy database; meanwhile the state
// lock, which every row, tick and transfer takes, must stay free.
TEST_F(ManagerTest, detailQueriesTheStoreWithoutHoldingTheStateLock)
{
    // Two downloads with separate parts: the save of 4 is the one that gets stuck in the store,
    // while 5 is the one whose detail is asked for. The range of 5 has to be committed before the
    // blocker takes the write lock, since that commit would otherwise wait too.
    manager->downloads().insert(record(4, "a.bin"));
    manager->downloads().insert(record(5, "b.bin"));
    ASSERT_TRUE(manager->store().commit_progress(record(5, "b.bin"), {{.start = 0, .end = 99, .downloaded = 10}}));

    // A second connection holds the write lock: a progress save then waits inside the store with
    // the store's lock held, and the detail's query waits behind it.
    auto blocker =
        zorv_core::sqlite::Connection::open((temp / "zorv.db").string(), zorv_core::sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(blocker.has_value());
    ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE").has_value());
    std::thread saver([&] { (void)sink(*manager).save_progress(4, 125, two_ranges()); });
    zorv::test::eventually([&] { return manager->downloads().get_download(4)->downloaded == 125; },
                           std::chrono::seconds{3});

    // `asked` lets the row reader start only when the detail call is about to be made. `detail` is
    // a plain variable written by the reader thread, so it may be read only after that thread is
    // joined.
    std::atomic<bool> asked{false};
    std::optional<manager::DownloadDetail> detail;
    std::thread reader([&] {
        asked = true;
        detail = manager->downloads().download_detail(5);
    });
    // Rows are read for a while after the detail was asked for; each takes the state lock.
    std::atomic<bool> rows_read{false};
    // Reads rows for 200 ms and raises `rows_read` only once the last read has returned. If the
    // detail call held the state lock while waiting for the store, a read would block here and the
    // flag would stay down.
    std::thread rows([&] {
        while (!asked.load()) {
            std::this_thread::yield();
        }
        auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < until) {
            (void)manager->downloads().list_rows();
        }
        rows_read = true;
    });
    // The outcome is kept and judged later. The blocker must commit and the threads must be joined
    // first, because they cannot finish while the write lock is held.
    bool const state_lock_was_free = zorv::test::eventually([&] { return rows_read.load(); }, std::chrono::seconds{3});

    ASSERT_TRUE(blocker->exec("COMMIT").has_value());
    saver.join();
    reader.join();
    rows.join();
    EXPECT_TRUE(state_lock_was_free) << "the state lock was held while the store was busy";
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->segments.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The server's first answer

http_source::OpenAnswer answer_named(std::string disposition_name)
{
    // An answer with every field set that the manager copies. The final URL ends in `x`, so an
    // expected name such as `pack.zip` can only have come from the disposition header. The quotes
    // around the etag belong to its value and must survive storage.
    http_source::OpenAnswer a;
    a.size = 1'000'000;
    a.final_url = "http://cdn.example.com/files/x";
    a.content_disposition = "attachment; filename=\"" + disposition_name + "\"";
    a.mime = "application/zip";
    a.etag = "\"v2\"";
    a.last_modified = "Tue, 01 Dec 2026 10:00:00 GMT";
    a.ranges = true;
    return a;
}

// The answer adopted as a fresh run adopts it, starting from the ranges of a new file; gives the
// partial file's path.
zorv::Expected<fs::path> adopt(ManagerCore& manager, std::uint64_t id, http_source::OpenAnswer const& answer)
{
    // The starting ranges depend on the size in the answer: for 1,000,000 bytes the plan is a
    // single range from 0 to 999,999 with nothing downloaded yet.
    auto taken = manager::on_response(manager, id, answer, segments::initial_plan(answer.size));
    if (!taken) return zorv::unexpected(std::move(taken).error());
    return taken->part;
}

TEST_F(ManagerTest, answerUpdatesTheRecord)
{
    // The record starts with values that all differ from the answer's, so a field that is not
    // updated shows. The 500 bytes of the earlier state must drop to 0, because the run starts
    // from ranges that hold nothing.
    auto r = record(1, "get");
    r.downloaded = 500;
    r.etag = "\"v1\"";
    r.mime = "text/plain";
    r.size = 10;
    manager->downloads().insert(r);

    auto const part = adopt(*manager, 1, answer_named("pack.zip"));
    ASSERT_TRUE(part.has_value()) << part.error();
    auto const after = *manager->downloads().get_download(1);
    auto const target = fs::path(folder_of("compressed")) / "pack.zip";
    EXPECT_EQ(*part, fs::path(target.string() + ".zorvpart"));
    EXPECT_EQ(after.temp_path, part->string());
    EXPECT_EQ(after.file_name, "pack.zip");
    EXPECT_EQ(after.final_url, "http://cdn.example.com/files/x");
    EXPECT_EQ(after.size, 1'000'000u);
    EXPECT_EQ(after.resumable, true);
    EXPECT_EQ(after.mime, "application/zip");
    EXPECT_EQ(after.etag, "\"v2\"");
    EXPECT_EQ(after.last_modified, "Tue, 01 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(after.downloaded, 0u);
    EXPECT_TRUE(manager->downloads().take_changed().contains(1));
    // The record was saved, and with it the ranges the run starts from.
    EXPECT_EQ(manager->store().load_downloads(), std::vector{after});
    EXPECT_EQ(manager->store().load_segments(1),
              (std::vector<store::SavedSegment>{{.start = 0, .end = 999'999, .downloaded = 0}}));

    // Without a type the stored one stays; without validators and size they are cleared.
    http_source::OpenAnswer bare;
    bare.final_url = "http://example.com/get?id=1";
    ASSERT_TRUE(adopt(*manager, 1, bare).has_value());
    auto const again = *manager->downloads().get_download(1);
    EXPECT_EQ(again.mime, "application/zip");
    EXPECT_FALSE(again.etag);
    EXPECT_FALSE(again.last_modified);
    EXPECT_FALSE(again.size);
    // An answer that does not offer ranges sets this to false, over the true left by the first
    // answer, and does not leave it unknown.
    EXPECT_EQ(again.resumable, false);
}

TEST_F(ManagerTest, answerForARemovedDownloadFails)
{
    auto const part = adopt(*manager, 5, answer_named("pack.zip"));
    ASSERT_FALSE(part.has_value());
    EXPECT_EQ(part.error(), "download was removed");
    auto const answer = answer_named("pack.zip");
    // The engine's own way in, through the sink, must refuse a removed download with the same
    // words as the direct call above.
    EXPECT_EQ(sink(*manager).apply_first_answer(5, answer, segments::initial_plan(answer.size)).error(),
              "download was removed");
}

// The download is deleted while its name is being chosen: the answer must then fail, or the
// engine would create and fill a partial file that no download owns. Many names beside the
// target are taken on disk so that choosing one takes long enough for the delete to land inside.
TEST_F(ManagerTest, downloadDeletedWhileItsNameIsChosenFails)
{
    std::string const folder = folder_of("compressed");
    touch(fs::path(folder) / "pack.zip");
    // With `pack.zip` and its numbers 1 to 300 taken, a search that counts upwards has 301 names
    // to reject before it finds a free one.
    for (int n = 1; n <= 300; ++n) {
        touch(fs::path(folder) / ("pack (" + std::to_string(n) + ").zip"));
    }

    for (std::uint64_t id = 1; id <= 200; ++id) {
        SCOPED_TRACE("round " + std::to_string(id));
        manager->downloads().insert(record(id, "get"));
        std::atomic<bool> answering{false};
        std::thread deleter([&] {
            while (!answering.load()) {
                std::this_thread::yield();
            }
            // A varying head start spreads the delete over the whole call. It is measured in time,
            // not in yields, which take far longer on a busy machine.
            auto const start = std::chrono::steady_clock::now();
            // Gives 0 to 950 microseconds in steps of 50: round 1 waits 50, round 19 waits 950 and
            // round 20 waits 0. Over 200 rounds each delay is used ten times.
            auto const head_start = std::chrono::microseconds((id % 20) * 50);
            while (std::chrono::steady_clock::now() - start < head_start) {
            }
            manager->with_state([&](ManagerCore::State& s) { s.downloads.erase(id); });
        });
        answering = true;
        auto const part = adopt(*manager, id, answer_named("pack.zip"));
        // Joined before the store is examined, so the delete has surely happened by then and the
        // two outcomes below are the only ones left to tell apart.
        deleter.join();

        // Success means the record was written while the download still existed; a failure
        // must leave nothing stored for it.
        auto const stored = manager->store().load_downloads();
        bool const saved =
            std::any_of(stored.begin(), stored.end(), [&](DownloadRecord const& r) { return r.id == id; });
        if (part) {
            EXPECT_TRUE(saved) << "the answer succeeded for a download that was already gone";
        } else {
            EXPECT_EQ(part.error(), "download was removed");
            EXPECT_FALSE(saved);
            EXPECT_TRUE(manager->store().load_segments(static_cast<std::int64_t>(id)).empty());
        }
        // The deleter erases the entry from memory only, so after a success the stored row is
        // still there. Removing it gives the next round a store without leftovers.
        manager->store().delete_download(static_cast<std::int64_t>(id));
    }
}

TEST_F(ManagerTest, answerChoosesNameCategoryAndFolder)
{
    struct Case {
        char const* name = "";
        bool name_locked = false;
        bool own_folder = false;  // the user chose the download's folder
        char const* served = "pack.zip";
        settings::DuplicateAction::Value action = settings::DuplicateAction::Ask;
        bool target_on_disk = false;
        std::optional<DownloadStatus> other_download{};  // another download targets the same path
        // expected
        char const* file_name = "";
        char const* category = "";
    };
    // Each entry names only what differs from the defaults: an unlocked name, no chosen folder,
    // `pack.zip` served, the `Ask` action and a free target. Overwriting applies to files on disk
    // only; a path that another unfinished download is heading for is avoided whatever the action.
    Case const cases[] = {
        {.name = "server name moves to its category", .file_name = "pack.zip", .category = "compressed"},
        {.name = "locked name stays", .name_locked = true, .file_name = "get", .category = "general"},
        {.name = "chosen folder stays", .own_folder = true, .file_name = "pack.zip", .category = "general"},
        {.name = "existing file, rename",
         .target_on_disk = true,
         .file_name = "pack (1).zip",
         .category = "compressed"},
        {.name = "numbered name gets a lower-case extension",
         .served = "Pack.ZIP",
         .target_on_disk = true,
         .file_name = "Pack (1).zip",
         .category = "compressed"},
        {.name = "existing file, overwrite",
         .action = settings::DuplicateAction::Overwrite,
         .target_on_disk = true,
         .file_name = "pack.zip",
         .category = "compressed"},
        {.name = "other download, even with overwrite",
         .action = settings::DuplicateAction::Overwrite,
         .other_download = DownloadStatus::stopped,
         .file_name = "pack (1).zip",
         .category = "compressed"},
        {.name = "completed download does not count",
         .other_download = DownloadStatus::completed,
         .file_name = "pack.zip",
         .category = "compressed"},
        {.name = "letter case makes another path",
         .served = "PACK.zip",
         .other_download = DownloadStatus::stopped,
         .file_name = "PACK.zip",
         .category = "compressed"},
    };
    // One manager serves all the cases, so ids keep rising and records of earlier cases remain in
    // it. The new temporary folder per case keeps their targets from clashing with the current
    // one.
    std::uint64_t id = 100;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zorv::test::TempFolder folder;
        settings_.default_save_dir = (folder / "dl").string();
        settings_.categories = settings::default_categories(settings_.default_save_dir, true);
        settings_.duplicate_action = {c.action};

        auto r = record(++id, "get");
        r.name_locked = c.name_locked;
        if (c.own_folder) {
            r.save_dir = (folder / "mine").string();
        }
        manager->downloads().insert(r);
        // The folder the answer is expected to lead to, worked out beforehand so that the
        // conflicting file can be put in the way there.
        std::string const planned_dir = c.own_folder ? r.save_dir : folder_of("compressed");
        if (c.target_on_disk) {
            touch(fs::path(planned_dir) / c.served);
        }
        if (c.other_download) {
            // The other download is named `pack.zip` whatever the case serves. For the served
            // `PACK.zip` the two paths then differ in letter case alone, which must not count as a
            // clash.
            auto other = record(++id, "pack.zip");
            other.save_dir = folder_of("compressed");
            other.status = *c.other_download;
            manager->downloads().insert(other);
        }

        auto const part = adopt(*manager, r.id, answer_named(c.served));
        ASSERT_TRUE(part.has_value()) << part.error();
        auto const after = *manager->downloads().get_download(r.id);
        EXPECT_EQ(after.file_name, c.file_name);
        EXPECT_EQ(after.category, c.category);
        // A locked name or a chosen folder keeps the download where it was; otherwise it moves to
        // the folder of its new category. The locked case thus ends as `get` in the general
        // folder.
        std::string const expected_dir = c.name_locked || c.own_folder ? r.save_dir : folder_of(c.category);
        EXPECT_EQ(after.save_dir, expected_dir);
        EXPECT_EQ(*part,
                  zorv_core::local_names::part_path(zorv_core::local_names::join_path(expected_dir, c.file_name)));
    }
}

TEST_F(ManagerTest, ownPartialFileDoesNotTakeTheName)
{
    manager->downloads().insert(record(1, "get"));
    // Only the partial file exists, not `pack.zip` itself. A plain file at that path does not
    // force a number, so the name must stay without one.
    touch(fs::path(folder_of("compressed")) / "pack.zip.zorvpart");
    auto const part = adopt(*manager, 1, answer_named("pack.zip"));
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(manager->downloads().get_download(1)->file_name, "pack.zip");
}

TEST_F(ManagerTest, anythingButAPlainFileAtThePartialPathTakesTheName)
{
    std::uint64_t id = 1;
    for (auto const& c : zorv::test::planted_entries()) {
        SCOPED_TRACE(c.name);
        fs::create_directories(folder_of("compressed"));
        fs::create_directories(temp / "outside");
        touch(temp / "outside" / "victim");
        // A different stem per round, `pack1`, `pack2` and so on, so that what one round planted
        // or claimed cannot cause the number expected in the next. For `pack1.zip` the result must
        // be `pack1 (1).zip`.
        auto const stem = "pack" + std::to_string(id);
        c.plant(fs::path(folder_of("compressed")) / (stem + ".zip.zorvpart"), temp / "outside");
        manager->downloads().insert(record(id, "get"));
        auto const part = adopt(*manager, id, answer_named(stem + ".zip"));
        ASSERT_TRUE(part.has_value());
        EXPECT_EQ(part->filename(), stem + " (1).zip.zorvpart");
        EXPECT_EQ(manager->downloads().get_download(id)->file_name, stem + " (1).zip");
        ++id;
    }
}

TEST_F(ManagerTest, downloadsAnsweredAtOnceNeverShareAName)
{
    constexpr int Count = 8;
    for (int i = 1; i <= Count; ++i) {
        manager->downloads().insert(record(static_cast<std::uint64_t>(i), "get"));
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 1; i <= Count; ++i) {
        // `i` is captured by value because the loop changes it while the threads run. Each thread
        // then spins until all eight have arrived, so that the answers overlap as much as
        // possible.
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < Count) {
                std::this_thread::yield();
            }
            EXPECT_TRUE(adopt(*manager, static_cast<std::uint64_t>(i), answer_named("same.zip")));
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<std::string> names;
    for (int i = 1; i <= Count; ++i) {
        names.insert(manager->downloads().get_download(static_cast<std::uint64_t>(i))->file_name);
    }
    // Eight different names in the set mean that no two downloads got the same one, and the check
    // after it makes sure that one of them kept the plain name.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(Count));
    EXPECT_TRUE(names.contains("same.zip"));
}

TEST_F(ManagerTest, answerOfARealServerNamesTheDownload)
{
    zorv::test::HttpServer server;
    auto const file = zorv::test::Resource::generated(4096);
    server.route("/get", [&](zorv::test::ReceivedRequest const&) {
        return zorv::test::Reply::redirect(302, server.url("/files/x"));
    });
    server.route("/files/x", [&](zorv::test::ReceivedRequest const& request) {
        auto reply = zorv::test::serve_resource(request, file, {.etag = "\"v2\""});
        // The extended form of the parameter carries percent-encoded UTF-8, where `%C3%AF` is the
        // letter ï. The upper-case `.ZIP` must still lead to the compressed category, and it stays
        // as it is because no number has to be added.
        reply.header("content-disposition", "attachment; filename*=UTF-8''na%C3%AFve.ZIP");
        // Mixed case and a parameter on purpose: the record must end up with plain
        // `application/zip`.
        reply.header("content-type", "Application/Zip; charset=binary");
        return reply;
    });
    auto r = record(1, "get");
    r.url = server.url("/get");
    manager->downloads().insert(r);

    http_source::RequestData data;
    data.url = r.url;
    data.headers = zorv_core::http::request_headers("Zorv-Test/1", std::nullopt, {});
    data.client = *zorv_core::http::Client::create({.proxy = {.mode = zorv_core::http::ProxyConfig::Mode::none}});
    http_source::HttpSource source{std::move(data)};
    // Starts out as an error, so if the request fails and the answer is never applied, the check
    // after the run reports "no answer".
    zorv::Expected<zorv_core::engine::FirstAnswer> part = zorv::unexpected(std::string{"no answer"});
    // The coroutine captures locals by reference and its lambda is a temporary that lives until
    // the end of this statement, so it has to run to its end inside this call.
    zorv::test::run_async([&]() -> boost::asio::awaitable<void> {
        // `ASSERT_TRUE` cannot be used in here, as it expands to a plain `return`, which a
        // coroutine does not allow. Hence the expectation followed by an `if`.
        auto answer = co_await http_source::send_request(source);
        EXPECT_TRUE(answer.has_value());
        if (answer) {
            part = sink(*manager).apply_first_answer(1, *answer, segments::initial_plan(answer->size));
        }
    }());
    ASSERT_TRUE(part.has_value()) << part.error();

    auto const after = *manager->downloads().get_download(1);
    EXPECT_EQ(after.file_name, "na\u00efve.ZIP");
    EXPECT_EQ(after.category, "compressed");
    EXPECT_EQ(after.save_dir, folder_of("compressed"));
    EXPECT_EQ(after.final_url, server.url("/files/x"));
    EXPECT_EQ(after.mime, "application/zip");
    EXPECT_EQ(after.etag, "\"v2\"");
    EXPECT_EQ(after.size, 4096u);
    EXPECT_EQ(after.resumable, true);
    EXPECT_EQ(part->part, zorv_core::local_names::part_path(fs::path(folder_of("compressed")) / "na\u00efve.ZIP"));
}

}  // namespace

namespace {

// Another unfinished download's target counts however the path is spelled (doubled or trailing
// separators, "." parts, a name that is empty or ends in "/."); the download itself, a completed
// one, another letter case and another name do not.
TEST_F(ManagerTest, pathInUseComparesWholePathsPartByPart)
{
    manager->downloads().insert(record(1, "a.bin"));
    auto done = record(2, "done.bin");
    done.status = DownloadStatus::completed;
    manager->downloads().insert(done);
    manager->downloads().insert(record(3, "c.bin/."));
    auto nameless = record(4, "");
    // With an empty name the target is the folder `bare` itself, which is why that path counts as
    // in use below, with or without a trailing separator.
    nameless.save_dir = (temp / "bare").string();
    manager->downloads().insert(nameless);

    struct Case {
        std::string path;
        std::uint64_t leave_out;
        bool in_use;
    };
    auto const dir = general_dir();
    // The second value is the id to leave out; the records start at 1, so 0 leaves out none.
    // `a.bin` is in use for 0 but free for 1, as download 1 is its only owner. The last case asks
    // for the folder that holds the targets: being the beginning of a target's path does not make
    // it one.
    Case const cases[] = {
        {dir + "/a.bin", 0, true},
        {dir + "//a.bin", 0, true},
        {dir + "/./a.bin", 0, true},
        {dir + "/a.bin/", 0, true},
        {dir + "/a.bin/.", 0, true},
        {dir + "/c.bin", 0, true},
        {(temp / "bare").string(), 0, true},
        {(temp / "bare/").string(), 0, true},
        {dir + "/a.bin", 1, false},
        {dir + "/A.bin", 0, false},
        {dir + "/done.bin", 0, false},
        {dir + "/b.bin", 0, false},
        {dir, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(manager->targets().path_in_use(c.leave_out, c.path), c.in_use);
    }
}

}  // namespace
