// The manager opened on a data folder, driving downloads against the loopback server: opening,
// starting, pausing, resuming and finishing, and the rules that keep a start from happening.
#include "core/adds/add.hpp"
#include "core/adds/pending.hpp"
#include "core/base/json_codecs.hpp"
#include "core/manager/download_task.hpp"
#include "core/manager/manager_core.hpp"
#include "core/restart/restart.hpp"
#include "core/store/sqlite.hpp"
#include "platform/blocking.hpp"
#include "tests/support/opened_manager.hpp"
#include "tests/support/programs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

namespace {

using namespace std::chrono_literals;
using zorv::test::eventually;
using zorv::test::Reply;
using zorv::test::Resource;
using zorv::test::ServeOptions;
namespace manager = zorv_core::manager;
namespace restart = zorv_core::restart;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using manager::ManagerEvent;
using store::DownloadStatus;

// Adds one check to the shared fixture. Opening the manager, building and adding records, and
// collecting events come from the base class, so its rules on set-up order hold here too.
class LifecycleTest : public zorv::test::OpenedManagerTest {
protected:
    // True once the download has reached completed or failed and its run is gone too. Both halves
    // matter, because a test that goes on while the run is still active could race with it. A
    // paused download ends as stopped and does not satisfy this, so waiting on it after a pause
    // would time out.
    bool ended(std::uint64_t id) const
    {
        auto const s = status(id);
        return (s == DownloadStatus::completed || s == DownloadStatus::failed) && !running(id);
    }
};

// The whole life of one download through the manager: started, paused half-way, started again
// (continuing from its saved ranges) and completed into its target.
TEST_F(LifecycleTest, downloadStartsPausesResumesAndCompletes)
{
    // The size and the throttle below work together: 8 MiB at 256 KiB/s is 32 s over one
    // connection, and about 4 s if eight share it. That leaves a window in which the download has
    // some bytes but not all of them when it is paused.
    auto const file = Resource::generated(8 << 20);
    // The route handler reads this flag while the test body changes it between the two runs, hence
    // the atomic.
    std::atomic<bool> slow{true};
    server.route("/file", [&](auto const& request) {
        // A strong ETag gives both runs the same validator for the file, so the second can tell
        // that its saved ranges still belong to the same content.
        auto reply = serve_resource(request, file, ServeOptions{.etag = "\"v1\""});
        if (slow) {
            reply.bytes_per_second = 256 << 10;
        }
        return reply;
    });
    auto& m = open();
    add(record(1, "/file"));

    m.start({1});
    EXPECT_TRUE(running(1));
    // Paused once a progress save has put some bytes on record.
    ASSERT_TRUE(eventually(
        [&] { return !m.store().load_segments(1).empty() && m.downloads().get_download(1)->downloaded > 0; }));
    // While bytes flow, the record and its stored row say so, not the status the run started with.
    EXPECT_EQ(m.downloads().get_download(1)->status, DownloadStatus::downloading);
    // The stored row is written separately from the record in memory, so it is polled for instead
    // of being read once.
    EXPECT_TRUE(eventually([&] { return m.store().load_downloads().at(0).status == DownloadStatus::downloading; }));
    m.pause({1});
    ASSERT_TRUE(eventually([&] { return !running(1); }));
    // A copy, taken after the run has ended so that nothing changes it any more. Its temp_path is
    // needed again after completion, when the live record has dropped its own.
    auto const paused = *m.downloads().get_download(1);
    EXPECT_EQ(paused.status, DownloadStatus::stopped);
    EXPECT_GT(paused.downloaded, 0u);
    EXPECT_LT(paused.downloaded, file.size());
    ASSERT_TRUE(paused.temp_path);
    EXPECT_TRUE(std::filesystem::exists(*paused.temp_path));
    EXPECT_EQ(m.store().load_downloads().at(0).status, DownloadStatus::stopped);

    slow = false;
    // Forgets the first run's requests. That run rightly began at byte 0 and would otherwise fail
    // the range check made further down.
    server.clear_requests();
    m.start({1});
    // The status alone is not enough to wait for: the checks on the target, the partial file and
    // the stored row need the run to be over as well.
    ASSERT_TRUE(eventually([&] { return status(1) == DownloadStatus::completed && !running(1); }));

    auto const done = *m.downloads().get_download(1);
    auto const target = manager::save_path(done);
    EXPECT_EQ(target.parent_path(), download_dir());
    EXPECT_TRUE(zorv::test::read_bytes(target) == file.bytes());
    EXPECT_FALSE(std::filesystem::exists(*paused.temp_path));
    EXPECT_EQ(done.size, file.size());
    EXPECT_EQ(done.downloaded, file.size());
    EXPECT_FALSE(done.temp_path);
    EXPECT_TRUE(done.completed_at);
    EXPECT_TRUE(m.store().load_segments(1).empty());
    // Compares whole records, so a field changed in memory at completion but not saved would show
    // up here.
    EXPECT_EQ(m.store().load_downloads().at(0), done);
    // The second run continued: no request of it asked for the file from its first byte.
    for (auto const& request : server.requests()) {
        // A request without a Range header also fetches the whole file, so it is counted as
        // "bytes=0-" and fails. Only that exact open-ended form is rejected; "bytes=1000-" passes.
        EXPECT_NE(request.header("range").value_or("bytes=0-"), "bytes=0-") << request.index;
    }
    auto const detail = m.downloads().download_detail(1);
    ASSERT_TRUE(detail);
    // A line holding just an em dash separates the log of one run from the next, so finding it
    // shows that the second run kept the first run's lines.
    EXPECT_NE(std::find(detail->log.begin(), detail->log.end(), "\u2014"), detail->log.end());

    // What the front end saw: two starts by the user, rows, activity on and off, one completion.
    std::vector<ManagerEvent> seen;
    // Each call of events() hands out what has arrived since the last one, so the batches are
    // gathered in one vector. Waiting for the completion alone would be too early: the change to
    // inactive may arrive in a later batch, and the last activity event has to be that one.
    ASSERT_TRUE(eventually([&] {
        auto const more = events();
        seen.insert(seen.end(), more.begin(), more.end());
        auto const activity = only<ManagerEvent::ActivityChanged>(seen);
        return !only<ManagerEvent::DownloadCompleted>(seen).empty() && !activity.empty() && !activity.back().active;
    }));
    auto const started = only<ManagerEvent::DownloadStarted>(seen);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_TRUE(started[0].user_started && started[1].user_started);
    auto const completed = only<ManagerEvent::DownloadCompleted>(seen);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].id, 1u);
    EXPECT_TRUE(completed[0].show_complete_window);
    EXPECT_TRUE(only<ManagerEvent::DownloadFailed>(seen).empty());
    auto const activity = only<ManagerEvent::ActivityChanged>(seen);
    // At least two are needed, one for going active and one for going idle. More are allowed,
    // since the pause between the runs may add its own pair.
    ASSERT_GE(activity.size(), 2u);
    EXPECT_TRUE(activity.front().active);
    bool saw_final_row = false;
    // Row changes arrive in batches and a row may be sent many times, so every batch is searched
    // for one that shows the completed state.
    for (auto const& change : only<ManagerEvent::DownloadsChanged>(seen)) {
        for (auto const& row : change.items) {
            saw_final_row = saw_final_row || row.status == DownloadStatus::completed;
        }
    }
    EXPECT_TRUE(saw_final_row);
}

