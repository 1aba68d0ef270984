// The synchronisation queue's check of one item against the loopback server: which answers
// leave a download alone, and how a changed one is cleared and downloaded again, alone and
// through the queue's schedule.
#include "core/queues/sync_check.hpp"
#include "core/http/clients.hpp"
#include "core/http/source.hpp"
#include "core/queues/queue_control.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using zorv::test::eventually;
using zorv::test::Reply;
using zorv::test::Resource;
using zorv::test::ServeOptions;
namespace http = zorv_core::http;
namespace http_source = zorv_core::http_source;
namespace manager = zorv_core::manager;
namespace queues = zorv_core::queues;
namespace rt = zorv_core::rt;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using queues::SyncOutcome;
using store::DownloadStatus;

// Asks the server as a download's first request does and reads the size off the answer; the
// body is dropped unread. Every request it was given is kept.
struct LoopbackProbe {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<queues::SyncRequest>> seen = std::make_shared<std::vector<queues::SyncRequest>>();
    std::shared_ptr<std::optional<std::string>> warning = std::make_shared<std::optional<std::string>>();

    queues::SyncProbe probe() const
    {
        return
            [*this](manager::QueueHost&, queues::SyncRequest request) -> rt::Task<zorv::Expected<queues::SyncAnswer>> {
                {
                    std::lock_guard lock{*mutex};
                    seen->push_back(request);
                }
                auto made = http::make_client(settings::Settings{}, {});
                if (!made) {
                    co_return zorv::unexpected(made.error());
                }
                http_source::RequestData data;
                data.url = request.url;
                data.cookies = request.cookies;
                data.client = made->client;
                http_source::HttpSource source{std::move(data)};
                auto answer = co_await source.open();
                if (!answer) {
                    co_return zorv::unexpected(answer.error().text());
                }
                co_return queues::SyncAnswer{.size = answer->size, .warning = *warning};
            };
    }
    std::vector<queues::SyncRequest> requests() const
    {
        std::lock_guard lock{*mutex};
        return *seen;
    }
};

class SyncCheckTest : public zorv::test::OpenedManagerTest {
protected:
    SyncCheckTest()
    {
        // The handler keeps what it serves alive: it may still answer while the fixture goes.
        server.route("/file", [served = served](auto const& request) {
            std::lock_guard lock{served->mutex};
            auto reply = serve_resource(request, served->file, ServeOptions{.ranges = served->sized});
            reply.omit_content_length = !served->sized;
            return reply;
        });
        server.route("/gone", [](auto const&) { return Reply::not_found(); });
    }

    // Without ranges and a length the answer names no size.
    void serve(Resource next, bool sized = true)
    {
        std::lock_guard lock{served->mutex};
        served->file = std::move(next);
        served->sized = sized;
    }

    // A download that completed earlier with `bytes` in its place; its record says `size`.
    store::DownloadRecord completed(std::uint64_t id, std::string const& path, std::string const& bytes)
    {
        auto r = record(id, path);
        r.file_name = "file" + std::to_string(id) + ".bin";
        r.status = DownloadStatus::completed;
        r.size = bytes.size();
        r.downloaded = bytes.size();
        r.completed_at = 1;
        r.etag = "\"old\"";
        std::filesystem::create_directories(download_dir());
        std::ofstream{manager::save_path(r), std::ios::binary} << bytes;
        return r;
    }

    SyncOutcome check(std::uint64_t id)
    {
        auto task = queues::sync_item_task(faces.queue_host, id, probe.probe());
        return runtime.spawn(std::move(task)).wait();
    }

    struct Served {
        std::mutex mutex;
        Resource file = Resource::generated(64 << 10);
        bool sized = true;
    };
    std::shared_ptr<Served> served = std::make_shared<Served>();
    Resource const file = served->file;  // what is served unless a test serves another
    LoopbackProbe probe;
};

// A completed file whose server now has another size: the old file goes, the record starts
// over and the new file is downloaded into the same place. The probe sends the request headers
// the download had (referrer, cookies, user agent) but leaves its login out.
TEST_F(SyncCheckTest, changedSizeDownloadsTheFileAgain)
{
    auto& m = open();
    auto r = completed(1, "/file", std::string(1000, 'o'));
    r.referer = "http://page.example/";
    r.cookies = "a=1";
    r.user_agent = "agent/1";
    r.user = "someone";
    r.post_data = "x=1";
    add(r);
    m.store().commit_progress(r, {{.start = 0, .end = 999, .downloaded = 1000}});
    zorv::test::LogCapture log{"zorv_core::queues"};

    auto const outcome = check(1);
    EXPECT_EQ(outcome.kind, SyncOutcome::Kind::restarted) << outcome.reason;
    EXPECT_TRUE(log.has(spdlog::level::info, "sync queue: file1.bin changed on the server, downloading again"))
        << log.dump();
    EXPECT_EQ(probe.requests(),
              (std::vector<queues::SyncRequest>{
                  {.url = r.url, .referer = r.referer, .cookies = r.cookies, .user_agent = r.user_agent}}));

    ASSERT_TRUE(eventually([&] { return status(1) == DownloadStatus::completed && !running(1); }));
    auto const done = *m.downloads().get_download(1);
    EXPECT_EQ(done.size, file.size());
    EXPECT_NE(done.etag, r.etag);
    EXPECT_TRUE(zorv::test::read_bytes(manager::save_path(done)) == file.bytes());
    // The server's answer named the new file ("file"); the old one is gone.
    EXPECT_FALSE(std::filesystem::exists(manager::save_path(r)));
    EXPECT_TRUE(m.store().load_segments(1).empty());
}

