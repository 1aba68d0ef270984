// Whole transfers through the real HTTP source against the loopback server: every case checks the
// bytes that end up in the partial file against the server's.
#include "core/engine/run.hpp"
#include "core/base/rt.hpp"
#include "core/engine/run_context.hpp"
#include "core/http/client.hpp"
#include "core/http/source.hpp"
#include "core/manager/download_entry.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_folder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zorv::test::eventually;
using zorv::test::HttpServer;
using zorv::test::Reply;
using zorv::test::Resource;
using zorv::test::ServeOptions;
using zorv_core::engine::RunResult;
namespace engine = zorv_core::engine;
namespace manager = zorv_core::manager;
namespace rt = zorv_core::rt;
namespace segments = zorv_core::segments;

// The manager's side of a transfer, kept in memory.
class MemorySink final : public engine::ProgressSink {
public:
    // `runtime`, when given, is the one the transfers run on: a save on one of its workers is
    // counted as a fault.
    explicit MemorySink(std::filesystem::path part, rt::Runtime const* runtime = nullptr)
        : part_(std::move(part)), runtime_(runtime)
    {
    }

    // The starting ranges are saved with the answer, as the manager saves them.
    zorv::Expected<engine::FirstAnswer> apply_first_answer(std::uint64_t,
                                                           zorv_core::http_source::OpenAnswer const& answer,
                                                           segments::SegmentTable const& start) override
    {
        if (before_first_answer) before_first_answer();
        ++first_answers;
        engine::FirstAnswer taken{.part = part_};
        if (auto saved = save_progress(1, answer.size, start); !saved) taken.saved = std::move(saved);
        return taken;
    }
    zorv::Expected<void> save_progress(std::uint64_t, std::optional<std::uint64_t> size,
                                       segments::SegmentTable const& table) override
    {
        if (runtime_ != nullptr && runtime_->is_worker_thread()) {
            ++saves_on_workers;
        }
        if (fail_saves) {
            return zorv::unexpected(std::string{"database is locked"});
        }
        std::lock_guard lock{mutex_};
        saved = table;
        saved_size = size;
        ++saves;
        return {};
    }
    zorv_core::limiter::Limiter& global_limiter() override { return global_; }
    void count_traffic(std::uint64_t bytes) override { traffic += bytes; }

    segments::SegmentTable last_saved() const
    {
        std::lock_guard lock{mutex_};
        return saved;
    }

    // Runs first in `apply_first_answer`, on the job that takes the answer.
    std::function<void()> before_first_answer;
    std::atomic<int> first_answers{0};
    std::atomic<int> saves{0};
    std::atomic<int> saves_on_workers{0};
    std::atomic<bool> fail_saves{false};
    std::atomic<std::uint64_t> traffic{0};
    std::optional<std::uint64_t> saved_size;

private:
    std::filesystem::path part_;
    rt::Runtime const* runtime_;
    mutable std::mutex mutex_;
    segments::SegmentTable saved;
    zorv_core::limiter::Limiter global_;
};

using zorv::test::file_bytes;

// Lowers the process's file size limit (the soft one only, so that it can be raised again) and
// ignores SIGXFSZ, so that a write past `bytes` fails instead of ending the process; restores
// both when it goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) {
            return;
        }
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit const lowered{bytes, saved_.rlim_max};
        applied_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    FileSizeLimit(FileSizeLimit const&) = delete;
    FileSizeLimit& operator=(FileSizeLimit const&) = delete;
    ~FileSizeLimit()
    {
        if (previous_handler_ != SIG_ERR) {
            setrlimit(RLIMIT_FSIZE, &saved_);
            std::signal(SIGXFSZ, previous_handler_);
        }
    }

    bool applied() const { return applied_; }

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = SIG_ERR;
    bool applied_ = false;
};

class EngineRunTest : public testing::Test {
protected:
    std::shared_ptr<engine::DownloadRun> make_run(std::uint32_t connections = 8)
    {
        zorv_core::store::DownloadRecord record;
        record.max_connections = connections;
        return std::make_shared<engine::DownloadRun>(record, std::vector<std::string>{});
    }

    std::shared_ptr<zorv_core::http_source::HttpSource> source_for(std::string url,
                                                                   zorv_core::http_source::RequestData data = {})
    {
        data.url = std::move(url);
        data.client = zorv_core::http::Client::create({}).value();
        return std::make_shared<zorv_core::http_source::HttpSource>(std::move(data));
    }

    RunResult transfer(std::shared_ptr<zorv_core::http_source::RangeSource> source,
                       std::shared_ptr<engine::DownloadRun> run, engine::RunParams params = fast_params(),
                       std::optional<engine::ResumeState> resume = std::nullopt)
    {
        auto task = engine::run_http(std::move(source), sink, 1, params, std::move(run), std::move(resume), false);
        return runtime.spawn(std::move(task)).wait();
    }

    static engine::RunParams fast_params() { return {.retry_delay = 1s, .request_timeout = 10s, .max_retries = 3}; }

    std::string part_bytes() const { return file_bytes(folder / "file.bin.zorvpart"); }

    rt::Runtime runtime;
    zorv::test::TempFolder folder;
    MemorySink sink{folder / "file.bin.zorvpart", &runtime};
    HttpServer server;
};