// The downloads of a link list open no window each (their events say they belong to a list) and
// the list tells once, when the last of them has ended, how many finished and how many failed.
// Afterwards they are single downloads again.
TEST_F(LifecycleTest, aLinkListsDownloadsEndInOneNoticeWithTheirCounts)
{
    auto const file = Resource::generated(4096);
    server.route("/ok", [&](auto const& request) { return serve_resource(request, file, ServeOptions{}); });
    server.route("/gone", [](auto const&) { return Reply::not_found(); });
    auto& m = open();
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::string> urls;
    for (int i = 0; i < 6; ++i) {
        // The query makes the six addresses distinct while they share two routes. Index 3 becomes
        // "/gone?3" and gets a 404, the other five become "/ok?0", "/ok?1" and so on, which gives
        // the counts of 5 completed and 1 failed expected below.
        auto const url = server.url(i == 3 ? "/gone?" + std::to_string(i) : "/ok?" + std::to_string(i));
        links.emplace_back(url, "");
        urls.push_back(url);
    }
    // The links are first registered as a pending list, and its id then goes into the request. The
    // urls in the request pick from that list; here they name all of it.
    auto const list = parts.intake->new_pending_links(links, zorv_core::adds::LinksSource::batch, {});
    zorv_core::adds::AddLinksRequest request;
    request.pending_id = list;
    request.urls = urls;
    request.save_dir = download_dir().string();
    request.start_now = true;
    auto const ids = parts.intake->add_links(request);
    ASSERT_TRUE(ids.has_value()) << ids.error();
    ASSERT_EQ(ids->size(), 6U);

    std::vector<ManagerEvent> seen;
    // The notice for the whole list is awaited, not the single completions. As it comes last, the
    // vector then also holds the events of all six downloads.
    ASSERT_TRUE(eventually([&] {
        auto more = events();
        seen.insert(seen.end(), more.begin(), more.end());
        return !only<ManagerEvent::ListFinished>(seen).empty();
    }));
    auto const ends = only<ManagerEvent::ListFinished>(seen);
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_EQ(ends[0].completed, 5U);
    EXPECT_EQ(ends[0].failed, 1U);
    auto const started = only<ManagerEvent::DownloadStarted>(seen);
    auto const completed = only<ManagerEvent::DownloadCompleted>(seen);
    auto const failed = only<ManagerEvent::DownloadFailed>(seen);
    EXPECT_EQ(started.size(), 6U);
    EXPECT_EQ(completed.size(), 5U);
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_TRUE(std::ranges::all_of(started, [](auto const& e) { return e.in_list && e.user_started; }));
    EXPECT_TRUE(std::ranges::all_of(completed, [](auto const& e) { return e.in_list; }));
    EXPECT_TRUE(failed[0].in_list);
    // The list's end comes after its last download's.
    auto const last = std::find_if(seen.rbegin(), seen.rend(), [](auto const& e) {
        // get returns a null pointer when the event is of another kind. The word template is
        // required because the type of e depends on the generic lambda's parameter.
        return e.template get<ManagerEvent::DownloadCompleted>() != nullptr ||
               e.template get<ManagerEvent::DownloadFailed>() != nullptr;
    });
    auto const end = std::find_if(seen.rbegin(), seen.rend(), [](auto const& e) {
        return e.template get<ManagerEvent::ListFinished>() != nullptr;
    });
    // Both are reverse iterators, so the smaller one lies later in the vector. With a sequence
    // ending in Failed, ListFinished, end is at rbegin and last at rbegin + 1, and the comparison
    // holds.
    EXPECT_LT(end, last);

    // The failed one started again is a single download: its own events, no second notice.
    ASSERT_TRUE(eventually([&] { return !running(failed[0].id); }));
    m.start({failed[0].id});
    // Clears only the events already collected. Those of the new start are still to be fetched
    // through events(), so clearing after the start loses none of them.
    seen.clear();
    ASSERT_TRUE(eventually([&] {
        auto more = events();
        seen.insert(seen.end(), more.begin(), more.end());
        return !only<ManagerEvent::DownloadFailed>(seen).empty();
    }));
    EXPECT_FALSE(only<ManagerEvent::DownloadStarted>(seen).at(0).in_list);
    EXPECT_FALSE(only<ManagerEvent::DownloadFailed>(seen).at(0).in_list);
    EXPECT_TRUE(only<ManagerEvent::ListFinished>(seen).empty());
}

// A download that overwrites the file of an older, completed one takes its row's place: one
// file, one row. The file is the new one and stays.
TEST_F(LifecycleTest, anOverwrittenFilesOlderRowGoesWhenTheNewDownloadCompletes)
{
    auto const file = Resource::generated(4096);
    server.route("/file", [&](auto const& request) { return serve_resource(request, file, ServeOptions{}); });
    auto& m = open();
    // Row 1 holds the name that the new download will overwrite. Row 2 sits in the same folder
    // under another name and shows that only the matching row goes.
    add(completed(1, "file.bin", "old"));
    add(completed(2, "other.bin", "other"));
    zorv_core::adds::AddRequest request;
    request.url = server.url("/file");
    request.file_name = "file.bin";
    request.save_dir = download_dir().string();
    request.duplicate_action = settings::DuplicateAction{settings::DuplicateAction::Overwrite};
    request.start_now = true;
    auto const id = parts.intake->add_download(request);
    ASSERT_TRUE(id.has_value()) << id.error();
    ASSERT_TRUE(eventually([&] { return status(*id) == DownloadStatus::completed && !running(*id); }));
    // Waited for on its own, because the new record can read completed before the older row has
    // been taken out.
    ASSERT_TRUE(eventually([&] { return !m.downloads().get_download(1).has_value(); }));
    EXPECT_EQ(m.downloads().get_download(*id)->file_name, "file.bin");
    EXPECT_TRUE(zorv::test::read_bytes(download_dir() / "file.bin") == file.bytes());
    EXPECT_TRUE(m.downloads().get_download(2).has_value());
    // The row goes from the store a moment after the entry leaves the list.
    EXPECT_TRUE(eventually([&] { return m.store().load_downloads().size() == 2U; }));
}

