// The manager's operations on downloads that exist, driven through an opened manager: the
// finishing of a completed transfer, edits and their refusals, moves of finished files (also
// across file systems), deletion of running and completed downloads, the address refresh, and the
// leftover partial files.
#include "core/adds/refresh_target.hpp"
#include "core/base/local_names.hpp"
#include "core/manager/finishing.hpp"
#include "core/manager/manager_core.hpp"
#include "core/orphans/orphans.hpp"
#include "core/settings/settings_service.hpp"
#include "platform/files.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/files.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zorv::test::eventually;
using zorv::test::read_bytes;
using zorv::test::Reply;
using zorv::test::Resource;
using zorv::test::ServeOptions;
namespace fs = std::filesystem;
namespace manager = zorv_core::manager;
namespace orphans = zorv_core::orphans;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using manager::ManagerEvent;
using store::DownloadStatus;

// Renames of any file answer EXDEV, as between two file systems; everything else is real.
class CrossDeviceCalls : public manager::MoveCalls {
public:
    std::atomic<int> renames_refused{0};

    std::error_code rename(fs::path const& from, fs::path const& to, manager::Replace replace) override
    {
        if (!from.native().ends_with(manager::CopySuffix)) {
            ++renames_refused;
            return std::make_error_code(std::errc::cross_device_link);
        }
        return MoveCalls::rename(from, to, replace);
    }
};

class EditsTest : public zorv::test::OpenedManagerTest {
protected:
    void change_settings(std::function<void(settings::Settings&)> const& change)
    {
        auto s = mgr->settings();
        change(s);
        settings::apply_settings(*mgr->settings_snapshot(), s);
    }

    // A download that stays connecting for a long time.
    void serve_slow()
    {
        server.route("/slow", [](auto const&) {
            Reply reply = Reply::text(200, "x");
            reply.head_delay = 30s;
            return reply;
        });
    }

    void remove_downloads(std::vector<std::uint64_t> ids, bool delete_files)
    {
        auto task = mgr->delete_downloads(std::move(ids), delete_files);
        runtime.spawn(std::move(task)).wait();
    }
};

// A transfer completed through the manager: a file already at the target sends it to a free
// name, it takes the server's time and the internet mark, and the antivirus program gets its
// path while the log tells the steps.
TEST_F(EditsTest, completedDownloadIsFinishedInPlaceMarkedAndScanned)
{
    auto const file = Resource::text("fresh bytes");
    server.route("/file", [&](auto const& request) {
        return serve_resource(request, file, ServeOptions{.last_modified = "Wed, 21 Oct 2015 07:28:00 GMT"});
    });
    auto& m = open();
    auto const args_file = temp / "scanned.txt";
    auto const scanner = temp / "scan.sh";
    zorv::test::write_file(
        scanner, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file.string() + "'\n");
    fs::permissions(scanner, fs::perms::owner_all);
    change_settings([&](settings::Settings& s) {
        s.set_server_time = true;
        s.mark_downloaded_files = true;
        s.antivirus = settings::Antivirus{.enabled = true, .program = scanner.string(), .args = "--scan [File]"};
    });
    zorv::test::write_file(download_dir() / "file.bin", "old");
    auto r = record(1, "/file");
    r.name_locked = true;
    r.referer = "http://user:secret@example.test/page";
    add(r);

    m.start({1});
    ASSERT_TRUE(eventually([&] { return status(1) == DownloadStatus::completed && !running(1); }));
    auto const done = *m.downloads().get_download(1);
    auto const landed = download_dir() / "file (1).bin";
    EXPECT_EQ(done.file_name, "file (1).bin");
    EXPECT_FALSE(done.temp_path);
    EXPECT_EQ(read_bytes(landed), "fresh bytes");
    EXPECT_EQ(read_bytes(download_dir() / "file.bin"), "old");

    auto const when = zorv_platform::modified_time(landed);
    ASSERT_TRUE(when);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count(), 1445412480);

    auto const origin = zorv_platform::attribute(landed, manager::OriginAttribute);
    if (!origin && origin.error().kind == zorv_platform::AttributeFailure::unsupported) {
        GTEST_LOG_(INFO) << "the test folder keeps no extended attributes; the mark is not checked";
    } else {
        ASSERT_TRUE(origin);
        EXPECT_EQ(*origin, server.url("/file"));
        auto const referrer = zorv_platform::attribute(landed, manager::ReferrerAttribute);
        ASSERT_TRUE(referrer);
        EXPECT_EQ(*referrer, "http://example.test/page");
    }

    EXPECT_EQ(read_bytes(args_file), "--scan\n" + landed.string() + "\n");
    auto const log = m.downloads().download_detail(1)->log;
    auto const at = [&](std::string const& end) {
        return std::find_if(log.begin(), log.end(), [&](auto const& line) { return line.ends_with(end); });
    };
    auto const saved = at("Saved as " + landed.string());
    auto const scan = at("Running the antivirus program");
    auto const finished = at("Antivirus check finished");
    ASSERT_NE(saved, log.end());
    ASSERT_NE(scan, log.end());
    ASSERT_NE(finished, log.end());
    EXPECT_LT(saved, scan);
    EXPECT_LT(scan, finished);
}