TEST_F(EngineRunTest, honestServerGrowsConnectionsAndDeliversEveryByte)
{
    auto const file = Resource::generated(6 << 20);
    server.route("/file", [&](auto const& request) {
        auto reply = serve_resource(request, file, {.etag = "\"v1\""});
        reply.bytes_per_second = 6 << 20;  // slow enough for connections to be added
        return reply;
    });
    auto run = make_run(4);
    auto const result = transfer(source_for(server.url("/file")), run);
    ASSERT_EQ(result.kind, RunResult::Kind::finished) << result.text;
    EXPECT_EQ(result.total, file.size());
    EXPECT_EQ(part_bytes(), file.bytes());
    EXPECT_GT(server.connections_accepted(), 1u);
    EXPECT_LE(server.connections_accepted(), 8u);
    EXPECT_EQ(sink.saved_size, file.size());
    // The finished ranges come back for the completion to save.
    ASSERT_TRUE(result.ranges);
    EXPECT_TRUE(segments::all_finished(*result.ranges));
    EXPECT_EQ(segments::downloaded_total(*result.ranges), file.size());
    EXPECT_GE(sink.traffic.load(), file.size());  // a chunk cut short by a steal still counts as traffic
    auto const lines = run->log.lines();
    EXPECT_NE(lines.back().find("Download finished: 6291456 bytes"), std::string::npos);
}

