#include "core/manager/download_views.hpp"

#include "core/base/json.hpp"
#include "core/store/store.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

namespace engine = zorv_core::engine;
namespace json = zorv_core::json;
namespace manager = zorv_core::manager;
namespace store = zorv_core::store;
using manager::DownloadEntry;
using store::DownloadKind;
using store::DownloadRecord;
using store::DownloadStatus;

// ---------------------------------------------------------------------------------------------
// Views

DownloadRecord full_record()
{
    DownloadRecord r;
    r.id = 12;
    r.url = "https://example.com/a.zip";
    r.final_url = "https://cdn.example.com/a.zip";
    r.file_name = "a.zip";
    r.save_dir = "/home/u/Downloads";
    r.size = 2048;
    r.downloaded = 1024;
    r.status = DownloadStatus::failed;
    r.error = "HTTP 503 Service Unavailable";
    r.resumable = true;
    r.max_connections = 8;
    r.category = "compressed";
    r.queue_id = "main";
    r.description = "tools";
    r.referer = "https://example.com/";
    r.page_url = "https://example.com/page";
    r.cookies = "";
    r.user_agent = "agent/1";
    r.post_data = "";
    r.user = "ann";
    r.kind = DownloadKind::http;
    r.mime = "application/zip";
    r.added_at = 1700000000000;
    r.last_try_at = 1700000001000;
    r.speed_limit = 300;
    r.completion.show_complete_dialog = false;
    r.media_label = "1080p";
    return r;
}

TEST(DownloadViews, stoppedRowIsTheRecordInAnswerOrder)
{
    DownloadEntry entry;
    entry.record = full_record();
    auto const info = manager::download_info(entry);

    EXPECT_EQ(json::to_text(info),
              R"({"id":12,"url":"https://example.com/a.zip","finalUrl":"https://cdn.example.com/a.zip",)"
              R"("fileName":"a.zip","saveDir":"/home/u/Downloads","savePath":"/home/u/Downloads/a.zip",)"
              R"("size":2048,"downloaded":1024,"status":"failed","error":"HTTP 503 Service Unavailable",)"
              R"("speed":0,"eta":null,"resumable":true,"connections":0,"maxConnections":8,)"
              R"("category":"compressed","queueId":"main","description":"tools",)"
              R"("referer":"https://example.com/","kind":"http","mime":"application/zip",)"
              R"("addedAt":1700000000000,"lastTryAt":1700000001000,"completedAt":null,"speedLimit":300,)"
              R"("stage":null,"nextTryAt":null,"errorCode":"httpStatus",)"
              R"("errorArgs":{"reason":"Service Unavailable","status":"503"}})");
}

TEST(DownloadViews, eventRowHoldsTheSameValuesInByteOrder)
{
    DownloadEntry entry;
    entry.record = full_record();
    auto const info = manager::download_info(entry);

    auto const event = json::to_value(info);
    std::vector<std::string> keys;
    for (auto const& [key, value] : event.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"addedAt",        "category", "completedAt", "connections", "description",
                                              "downloaded",     "error",    "errorArgs",   "errorCode",   "eta",
                                              "fileName",       "finalUrl", "id",          "kind",        "lastTryAt",
                                              "maxConnections", "mime",     "nextTryAt",   "queueId",     "referer",
                                              "resumable",      "saveDir",  "savePath",    "size",        "speed",
                                              "speedLimit",     "stage",    "status",      "url"}));
    EXPECT_EQ(
        json::dump(event),
        R"({"addedAt":1700000000000,"category":"compressed","completedAt":null,"connections":0,)"
        R"("description":"tools","downloaded":1024,"error":"HTTP 503 Service Unavailable",)"
        R"("errorArgs":{"reason":"Service Unavailable","status":"503"},"errorCode":"httpStatus","eta":null,)"
        R"("fileName":"a.zip","finalUrl":"https://cdn.example.com/a.zip","id":12,"kind":"http",)"
        R"("lastTryAt":1700000001000,"maxConnections":8,"mime":"application/zip","nextTryAt":null,"queueId":"main",)"
        R"("referer":"https://example.com/","resumable":true,"saveDir":"/home/u/Downloads",)"
        R"("savePath":"/home/u/Downloads/a.zip","size":2048,"speed":0,"speedLimit":300,"stage":null,)"
        R"("status":"failed","url":"https://example.com/a.zip"})");
    EXPECT_EQ(*json::parse(json::to_text(info)), event);
}