// A completed download whose file the user deleted no longer holds its name: the same address
// added again with "rename" (the file window's choice for a listed address) takes the name as a
// free one, completes into it, and both rows stay. Only a chosen overwrite takes an older row's
// place.
TEST_F(LifecycleTest, aCompletedRowWhoseFileWasDeletedStaysBesideTheNewDownload)
{
    auto const file = Resource::generated(4096);
    server.route("/file", [&](auto const& request) { return serve_resource(request, file, ServeOptions{}); });
    auto& m = open();
    add(completed(1, "file.bin", "old"));
    // Removes the file but leaves row 1 as it was: still completed and still naming file.bin. The
    // name is therefore free on disk while a row in the list goes on claiming it.
    std::filesystem::remove(download_dir() / "file.bin");
    zorv_core::adds::AddRequest request;
    request.url = server.url("/file");
    request.file_name = "file.bin";  // the name the file window proposes, the listed one's
    request.save_dir = download_dir().string();
    request.duplicate_action = settings::DuplicateAction{settings::DuplicateAction::Rename};
    request.start_now = true;
    auto const id = parts.intake->add_download(request);
    ASSERT_TRUE(id.has_value()) << id.error();
    // The completion is announced after an older row would have gone.
    ASSERT_TRUE(eventually([&] {
        // Batches without the wanted completion are thrown away, which is fine here because a
        // single matching event ends the wait and no earlier event is checked.
        auto const done = only<ManagerEvent::DownloadCompleted>(events());
        return std::any_of(done.begin(), done.end(), [&](auto const& e) { return e.id == *id; });
    }));
    EXPECT_EQ(m.downloads().get_download(*id)->file_name, "file.bin");
    EXPECT_TRUE(zorv::test::read_bytes(download_dir() / "file.bin") == file.bytes());
    ASSERT_TRUE(m.downloads().get_download(1).has_value()) << "the older row went";
    EXPECT_EQ(m.downloads().get_download(1)->status, DownloadStatus::completed);
    EXPECT_EQ(m.store().load_downloads().size(), 2U);
}

// Fails the same download twice against a 404, first started by the user and then on behalf of the
// queue "main". The two runs differ only in who started them, so the change of queue_failures from
// 0 to 1 comes from that alone.
TEST_F(LifecycleTest, failedTransferIsRecordedAndReported)
{
    server.route("/gone", [](auto const&) { return Reply::not_found(); });
    auto& m = open();
    add(record(1, "/gone"));
    m.start({1});
    ASSERT_TRUE(eventually([&] { return status(1) == DownloadStatus::failed && !running(1); }));
    auto const failed = *m.downloads().get_download(1);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.queue_failures, 0u);  // started by the user, not by a queue
    auto const detail = m.downloads().download_detail(1);
    // Log lines are compared by their ending, which leaves what stands in front of the message out
    // of the check. The sentence in the log must be the same text as the record's error.
    EXPECT_TRUE(detail->log.back().ends_with(" Failed: " + *failed.error)) << detail->log.back();
    ASSERT_TRUE(eventually([&] { return !only<ManagerEvent::DownloadFailed>(events()).empty(); }));

    // A failure of a run that a queue started counts against the queue.
    m.start_download(1, "main");
    // The status is still failed from the first run when the queue's start is made. The wait
    // cannot pass on that old value, because a start sets the record to connecting before it
    // returns.
    ASSERT_TRUE(eventually([&] { return status(1) == DownloadStatus::failed && !running(1); }));
    EXPECT_EQ(m.downloads().get_download(1)->queue_failures, 1u);
}