TEST_F(EngineRunTest, faultyServersStillGiveTheRightBytes)
{
    struct Case {
        char const* name;
        // Given the request's number among all requests, the server's answer.
        std::function<Reply(zorv::test::ReceivedRequest const&, Resource const&, int)> serve;
    };
    Case const cases[] = {
        {"connections dropped mid-range",
         [](auto const& request, auto const& file, int n) {
             auto reply = serve_resource(request, file);
             if (n < 4) {
                 reply.drop_after = 300'000;
             }
             reply.bytes_per_second = 8 << 20;
             return reply;
         }},
        {"no ranges at all: one connection reads the whole file",
         [](auto const& request, auto const& file, int) { return serve_resource(request, file, {.ranges = false}); }},
        {"a shifted Content-Range is refused before a byte is written",
         [](auto const& request, auto const& file, int n) {
             ServeOptions options;
             if (n > 0 && n < 3) {
                 options.shift_range = 4096;
             }
             auto reply = serve_resource(request, file, options);
             reply.bytes_per_second = 8 << 20;
             return reply;
         }},
        {"503 with Retry-After, then the file",
         [](auto const& request, auto const& file, int n) {
             return n == 0 ? Reply::retry_after("1") : serve_resource(request, file);
         }},
        {"a body that ends early without a byte",
         [](auto const& request, auto const& file, int n) {
             auto reply = serve_resource(request, file);
             if (n == 0) {
                 reply.drop_after = 0;
             }
             return reply;
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zorv::test::TempFolder case_folder;
        MemorySink case_sink{case_folder / "file.bin.zorvpart"};
        auto const file = Resource::generated(3 << 20);
        std::atomic<int> requests{0};
        HttpServer case_server;
        case_server.route("/file", [&](auto const& request) { return c.serve(request, file, requests++); });
        auto task = engine::run_http(source_for(case_server.url("/file")), case_sink, 1, fast_params(), make_run(8),
                                     std::nullopt, false);
        auto const result = runtime.spawn(std::move(task)).wait();
        ASSERT_EQ(result.kind, RunResult::Kind::finished) << result.text;
        EXPECT_EQ(file_bytes(case_folder / "file.bin.zorvpart"), file.bytes());
    }
}

TEST_F(EngineRunTest, serverThatRefusesRangesLaterEndsTheRunAsRangesRefused)
{
    auto const file = Resource::generated(4 << 20);
    std::atomic<int> requests{0};
    server.route("/file", [&](auto const& request) {
        // The first answer is partial content; every later range gets the whole file.
        auto reply = serve_resource(request, file, {.ranges = requests++ == 0});
        reply.bytes_per_second = 4 << 20;
        return reply;
    });
    auto const result = transfer(source_for(server.url("/file")), make_run(4));
    EXPECT_EQ(result.kind, RunResult::Kind::ranges_refused);
    EXPECT_EQ(result.text, "the server does not accept ranged requests");
}

TEST_F(EngineRunTest, permanentErrorsFailAtOnce)
{
    struct Case {
        Reply reply;
        std::string text;
    };
    Case const cases[] = {
        {Reply::text(407, "proxy"), "HTTP 407 Proxy Authentication Required: the proxy needs a user name and password"},
        {Reply::not_found(), "HTTP 404 Not Found"},
        {Reply::text(401, "who?"),
         "HTTP 401: this download needs a login (add one in Properties or Options → Site Logins)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        server.route("/file", [&](auto const&) { return c.reply; });
        auto run = make_run();
        auto const result = transfer(source_for(server.url("/file")), run);
        EXPECT_EQ(result.kind, RunResult::Kind::failed);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(sink.first_answers.load(), 0);
    }
}

TEST_F(EngineRunTest, basicLoginAnswersTheChallenge)
{
    auto const file = Resource::generated(1 << 20);
    server.route("/file", [&](auto const& request) {
        if (!zorv::test::basic_authorized(request, "ann", "secret")) {
            return Reply::basic_challenge("files");
        }
        return serve_resource(request, file);
    });
    zorv_core::http_source::RequestData data;
    data.user = "ann";
    data.password = "secret";
    auto const result = transfer(source_for(server.url("/file"), std::move(data)), make_run());
    ASSERT_EQ(result.kind, RunResult::Kind::finished) << result.text;
    EXPECT_EQ(part_bytes(), file.bytes());
}

TEST_F(EngineRunTest, stoppedRunSavesItsRangesAndResumesFromThem)
{
    auto const file = Resource::generated(4 << 20);
    std::atomic<bool> slow{true};
    server.route("/file", [&](auto const& request) {
        auto reply = serve_resource(request, file, {.etag = "\"v1\""});
        reply.bytes_per_second = slow ? 1 << 20 : 64 << 20;
        return reply;
    });
    auto run = make_run(4);
    auto handle = runtime.spawn(
        engine::run_http(source_for(server.url("/file")), sink, 1, fast_params(), run, std::nullopt, false));
    eventually([&] { return run->progress_copy().downloaded >= (1 << 20); }, 10s);
    run->cancel.cancel();
    auto const stopped = handle.wait();
    ASSERT_EQ(stopped.kind, RunResult::Kind::stopped);
    EXPECT_EQ(run->log.lines().back().substr(9), "Paused");
    auto saved = sink.last_saved();
    auto const done = segments::downloaded_total(saved);
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, file.size());
    // What the ranges say is on disk really is.
    auto const partial = part_bytes();
    for (auto const& s : saved.list) {
        EXPECT_EQ(partial.substr(s.start, s.downloaded), file.slice(s.start, s.downloaded));
    }

    slow = false;
    server.clear_requests();
    for (auto& s : saved.list) {
        s.connection.reset();
    }
    zorv_core::http_source::RequestData data;
    data.size = file.size();
    data.etag = "\"v1\"";
    auto resumed_run = make_run(4);
    auto const result = transfer(source_for(server.url("/file"), std::move(data)), resumed_run, fast_params(),
                                 engine::ResumeState{folder / "file.bin.zorvpart", saved, file.size()});
    ASSERT_EQ(result.kind, RunResult::Kind::finished) << result.text;
    EXPECT_EQ(part_bytes(), file.bytes());
    EXPECT_NE(resumed_run->log.lines().front().find(fmt::format("Resuming: {} of {} bytes", done, file.size())),
              std::string::npos);
    for (auto const& request : server.requests()) {
        EXPECT_EQ(request.header("if-range"), "\"v1\"");
    }
}

TEST_F(EngineRunTest, fileChangedBetweenRunsStartsOverInsteadOfMixingBytes)
{
    // The file grew on the server: If-Range no longer matches and the whole new file comes back.
    auto const changed = Resource::generated(3 << 20);
    server.route("/file", [&](auto const& request) { return serve_resource(request, changed, {.etag = "\"v2\""}); });
    segments::SegmentTable saved;
    saved.list.push_back(
        {.end = (2 << 20) - 1, .connection = std::nullopt, .start = 0, .downloaded = 1 << 20, .id = 0});
    saved.next_id = 1;
    zorv_core::http_source::RequestData data;
    data.size = 2 << 20;
    data.etag = "\"v1\"";
    auto const before = std::string(1 << 20, 'x');
    {
        std::ofstream out{folder / "file.bin.zorvpart", std::ios::binary};
        out << before;
    }
    auto const result = transfer(source_for(server.url("/file"), std::move(data)), make_run(), fast_params(),
                                 engine::ResumeState{folder / "file.bin.zorvpart", saved, 2 << 20});
    EXPECT_EQ(result.kind, RunResult::Kind::restart);
    EXPECT_EQ(result.text, "the file was modified on the server");
    EXPECT_EQ(part_bytes().substr(0, before.size()), before);  // nothing of the new file was written
    EXPECT_EQ(part_bytes().substr(before.size()).find_first_not_of('\0'), std::string::npos);
}

// A file larger than the volume's free space fails before any byte is written, whether the
// server's answer names the size of a new download or a resumed one brings it along.
TEST_F(EngineRunTest, fileThatDoesNotFitFailsBeforeAnyWrite)
{
    constexpr std::uint64_t Huge = std::uint64_t{1} << 60;
    server.route("/file", [&](auto const& request) {
        auto reply = serve_resource(request, Resource::generated(Huge));
        reply.stall_after = 0;  // the head only: nothing may be read anyway
        return reply;
    });
    segments::SegmentTable planned;
    planned.list.push_back(
        segments::Segment{.end = Huge - 1, .connection = std::nullopt, .start = 0, .downloaded = 0, .id = 0});
    planned.next_id = 1;
    struct Case {
        char const* name;
        std::optional<engine::ResumeState> resume;
    };
    Case const cases[] = {
        {"new", std::nullopt},
        {"resumed", engine::ResumeState{folder / "file.bin.zorvpart", planned, Huge}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = transfer(source_for(server.url("/file")), make_run(), fast_params(), c.resume);
        EXPECT_EQ(result.kind, RunResult::Kind::failed);
        EXPECT_EQ(result.text.rfind("not enough disk space: ", 0), 0u) << result.text;
        EXPECT_FALSE(std::filesystem::exists(folder / "file.bin.zorvpart"));
    }
}

TEST_F(EngineRunTest, diskWriteErrorFailsTheDownload)
{
    // A file size limit makes every write past 1 MiB fail, as a full disk would. Both the limit
    // and the signal belong to the whole process: they are put back before the next test.
    FileSizeLimit const limit{1 << 20};
    ASSERT_TRUE(limit.applied());
    auto const file = Resource::generated(3 << 20);
    server.route("/file", [&](auto const& request) {
        auto reply = serve_resource(request, file, {.ranges = false});
        reply.omit_content_length = true;  // unknown size: the file is not sized up front
        return reply;
    });
    auto const result = transfer(source_for(server.url("/file")), make_run());
    EXPECT_EQ(result.kind, RunResult::Kind::failed);
    EXPECT_EQ(result.text.rfind("cannot write to disk: ", 0), 0u) << result.text;
}

TEST_F(EngineRunTest, linkPlantedAtThePartialPathLeavesItsTargetAlone)
{
    // Someone who may write into the download folder links the partial path to a file of ours.
    zorv::test::TempFolder elsewhere;
    std::string const victim_bytes = "not to be overwritten";
    {
        std::ofstream out{elsewhere / "victim", std::ios::binary};
        out << victim_bytes;
    }
    std::filesystem::create_symlink(elsewhere / "victim", folder / "file.bin.zorvpart");
    auto const file = Resource::generated(256 << 10);
    server.route("/file", [&](auto const& request) { return serve_resource(request, file); });
    auto const result = transfer(source_for(server.url("/file")), make_run());
    EXPECT_EQ(result.kind, RunResult::Kind::failed);
    EXPECT_EQ(result.text.rfind("cannot create ", 0), 0u) << result.text;
    EXPECT_EQ(file_bytes(elsewhere / "victim"), victim_bytes);
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "file.bin.zorvpart"));
}

TEST_F(EngineRunTest, progressIsSavedOffTheWorkersAndAFailedCommitIsLogged)
{
    auto const file = Resource::generated(1 << 20);
    std::atomic<std::uint64_t> rate{0};
    server.route("/file", [&](auto const& request) {
        auto reply = serve_resource(request, file);
        reply.bytes_per_second = rate.load();
        return reply;
    });
    for (bool const commits : {true, false}) {
        SCOPED_TRACE(commits ? "the database takes the ranges" : "every commit fails");
        sink.fail_saves = !commits;
        // Slow enough for a periodic save besides the first, then for a few.
        rate = commits ? 256 << 10 : 1 << 20;
        auto run = make_run(1);
        auto const result = transfer(source_for(server.url("/file")), run);
        // The bytes are on disk either way: a database that did not take the ranges is noted,
        // not a reason to give the download up.
        ASSERT_EQ(result.kind, RunResult::Kind::finished) << result.text;
        EXPECT_EQ(part_bytes(), file.bytes());
        auto const lines = run->log.lines();
        auto const noted = std::count_if(lines.begin(), lines.end(), [](std::string const& line) {
            return line.find("Progress not saved: database is locked") != std::string::npos;
        });
        EXPECT_EQ(noted, commits ? 0 : 1);  // once for the whole run of failures
    }
    EXPECT_GE(sink.saves.load(), 2);
    EXPECT_EQ(sink.saves_on_workers.load(), 0);
}

TEST_F(EngineRunTest, downloadEndsWhenOnlyTheFirstConnectionTrickles)
{
    // The first answer comes at 1 byte per second, every later one at full speed: once the other
    // ranges are done, the trickling one is too small to split and would hold the file for ever.
    auto const file = Resource::generated(2 << 20);
    std::atomic<int> requests{0};
    server.route("/file", [&](auto const& request) {
        auto reply = serve_resource(request, file);
        if (requests++ == 0) {
            reply.bytes_per_second = 1;
        }
        return reply;
    });
    auto run = make_run(8);
    auto handle = runtime.spawn(
        engine::run_http(source_for(server.url("/file")), sink, 1, fast_params(), run, std::nullopt, false));
    bool const finished_in_time = eventually([&] { return handle.finished(); }, 60s);
    if (!finished_in_time) {
        run->cancel.cancel();
    }
    auto const result = handle.wait();
    auto const lines = run->log.lines();
    ASSERT_TRUE(finished_in_time) << "still running after 60 s:\n" << fmt::format("{}", fmt::join(lines, "\n"));
    ASSERT_EQ(result.kind, RunResult::Kind::finished) << result.text;
    EXPECT_EQ(part_bytes(), file.bytes());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](std::string const& line) {
        return line.find("Connection 1 trickles") != std::string::npos;
    }));
}