// A move that fails leaves the download failed with its partial file where it was, so a retry
// can finish it.
TEST_F(EditsTest, finishedFileThatCannotBeMovedFailsTheDownloadAndKeepsThePart)
{
    struct RefusingCalls : manager::MoveCalls {
        std::error_code rename(fs::path const&, fs::path const&, manager::Replace) override
        {
            return std::make_error_code(std::errc::permission_denied);
        }
        void pause(std::chrono::milliseconds) override {}
    } calls;
    auto const file = Resource::text("bytes");
    server.route("/file", [&](auto const& request) { return serve_resource(request, file); });
    auto& m = open();
    m.set_move_calls(calls);
    add(record(1, "/file"));
    m.start({1});
    ASSERT_TRUE(eventually([&] { return status(1) == DownloadStatus::failed && !running(1); }));
    auto const failed = *m.downloads().get_download(1);
    EXPECT_EQ(failed.error, "cannot move the finished file into place: Permission denied (os error 13)");
    ASSERT_TRUE(failed.temp_path);
    EXPECT_EQ(read_bytes(*failed.temp_path), "bytes");
    EXPECT_FALSE(fs::exists(download_dir() / "file.bin"));
}

// Every refusal of an edit or a move changes nothing: not the record, not a file.
TEST_F(EditsTest, refusedEditsAndMovesChangeNothing)
{
    serve_slow();
    auto& m = open();
    add(stopped(1, "a.bin"));
    add(stopped(2, "b.bin"));
    add(completed(3, "c.bin", "finished"));
    auto r = record(4, "/slow");
    r.file_name = "d.bin";
    add(r);
    zorv::test::write_file(download_dir() / "taken.bin", "someone else's");
    m.start({4});
    ASSERT_TRUE(running(4));

    auto const in_dir = [&](std::string const& name) { return (download_dir() / name).string(); };
    auto const named = [](std::string name) {
        manager::DownloadPatch p;
        p.file_name = std::move(name);
        return p;
    };
    struct Case {
        char const* what;
        std::uint64_t id;
        std::function<zorv::Expected<manager::DownloadInfo>()> act;
        std::string error;
    };
    Case const cases[] = {
        {"edit of a missing download", 9, [&] { return m.update_download(9, named("x.bin")); }, "no such download"},
        {"rename onto a file on disk", 1, [&] { return m.update_download(1, named("taken.bin")); },
         in_dir("taken.bin") + " is already used by another file or download"},
        {"rename onto another download's target", 1, [&] { return m.update_download(1, named("b.bin")); },
         in_dir("b.bin") + " is already used by another file or download"},
        {"move of a missing download", 9, [&] { return m.move_download(9, in_dir("x.bin")); }, "no such download"},
        {"move of a running download", 4, [&] { return m.move_download(4, in_dir("x.bin")); },
         "stop the download before moving it"},
        {"move to a bare name", 1, [&] { return m.move_download(1, "x.bin"); }, "invalid path"},
        {"move to an empty path", 1, [&] { return m.move_download(1, ""); }, "invalid path"},
        {"move of an unfinished download onto a file", 2, [&] { return m.move_download(2, in_dir("taken.bin")); },
         in_dir("taken.bin") + " is already used by another file or download"},
        {"move of a finished file onto a file", 3, [&] { return m.move_download(3, in_dir("taken.bin")); },
         in_dir("taken.bin") + " is already used by another file or download"},
        {"move of a finished file onto another download's target", 3,
         [&] { return m.move_download(3, in_dir("a.bin")); },
         in_dir("a.bin") + " is already used by another file or download"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const before = m.downloads().get_download(c.id);
        auto const answer = c.act();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(m.downloads().get_download(c.id), before);
    }
    EXPECT_EQ(read_bytes(download_dir() / "taken.bin"), "someone else's");
    EXPECT_EQ(read_bytes(download_dir() / "a.bin.zorvpart"), "partial");
    EXPECT_EQ(read_bytes(download_dir() / "b.bin.zorvpart"), "partial");
    EXPECT_EQ(read_bytes(download_dir() / "c.bin"), "finished");
    EXPECT_FALSE(fs::exists(download_dir() / "a.bin"));
}

// An edit applies each field by its own rule; a rename moves the partial file and locks the name.
TEST_F(EditsTest, editAppliesThePatchAndMovesThePartialFile)
{
    auto& m = open();
    add(stopped(1, "a.bin"));

    manager::DownloadPatch patch;
    patch.file_name = "  new:name?.bin ";
    patch.url = "  http://example.test/other  ";
    patch.category = "no such category";
    patch.max_connections = 40;
    patch.speed_limit.emplace(0);
    patch.referer.emplace();
    patch.password.emplace("pw");
    auto const row = m.update_download(1, patch);
    ASSERT_TRUE(row) << row.error();
    auto const edited = *m.downloads().get_download(1);
    auto const name = zorv_core::local_names::sanitize_file_name("new:name?.bin");
    EXPECT_EQ(edited.file_name, name);
    EXPECT_TRUE(edited.name_locked);
    EXPECT_EQ(edited.temp_path, (download_dir() / (name + ".zorvpart")).string());
    EXPECT_EQ(read_bytes(*edited.temp_path), "partial");
    EXPECT_FALSE(fs::exists(download_dir() / "a.bin.zorvpart"));
    EXPECT_EQ(edited.url, "http://example.test/other");
    EXPECT_FALSE(edited.final_url);
    EXPECT_EQ(edited.category, "general");
    EXPECT_EQ(edited.max_connections, 32u);
    EXPECT_FALSE(edited.speed_limit);
    EXPECT_FALSE(edited.referer);
    EXPECT_EQ(credentials->get("download:1").value().password, "pw");
    EXPECT_EQ(m.store().load_downloads().at(0), edited);
    EXPECT_EQ(row->file_name, name);

    struct Case {
        char const* what;
        manager::DownloadPatch patch;
        std::function<void(store::DownloadRecord const&)> check;
    };
    Case const cases[] = {
        {"a blank name is ignored",
         [] {
             manager::DownloadPatch p;
             p.file_name = "   ";
             p.max_connections = 0;
             return p;
         }(),
         [&](auto const& r) {
             EXPECT_EQ(r.file_name, name);
             EXPECT_EQ(r.max_connections, 1u);
         }},
        {"a speed limit and a known category are set",
         [] {
             manager::DownloadPatch p;
             p.speed_limit.emplace(64);
             p.category = "video";
             return p;
         }(),
         [&](auto const& r) {
             EXPECT_EQ(r.speed_limit, 64u);
             EXPECT_EQ(r.category, "video");
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m.update_download(1, c.patch));
        c.check(*m.downloads().get_download(1));
    }
}

// A null password is not a request to forget the stored one (only a text replaces it), while a
// null user clears the user. A category is matched by its id only: its display name is no id.
TEST_F(EditsTest, nullPasswordKeepsTheStoredOneAndCategoriesMatchById)
{
    auto& m = open();
    auto r = record(1, "/file");
    r.user = "someone";
    r.category = "general";
    add(r);
    ASSERT_TRUE(credentials->set("download:1", {.password = "secret", .proxy = std::nullopt}));

    struct Case {
        char const* what;
        manager::DownloadPatch patch;
        std::string password;
        std::optional<std::string> user;
        std::string category;
    };
    Case const cases[] = {
        {"null password and null user",
         [] {
             manager::DownloadPatch p;
             p.password.emplace();
             p.user.emplace();
             return p;
         }(),
         "secret", std::nullopt, "general"},
        {"a category's name is not its id",
         [] {
             manager::DownloadPatch p;
             p.category = "Video";
             return p;
         }(),
         "secret", std::nullopt, "general"},
        {"an empty password text is stored, a category id is taken",
         [] {
             manager::DownloadPatch p;
             p.password.emplace("");
             p.category = "video";
             return p;
         }(),
         "", std::nullopt, "video"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m.update_download(1, c.patch));
        auto const stored = credentials->get("download:1");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->password, c.password);
        EXPECT_EQ(m.downloads().get_download(1)->user, c.user);
        EXPECT_EQ(m.downloads().get_download(1)->category, c.category);
    }
}

// While an edit moves the partial file, a start (by the user or a queue) is refused: the run
// would write ranges for the old file while the record names the new one. Afterwards it starts.
TEST_F(EditsTest, noRunStartsWhileThePartialFileMoves)
{
    struct GateCalls : manager::MoveCalls {
        std::mutex mutex;
        std::condition_variable opened;
        bool entered = false;
        bool open = false;
        std::error_code rename(fs::path const& from, fs::path const& to, manager::Replace replace) override
        {
            {
                std::unique_lock lock{mutex};
                entered = true;
                opened.wait(lock, [&] { return open; });
            }
            return MoveCalls::rename(from, to, replace);
        }
    } gate;
    auto const file = Resource::text("whole file");
    server.route("/file", [&](auto const& request) { return serve_resource(request, file); });
    auto& m = open();
    m.set_move_calls(gate);
    add(stopped(1, "a.bin"));
    manager::DownloadPatch patch;
    patch.file_name = "b.bin";
    std::optional<zorv::Expected<manager::DownloadInfo>> answer;
    std::thread editor{[&] { answer.emplace(m.update_download(1, patch)); }};
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock{gate.mutex};
        return gate.entered;
    }));
    m.start({1});
    EXPECT_FALSE(running(1));
    {
        std::lock_guard lock{gate.mutex};
        gate.open = true;
    }
    gate.opened.notify_all();
    editor.join();
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(m.downloads().get_download(1)->temp_path, (download_dir() / "b.bin.zorvpart").string());

    m.start({1});
    ASSERT_TRUE(eventually([&] { return status(1) == DownloadStatus::completed && !running(1); }));
    EXPECT_EQ(read_bytes(download_dir() / "b.bin"), "whole file");
    m.set_move_calls(zorv_core::manager::system_move_calls());
}