// A server that refuses connections: while the run waits to try again, its row carries the reason
// and the moment of the next try; out of tries, the download fails with the same one sentence.
TEST_F(LifecycleTest, refusedConnectionShowsItsReasonAndTheNextTryInTheRow)
{
    // No server is put on this port, so a connection to it is refused at once. The number is
    // needed beforehand because the expected message contains it.
    auto const port = zorv::test::free_port();
    auto const reason = "Connection refused (127.0.0.1 port " + std::to_string(port) + ")";
    auto& m = open();
    auto s = m.settings();
    // Ten seconds is long enough to catch the row while it waits, and it is also the distance that
    // the bounds on next_try_at check.
    s.retry_delay_secs = 10;
    s.max_retries = 3;
    // The settings are applied to the manager's live snapshot before the start, so the run already
    // works with the new delay and retry count.
    settings::apply_settings(*m.settings_snapshot(), s);
    auto r = record(1, "/file");
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/file";
    add(r);
    // Returns a copy of the row as it is at the moment of the call, so each use sees fresh data.
    // It dereferences the search result directly and therefore relies on download 1 being in the
    // list.
    auto const row = [&] {
        auto const rows = m.downloads().list_rows();
        return *std::find_if(rows.begin(), rows.end(), [](auto const& x) { return x.id == 1; });
    };
    auto const unix_now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Taken before the start to bound the next try from both sides. If the refusal comes 5 ms
    // after this moment, next_try_at is before + 10,005: at least before + 10,000, and at most the
    // clock read after the wait plus 10,000.
    auto const before = unix_now();
    m.start({1});
    ASSERT_TRUE(eventually([&] { return row().next_try_at.has_value(); }));
    auto const waiting = row();
    // Waiting for another try is not a failure yet: the row keeps its connecting status and
    // carries the error text beside it.
    EXPECT_EQ(waiting.status, DownloadStatus::connecting);
    EXPECT_EQ(waiting.error, reason);
    EXPECT_GE(*waiting.next_try_at, before + 10'000);
    EXPECT_LE(*waiting.next_try_at, unix_now() + 10'000);
    auto const log = m.downloads().download_detail(1)->log;
    EXPECT_TRUE(log.back().ends_with(" " + reason + " — retry 1 in 10 s")) << log.back();

    // Stopped while it waits: the countdown goes with the run.
    m.pause({1});
    ASSERT_TRUE(eventually([&] { return !running(1); }));
    // Without this a stopped download would keep counting down to a try that no longer comes.
    EXPECT_EQ(row().next_try_at, std::nullopt);

    // With no retries allowed the first refusal is final, so the run goes straight to failed
    // without another ten-second wait.
    s.max_retries = 0;
    settings::apply_settings(*m.settings_snapshot(), s);
    m.start({1});
    ASSERT_TRUE(eventually([&] { return status(1) == DownloadStatus::failed && !running(1); }));
    EXPECT_EQ(row().error, reason);
    EXPECT_EQ(row().next_try_at, std::nullopt);
}

// A run logs in as the first site login whose pattern covers its address (the password from the
// credential store), and without one with the name and password written in the address.
TEST_F(LifecycleTest, runsLogInWithTheSiteLoginOrTheAddressesOwnLogin)
{
    auto const file = Resource::generated(64 << 10);
    server.route("/file", [&](auto const& request) {
        // Any request without exactly this login gets a challenge instead of the file, so a
        // completed download proves that the login was sent.
        if (!zorv::test::basic_authorized(request, "ann", "secret")) return Reply::basic_challenge("files");
        return serve_resource(request, file);
    });
    auto& m = open();
    auto s = m.settings();
    s.site_logins = {{.id = "", .pattern = "127.0.0.1", .user = "ann", .password = "secret"}};
    settings::apply_settings(*m.settings_snapshot(), s);
    add(record(1, "/file"));
    m.start({1});
    ASSERT_TRUE(eventually([&] { return ended(1); }));
    EXPECT_EQ(m.downloads().get_download(1)->status, DownloadStatus::completed)
        << m.downloads().get_download(1)->error.value_or("");

    // Takes the site login away before the second download. Otherwise its pattern would match that
    // address too, and success would say nothing about the login written in the address.
    s.site_logins.clear();
    settings::apply_settings(*m.settings_snapshot(), s);
    auto written = record(2, "/file");
    written.url.replace(written.url.find("//") + 2, 0, "ann:secret@");
    // A name of its own keeps the second download clear of the file that the first one has just
    // saved.
    written.file_name = "second.bin";
    add(written);
    m.start({2});
    ASSERT_TRUE(eventually([&] { return ended(2); }));
    EXPECT_EQ(m.downloads().get_download(2)->status, DownloadStatus::completed)
        << m.downloads().get_download(2)->error.value_or("");
}

// Saved ranges meet a server that no longer serves ranges: the run starts again from the first
// byte with one connection, and the download still completes.
TEST_F(LifecycleTest, serverThatRefusesRangesGetsOneConnectionFromTheStart)
{
    auto const file = Resource::generated(256 << 10);
    server.route("/file",
                 [&](auto const& request) { return serve_resource(request, file, ServeOptions{.ranges = false}); });
    std::filesystem::create_directories(download_dir());
    auto const part = download_dir() / "file.bin.zorvpart";
    // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
    // before the manager looks for them. Their number must agree with the record's downloaded
    // field and with the saved ranges.
    std::ofstream{part, std::ios::binary} << file.slice(0, 1000);
    auto r = record(1, "/file");
    r.size = file.size();
    r.resumable = true;
    r.temp_path = part.string();
    r.downloaded = 1000;
    {
        // The inner scope closes this store before the manager opens the same database.
        auto db = store::Store::open(data_dir() / "zorv.db");
        ASSERT_TRUE(db);
        // Range ends are inclusive. For 262,144 bytes half is 131,072, so the ranges are 0 to
        // 131,071 and 131,072 to 262,143, meeting without a gap or an overlap. Only the first has
        // progress, its 1000 bytes being those in the partial file.
        auto const half = static_cast<std::int64_t>(file.size() / 2);
        db->commit_progress(r, {{.start = 0, .end = half - 1, .downloaded = 1000},
                                {.start = half, .end = static_cast<std::int64_t>(file.size()) - 1, .downloaded = 0}});
    }
    auto& m = open();
    m.start({1});
    // Waits for any end, not just for completion. If the download fails, the next assertion can
    // then print its error instead of the wait running out without a reason.
    ASSERT_TRUE(eventually([&] { return !running(1) && status(1) != DownloadStatus::connecting; }));
    auto const done = *m.downloads().get_download(1);
    ASSERT_EQ(done.status, DownloadStatus::completed) << done.error.value_or("");
    EXPECT_TRUE(zorv::test::read_bytes(manager::save_path(done)) == file.bytes());
    auto const log = m.downloads().download_detail(1)->log;
    auto const restarts = std::count_if(log.begin(), log.end(), [](std::string const& line) {
        return line.ends_with("Restarting with a single connection: the server does not accept ranged requests");
    });
    // Exactly one line: the restart is decided once for the run, not once for each of the two
    // saved ranges.
    EXPECT_EQ(restarts, 1);
}

// A queue's start continues the saved ranges wherever it is made. Made off the runtime's workers
// (a queue step), the start reads the ranges and makes the source itself; made on a worker (the
// scheduler's tick), it leaves them to the download's task, and nothing waits on the store there.
TEST_F(LifecycleTest, queueStartContinuesSavedRangesOnAndOffTheWorkers)
{
    auto const file = Resource::generated(256 << 10);
    for (auto const* path : {"/a", "/b"}) {
        server.route(path, [&](auto const& request) { return serve_resource(request, file); });
    }
    std::filesystem::create_directories(download_dir());
    // Prepares one interrupted download: a partial file of 1000 bytes and a record that agrees
    // with it. For "/a" the leading slash is cut off, giving a.zorvpart and a.bin, so the two
    // downloads share no file.
    auto const saved = [&](std::uint64_t id, std::string const& path) {
        auto const part = download_dir() / (path.substr(1) + ".zorvpart");
        std::ofstream{part, std::ios::binary} << file.slice(0, 1000);
        auto r = record(id, path);
        r.file_name = path.substr(1) + ".bin";
        r.status = DownloadStatus::stopped;
        r.size = file.size();
        r.resumable = true;
        r.temp_path = part.string();
        r.downloaded = 1000;
        return r;
    };
    auto const a = saved(1, "/a");
    auto const b = saved(2, "/b");
    {
        auto db = store::Store::open(data_dir() / "zorv.db");
        ASSERT_TRUE(db);
        for (auto const& r : {a, b}) {
            db->commit_progress(r,
                                {{.start = 0, .end = static_cast<std::int64_t>(file.size()) - 1, .downloaded = 1000}});
        }
    }
    auto& m = open();
    // The count covers the whole process and may already be above zero because of earlier tests,
    // so it is taken as a baseline and compared at the end.
    auto const violations = zorv_platform::blocking_violations_anywhere();
    // This call is made from the test's own thread, which is not one of the runtime's workers, and
    // so covers the first of the two ways to start.
    m.start_download(1, std::string{"main"});
    // Makes the second start from inside a task, which puts it on a worker. The captured reference
    // lives in the closure object and not in the coroutine's frame, so the callable itself is
    // handed to spawn rather than a task already made from it.
    auto on_worker = [&m]() -> zorv_core::rt::Task<> {
        m.start_download(2, std::string{"main"});
        co_return;
    };
    // Waits only until the start has been made. The download goes on by itself, and its end is
    // awaited separately below.
    runtime.spawn(std::move(on_worker)).wait();
    ASSERT_TRUE(eventually([&] { return ended(1) && ended(2); }));
    // Unchanged means that neither start, nor the transfers after them, did blocking work on a
    // thread where that is forbidden.
    EXPECT_EQ(zorv_platform::blocking_violations_anywhere(), violations);
    for (auto const id : {1U, 2U}) {
        auto const done = *m.downloads().get_download(id);
        ASSERT_EQ(done.status, DownloadStatus::completed) << id << ": " << done.error.value_or("");
        EXPECT_TRUE(zorv::test::read_bytes(manager::save_path(done)) == file.bytes()) << id;
    }
    // Covers both downloads at once: a start that lost its saved ranges would ask for the file
    // from byte 0.
    for (auto const& request : server.requests()) {
        EXPECT_NE(request.header("range").value_or("bytes=0-"), "bytes=0-") << request.path();
    }
}

// The record claims 500 bytes in a partial file that was never created. Continuing at byte 500
// would leave a hole at the beginning of the file, so the run has to drop the claim, say so once
// in its log and ask for everything.
TEST_F(LifecycleTest, progressWithoutItsPartialFileStartsOverWithALogLine)
{
    auto const file = Resource::generated(64 << 10);
    server.route("/file", [&](auto const& request) { return serve_resource(request, file); });
    auto& m = open();
    auto r = record(1, "/file");
    r.size = file.size();
    r.resumable = true;
    r.temp_path = (download_dir() / "gone.zorvpart").string();
    r.downloaded = 500;
    add(r);
    m.start({1});
    ASSERT_TRUE(eventually([&] { return status(1) == DownloadStatus::completed && !running(1); }));
    auto const log = m.downloads().download_detail(1)->log;
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](std::string const& line) {
                                return line.ends_with(" Previous progress cannot be resumed; starting over");
                            }),
              1);
    // The first request is the one that matters, since it shows where the run began. Later ones
    // may ask for other parts.
    EXPECT_EQ(server.requests().at(0).header("range"), "bytes=0-");
}