TEST_F(EngineRunTest, speedLimitChargesOnlyTheBytesThatAreWritten)
{
    // Under a global limit the connections grow by splitting ranges. A connection that waited on
    // the limit with a large chunk in hand used to have all of it charged even when a split had
    // cut its range meanwhile, so the download took far longer than size / limit.
    constexpr std::uint64_t Limit = 256 * 1024;
    auto const file = Resource::generated(2 << 20);
    server.route("/file", [&](auto const& request) { return serve_resource(request, file, {.etag = "\"v1\""}); });
    sink.global_limiter().set_rate(Limit);
    auto const result = transfer(source_for(server.url("/file")), make_run(8));
    ASSERT_EQ(result.kind, RunResult::Kind::finished) << result.text;
    EXPECT_EQ(part_bytes(), file.bytes());
    EXPECT_GT(server.requests().size(), 1u) << "no range was split";
    EXPECT_GE(sink.traffic.load(), file.size());
    // The time spent waiting is what the limiter was charged over its rate: the overcharge made
    // the 8 s of size / limit 10 to 13 s, 25 to 60 % more than the file. A cut can still fall
    // below a piece a connection holds (32 KiB at this rate), a few times in a run.
    auto const charged = sink.global_limiter().charged();
    EXPECT_GE(charged, file.size());
    EXPECT_LE(charged, file.size() + file.size() / 20) << charged << " bytes charged for " << file.size();
}