// A running download keeps its name and place, but its limits reach the run at once.
TEST_F(EditsTest, editOfARunningDownloadChangesItsLimitsOnly)
{
    serve_slow();
    auto& m = open();
    auto r = record(1, "/slow");
    r.file_name = "run.bin";
    add(r);
    m.start({1});
    ASSERT_TRUE(running(1));
    manager::DownloadPatch patch;
    patch.file_name = "other.bin";
    patch.max_connections = 3;
    patch.speed_limit.emplace(8);
    ASSERT_TRUE(m.update_download(1, patch));
    EXPECT_EQ(m.downloads().get_download(1)->file_name, "run.bin");
    EXPECT_EQ(m.downloads().get_download(1)->max_connections, 3u);
    m.with_state([](manager::ManagerCore::State& s) { EXPECT_EQ(s.downloads.at(1).run->connection_limit.load(), 3u); });
}

// A finished file moves to its new path on the same file system and, when the rename meets
// another file system, through a copy; the record follows it either way.
TEST_F(EditsTest, completedDownloadMovesWithItsFile)
{
    auto& m = open();
    CrossDeviceCalls cross;
    struct Case {
        char const* what;
        manager::MoveCalls* calls;
        bool copied;
    };
    Case const cases[] = {{"same file system", &manager::system_move_calls(), false},
                          {"across file systems", &cross, true}};
    std::uint64_t id = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        m.set_move_calls(*c.calls);
        auto const name = "done" + std::to_string(id) + ".bin";
        add(completed(id, name, "contents " + name));
        auto const target = temp / "elsewhere" / ("moved" + std::to_string(id) + ".bin");
        auto const row = m.move_download(id, target.string());
        ASSERT_TRUE(row) << row.error();
        EXPECT_EQ(read_bytes(target), "contents " + name);
        EXPECT_FALSE(fs::exists(download_dir() / name));
        fs::path copy = target;
        copy += manager::CopySuffix;
        EXPECT_FALSE(fs::exists(copy));
        auto const moved = *m.downloads().get_download(id);
        EXPECT_EQ(moved.file_name, target.filename().string());
        EXPECT_EQ(moved.save_dir, target.parent_path().string());
        EXPECT_EQ(moved.status, DownloadStatus::completed);
        EXPECT_EQ(cross.renames_refused.load() > 0, c.copied);
        ++id;
    }
    m.set_move_calls(zorv_core::manager::system_move_calls());
}