// A download deleted while its transfer runs leaves nothing behind when the transfer ends: no
// partial file, no record, no event, no queue step.
TEST_F(LifecycleTest, downloadDeletedWhileRunningLeavesNoTrace)
{
    auto const file = Resource::generated(128 << 10);
    server.route("/file", [&](auto const& request) {
        auto reply = serve_resource(request, file);
        // At 64 KiB/s the 128 KiB take about two seconds over one connection, which leaves time to
        // delete the record in the middle of the transfer.
        reply.bytes_per_second = 64 << 10;
        return reply;
    });
    std::atomic<int> queue_steps{0};
    auto o = options();
    // Stands in for the queues: counts the ends it hears of.
    struct Steps final : manager::ManagerCore::DownloadObserver {
        explicit Steps(std::atomic<int>& count) : count(count) {}
        void download_ended(std::uint64_t, End) override { ++count; }
        // Refers to the counter in the test body, which is declared before the manager is opened
        // so that late calls from a run still find it.
        std::atomic<int>& count;
    };
    struct Observe final : manager::OpeningStep {
        explicit Observe(std::atomic<int>& steps) : steps(steps) {}
        void attached(manager::QueueHost& host) override { host.observe(std::make_shared<Steps>(steps)); }
        std::atomic<int>& steps;
    };
    // The observer is registered through the opening options, so it is in place before any
    // download can start.
    o.attach = std::make_shared<Observe>(queue_steps);
    auto opened = try_open(o);
    ASSERT_TRUE(opened);
    // The options differ from the fixture's usual ones, so the steps around opening are done by
    // hand: the manager, its parts and the event receiver are stored in the fixture, where its
    // helpers look for them.
    mgr = opened->manager;
    keep_parts(*opened);
    receiver.emplace(std::move(opened->events));
    auto& m = *mgr;
    auto r = record(1, "/file");
    r.max_connections = 1;
    add(r);
    m.start({1});
    std::filesystem::path part;
    ASSERT_TRUE(eventually([&] {
        auto const now = m.downloads().get_download(1);
        // The temp path may be set before the file exists, and a deletion that early would prove
        // nothing about cleaning up. The path is copied because the record holding it is about to
        // be erased.
        if (now && now->temp_path && std::filesystem::exists(*now->temp_path)) {
            part = *now->temp_path;
        }
        return !part.empty();
    }));
    // Takes the download out and notes its id as removed in one step under with_state, so that the
    // running transfer cannot see one change without the other.
    m.with_state([](manager::ManagerCore::State& s) {
        s.downloads.erase(1);
        s.removed.push_back(1);
    });
    ASSERT_TRUE(eventually([&] {
        // Both conditions are needed before the absence of events and queue steps can be checked:
        // while the run is still listed, it could yet report its end.
        return !std::filesystem::exists(part) &&
               m.with_state([](manager::ManagerCore::State& s) { return s.running.empty(); });
    }));
    EXPECT_EQ(queue_steps.load(), 0);
    auto const seen = events();
    EXPECT_TRUE(only<ManagerEvent::DownloadCompleted>(seen).empty());
    EXPECT_TRUE(only<ManagerEvent::DownloadFailed>(seen).empty());
    // Allows either no row at all or a row that is not completed. The erase above was made
    // directly in the state, so what counts is that the ending transfer did not save a completed
    // record.
    EXPECT_TRUE(m.store().load_downloads().empty() ||
                m.store().load_downloads().at(0).status != DownloadStatus::completed);
}

// A download whose file is already at the target is saved under a free name unless the
// settings say to overwrite.
TEST_F(LifecycleTest, finishedFileNeverReplacesAnotherUnlessToldTo)
{
    auto const file = Resource::text("new contents");
    server.route("/file", [&](auto const& request) { return serve_resource(request, file); });
    auto& m = open();
    std::filesystem::create_directories(download_dir());
    // A file that no row knows about, so the name has to be found taken on disk and not in the
    // list.
    std::ofstream{download_dir() / "file.bin"} << "old";
    auto r = record(1, "/file");
    r.name_locked = true;
    add(r);
    m.start({1});
    ASSERT_TRUE(eventually([&] { return status(1) == DownloadStatus::completed && !running(1); }));
    // The record must follow the name really used, or the row would point at the older file.
    EXPECT_EQ(m.downloads().get_download(1)->file_name, "file (1).bin");
    EXPECT_EQ(zorv::test::read_bytes(download_dir() / "file.bin"), "old");
    EXPECT_EQ(zorv::test::read_bytes(download_dir() / "file (1).bin"), "new contents");
}

TEST_F(LifecycleTest, startIsRefusedWithoutAnyTrace)
{
    server.route("/slow", [](auto const&) {
        Reply reply = Reply::text(200, "x");
        // Holding back the response head for 30 s keeps a started run busy for as long as the
        // checks need, without any real transfer.
        reply.head_delay = 30s;
        return reply;
    });
    auto& m = open();
    add(record(1, "/slow"));
    auto completed = record(2, "/slow");
    completed.status = DownloadStatus::completed;
    add(completed);
    m.start({1});
    ASSERT_TRUE(running(1));
    // Takes the events of the first start out of the way, so that the loop's check for
    // DownloadStarted sees only what the refused starts might add.
    ASSERT_TRUE(eventually([&] { return !events().empty(); }));

    // The two functions set up and undo a state of the whole manager. They are empty where the
    // download itself is the reason for the refusal.
    struct Case {
        char const* what;
        std::uint64_t id;
        std::function<void()> before;
        std::function<void()> after;
    };
    // Id 9 has no record, so the comparison there is between two empty results. Id 3 is stopped by
    // nothing of its own, so its refusals come from the manager's state alone.
    Case const cases[] = {
        {"missing", 9, [] {}, [] {}},
        {"completed", 2, [] {}, [] {}},
        {"running", 1, [] {}, [] {}},
        {"paused", 3, [&] { m.set_paused(true); }, [&] { m.set_paused(false); }},
        {"shutting down", 3, [&] { m.set_shutting_down(true); }, [&] { m.set_shutting_down(false); }},
    };
    add(record(3, "/slow"));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        auto const before = m.downloads().get_download(c.id);
        m.start_download(c.id);
        // The whole record is compared, so a refused start may not even touch the status or the
        // time of the last try.
        EXPECT_EQ(m.downloads().get_download(c.id), before);
        EXPECT_TRUE(only<ManagerEvent::DownloadStarted>(events()).empty());
        // Undone before the next case: if the pause stayed on, the shutting-down case would pass
        // because of it.
        c.after();
    }
    EXPECT_FALSE(running(3));

    m.stop_all();
    ASSERT_TRUE(eventually([&] { return !running(1); }));
    EXPECT_EQ(status(1), DownloadStatus::stopped);
    // The refusal outlasts stop_all itself. Neither paused nor shutting down was left set by the
    // loop, so this start is turned away because of that call.
    m.start_download(3);
    EXPECT_FALSE(running(3));
}