TEST_F(EngineRunTest, trafficCountedAfterSplitsIsTheBytesKept)
{
    // A split shortens the range of a connection whose body goes on past the new end. Under a
    // speed limit its transfer holds far more than one read's worth; what it holds past the end
    // used to be taken, dropped and counted all the same (15 to 33 % over the file here). Bytes a
    // connection has read and not yet written are its own, so no cut drops them; a cut while its
    // connection waits for the next piece can still fall below that piece (64 KiB here). How
    // often that happens depends on how busy the machine is, so the paced case allows one piece
    // for each split, counted as the requests after the first, instead of a share of the file.
    constexpr std::uint64_t PieceBytes = 64 * 1024;
    struct SplitCase {
        char const* name;
        std::uint64_t limit;      // global bytes per second, 0: none
        std::uint64_t pace;       // the server's bytes per second per answer, 0: unpaced
        std::uint64_t per_mille;  // traffic allowed beyond the file
        bool piece_per_split;     // and one piece more for each split
    };
    SplitCase const cases[] = {
        {"global speed limit", 256 * 1024, 0, 20, false},
        {"paced server, ranges split by steals", 0, 4 << 20, 0, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySink sink_of_case{folder / fmt::format("traffic{}.zorvpart", c.limit), &runtime};
        HttpServer server_of_case;
        auto const file = Resource::generated(2 << 20);
        server_of_case.route("/file", [&](auto const& request) {
            auto reply = serve_resource(request, file, {.etag = "\"v1\""});
            if (c.pace > 0) reply.bytes_per_second = c.pace;
            return reply;
        });
        sink_of_case.global_limiter().set_rate(c.limit);
        auto task = engine::run_http(source_for(server_of_case.url("/file")), sink_of_case, 1, fast_params(),
                                     make_run(8), std::nullopt, false);
        auto const result = runtime.spawn(std::move(task)).wait();
        ASSERT_EQ(result.kind, RunResult::Kind::finished) << result.text;
        EXPECT_EQ(file_bytes(folder / fmt::format("traffic{}.zorvpart", c.limit)), file.bytes());
        EXPECT_GT(server_of_case.requests().size(), 1u) << "no range was split";
        EXPECT_GE(sink_of_case.traffic.load(), file.size());
        auto const splits = server_of_case.requests().size() - 1;
        EXPECT_LE(sink_of_case.traffic.load(),
                  file.size() + file.size() * c.per_mille / 1000 + (c.piece_per_split ? splits * PieceBytes : 0))
            << splits << " splits";
    }
}

TEST_F(EngineRunTest, bodyThatRunsOnIntoAFreedRangeKeepsServingIt)
{
    // The first body asks for the whole file. A second connection splits off the upper half but
    // its request fails, which leaves that half idle right where the first body goes on: the
    // first connection reads on into it instead of asking again.
    auto const file = Resource::generated(2 << 20);
    std::atomic<int> requests{0};
    server.route("/file", [&](auto const& request) {
        if (requests++ == 1) {
            return Reply::text(500, "busy");
        }
        auto reply = serve_resource(request, file, {.etag = "\"v1\""});
        reply.bytes_per_second = 1 << 20;
        return reply;
    });
    auto const result = transfer(source_for(server.url("/file")), make_run(2));
    ASSERT_EQ(result.kind, RunResult::Kind::finished) << result.text;
    EXPECT_EQ(part_bytes(), file.bytes());
    auto const received = server.requests();
    ASSERT_GE(received.size(), 2u) << "no range was split";
    EXPECT_EQ(received.size(), 2u) << "the first body was dropped and its range asked for again";
    EXPECT_EQ(server.connections_accepted(), 2u);
}

// The bytes on disk from `position` on without a gap.
std::uint64_t contiguous_from(segments::SharedTable const& table, std::uint64_t position)
{
    std::lock_guard lock{table->mutex};
    auto next = position;
    for (auto const& s : table->table.list) {
        if (s.end && *s.end < next) {
            continue;
        }
        if (s.start > next || s.frontier() <= next) {
            break;
        }
        next = s.frontier();
    }
    return next - position;
}

std::uint64_t downloaded(segments::SharedTable const& table)
{
    std::lock_guard lock{table->mutex};
    return segments::downloaded_total(table->table);
}

TEST_F(EngineRunTest, aReaderInFocusGetsTheWholeRateOfAPacedDownload)
{
    // A server that gives each answer 64 KiB/s, eight connections: the bytes just ahead of a
    // reader used to come at one connection's rate (an eighth of the download's), as each
    // connection took a 1 MiB block after the reader's position. Now several connections fetch
    // small pieces right after it, so the bytes it reads next grow at most of the whole rate;
    // moving connections there closes their old transfers, so nothing is sent twice.
    constexpr std::uint64_t PerConnection = 64 * 1024;
    constexpr std::uint64_t MiB = 1 << 20;
    auto const file = Resource::generated(12 * MiB);
    server.route("/file", [&](auto const& request) {
        auto reply = serve_resource(request, file, {.etag = "\"v1\""});
        reply.bytes_per_second = PerConnection;
        return reply;
    });
    auto run = make_run(8);
    auto task = engine::run_http(source_for(server.url("/file")), sink, 1, fast_params(), run, std::nullopt, false);
    auto handle = runtime.spawn(std::move(task));
    ASSERT_TRUE(eventually([&] { return server.connections_open() >= 8; }, 20s));
    segments::SharedTable table;
    ASSERT_TRUE(eventually([&] { return (table = run->play_focus.table()) != nullptr; }));

    constexpr std::uint64_t Position = 6 * MiB + 12'345;
    auto const first_request = server.request_count();
    // The connections that asked for bytes just after the position since the seek.
    auto asked_at_position = [&] {
        std::set<std::uint64_t> at_position;
        auto const requests = server.requests();
        for (auto i = first_request; i < requests.size(); ++i) {
            auto const range = requests[i].header("range").value_or("");
            auto const start = std::strtoull(range.c_str() + std::min<std::size_t>(range.size(), 6), nullptr, 10);
            if (start >= Position && start < Position + engine::DefaultReadAhead) {
                at_position.insert(requests[i].connection);
            }
        }
        return at_position.size();
    };
    auto const ended_at_seek = server.bodies_ended_before(first_request);
    run->play_focus.touch(Position, zorv_core::engine::PlayFocus::Read::Waiting);
    // Several connections ask for bytes just after the position; measured from then on, over the
    // next 1.25 MiB the download receives (some 2.5 s of its whole rate).
    EXPECT_TRUE(eventually([&] { return asked_at_position() >= 4; }, 30s)) << asked_at_position();
    auto const ahead_before = contiguous_from(table, Position);
    auto const total_before = downloaded(table);
    EXPECT_TRUE(eventually([&] { return downloaded(table) - total_before >= 5 * MiB / 4; }, 60s));
    auto const ahead = contiguous_from(table, Position) - ahead_before;
    auto const total = downloaded(table) - total_before;
    auto const share = static_cast<double>(ahead) / static_cast<double>(std::max<std::uint64_t>(total, 1));
    std::printf("bytes ahead of the reader: %llu of %llu (%.0f %% of the download's rate)\n",
                static_cast<unsigned long long>(ahead), static_cast<unsigned long long>(total), share * 100);
    EXPECT_GE(share, 0.5);
    // The answers from before the seek run for some 24 s at their pace: those that ended by now
    // are the old transfers of the moved connections, closed. One that ran on would make nine
    // answers in flight at once.
    auto const old_ended = server.bodies_ended_before(first_request) - ended_at_seek;
    std::printf("answers from before the seek ended: %zu\n", old_ended);
    EXPECT_GE(old_ended, 4u);

    run->cancel.cancel();
    auto const result = handle.wait();
    ASSERT_EQ(result.kind, RunResult::Kind::stopped) << result.text;
    EXPECT_TRUE(server.wait_for_no_connections());
    // What the server sent is what was written, but for what was on its way when a transfer was
    // closed: a few of the server's 1.3 KiB sends for each answer at most.
    auto const sent = server.body_bytes_sent();
    auto const kept = downloaded(table);
    auto const requests = server.requests();
    std::printf("sent %llu, kept %llu, %zu requests\n", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(kept), requests.size());
    EXPECT_GE(sent, kept);
    EXPECT_LE(sent, kept + requests.size() * 4096);
}

TEST_F(EngineRunTest, emptyFileFinishesAtOnce)
{
    server.route("/file", [&](auto const& request) { return serve_resource(request, Resource::text("")); });
    auto const result = transfer(source_for(server.url("/file")), make_run());
    ASSERT_EQ(result.kind, RunResult::Kind::finished) << result.text;
    EXPECT_EQ(result.total, 0u);
}

// The connection that writes the last byte ends the run at once: a run whose clock never moves,
// so that no tick ever comes, still finishes. A file that arrives with the first answer costs the
// one save made with that answer; its finished ranges are handed back, not saved again.
TEST_F(EngineRunTest, lastByteEndsTheRunWithoutWaitingForATick)
{
    auto const file = Resource::generated(64 << 10);
    server.route("/file", [&](auto const& request) { return serve_resource(request, file); });
    auto params = fast_params();
    params.clock = std::make_shared<zorv::test::FakeClock>();
    auto task = engine::run_http(source_for(server.url("/file")), sink, 1, params, make_run(), std::nullopt, false);
    auto handle = runtime.spawn(std::move(task));
    ASSERT_TRUE(eventually([&] { return handle.finished(); }, 10s));
    auto const result = handle.wait();
    ASSERT_EQ(result.kind, RunResult::Kind::finished) << result.text;
    EXPECT_EQ(part_bytes(), file.bytes());
    EXPECT_EQ(sink.saves.load(), 1);
    ASSERT_TRUE(result.ranges);
    EXPECT_EQ(segments::downloaded_total(*result.ranges), file.size());
}

// A body that is all here by the time its file is made is written, flushed and closed in the
// job that made the file: no connection, no turn of the loop, no flush job of its own. A body
// that broke off goes through a connection, which fetches the rest, and ends the same way.
TEST_F(EngineRunTest, aBodyAllHereWhenItsFileIsMadeIsWrittenInThatJob)
{
    auto const file = Resource::generated(64 << 10);
    struct Case {
        char const* name;
        std::optional<std::uint64_t> drop_after;
        std::uint64_t fewest_jobs;
        std::uint64_t most_jobs;
    };
    Case const cases[] = {
        {"whole body", std::nullopt, 1, 1},
        {"the first answer breaks off", 32 << 10, 2, 100},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zorv::test::TempFolder case_folder;
        MemorySink case_sink{case_folder / "file.bin.zorvpart"};
        std::atomic<int> requests{0};
        HttpServer case_server;
        case_server.route("/file", [&](auto const& request) {
            auto reply = serve_resource(request, file);
            if (requests++ == 0) reply.drop_after = c.drop_after;
            return reply;
        });
        // The first answer is taken once its transfer has ended, whole or broken off.
        auto const loop = zorv_core::http::TransferLoop::create();
        case_sink.before_first_answer = [&] { eventually([&] { return loop->active_transfers() == 0; }, 10s); };
        zorv_core::http_source::RequestData data;
        data.url = case_server.url("/file");
        data.client = zorv_core::http::Client::create({}, loop).value();
        auto const run = make_run();
        auto const jobs_before = runtime.blocking_jobs();
        auto task = engine::run_http(std::make_shared<zorv_core::http_source::HttpSource>(std::move(data)), case_sink,
                                     1, fast_params(), run, std::nullopt, false);
        auto const result = runtime.spawn(std::move(task)).wait();
        auto const jobs = runtime.blocking_jobs() - jobs_before;

        ASSERT_EQ(result.kind, RunResult::Kind::finished) << result.text;
        EXPECT_EQ(file_bytes(case_folder / "file.bin.zorvpart"), file.bytes());
        EXPECT_GE(jobs, c.fewest_jobs);
        EXPECT_LE(jobs, c.most_jobs);
        EXPECT_EQ(case_sink.saves.load(), 1);  // the plan, saved with the answer
        EXPECT_EQ(case_sink.traffic.load(), file.size());
        ASSERT_TRUE(result.ranges);
        EXPECT_TRUE(segments::all_finished(*result.ranges));
        auto const progress = run->progress_copy();
        EXPECT_EQ(progress.downloaded, file.size());
        ASSERT_EQ(progress.segments.size(), 1u);
        EXPECT_EQ(progress.segments[0].state, "Completed");
        EXPECT_FALSE(progress.segments[0].active);
        EXPECT_EQ(run->log.lines().back().substr(9), "Download finished: 65536 bytes");
    }
}

// A file no larger than one write-back stretch is left whole to the sync at its end, which writes
// it at once; a larger one has its stretches handed to the disk as they are written.
TEST(RunContextTest, writeBackIsStartedOnlyForAFileLargerThanOneStretch)
{
    struct Case {
        std::uint64_t size;
        std::size_t writebacks;
    };
    Case const cases[] = {
        {64 << 10, 0},
        {engine::WritebackStretch, 0},
        // One stretch when it is full, and the rest when the range is complete.
        {engine::WritebackStretch + (64 << 10), 2},
    };
    std::vector<char> const piece(1 << 20, 'x');
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        zorv::test::TempFolder folder;
        MemorySink sink{folder / "part"};
        auto file = zorv_platform::File::open(folder / "part", {.write = true, .create = true});
        ASSERT_TRUE(file.has_value());
        auto shared = std::make_shared<segments::SharedSegmentTable>();
        shared->table = segments::initial_plan(c.size);
        shared->table.list[0].connection = 0;
        zorv_core::store::DownloadRecord record;
        auto run = std::make_shared<engine::DownloadRun>(record, std::vector<std::string>{});
        auto [sender, receiver] = rt::channel<engine::Event>();
        engine::RunContext ctx{{}, run, sink, nullptr, shared, 1, std::move(*file), c.size, false, sender};
        std::size_t writebacks = 0;
        for (std::uint64_t written = 0; written < c.size;) {
            auto const n = std::min<std::uint64_t>(piece.size(), c.size - written);
            auto const wrote = ctx.write_segment_directly(0, 0, std::span<char const>{piece.data(), n});
            ASSERT_EQ(wrote.written, n);
            written += n;
            if (wrote.writeback) ++writebacks;
            EXPECT_EQ(wrote.segment_done, written == c.size);
        }
        EXPECT_EQ(writebacks, c.writebacks);
    }
}

