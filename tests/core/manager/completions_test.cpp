// Finished downloads become completed in batches: the file in place, its folder entry durable
// and its record committed before the completion is announced; a store that refuses the
// completion fails the batch and keeps every byte.
#include "core/manager/completions.hpp"

#include "core/base/local_names.hpp"
#include "core/manager/finishing.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using zorv::test::eventually;
using zorv::test::Resource;
using zorv_core::manager::ManagerEvent;
using zorv_core::store::DownloadStatus;
namespace fs = std::filesystem;
namespace sqlite = zorv_core::sqlite;

// Notes every rename and folder sync, in order, and does them.
class RecordingCalls final : public zorv_core::manager::MoveCalls {
public:
    std::error_code rename(fs::path const& from, fs::path const& to, zorv_core::manager::Replace replace) override
    {
        note("rename " + from.string() + " -> " + to.string());
        return MoveCalls::rename(from, to, replace);
    }
    zorv::Expected<void> sync_folder(fs::path const& folder) override
    {
        note("sync " + folder.string());
        return MoveCalls::sync_folder(folder);
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard lock{mutex_};
        return calls_;
    }

private:
    void note(std::string line)
    {
        std::lock_guard lock{mutex_};
        calls_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Refuses the rename of every partial file while `refuse` is set, and skips the waits between
// the attempts.
class RefusedMoves final : public zorv_core::manager::MoveCalls {
public:
    std::error_code rename(fs::path const& from, fs::path const& to, zorv_core::manager::Replace replace) override
    {
        if (refuse && from.native().ends_with(zorv_core::local_names::PartSuffix)) {
            return std::make_error_code(std::errc::permission_denied);
        }
        return MoveCalls::rename(from, to, replace);
    }
    void pause(std::chrono::milliseconds) override {}

    std::atomic<bool> refuse{true};
};

// A field of the download's stored row ("$.status").
std::string stored_field(fs::path const& database, std::uint64_t id, std::string const& field)
{
    auto db = sqlite::Connection::open(database.string(), sqlite::OpenMode::ReadWrite);
    if (!db) return "no database";
    auto st = db->prepare("SELECT json_extract(data, ?2) FROM downloads WHERE id = ?1");
    if (!st) return "no statement";
    st->bind(1, static_cast<std::int64_t>(id));
    st->bind(2, field);
    auto row = st->step();
    return row && *row ? st->column_text(0) : "no row";
}

std::string stored_status(fs::path const& database, std::uint64_t id) { return stored_field(database, id, "$.status"); }

class CompletionsTest : public zorv::test::OpenedManagerTest {
protected:
    void SetUp() override
    {
        open();
        mgr->set_move_calls(calls);
        for (std::uint64_t id = 1; id <= Files; ++id) {
            auto const path = "/f" + std::to_string(id);
            files.push_back(Resource::generated(20'000 + id));
            auto r = record(id, path);
            r.file_name = "f" + std::to_string(id) + ".bin";
            r.name_locked = true;
            add(r);
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            server.route("/f" + std::to_string(i + 1),
                         [this, i](auto const& request) { return serve_resource(request, files[i]); });
        }
    }
    void TearDown() override
    {
        mgr->stop_all();
        EXPECT_TRUE(eventually([&] { return mgr->downloads().idle(); }));
        mgr->set_move_calls(zorv_core::manager::system_move_calls());
    }

    std::vector<std::uint64_t> all() const
    {
        std::vector<std::uint64_t> ids;
        for (std::uint64_t id = 1; id <= Files; ++id) ids.push_back(id);
        return ids;
    }
    fs::path target(std::uint64_t id) const { return download_dir() / ("f" + std::to_string(id) + ".bin"); }
    fs::path database() const { return data_dir() / "zorv.db"; }

    static constexpr std::uint64_t Files = 6;
    RecordingCalls calls;
    std::vector<Resource> files;
};

}  // namespace

// When a completion is announced, its file was renamed into place, its folder synced after that
// rename, and its completed record is in the database.
TEST_F(CompletionsTest, aDownloadAnnouncedCompleteIsInPlaceDurableAndCommitted)
{
    mgr->start(all());
    std::set<std::uint64_t> announced;
    ASSERT_TRUE(eventually([&]() -> bool {
        for (auto const& event : events()) {
            auto const* completed = event.get<ManagerEvent::DownloadCompleted>();
            if (!completed) continue;
            auto const id = completed->id;
            announced.insert(id);
            // Checked at once, as the announcement arrives.
            EXPECT_EQ(stored_status(database(), id), "completed") << id;
            auto const seen = calls.calls();
            auto const renamed = std::find(seen.begin(), seen.end(),
                                           "rename " + target(id).string() + ".zorvpart -> " + target(id).string());
            if (renamed == seen.end()) {
                ADD_FAILURE() << "download " << id << " was announced before its file was renamed into place";
                continue;
            }
            EXPECT_NE(std::find(renamed, seen.end(), "sync " + download_dir().string()), seen.end())
                << "download " << id << " was announced before its folder was synced";
        }
        return announced.size() == Files;
    }));
    for (std::uint64_t id = 1; id <= Files; ++id) {
        EXPECT_TRUE(zorv::test::read_bytes(target(id)) == files[id - 1].bytes()) << id;
    }
    // One folder sync serves every rename into the folder before it.
    auto const seen = calls.calls();
    auto const syncs = std::count_if(seen.begin(), seen.end(), [](auto const& c) { return c.starts_with("sync "); });
    EXPECT_GE(syncs, 1);
    EXPECT_LE(syncs, static_cast<std::ptrdiff_t>(Files));
}

// A store that cannot commit the completion fails the downloads of the batch with its error;
// each file goes back to its partial name with every byte, an earlier completion stays as it
// was, and once the store takes writes again the downloads complete from what they kept.
TEST_F(CompletionsTest, aStoreThatCannotCommitFailsTheBatchAndKeepsEveryByte)
{
    mgr->start({1});
    ASSERT_TRUE(eventually([&] { return status(1) == DownloadStatus::completed && !running(1); }));

    auto db = sqlite::Connection::open(database().string(), sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("CREATE TRIGGER refuse_done BEFORE UPDATE ON downloads"
                 " WHEN json_extract(NEW.data, '$.status') = 'completed'"
                 " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
    std::vector<std::uint64_t> const rest{2, 3, 4, 5, 6};
    mgr->start(rest);
    for (auto const id : rest) {
        ASSERT_TRUE(eventually([&] { return status(id) == DownloadStatus::failed && !running(id); })) << id;
        auto const record = *mgr->downloads().get_download(id);
        EXPECT_EQ(record.error, "cannot save the completed download: database or disk is full");
        EXPECT_FALSE(fs::exists(target(id))) << id;
        EXPECT_TRUE(zorv::test::read_bytes(fs::path{target(id).string() + ".zorvpart"}) == files[id - 1].bytes()) << id;
        EXPECT_NE(stored_status(database(), id), "completed") << id;
    }
    EXPECT_EQ(status(1), DownloadStatus::completed);
    EXPECT_EQ(stored_status(database(), 1), "completed");
    EXPECT_TRUE(zorv::test::read_bytes(target(1)) == files[0].bytes());

    ASSERT_TRUE(db->exec("DROP TRIGGER refuse_done"));
    mgr->start(rest);
    for (auto const id : rest) {
        ASSERT_TRUE(eventually([&] { return status(id) == DownloadStatus::completed && !running(id); })) << id;
        EXPECT_TRUE(zorv::test::read_bytes(target(id)) == files[id - 1].bytes()) << id;
        EXPECT_EQ(stored_status(database(), id), "completed") << id;
    }
}

// A store that refuses the note naming a finished file's final path, before the move: that
// download moves nothing (a file moved under a record that does not name it would be fetched
// again at the next start, under a second name) and fails with the store's sentence, while the
// others of its batch complete; tried again once the store takes the note, it completes.
TEST_F(CompletionsTest, aDownloadWhoseNoteIsRefusedMovesNothingAndCompletesWhenTriedAgain)
{
    auto db = sqlite::Connection::open(database().string(), sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("CREATE TRIGGER refuse_note BEFORE UPDATE ON downloads"
                 " WHEN json_extract(NEW.data, '$.finishingPath') IS NOT NULL AND NEW.id % 2 = 0"
                 " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
    mgr->start(all());
    std::vector<std::uint64_t> refused;
    for (std::uint64_t id = 1; id <= Files; ++id) {
        SCOPED_TRACE(id);
        bool const noted = id % 2 != 0;
        auto const end = noted ? DownloadStatus::completed : DownloadStatus::failed;
        ASSERT_TRUE(eventually([&] { return status(id) == end && !running(id); }));
        if (noted) {
            EXPECT_TRUE(zorv::test::read_bytes(target(id)) == files[id - 1].bytes());
            continue;
        }
        refused.push_back(id);
        auto const record = *mgr->downloads().get_download(id);
        EXPECT_EQ(record.error, zorv_core::manager::UnsavedNote);
        EXPECT_EQ(record.finishing_path, "");
        EXPECT_FALSE(fs::exists(target(id)));
        EXPECT_TRUE(zorv::test::read_bytes(fs::path{target(id).string() + ".zorvpart"}) == files[id - 1].bytes());
        EXPECT_EQ(stored_status(database(), id), "failed");
    }
    auto const seen = calls.calls();
    for (auto const id : refused) {
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                                [&](auto const& c) { return c.starts_with("rename " + target(id).string()); }),
                  0)
            << "download " << id << " moved its file without its note";
    }

    ASSERT_TRUE(db->exec("DROP TRIGGER refuse_note"));
    mgr->start(refused);
    for (auto const id : refused) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(eventually([&] { return status(id) == DownloadStatus::completed && !running(id); }));
        EXPECT_TRUE(zorv::test::read_bytes(target(id)) == files[id - 1].bytes());
        EXPECT_EQ(stored_status(database(), id), "completed");
    }
}

// A file that appears at the name chosen for a finished download, after the choice and before
// the move, stays as it is: the download takes the next free name, and its record names that one
// before its file moves there, so a stop at any moment finds the file the record names. A name
// that the first answer numbered goes on in its numbers.
TEST_F(CompletionsTest, aFilePlantedAtTheChosenNameStaysAndTheRecordNamesTheNextOneBeforeTheMove)
{
    class Planting final : public zorv_core::manager::MoveCalls {
    public:
        Planting(fs::path chosen, fs::path database, std::uint64_t id)
            : chosen_{std::move(chosen)}, database_{std::move(database)}, id_{id}
        {
        }
        std::error_code rename(fs::path const& from, fs::path const& to, zorv_core::manager::Replace replace) override
        {
            if (from == fs::path{chosen_.string() + ".zorvpart"}) {
                if (to == chosen_) {
                    zorv::test::write_file(to, "theirs");
                } else {
                    noted_at_move = stored_field(database_, id_, "$.finishingPath");
                }
            }
            return MoveCalls::rename(from, to, replace);
        }
        std::string noted_at_move;

    private:
        fs::path chosen_;
        fs::path database_;
        std::uint64_t id_;
    };
    struct Case {
        char const* what;
        std::uint64_t id;
        bool taken_at_first_answer;  // f{id}.bin is there when the download starts
        char const* chosen;
        char const* next;
    };
    Case const cases[] = {
        {"a name free at the first answer", 1, false, "f1.bin", "f1 (1).bin"},
        {"a name the first answer numbered", 2, true, "f2 (1).bin", "f2 (2).bin"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.taken_at_first_answer) zorv::test::write_file(target(c.id), "before");
        Planting planting{download_dir() / c.chosen, database(), c.id};
        mgr->set_move_calls(planting);

        mgr->start({c.id});
        ASSERT_TRUE(eventually([&] { return status(c.id) == DownloadStatus::completed && !running(c.id); }));
        mgr->set_move_calls(calls);

        auto const next = download_dir() / c.next;
        EXPECT_EQ(planting.noted_at_move, next.string());
        EXPECT_EQ(zorv::test::read_bytes(download_dir() / c.chosen), "theirs");
        EXPECT_TRUE(zorv::test::read_bytes(next) == files[c.id - 1].bytes());
        if (c.taken_at_first_answer) {
            EXPECT_EQ(zorv::test::read_bytes(target(c.id)), "before");
        }
        auto const record = *mgr->downloads().get_download(c.id);
        EXPECT_EQ(record.file_name, c.next);
        EXPECT_EQ(stored_field(database(), c.id, "$.fileName"), c.next);
    }
}

// Finished transfers whose files cannot be moved into place fail with all their bytes on
// record: the finished ranges of each were saved before its move was tried (a batch saves them
// all in one transaction), so the next runs only move the files and ask the server for nothing.
TEST_F(CompletionsTest, movesThatFailLeaveEveryFinishedByteOnRecord)
{
    RefusedMoves refused;
    mgr->set_move_calls(refused);
    mgr->start(all());
    for (std::uint64_t id = 1; id <= Files; ++id) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(eventually([&] { return status(id) == DownloadStatus::failed && !running(id); }));
        std::int64_t saved = 0;
        for (auto const& row : mgr->store().load_segments(static_cast<std::int64_t>(id))) saved += row.downloaded;
        EXPECT_EQ(saved, static_cast<std::int64_t>(files[id - 1].size()));
    }

    auto const requests = server.request_count();
    auto const sent = server.body_bytes_sent();
    refused.refuse = false;
    mgr->start(all());
    for (std::uint64_t id = 1; id <= Files; ++id) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(eventually([&] { return status(id) == DownloadStatus::completed && !running(id); }));
        EXPECT_TRUE(zorv::test::read_bytes(target(id)) == files[id - 1].bytes());
    }
    EXPECT_EQ(server.request_count(), requests);
    EXPECT_EQ(server.body_bytes_sent(), sent);
}

// A download handed over with the browser's cookies and an Authorization header keeps them only
// while it may still need them: once it completes, or is removed, neither value is in the
// database, its log or any backup, while a download that has not run yet still holds its own.
TEST_F(CompletionsTest, cookiesAndAuthorizationLeaveEveryFileOnceTheDownloadNoLongerNeedsThem)
{
    auto with_secrets = [this](std::uint64_t id, std::string const& secret) {
        auto r = record(id, "/f1");
        r.file_name = "s" + std::to_string(id) + ".bin";
        r.name_locked = true;
        r.cookies = "sid=COOKIE-" + secret;
        r.headers = {{"Authorization", "Bearer AUTH-" + secret}, {"X-Kept", "1"}};
        add(r);
    };
    with_secrets(20, "COMPLETED");
    with_secrets(21, "REMOVED");
    with_secrets(22, "WAITING");
    // The day's backup is made while all three are unfinished (in place of the one the opening
    // made of the list before they were added), once the windows' list has had its first answer.
    (void)mgr->downloads().list_rows();
    auto const backups = data_dir() / "backups";
    ASSERT_TRUE(eventually([&] {
        std::error_code error;
        for (fs::directory_iterator it{backups, error}, end; !error && it != end; it.increment(error)) {
            if (it->path().extension() == ".db") return true;  // renamed into place: that job is done
        }
        return false;
    }));
    fs::remove_all(backups);
    mgr->store().backup();

    // The database, its log and the backups that hold `value`, by name.
    auto holding = [&](std::string const& value) {
        std::vector<fs::path> files{database(), fs::path{database().string() + "-wal"}};
        std::error_code error;
        for (fs::directory_iterator it{backups, error}, end; !error && it != end; it.increment(error)) {
            files.push_back(it->path());
        }
        std::string found;
        for (auto const& file : files) {
            if (fs::exists(file, error) && zorv::test::read_bytes(file).find(value) != std::string::npos) {
                found += file.filename().string() + " ";
            }
        }
        return found;
    };
    ASSERT_NE(holding("COOKIE-WAITING"), "");

    mgr->start({20});
    ASSERT_TRUE(eventually([&] { return status(20) == DownloadStatus::completed; }));
    auto const completed = mgr->downloads().get_download(20).value();
    EXPECT_FALSE(completed.cookies.has_value());
    EXPECT_EQ(completed.headers, (std::vector<std::pair<std::string, std::string>>{{"X-Kept", "1"}}));
    // Polled: the log is emptied right after the completion is committed.
    EXPECT_TRUE(eventually([&] { return holding("COOKIE-COMPLETED").empty(); })) << holding("COOKIE-COMPLETED");
    EXPECT_EQ(holding("AUTH-COMPLETED"), "");

    auto task = mgr->delete_downloads({21}, false);
    runtime.spawn(std::move(task)).wait();
    ASSERT_FALSE(mgr->downloads().get_download(21).has_value());
    EXPECT_TRUE(eventually([&] { return holding("COOKIE-REMOVED").empty(); })) << holding("COOKIE-REMOVED");
    EXPECT_EQ(holding("AUTH-REMOVED"), "");

    // The download that has not run keeps what its requests need, but no backup holds it.
    EXPECT_EQ(mgr->downloads().get_download(22).value().cookies, "sid=COOKIE-WAITING");
    auto const waiting = holding("COOKIE-WAITING");
    EXPECT_NE(waiting, "");
    EXPECT_EQ(waiting.find("zorv-"), std::string::npos) << "a backup holds a waiting download's cookies: " << waiting;
    std::error_code error;
    EXPECT_FALSE(fs::is_empty(backups, error)) << "no backup was made";
}

namespace {

class StoredSecretsTest : public zorv::test::OpenedManagerTest {};

}  // namespace

// A list saved while completed downloads still kept their cookies loses them as it opens, before
// the day's backup; a download that has not finished keeps its own.
TEST_F(StoredSecretsTest, completedDownloadsStoredWithTheirCookiesLoseThemWhenTheListOpens)
{
    {
        auto stored = zorv_core::store::Store::open(data_dir() / "zorv.db");
        ASSERT_TRUE(stored.has_value()) << stored.error();
        auto done = completed(1, "a.bin", "x");
        done.cookies = "sid=OLD-COMPLETED";
        done.headers = {{"authorization", "Basic OLD-AUTH"}};
        auto waiting = stopped(2, "b.bin");
        waiting.cookies = "sid=OLD-WAITING";
        stored->save_download(done);
        stored->save_download(waiting);
    }
    open();
    EXPECT_FALSE(mgr->downloads().get_download(1).value().cookies.has_value());
    EXPECT_TRUE(mgr->downloads().get_download(1).value().headers.empty());
    EXPECT_EQ(mgr->downloads().get_download(2).value().cookies, "sid=OLD-WAITING");
    auto const database = data_dir() / "zorv.db";
    for (auto const& file : {database, fs::path{database.string() + "-wal"}}) {
        std::error_code error;
        if (!fs::exists(file, error)) continue;
        auto const text = zorv::test::read_bytes(file);
        EXPECT_EQ(text.find("OLD-COMPLETED"), std::string::npos) << file;
        EXPECT_EQ(text.find("OLD-AUTH"), std::string::npos) << file;
    }
}