// A file that appears at the new path after the move's check and before its rename stays as it
// is, also when the move copies to another file system: the move is refused as onto a taken name,
// the finished file stays where it was and the record still names it.
TEST_F(EditsTest, aFileThatAppearsAtTheNewPathDuringTheMoveIsNeverReplaced)
{
    // Plants "theirs" at `target` just before the first rename onto it; with `cross`, a rename of
    // the finished file itself meets another file system, so the bytes go through a copy.
    struct PlantingCalls final : manager::MoveCalls {
        fs::path target;
        bool cross = false;
        bool planted = false;
        std::error_code rename(fs::path const& from, fs::path const& to, manager::Replace replace) override
        {
            if (cross && !from.native().ends_with(manager::CopySuffix)) {
                return std::make_error_code(std::errc::cross_device_link);
            }
            if (to == target && !planted) {
                planted = true;
                zorv::test::write_file(to, "theirs");
            }
            return MoveCalls::rename(from, to, replace);
        }
    };
    auto& m = open();
    struct Case {
        char const* what;
        bool cross;
    };
    Case const cases[] = {{"same file system", false}, {"across file systems", true}};
    std::uint64_t id = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const name = "done" + std::to_string(id) + ".bin";
        add(completed(id, name, "ours"));
        PlantingCalls calls;
        calls.target = temp / "elsewhere" / name;
        calls.cross = c.cross;
        m.set_move_calls(calls);
        auto const before = m.downloads().get_download(id);

        auto const row = m.move_download(id, calls.target.string());

        m.set_move_calls(manager::system_move_calls());
        ASSERT_TRUE(calls.planted);
        ASSERT_FALSE(row);
        EXPECT_EQ(row.error(), calls.target.string() + " is already used by another file or download");
        EXPECT_EQ(read_bytes(calls.target), "theirs");
        EXPECT_EQ(read_bytes(download_dir() / name), "ours");
        fs::path copy = calls.target;
        copy += manager::CopySuffix;
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_EQ(m.downloads().get_download(id), before);
        auto const stored = m.store().load_downloads();
        auto const kept = std::find_if(stored.begin(), stored.end(), [&](auto const& r) { return r.id == id; });
        ASSERT_NE(kept, stored.end());
        EXPECT_EQ(*kept, *before);
        ++id;
    }
}