TEST(DownloadViews, savePathJoinsFolderAndName)
{
    struct Case {
        char const* folder;
        char const* name;
        char const* path;
    };
    constexpr Case cases[] = {
        {"/home/u/Downloads", "a.zip", "/home/u/Downloads/a.zip"},
        {"/srv/files/", "a.zip", "/srv/files/a.zip"},
        {"", "a.zip", "a.zip"},
    };
    for (auto const& [folder, name, path] : cases) {
        SCOPED_TRACE(folder);
        DownloadEntry entry;
        entry.record.save_dir = folder;
        entry.record.file_name = name;
        EXPECT_EQ(manager::download_info(entry).save_path, path);
    }
}

TEST(DownloadViews, runningRowShowsTheRun)
{
    struct Case {
        char const* name;
        engine::RunProgress progress;
        std::uint32_t record_connections;
        // expected
        std::optional<std::uint64_t> size;
        std::uint32_t max_connections;
    };
    engine::RunProgress just_started;  // status connecting, nothing learned yet
    engine::RunProgress transferring;
    transferring.status = DownloadStatus::downloading;
    transferring.size = 4096;
    transferring.downloaded = 3000;
    transferring.speed = 500;
    transferring.eta = 2;
    transferring.connections = 3;
    engine::RunProgress processing;
    processing.status = DownloadStatus::processing;
    processing.stage = "Merging";
    processing.error = "Retrying in 5 s: timeout";
    engine::RunProgress waiting;
    waiting.error = "Connection refused (127.0.0.1 port 9)";
    waiting.next_try_at = 1'700'000'010'000;
    Case const cases[] = {
        {"waiting to try again", waiting, 4, 2048, 4},
        // The record's error of an earlier attempt and its size stay hidden / shown as they should.
        {"just started", just_started, 0, 2048, 1},
        {"transferring", transferring, 8, 4096, 8},
        {"processing", processing, 40, 2048, 32},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadEntry entry;
        entry.record = full_record();
        entry.record.max_connections = c.record_connections;
        auto run = manager::begin_run(entry);
        {
            std::lock_guard lock{run->progress_mutex};
            run->progress = c.progress;
        }
        auto const info = manager::download_info(entry);
        EXPECT_EQ(info.status, c.progress.status);
        EXPECT_EQ(info.downloaded, c.progress.downloaded);
        EXPECT_EQ(info.speed, c.progress.speed);
        EXPECT_EQ(info.eta, c.progress.eta);
        EXPECT_EQ(info.connections, c.progress.connections);
        EXPECT_EQ(info.stage, c.progress.stage);
        EXPECT_EQ(info.error, c.progress.error);
        EXPECT_EQ(info.next_try_at, c.progress.next_try_at);
        EXPECT_EQ(info.size, c.size);
        EXPECT_EQ(info.max_connections, c.max_connections);
        EXPECT_EQ(info.file_name, "a.zip");
    }
}

TEST(DownloadViews, runStartsFromTheRecordAndGivesItsLogBack)
{
    DownloadEntry entry;
    entry.record = full_record();
    entry.log = {"10:00:00 Connecting...", "10:00:01 Paused"};

    auto run = manager::begin_run(entry);
    EXPECT_FALSE(run->cancel.cancelled());
    EXPECT_TRUE(entry.log.empty());
    EXPECT_EQ(run->log.lines(), (std::vector<std::string>{"10:00:00 Connecting...", "10:00:01 Paused", "\u2014"}));
    auto const progress = run->progress_copy();
    EXPECT_EQ(progress.status, DownloadStatus::connecting);
    EXPECT_EQ(progress.size, 2048u);
    EXPECT_EQ(progress.downloaded, 1024u);
    EXPECT_EQ(run->limiter.rate(), 300u * 1024);

    run->log.push("Connected");
    entry.started_by_queue = "main";
    manager::end_run(entry, *run);
    EXPECT_FALSE(entry.running());
    EXPECT_FALSE(entry.started_by_queue);
    ASSERT_EQ(entry.log.size(), 4u);
    EXPECT_TRUE(entry.log.back().ends_with(" Connected"));

    // A download without earlier lines gets no separator.
    DownloadEntry fresh;
    EXPECT_TRUE(manager::begin_run(fresh)->log.lines().empty());
}

TEST(DownloadViews, connectionLimitOfARunIsClamped)
{
    constexpr std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1},   {1, 1},   {8, 8},
                                                                 {32, 32}, {33, 32}, {4'000'000'000u, 32}};
    for (auto const& [wanted, limit] : cases) {
        SCOPED_TRACE(wanted);
        DownloadEntry entry;
        entry.record.max_connections = wanted;
        EXPECT_EQ(manager::begin_run(entry)->connection_limit.load(), limit);
    }
}