// What a start gives the run: the connection count within 1..32, the speed limit (a stored 0
// still limits), and a separator after the log lines of earlier runs.
TEST_F(LifecycleTest, startSetsTheRunFromTheRecord)
{
    server.route("/slow", [](auto const&) {
        Reply reply = Reply::text(200, "x");
        reply.head_delay = 30s;
        return reply;
    });
    auto& m = open();
    struct Case {
        std::uint32_t connections;
        std::optional<std::uint64_t> speed_limit;
        std::uint32_t run_connections;
        std::uint64_t rate;
    };
    // Counts are clamped, 0 to 1 and 100 to 32. Limits are in KiB/s and rates in bytes: 300 gives
    // 300 * 1024 = 307,200, while a stored 0 is raised to 1 and gives 1024. Without a limit the
    // rate is 0, which means unlimited.
    Case const cases[] = {{0, std::nullopt, 1, 0}, {100, 0, 32, 1024}, {5, 300, 5, 307200}, {32, 1, 32, 1024}};
    std::uint64_t id = 10;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.connections);
        auto r = record(++id, "/slow");
        r.max_connections = c.connections;
        r.speed_limit = c.speed_limit;
        add(r);
        m.start({id});
        // The run is copied out of the state so that its values can be checked outside with_state.
        // It is there as soon as start returns, with no waiting.
        auto const run = m.with_state([&](manager::ManagerCore::State& s) { return s.downloads.at(id).run; });
        ASSERT_TRUE(run);
        EXPECT_EQ(run->connection_limit.load(), c.run_connections);
        EXPECT_EQ(run->limiter.rate(), c.rate);
        auto const started = *m.downloads().get_download(id);
        EXPECT_EQ(started.status, DownloadStatus::connecting);
        EXPECT_TRUE(started.last_try_at);
        // Each run is ended before the next case, so the cases do not overlap.
        m.pause({id});
        ASSERT_TRUE(eventually([&] { return !running(id); }));
    }

    // The log of the paused run is the entry's now; the next run begins after a separator.
    auto const first_lines = m.downloads().download_detail(id)->log.size();
    ASSERT_GT(first_lines, 0u);
    m.start({id});
    auto const run = m.with_state([&](manager::ManagerCore::State& s) { return s.downloads.at(id).run; });
    auto const lines = run->log.lines();
    ASSERT_GT(lines.size(), first_lines);
    // The earlier lines take the indexes 0 to first_lines - 1, so with three of them the separator
    // is at index 3. The size check above keeps this access in range.
    EXPECT_EQ(lines[first_lines], "\u2014");
    m.pause({id});
    ASSERT_TRUE(eventually([&] { return !running(id); }));
}

TEST_F(LifecycleTest, pauseParksQueuedAndFailedDownloadsAndResumeAllStartsThem)
{
    server.route("/slow", [](auto const&) {
        Reply reply = Reply::text(200, "x");
        reply.head_delay = 30s;
        return reply;
    });
    auto& m = open();
    struct Case {
        DownloadStatus stored;
        DownloadStatus after_pause;
    };
    Case const cases[] = {{DownloadStatus::queued, DownloadStatus::stopped},
                          {DownloadStatus::failed, DownloadStatus::stopped},
                          {DownloadStatus::completed, DownloadStatus::completed},
                          {DownloadStatus::stopped, DownloadStatus::stopped}};
    std::uint64_t id = 0;
    for (auto const& c : cases) {
        auto r = record(++id, "/slow");
        r.status = c.stored;
        add(r);
    }
    // Adding the records marked them as changed. Taking those marks away leaves the pause as the
    // source of the rows awaited below.
    m.downloads().take_changed();
    // Id 99 has no record: pausing it must neither fail nor keep the other ids from being handled.
    std::vector<std::uint64_t> ids{1, 2, 3, 4, 99};
    m.pause(ids);
    // Read right after the pause without waiting, so the new statuses must be in the store by the
    // time pause returns.
    auto const stored = m.store().load_downloads();
    for (std::uint64_t i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(status(i), cases[i - 1].after_pause);
    }
    EXPECT_EQ(stored.at(0).status, DownloadStatus::stopped);
    EXPECT_EQ(stored.at(1).status, DownloadStatus::stopped);
    // Every paused id is marked, whatever its state; the next tick sends the rows of those that
    // exist.
    std::set<std::uint64_t> sent;
    ASSERT_TRUE(eventually([&] {
        for (auto const& change : only<ManagerEvent::DownloadsChanged>(events())) {
            for (auto const& row : change.items) {
                sent.insert(row.id);
            }
        }
        return sent.size() >= 4;
    }));
    // The wait ends at four or more ids, so this exact comparison is what shows that no row was
    // sent for 99.
    EXPECT_EQ(sent, (std::set<std::uint64_t>{1, 2, 3, 4}));

    // The pause turned the failed download into a stopped one. It is set back by hand so that
    // resume_all meets a failed download as well as stopped and completed ones.
    m.with_state([&](manager::ManagerCore::State& s) { s.downloads.at(2).record.status = DownloadStatus::failed; });
    m.resume_all();
    EXPECT_TRUE(running(1));
    EXPECT_TRUE(running(2));
    EXPECT_FALSE(running(3));
    EXPECT_TRUE(running(4));
    m.stop_everything();
    ASSERT_TRUE(eventually([&] { return !running(1) && !running(2) && !running(4); }));
}

TEST_F(LifecycleTest, stopAndWaitReturnsOnceTheRunHasEnded)
{
    server.route("/slow", [](auto const&) {
        Reply reply = Reply::text(200, "x");
        reply.head_delay = 30s;
        return reply;
    });
    auto& m = open();
    add(record(1, "/slow"));
    m.start({1});
    // The pause only asks the run to stop and returns. Waiting for the end is the task of
    // stop_and_wait.
    m.pause({1});
    // A second owner, captured by the task, keeps the manager alive for as long as the coroutine
    // uses it.
    auto shared = mgr;
    auto wait = [shared]() -> zorv_core::rt::Task<bool> {
        co_await shared->stop_and_wait(1);
        // Read in the same task straight after the wait, so the run gets no extra time in which to
        // end unnoticed.
        co_return shared->with_state([](manager::ManagerCore::State& s) { return s.downloads.at(1).running(); });
    };
    EXPECT_FALSE(runtime.spawn(wait).wait());
}