// Deleting a download that is transferring stops it first, then nothing of it stays: no entry,
// no row, no partial file, no password, no queue item.
TEST_F(EditsTest, deletingARunningDownloadStopsItAndLeavesNoTrace)
{
    auto const file = Resource::generated(4 << 20);
    server.route("/file", [&](auto const& request) {
        auto reply = serve_resource(request, file);
        reply.bytes_per_second = 64 << 10;
        return reply;
    });
    std::vector<std::uint64_t> forgotten;
    std::mutex forgotten_mutex;
    auto o = options();
    // Stands in for the queues: keeps the deleted ids it hears of.
    struct Forgets final : manager::ManagerCore::DownloadObserver {
        Forgets(std::vector<std::uint64_t>& ids, std::mutex& mutex) : ids(ids), mutex(mutex) {}
        void downloads_removed(std::vector<std::uint64_t> const& gone) override
        {
            std::lock_guard lock{mutex};
            ids.insert(ids.end(), gone.begin(), gone.end());
        }
        std::vector<std::uint64_t>& ids;
        std::mutex& mutex;
    };
    struct Observe final : manager::OpeningStep {
        explicit Observe(std::shared_ptr<Forgets> observer) : observer(std::move(observer)) {}
        void attached(manager::QueueHost& host) override { host.observe(observer); }
        std::shared_ptr<Forgets> observer;
    };
    o.attach = std::make_shared<Observe>(std::make_shared<Forgets>(forgotten, forgotten_mutex));
    auto opened = try_open(o);
    ASSERT_TRUE(opened);
    mgr = opened->manager;
    keep_parts(*opened);
    receiver.emplace(std::move(opened->events));
    auto& m = *mgr;
    auto r = record(1, "/file");
    r.max_connections = 2;
    add(r);
    ASSERT_TRUE(credentials->set("download:1", {.password = "pw", .proxy = std::nullopt}));
    add(completed(2, "kept.bin", "kept"));
    add(completed(3, "gone.bin", "gone"));
    m.start({1});
    fs::path part;
    ASSERT_TRUE(eventually([&] {
        auto const now = m.downloads().get_download(1);
        if (now && now->temp_path && fs::exists(*now->temp_path) && now->downloaded > 0) {
            part = *now->temp_path;
        }
        return !part.empty();
    }));

    remove_downloads({1, 3, 7}, true);
    EXPECT_FALSE(m.downloads().get_download(1));
    EXPECT_FALSE(m.downloads().get_download(3));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(download_dir() / "gone.bin"));
    EXPECT_FALSE(credentials->get("download:1"));
    EXPECT_TRUE(m.store().load_segments(1).empty());
    auto const stored = m.store().load_downloads();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.at(0).id, 2u);
    EXPECT_EQ(forgotten, (std::vector<std::uint64_t>{1, 3}));
    EXPECT_TRUE(m.with_state([](manager::ManagerCore::State& s) { return s.running.empty(); }));
    auto const seen = events();
    EXPECT_TRUE(only<ManagerEvent::DownloadCompleted>(seen).empty());
    EXPECT_TRUE(only<ManagerEvent::DownloadFailed>(seen).empty());

    // Deleting the completed ones leaves their files.
    auto task = m.delete_completed();
    EXPECT_EQ(runtime.spawn(std::move(task)).wait(), 1u);
    EXPECT_TRUE(m.downloads().list_rows().empty());
    EXPECT_EQ(read_bytes(download_dir() / "kept.bin"), "kept");
}