TEST(RetryWaitTest, growsWithAttemptsUpToAMinute)
{
    struct Case {
        std::uint32_t attempts;
        std::chrono::seconds delay;
        std::chrono::seconds wait;
    };
    constexpr Case cases[] = {
        {1, 15s, 15s}, {2, 15s, 30s}, {3, 15s, 45s}, {3, 20s, 60s}, {6, 5s, 30s}, {9, 5s, 30s}, {3, 30s, 60s},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(engine::retry_wait(c.attempts, c.delay), c.wait) << c.attempts << " × " << c.delay.count();
    }
}

}  // namespace

namespace {

// Whether the run's log holds a line with `text`.
bool logged(engine::DownloadRun const& run, std::string_view text)
{
    auto const lines = run.log.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](auto const& line) { return line.find(text) != std::string::npos; });
}

}  // namespace

// A server that goes away for a while and comes back on the same address: while it is away one
// connection keeps trying with its growing pauses; once that one gets through, the others come
// back at once and the download runs on all its connections again.
TEST_F(EngineRunTest, everyConnectionComesBackAfterAnOutage)
{
    auto const file = Resource::generated(64 << 20);
    auto const serve = [&](auto const& request) {
        auto reply = serve_resource(request, file, {.etag = "\"v1\""});
        reply.bytes_per_second = 256 << 10;
        return reply;
    };
    auto first = std::make_unique<HttpServer>();
    first->route("/file", serve);
    auto const port = first->port();
    constexpr std::uint32_t Connections = 6;
    auto run = make_run(Connections);
    auto params = fast_params();
    params.max_retries = 50;
    auto task = engine::run_http(source_for(first->url("/file")), sink, 1, params, run, std::nullopt, false);
    auto handle = runtime.spawn(std::move(task));
    ASSERT_TRUE(eventually([&] { return first->connections_open() == Connections; }, 30s));

    EXPECT_EQ(run->progress_copy().status, zorv_core::store::DownloadStatus::downloading);

    first.reset();  // the outage: every connection breaks, and new ones are refused
    ASSERT_TRUE(eventually([&] { return logged(*run, "retry 3 in"); }, 60s));
    // Meanwhile the download says that it waits for the server, with its error and next try.
    EXPECT_TRUE(
        eventually([&] { return run->progress_copy().status == zorv_core::store::DownloadStatus::connecting; }, 10s));
    auto const waiting = run->progress_copy();
    EXPECT_NE(waiting.error.value_or("").find("Connection refused"), std::string::npos) << waiting.error.value_or("");
    EXPECT_TRUE(waiting.next_try_at.has_value());
    // No connection is connected, and the one that tries again shows the instant the download's
    // row counts down to, with its failure as a code a window words; the others wait.
    engine::RunProgress seen;
    ASSERT_TRUE(eventually(
        [&] {
            seen = run->progress_copy();
            return seen.connections == 0 &&
                   std::any_of(seen.segments.begin(), seen.segments.end(), [&](auto const& row) {
                       return row.code == engine::SegmentCode::retrying && row.wait_until == seen.next_try_at;
                   });
        },
        10s));
    for (auto const& row : seen.segments) {
        if (row.code == engine::SegmentCode::retrying) {
            EXPECT_EQ(row.message_code, "connectionRefused") << row.message;
            EXPECT_EQ(row.message_args.at("port"), std::to_string(port));
            EXPECT_TRUE(row.state.starts_with("Retrying in ")) << row.state;
        } else if (row.code != engine::SegmentCode::completed) {
            EXPECT_EQ(row.code, engine::SegmentCode::waiting) << row.state;
        }
    }

    HttpServer second{{.port = port}};
    second.route("/file", serve);
    // The one connection still trying waits out its pause (3 s here) before it finds the server.
    EXPECT_TRUE(eventually([&] { return second.connections_open() == Connections; }, 10s))
        << "connections open: " << second.connections_open();
    EXPECT_EQ(run->connection_limit.load(), Connections);
    EXPECT_TRUE(
        eventually([&] { return run->progress_copy().status == zorv_core::store::DownloadStatus::downloading; }, 5s));
    EXPECT_FALSE(run->progress_copy().error.has_value());
    EXPECT_TRUE(eventually([&] { return run->progress_copy().connections == Connections; }, 10s))
        << "connected: " << run->progress_copy().connections;
    run->cancel.cancel();
    auto const result = handle.wait();
    EXPECT_EQ(result.kind, RunResult::Kind::stopped) << result.text;
}