TEST_F(LifecycleTest, allEndedWaitsForEveryRunAndGivesUpAtItsLimit)
{
    server.route("/slow", [](auto const&) {
        Reply reply = Reply::text(200, "x");
        reply.head_delay = 30s;
        return reply;
    });
    auto& m = open();
    add(record(1, "/slow"));
    add(record(2, "/slow"));
    m.start({1, 2});
    auto shared = mgr;
    // Builds a separate callable for each limit. The outer function only stores the values, and
    // the inner one is the coroutine that waits.
    auto wait = [shared](std::chrono::milliseconds limit) {
        return [shared, limit]() -> zorv_core::rt::Task<bool> { co_return co_await shared->all_ended(limit); };
    };
    // Nothing asked them to stop: the limit passes first.
    EXPECT_FALSE(runtime.spawn(wait(50ms)).wait());
    // Running out of time only ends the wait; the runs themselves are left alone.
    EXPECT_TRUE(running(1) && running(2));
    m.stop_all();
    // The limit is an upper bound and not a sleep: the wait returns as soon as both runs have
    // ended.
    EXPECT_TRUE(runtime.spawn(wait(30'000ms)).wait());
    EXPECT_FALSE(running(1));
    EXPECT_FALSE(running(2));
    EXPECT_TRUE(m.downloads().idle());
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST_F(LifecycleTest, openingStopsInterruptedDownloadsAndCountsIdsOn)
{
    {
        auto db = store::Store::open(data_dir() / "zorv.db");
        ASSERT_TRUE(db);
        struct Stored {
            std::uint64_t id;
            DownloadStatus status;
        };
        // The ids have a gap, so counting rows would give 4 as the next id, while continuing from
        // the highest gives 8.
        for (auto const& s : {Stored{1, DownloadStatus::downloading}, Stored{2, DownloadStatus::failed},
                              Stored{7, DownloadStatus::queued}}) {
            auto r = record(s.id, "/x");
            r.status = s.status;
            db->save_download(r);
        }
    }
    auto& m = open();
    // Downloading and queued belong to a session that is over, so both become stopped. A failure
    // is a final result and stays.
    EXPECT_EQ(status(1), DownloadStatus::stopped);
    EXPECT_EQ(status(2), DownloadStatus::failed);
    EXPECT_EQ(status(7), DownloadStatus::stopped);
    // In memory only: the stored rows keep their statuses until they are next saved.
    EXPECT_EQ(m.store().load_downloads().at(0).status, DownloadStatus::downloading);
    EXPECT_EQ(m.with_state([](manager::ManagerCore::State& s) { return s.next_id; }), 8u);
    EXPECT_FALSE(running(1));
}

TEST_F(LifecycleTest, nextIdPassesAnUnreadableRowAndStartsAtOne)
{
    auto o = options();
    // A folder of its own, so that the empty store is checked apart from the one filled below.
    o.data_dir = temp / "empty";
    auto empty = try_open(o);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->manager->with_state([](manager::ManagerCore::State& s) { return s.next_id; }), 1u);

    {
        auto db = store::Store::open(data_dir() / "zorv.db");
        ASSERT_TRUE(db);
        db->save_download(record(3, "/x"));
    }
    {
        // Opened below the store's own interface, which takes only proper records and could not
        // write this broken row.
        auto raw = zorv_core::sqlite::Connection::open((data_dir() / "zorv.db").string(),
                                                       zorv_core::sqlite::OpenMode::ReadWrite);
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->exec("INSERT INTO downloads (id, data) VALUES (12, 'not a record')").has_value());
    }
    auto& m = open();
    EXPECT_EQ(m.downloads().list_rows().size(), 1u);
    // The broken row is not listed but still occupies id 12. Counting from the readable row would
    // give 4 and lead back to 12 later, so the next id is 13.
    EXPECT_EQ(m.with_state([](manager::ManagerCore::State& s) { return s.next_id; }), 13u);
}

TEST_F(LifecycleTest, unreadableSettingsGiveDefaultsAndAreKeptAside)
{
    {
        auto db = store::Store::open(data_dir() / "zorv.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->kv_set("settings", "{not json"));
    }
    auto& m = open();
    // The defaults are normalized before comparing, because the opening does so with the settings
    // it hands out. Plain defaults could differ from them.
    auto const defaults = [] {
        auto s = settings::Settings::defaults();
        s.normalize();
        return s;
    }();
    EXPECT_EQ(m.settings(), defaults);
    // The unreadable text is copied under a second key and also left in its old place, so opening
    // alone destroys nothing that the user had stored.
    EXPECT_EQ(m.store().kv_get("settings.bad"), "{not json");
    EXPECT_EQ(m.store().kv_get("settings"), "{not json");
    ASSERT_NE(m.settings_snapshot(), nullptr);
}

TEST_F(LifecycleTest, storedSpeedLimitTakesEffectAtOpening)
{
    struct Case {
        bool enabled;
        std::uint64_t kib;
        std::uint64_t rate;
    };
    // 300 KiB/s gives 307,200 bytes per second. Here 0 means no limit even when enabled, unlike
    // the limit of a single download, where a stored 0 becomes 1024. A disabled limit gives 0 too.
    Case const cases[] = {{true, 300, 307200}, {true, 0, 0}, {false, 300, 0}};
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(n);
        auto s = settings::Settings::defaults();
        s.speed_limit_enabled = c.enabled;
        s.speed_limit = c.kib;
        auto o = options();
        // Each case gets its own folder, named 0, 1 and 2, so no case reads the settings of the
        // one before.
        o.data_dir = temp / std::to_string(n++);
        {
            auto db = store::Store::open(o.data_dir / "zorv.db");
            ASSERT_TRUE(db);
            ASSERT_TRUE(db->kv_set("settings", zorv_core::json::to_text(s)));
        }
        auto opened = try_open(o);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->manager->progress_sink().global_limiter().rate(), c.rate);
        // The figure is kept even when the limit is off, so switching it on again brings back the
        // user's value.
        EXPECT_EQ(opened->manager->settings().speed_limit, c.kib);
    }
}

TEST_F(LifecycleTest, secondManagerOnTheSameFolderIsRefused)
{
    open();
    auto second = try_open(options());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Zorv is already running");

    auto o = options();
    o.data_dir = temp / "unguarded";
    // Without the single-instance rule no lock file is made, so the folder can be opened again
    // without being refused.
    o.single_instance = false;
    ASSERT_TRUE(try_open(o));
    ASSERT_TRUE(try_open(o));
    EXPECT_FALSE(std::filesystem::exists(o.data_dir / "zorv.lock"));
}

TEST_F(LifecycleTest, dataFolderThatCannotBeMadeFailsTheOpening)
{
    // A regular file stands where a parent folder is needed, so the data folder below it cannot be
    // created.
    std::ofstream{temp / "file"} << "x";
    auto o = options();
    o.data_dir = temp / "file" / "data";
    EXPECT_FALSE(try_open(o));
}

// ---------------------------------------------------------------------------------------------
// Resumption after a restart

class RestartTest : public zorv::test::OpenedManagerTest {
protected:
    // Every download in these tests uses this route. The head is held back for 30 s, so a run that
    // was started is still there when running() is asked.
    void SetUp() override
    {
        server.route("/slow", [](auto const&) {
            Reply reply = Reply::text(200, "x");
            reply.head_delay = 30s;
            return reply;
        });
    }

    // Stores records with the given statuses and the restart list, then opens.
    manager::ManagerCore& open_with(std::vector<std::pair<std::uint64_t, DownloadStatus>> const& stored,
                                    std::optional<std::string> restart_list,
                                    std::optional<std::string> lock_list = std::nullopt)
    {
        {
            auto db = store::Store::open(data_dir() / "zorv.db");
            // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used
            // in a function that returns a reference.
            EXPECT_TRUE(db);
            for (auto const& [id, s] : stored) {
                auto r = record(id, "/slow");
                r.status = s;
                db->save_download(r);
            }
            // No value leaves the key out altogether, which is a different case from storing an
            // empty list.
            if (restart_list) {
                db->kv_set(restart::RestartKey, *restart_list);
            }
            if (lock_list) {
                db->kv_set(restart::ServiceLockKey, *lock_list);
            }
        }
        return open();
    }
};

TEST_F(RestartTest, emptyOrMissingListsWriteNothing)
{
    // An object without lists, one with two empty lists, and text that is not JSON: three ways of
    // having nothing to resume.
    for (auto const* text : {"{}", R"({"downloads":[],"queues":[]})", "garbage"}) {
        SCOPED_TRACE(text);
        auto db = store::Store::open(temp / text / "zorv.db");
        ASSERT_TRUE(db);
        db->kv_set(restart::RestartKey, text);
        // The core is built directly instead of through the fixture's opening, so the call below
        // is the only one that handles the list.
        auto const idle =
            std::make_shared<manager::ManagerCore>(std::move(*db), [] { return settings::Settings::defaults(); });
        zorv_core::restart::ResumeLists lists{idle->store()};
        restart::resume_after_start(lists, idle->store(), idle->downloads(), *manager::faces_of(idle).runs);
        // The text must be exactly as stored. Even an empty list is not rewritten in another form,
        // and unreadable text is left in place.
        EXPECT_EQ(idle->store().kv_get(restart::RestartKey), text);
    }
    auto& m = open_with({{1, DownloadStatus::stopped}}, std::nullopt);
    EXPECT_FALSE(m.store().kv_get(restart::RestartKey));
    EXPECT_FALSE(running(1));
}

TEST_F(RestartTest, listedStoppedAndFailedDownloadsStartAndTheRestAreDropped)
{
    auto& m = open_with({{1, DownloadStatus::stopped},
                         {2, DownloadStatus::failed},
                         {3, DownloadStatus::completed},
                         {4, DownloadStatus::stopped}},
                        R"({"downloads":[1,2,3,9],"queues":[]})");
    // The starts are made while the manager opens, so they can be checked at once. Of the ids
    // listed, 1 and 2 start, 3 is already completed and 9 has no record; 4 could start but is not
    // listed.
    EXPECT_TRUE(running(1));
    EXPECT_TRUE(running(2));
    EXPECT_FALSE(running(3));
    EXPECT_FALSE(running(4));
    // Those that started and those that were dropped both leave the list, so a later opening does
    // not start them again.
    EXPECT_EQ(m.store().kv_get(restart::RestartKey), R"({"downloads":[],"queues":[]})");
    m.stop_all();
}

TEST_F(RestartTest, downloadThatCannotStartIsKeptForLater)
{
    auto& m =
        open_with({{1, DownloadStatus::stopped}, {2, DownloadStatus::stopped}}, R"({"downloads":[2,1],"queues":[]})");
    m.stop_all();
    ASSERT_TRUE(eventually([&] { return !running(1) && !running(2); }));
    // Nothing can start after stop_all: both stay listed, in the list's order.
    auto const kept =
        restart::resume_downloads(m.downloads(), *faces.runs, {.downloads = {2, 1}, .queues = {}}, "restart");
    // The order is 2, 1 as given, not sorted by id, so a later attempt starts them in the same
    // order.
    EXPECT_EQ(kept.downloads, (std::vector<std::uint64_t>{2, 1}));
}

TEST_F(RestartTest, listFoundUnderTheServiceLockMovesToItsList)
{
    {
        auto db = store::Store::open(data_dir() / "zorv.db");
        ASSERT_TRUE(db);
        db->save_download(record(1, "/slow"));
        db->save_download(record(2, "/slow"));
    }
    auto& m = open();
    // With the manager paused nothing can start, so the ids remain in the list and have to be
    // moved instead of being used up.
    m.set_paused(true);
    m.store().kv_set(restart::RestartKey, R"({"downloads":[1,2],"queues":["main","q2"]})");
    m.store().kv_set(restart::ServiceLockKey, R"({"downloads":[2],"queues":["main"]})");
    restart::resume_after_start(*parts.resume_lists, m.store(), m.downloads(), *faces.runs);
    EXPECT_FALSE(running(1));
    EXPECT_EQ(m.store().kv_get(restart::RestartKey), "{}");
    // The entries already there come first and the missing ones are added behind: [2] joined with
    // [1,2] gives [2,1], as 2 is not repeated, and "main" is followed by "q2" in the same way.
    EXPECT_EQ(m.store().kv_get(restart::ServiceLockKey), R"({"downloads":[2,1],"queues":["main","q2"]})");
}

TEST_F(RestartTest, savingBeforeARestartListsOnlyWhatTheUserStarted)
{
    auto& m = open_with({{1, DownloadStatus::stopped}, {2, DownloadStatus::stopped}}, std::nullopt);
    // Answers for the queues with one that is running, so the saved list has a queue to name
    // without a real queue being set up.
    struct MainRuns final : manager::ManagerCore::DownloadObserver {
        std::vector<std::string> running_queues(manager::QueueRoom&) override { return {"main"}; }
    };
    m.observe(std::make_shared<MainRuns>());
    m.start({1});
    // Started for a queue, so it is left out of the saved downloads. The queue "main" is saved in
    // its place and stands for the work that it started.
    m.start_download(2, "main");
    restart::save_resume_list(m.store(), m.downloads(), *faces.runs);
    EXPECT_TRUE(m.shutting_down());
    EXPECT_EQ(m.store().kv_get(restart::RestartKey), R"({"downloads":[1],"queues":["main"]})");
    // No pause is called here: saving the list also asks the runs to stop, and the test waits for
    // them before it ends.
    ASSERT_TRUE(eventually([&] { return !running(1) && !running(2); }));
}

}  // namespace