// A download deleted with its files leaves nothing in its folder, whatever its run is doing at
// that moment: waiting for the server's answer, making its partial file, transferring, or being
// finished (its antivirus scan still running).
TEST_F(EditsTest, deletingARunningDownloadWithItsFilesLeavesNothingAtAnyMoment)
{
    enum class Moment { started, named, transferring, scanning };
    struct DeleteCase {
        char const* name;
        Moment moment;
    };
    DeleteCase const cases[] = {
        {"before the first answer", Moment::started},
        {"as the partial file is made", Moment::named},
        {"during the transfer", Moment::transferring},
        {"during the finish", Moment::scanning},
    };
    auto const file = Resource::generated(1 << 20);
    server.route("/paced", [&](auto const& request) {
        auto reply = serve_resource(request, file);
        reply.head_delay = 20ms;
        reply.bytes_per_second = 256 << 10;
        return reply;
    });
    server.route("/quick", [&](auto const& request) { return serve_resource(request, file); });
    auto& m = open();
    auto const scanning = temp / "scanning";
    auto const scanner = temp / "scan.sh";
    zorv::test::write_file(scanner, "#!/bin/sh\ntouch '" + scanning.string() + "'\nexec sleep 30\n");
    fs::permissions(scanner, fs::perms::owner_all);
    change_settings([&](settings::Settings& s) {
        s.antivirus = settings::Antivirus{.enabled = true, .program = scanner.string(), .args = "[File]"};
    });
    fs::create_directories(download_dir());
    std::uint64_t id = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        fs::remove(scanning);
        auto r = record(id, c.moment == Moment::scanning ? "/quick" : "/paced");
        r.file_name = "case" + std::to_string(id) + ".bin";
        r.max_connections = 2;
        add(r);
        m.start({id});
        bool const reached = eventually([&] {
            auto const now = m.downloads().get_download(id);
            switch (c.moment) {
            case Moment::started: return true;
            case Moment::named: return now && now->temp_path.has_value();
            case Moment::transferring: return now && now->downloaded > 0;
            case Moment::scanning: return fs::exists(scanning);
            }
            return false;
        });
        EXPECT_TRUE(reached);
        remove_downloads({id}, true);
        EXPECT_FALSE(m.downloads().get_download(id));
        // Nothing of it stays in the folder, nor comes back once its run has ended.
        EXPECT_TRUE(m.with_state([](manager::ManagerCore::State& s) { return s.running.empty(); }));
        std::vector<std::string> left;
        for (auto const& entry : fs::directory_iterator{download_dir()}) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

TEST_F(EditsTest, refreshOpensThePageAndLastsTenMinutes)
{
    auto clock = std::make_shared<zorv::test::FakeClock>();
    auto o = options();
    o.clock = clock;
    auto opened = try_open(o);
    ASSERT_TRUE(opened);
    mgr = opened->manager;
    keep_parts(*opened);
    receiver.emplace(std::move(opened->events));
    auto& m = *mgr;
    auto with_page = record(1, "/a");
    with_page.page_url = "https://example.test/page";
    with_page.referer = "https://example.test/ref";
    add(with_page);
    add(record(2, "/b"));
    events();

    struct Case {
        char const* what;
        std::uint64_t id;
        std::int64_t later;
        std::vector<std::string> opened;
        std::optional<std::uint64_t> taken;
    };
    Case const cases[] = {
        {"page address opened", 1, 600, {"https://example.test/page"}, 1},
        {"nothing to open, still armed", 2, 0, {}, 2},
        {"too old", 1, 601, {"https://example.test/page"}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(zorv_core::adds::refresh_address(*faces.events, m.clock(), m.downloads(), *parts.refresh, c.id));
        auto const seen = events();
        std::vector<std::string> urls;
        for (auto const& e : only<ManagerEvent::OpenUrl>(seen)) {
            urls.push_back(e.url);
        }
        EXPECT_EQ(urls, c.opened);
        EXPECT_EQ(only<ManagerEvent::Toast>(seen).size(), 1u);
        clock->advance(std::chrono::seconds{c.later});
        // Reading leaves a target in time armed; an old one is gone for good.
        EXPECT_EQ(parts.refresh->current(mgr->clock().now()), c.taken);
        EXPECT_EQ(parts.refresh->current(mgr->clock().now()), c.taken);
        EXPECT_FALSE(parts.refresh->clear(c.id == 1 ? 2 : 1));
        EXPECT_EQ(parts.refresh->clear(c.id), c.taken.has_value());
        EXPECT_FALSE(parts.refresh->clear(c.id));
        EXPECT_FALSE(parts.refresh->current(mgr->clock().now()));
    }
    EXPECT_EQ(zorv_core::adds::refresh_address(*faces.events, m.clock(), m.downloads(), *parts.refresh, 9).error(),
              "no such download");
}

// Leftovers are listed and deleted on the blocking pool; a download's own partial file is neither.
TEST_F(EditsTest, leftoverPartialFilesAreFoundAndDeleted)
{
    auto& m = open();
    change_settings([&](settings::Settings& s) {
        s.default_save_dir = download_dir().string();
        s.categories.clear();
    });
    add(stopped(1, "mine.bin"));
    zorv::test::write_file(download_dir() / "orphan.bin.zorvpart", "left behind");

    auto find = orphans::find_leftovers(m.settings(), m.downloads());
    auto const found = runtime.spawn(std::move(find)).wait();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(fs::path{found.at(0).path}.filename(), "orphan.bin.zorvpart");
    EXPECT_EQ(found.at(0).size, 11u);

    auto remove = orphans::delete_leftovers(m.settings(), m.downloads(),
                                            {found.at(0).path, (download_dir() / "mine.bin.zorvpart").string()});
    EXPECT_EQ(runtime.spawn(std::move(remove)).wait(), 1u);
    EXPECT_FALSE(fs::exists(download_dir() / "orphan.bin.zorvpart"));
    EXPECT_TRUE(fs::exists(download_dir() / "mine.bin.zorvpart"));
}

}  // namespace