// What leaves a download untouched: no answer, an answer that is not the file, the same size, or
// no size while the file is still in place.
TEST_F(SyncCheckTest, answersThatLeaveTheDownloadAlone)
{
    struct Case {
        char const* name;
        char const* path;
        bool sized;
        std::optional<std::string> warning;
        SyncOutcome::Kind expected;
    };
    std::string const bytes = file.bytes();
    Case const cases[] = {
        {"the server answers 404", "/gone", true, std::nullopt, SyncOutcome::Kind::no_answer},
        {"an answer with a warning", "/file", false, "a web page", SyncOutcome::Kind::no_answer},
        {"the same size", "/file", true, std::nullopt, SyncOutcome::Kind::unchanged},
        {"no size, the file in place", "/file", false, std::nullopt, SyncOutcome::Kind::unchanged},
    };
    auto& m = open();
    std::uint64_t id = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        serve(file, c.sized);
        *probe.warning = c.warning;
        // The record's size differs from the server's in every case that reads no size.
        auto const r = completed(id, c.path, c.sized ? bytes : std::string(10, 'o'));
        add(r);
        EXPECT_EQ(check(id).kind, c.expected);
        EXPECT_EQ(m.downloads().get_download(id), r);
        EXPECT_EQ(zorv::test::read_bytes(manager::save_path(r)).size(), r.size.value());
    }
}

// A completed download whose file the user deleted counts as changed even when the server names
// no size; one that never completed is changed at every check: its partial file and saved ranges
// go and it starts from the first byte.
TEST_F(SyncCheckTest, missingFileOrUnfinishedDownloadStartsOver)
{
    serve(file, false);
    auto& m = open();
    auto const gone = completed(1, "/file", file.bytes());
    add(gone);
    std::filesystem::remove(manager::save_path(gone));

    auto unfinished = record(2, "/file");
    unfinished.file_name = "file2.bin";
    unfinished.status = DownloadStatus::stopped;
    unfinished.size = file.size();
    unfinished.downloaded = 100;
    unfinished.temp_path = (download_dir() / "file2.bin.zorvpart").string();
    std::ofstream{*unfinished.temp_path} << std::string(100, 'p');
    add(unfinished);
    m.store().commit_progress(unfinished, {{.start = 0, .end = std::nullopt, .downloaded = 100}});

    for (std::uint64_t id : {1u, 2u}) {
        SCOPED_TRACE(id);
        server.clear_requests();
        EXPECT_EQ(check(id).kind, SyncOutcome::Kind::restarted);
        ASSERT_TRUE(eventually([&] { return status(id) == DownloadStatus::completed && !running(id); }));
        EXPECT_TRUE(zorv::test::read_bytes(manager::save_path(*m.downloads().get_download(id))) == file.bytes());
        for (auto const& request : server.requests()) {
            EXPECT_EQ(request.header("range").value_or("bytes=0-"), "bytes=0-") << request.index;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(*unfinished.temp_path));
}

// While the service lock is on a changed download is not touched; a download deleted before its
// check ends it at once.
TEST_F(SyncCheckTest, pausedManagerAndDeletedDownloadAreLeftAlone)
{
    auto& m = open();
    auto const r = completed(1, "/file", std::string(10, 'o'));
    add(r);
    m.set_paused(true);
    auto const outcome = check(1);
    EXPECT_EQ(outcome.kind, SyncOutcome::Kind::refused);
    EXPECT_EQ(outcome.reason, queues::SyncPaused);
    EXPECT_EQ(m.downloads().get_download(1), r);
    EXPECT_TRUE(std::filesystem::exists(manager::save_path(r)));
    m.set_paused(false);

    EXPECT_EQ(check(7).kind, SyncOutcome::Kind::no_download);
    EXPECT_TRUE(probe.requests().size() == 1u);
}

// Through the queue: once the synchronisation queue runs, its schedule pass hands each item to
// the check given to the opening, which downloads the changed one again.
TEST_F(SyncCheckTest, runningSyncQueueChecksItsItems)
{
    auto o = options();
    o.scheduler_interval = 1h;  // the test drives the schedule
    o.sync_check = queues::sync_checker(probe.probe());
    auto opened = try_open(std::move(o));
    ASSERT_TRUE(opened) << opened.error();
    mgr = opened->manager;
    keep_parts(*opened);
    receiver.emplace(std::move(opened->events));
    add(completed(1, "/file", std::string(10, 'o')));
    add(completed(2, "/file", file.bytes()));
    auto& q = *parts.queues;
    q.set_queue({1, 2}, std::string{queues::SyncQueueId});
    q.start(std::string{queues::SyncQueueId});
    auto const same = mgr->downloads().get_download(2);

    q.schedule_tick();
    ASSERT_TRUE(eventually([&] { return probe.requests().size() == 2u; }));
    ASSERT_TRUE(eventually([&] {
        return mgr->downloads().get_download(1)->size == file.size() && status(1) == DownloadStatus::completed &&
               !running(1);
    }));
    EXPECT_EQ(mgr->downloads().get_download(2), same);
    // Checked items wait for their interval.
    q.schedule_tick();
    EXPECT_EQ(probe.requests().size(), 2u);
}

}  // namespace