// Every kept-alive connection answers its second request with garbage. A resumed download of
// ranges that each end where the next begins sends the second request of a connection as soon as
// its first range is done, on the connection the first one left in the pool; each time the
// download completes with the server's bytes.
TEST_F(EngineRunTest, garbageOnReusedConnectionsNeverFailsTheDownload)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        zorv::test::TempFolder case_folder;
        auto const part = case_folder / "file.bin.zorvpart";
        MemorySink case_sink{part};
        constexpr std::uint64_t Piece = 256 << 10;
        constexpr std::uint32_t Pieces = 8;
        auto const file = Resource::generated(Pieces * Piece);
        std::mutex mutex;
        std::map<std::uint64_t, int> served;
        HttpServer case_server;
        case_server.route("/file", [&](auto const& request) {
            int count = 0;
            {
                std::lock_guard lock{mutex};
                count = served[request.connection]++;
            }
            if (count > 0) {
                Reply garbage;
                garbage.garbage = "garbage\r\n\r\n";
                return garbage;
            }
            return serve_resource(request, file, {.etag = "\"v1\""});
        });
        segments::SegmentTable table;
        for (std::uint32_t i = 0; i < Pieces; ++i) {
            table.list.push_back({.end = (i + 1) * Piece - 1, .connection = std::nullopt, .start = i * Piece, .id = i});
        }
        table.next_id = Pieces;
        std::ofstream{part, std::ios::binary} << std::string(file.size(), '\0');
        zorv_core::http_source::RequestData data;
        data.size = file.size();
        data.etag = "\"v1\"";
        auto task = engine::run_http(source_for(case_server.url("/file"), std::move(data)), case_sink, 1, fast_params(),
                                     make_run(2), engine::ResumeState{part, table, file.size()}, false);
        auto const result = runtime.spawn(std::move(task)).wait();
        ASSERT_EQ(result.kind, RunResult::Kind::finished) << result.text;
        EXPECT_EQ(file_bytes(part), file.bytes());
        EXPECT_GT(case_server.request_count(), case_server.connections_accepted());  // garbage was met
    }
}