TEST(DownloadViews, rowNeverMixesTwoMomentsOfARun)
{
    DownloadEntry entry;
    auto run = manager::begin_run(entry);

    // The writer keeps every running figure equal to the same counter; a row copied piecewise
    // would sooner or later catch the figures of two different moments.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::uint64_t k = 1; !stop.load(); ++k) {
            std::lock_guard lock{run->progress_mutex};
            run->progress.downloaded = k;
            run->progress.speed = k;
            run->progress.eta = k;
            run->progress.size = k;
            run->progress.connections = static_cast<std::uint32_t>(k);
        }
    });
    for (int i = 0; i < 20'000; ++i) {
        auto const row = manager::download_info(entry);
        ASSERT_EQ(row.speed, row.downloaded);
        ASSERT_EQ(row.eta, row.downloaded == 0 ? std::nullopt : std::optional{row.downloaded});
        ASSERT_EQ(row.size, row.downloaded == 0 ? std::optional<std::uint64_t>{} : std::optional{row.downloaded});
        ASSERT_EQ(row.connections, static_cast<std::uint32_t>(row.downloaded));
    }
    stop = true;
    writer.join();
}

// A database in a temporary folder, for the saved ranges of downloads that do not run.
class DownloadDetailTest : public ::testing::Test {
protected:
    zorv::test::TempFolder temp;
    store::Store store = std::move(*store::Store::open(temp / "zorv.db"));
};

TEST_F(DownloadDetailTest, stoppedDownloadShowsItsSavedRanges)
{
    DownloadEntry entry;
    entry.record = full_record();
    entry.record.status = DownloadStatus::stopped;
    entry.log = {"09:59:59 Paused"};
    store.commit_progress(entry.record, {{.start = 0, .end = 999, .downloaded = 1000},
                                         {.start = 1000, .end = 2047, .downloaded = 524},
                                         {.start = 2048, .end = std::nullopt, .downloaded = 10}});

    auto detail = manager::download_detail(entry);
    EXPECT_TRUE(detail.segments.empty()) << "the saved ranges are read without the state lock";
    manager::add_saved_ranges(detail, store.load_segments(12));
    EXPECT_EQ(detail.info, manager::download_info(entry));

    auto const text = json::to_text(detail);
    auto const tail = text.substr(json::to_text(detail.info).size() - 1);
    EXPECT_EQ(tail, R"(,"segments":[)"
                    R"({"index":0,"start":0,"end":999,"downloaded":1000,"active":false,"speed":0,"state":"Completed",)"
                    R"("stateCode":"completed","waitUntil":null},)"
                    R"({"index":1,"start":1000,"end":2047,"downloaded":524,"active":false,"speed":0,"state":"Stopped",)"
                    R"("stateCode":"stopped","waitUntil":null},)"
                    R"({"index":2,"start":2048,"end":null,"downloaded":10,"active":false,"speed":0,"state":"Stopped",)"
                    R"("stateCode":"stopped","waitUntil":null}],)"
                    R"("log":["09:59:59 Paused"],"userAgent":"agent/1","hasCookies":false,"hasPostData":true,)"
                    R"("user":"ann","completion":{"showCompleteDialog":false,"action":"none","force":false},)"
                    R"("mediaLabel":"1080p"})");
    EXPECT_EQ(*json::parse(text), json::to_value(detail));
    EXPECT_EQ(json::to_value(detail).size(), 37u);
}

TEST(DownloadViews, runningDownloadShowsTheRunsRangesAndLog)
{
    DownloadEntry entry;
    entry.record = full_record();
    entry.record.cookies = "a=b";
    entry.record.post_data.reset();
    auto run = manager::begin_run(entry);
    run->log.push("Connecting...");
    engine::SegmentRow const row{.end = 2047,
                                 .state = "Receiving data...",
                                 .start = 0,
                                 .downloaded = 700,
                                 .speed = 90,
                                 .index = 0,
                                 .active = true,
                                 .code = engine::SegmentCode::receiving,
                                 .wait_until = {},
                                 .message = {},
                                 .message_code = {},
                                 .message_args = {}};
    {
        std::lock_guard lock{run->progress_mutex};
        run->progress.segments = {row};
    }

    auto const detail = manager::download_detail(entry);
    EXPECT_EQ(detail.segments, std::vector{row});
    ASSERT_EQ(detail.log.size(), 1u);
    EXPECT_TRUE(detail.log[0].ends_with(" Connecting..."));
    EXPECT_TRUE(detail.has_cookies);
    EXPECT_FALSE(detail.has_post_data);
}

}  // namespace
