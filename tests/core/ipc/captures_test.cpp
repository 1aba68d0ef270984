// The browser's requests for work, handed straight to the functions the channel's dispatcher
// calls, on a manager opened on a folder of its own, with the loopback server to check and fetch
// from. A connection is stood in for by an outbox registered with the manager, which is where
// the late verdicts of the captured downloads arrive.
#include "core/ipc/captures.hpp"

#include "core/adds/pending.hpp"
#include "core/adds/prefetch.hpp"
#include "core/base/json_value.hpp"
#include "core/settings/settings_service.hpp"
#include "platform/blocking.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace adds = zorv_core::adds;
namespace ipc = zorv_core::ipc;
namespace json = zorv_core::json;
namespace rt = zorv_core::rt;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;

using zorv::test::eventually;
using zorv::test::Reply;
using zorv::test::Resource;
using Event = zorv_core::manager::ManagerEvent;

namespace {

json::Value capture_message(std::string const& text) { return json::parse(text).value(); }

Reply login_page()
{
    Reply reply = Reply::text(200, "<html>log in first</html>");
    std::erase_if(reply.headers, [](auto const& h) { return h.first == "content-type" || h.first == "Content-Type"; });
    return reply.header("content-type", "text/html; charset=utf-8");
}

class CapturesTest : public zorv::test::OpenedManagerTest {
protected:
    void SetUp() override
    {
        open();
        change([&](settings::Settings& s) {
            s.default_save_dir = download_dir().string();
            s.categories = settings::default_categories(s.default_save_dir, false);
            s.proxy.mode = "none";
            s.show_file_info_dialog = true;
            s.capture_enabled = true;
        });
        connect();
        events();
    }

    void change(std::function<void(settings::Settings&)> const& edit)
    {
        auto s = mgr->settings();
        edit(s);
        settings::apply_settings(*mgr->settings_snapshot(), s);
    }

    // A connection of its own: what the manager queues for it arrives in `outbox`.
    void connect()
    {
        auto [tx, rx] = rt::channel<std::string>();
        number = mgr->browsers().add(std::move(tx));
        outbox.emplace(std::move(rx));
    }

    // The download branch on the blocking pool, where a connection runs it.
    std::optional<json::Value> download(std::string const& text)
    {
        auto const message = capture_message(text);
        auto const id = message.contains("id") ? message.at("id") : json::Value{};
        auto branch = [&]() -> rt::Task<std::optional<json::Value>> {
            auto handle = [&] { return ipc::handle_download(channel_faces(), number, message, id); };
            co_return co_await rt::blocking(std::move(handle));
        };
        return runtime.spawn(std::move(branch)).wait();
    }

    // The next line queued for the connection.
    json::Value late_verdict()
    {
        std::optional<std::string> line;
        EXPECT_TRUE(eventually([&] { return (line = outbox->try_receive()).has_value(); }));
        return line ? capture_message(*line) : json::Value{};
    }

    std::string address(std::string const& path) const { return server.url(path); }

    std::uint64_t number = 0;
    std::optional<rt::Receiver<std::string>> outbox;
};

json::Value expected_verdict(int id, bool accepted, std::optional<std::string> reason = std::nullopt)
{
    json::Value v = {{"type", "verdict"}, {"id", id}, {"accepted", accepted}};
    if (reason) v["reason"] = *reason;
    return v;
}

}  // namespace

// The members of a message as the request reads them: empty texts are absent, the older names
// are read only when the newer ones give nothing, a body only for a POST, a size only as a
// positive integer that fits 63 bits.
TEST(AddRequestFromMessage, readsEachMemberByItsRules)
{
    auto const full = ipc::add_request_from_message(capture_message(R"({"url":" http://h/a b ","fileName":"a.zip",
        "referrer":"http://h/r","referer":"http://h/old","cookies":"c=1","userAgent":"UA","pageUrl":"http://h/p",
        "mime":"application/zip","headers":{"X-One":"1","X-Two":2,"X-Three":null},"method":"post",
        "postData":"q=1","fileSize":12})"));
    zorv_core::manager::AddRequest expected;
    expected.url = " http://h/a b ";
    expected.file_name = "a.zip";
    expected.referer = "http://h/r";
    expected.cookies = "c=1";
    expected.user_agent = "UA";
    expected.headers = std::map<std::string, std::string>{{"X-One", "1"}};
    expected.post_data = "q=1";
    expected.page_url = "http://h/p";
    expected.mime = "application/zip";
    expected.size_hint = 12;
    expected.start_now = true;
    EXPECT_EQ(full, expected);

    struct Row {
        char const* what;
        char const* message;
        std::optional<std::string> post_data;
        std::optional<std::uint64_t> size;
        std::optional<std::string> referer;
        std::optional<std::string> file_name;
    };
    std::vector<Row> const rows = {
        {"Post without a body has an empty one", R"({"method":"Post"})", "", {}, {}, {}},
        {"a body that is no text is empty", R"({"method":"POST","postData":5})", "", {}, {}, {}},
        {"GET carries no body", R"({"method":"GET","postData":"q=1"})", {}, {}, {}, {}},
        {"no method, no body", R"({"postData":"q=1"})", {}, {}, {}, {}},
        {"size alone", R"({"size":12})", {}, 12, {}, {}},
        {"fileSize as a text hides size", R"({"fileSize":"12","size":12})", {}, {}, {}, {}},
        {"fileSize null hides size", R"({"fileSize":null,"size":12})", {}, {}, {}, {}},
        {"a fraction", R"({"fileSize":12.0})", {}, {}, {}, {}},
        {"an exponent", R"({"fileSize":1e3})", {}, {}, {}, {}},
        {"zero", R"({"fileSize":0})", {}, {}, {}, {}},
        {"negative", R"({"fileSize":-5})", {}, {}, {}, {}},
        {"the largest signed value", R"({"fileSize":9223372036854775807})", {}, 9223372036854775807ULL, {}, {}},
        {"2^63", R"({"fileSize":9223372036854775808})", {}, {}, {}, {}},
        {"empty referrer reads referer", R"({"referrer":"","referer":"http://h/r"})", {}, {}, "http://h/r", {}},
        {"empty file name is none", R"({"fileName":""})", {}, {}, {}, {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        auto const request = ipc::add_request_from_message(capture_message(row.message));
        EXPECT_EQ(request.post_data, row.post_data);
        EXPECT_EQ(request.size_hint, row.size);
        EXPECT_EQ(request.referer, row.referer);
        EXPECT_EQ(request.file_name, row.file_name);
        EXPECT_TRUE(request.url.empty());
        EXPECT_FALSE(request.headers);
    }
    EXPECT_TRUE(ipc::header_map_from_json(capture_message(R"(["X-One","1"])")).empty());
    EXPECT_TRUE(ipc::add_request_from_message(capture_message(R"({"url":5})")).url.empty());
}

TEST(LinksFromJson, keepsElementsWithATextAddressAndTrimsTheirText)
{
    auto const links = ipc::links_from_json(capture_message(R"([{"url":"http://h/x.zip"},"http://h/y.zip",
        {"url":"http://h/z.zip","text":" \u00a0 Zed\u3000\n"},{"text":"no address"},{"url":7},{"url":""},
        {"url":"http://h/w","text":9}])"));
    std::vector<std::pair<std::string, std::string>> const expected = {
        {"http://h/x.zip", ""}, {"http://h/z.zip", "Zed"}, {"", ""}, {"http://h/w", ""}};
    EXPECT_EQ(links, expected);
    EXPECT_TRUE(ipc::links_from_json(capture_message(R"({"url":"http://h/x.zip"})")).empty());
}

// A captured file is checked and taken: added at once when silent, else offered in the
// file-information window; the verdict comes later, on the connection.
TEST_F(CapturesTest, aCapturedFileIsTakenAfterTheCheck)
{
    auto const file = Resource::generated(5000);
    server.route("/tool.zip", [&](auto const& r) { return serve_resource(r, file); });

    // The add after the check writes the database: off the runtime's workers, which are guarded.
    auto const waits_before = zorv_platform::blocking_violations_anywhere();
    EXPECT_FALSE(download(R"({"type":"download","id":1,"silent":true,"cookies":"s=1","url":")" + address("/tool.zip") +
                          R"("})"));
    EXPECT_EQ(late_verdict(), expected_verdict(1, true));
    EXPECT_EQ(zorv_platform::blocking_violations_anywhere(), waits_before);
    std::optional<std::uint64_t> id;
    ASSERT_TRUE(eventually([&] {
        auto const records = mgr->downloads().records();
        if (records.size() == 1 && records[0].status == store::DownloadStatus::completed) id = records[0].id;
        return id.has_value();
    }));
    EXPECT_TRUE(zorv::test::read_bytes(download_dir() / "tool.zip") == file.bytes());
    // The check asked as the download does, with the browser's cookies.
    EXPECT_EQ(server.requests().at(0).header("cookie"), "s=1");

    EXPECT_FALSE(download(R"({"type":"download","id":"two","pageTitle":"Tools","fileName":"other.zip","url":")" +
                          address("/tool.zip") + R"("})"));
    EXPECT_EQ(late_verdict(), (json::Value{{"type", "verdict"}, {"id", "two"}, {"accepted", true}}));
    auto const added = only<Event::PendingAdded>(events());
    ASSERT_EQ(added.size(), 1U);
    auto const pending = parts.pending->find(added[0].id).value();
    EXPECT_EQ(pending.view.file_name, "other.zip");
    EXPECT_EQ(pending.view.page_title, "Tools");
    EXPECT_EQ(pending.view.source, adds::PendingSource::browser);
    EXPECT_EQ(mgr->downloads().records().size(), 1U);
}

// A link that only the browser's session opens, named only by Content-Disposition: with `check`
// the server's answer decides, the file is taken by its real name, and the session's cookie goes
// with the check and every request of the download; the completed record no longer keeps it.
TEST_F(CapturesTest, aCheckedCaptureIsTakenByItsRealNameWithTheSession)
{
    auto const file = Resource::generated(5000);
    server.route("/get", [&](auto const& r) {
        if (r.header("cookie") != "session=abc; theme=dark") return Reply::text(403, "forbidden");
        Reply reply = serve_resource(r, file);
        reply.header("content-type", "application/zip");
        reply.header("content-disposition", "attachment; filename=\"Report Q3 final.zip\"");
        return reply;
    });
    EXPECT_FALSE(download(R"({"type":"download","id":1,"silent":true,"check":true,"fileName":"get",)"
                          R"("cookies":"session=abc; theme=dark","url":")" +
                          address("/get") + R"("})"));
    EXPECT_EQ(late_verdict(), expected_verdict(1, true));
    std::optional<store::DownloadRecord> record;
    ASSERT_TRUE(eventually([&] {
        auto const records = mgr->downloads().records();
        if (records.size() == 1 && records[0].status == store::DownloadStatus::completed) record = records[0];
        return record.has_value();
    }));
    EXPECT_TRUE(zorv::test::read_bytes(download_dir() / "Report Q3 final.zip") == file.bytes());
    EXPECT_FALSE(record->cookies.has_value());
    for (auto const& request : server.requests()) EXPECT_EQ(request.header("cookie"), "session=abc; theme=dark");

    // What a frame may carry of the session is bounded, and a cookie text that could end its
    // header line is refused at once.
    std::string const long_cookies(ipc::MaxCookieBytes + 1, 'c');
    std::string const long_body(ipc::MaxPostBodyBytes + 1, 'b');
    EXPECT_EQ(download(R"({"type":"download","id":2,"cookies":")" + long_cookies + R"(","url":")" + address("/get") +
                       R"("})"),
              expected_verdict(2, false, std::string{ipc::BadCookies}));
    EXPECT_EQ(download(R"({"type":"download","id":3,"cookies":"a=1\r\nX-Evil: 1","url":")" + address("/get") + R"("})"),
              expected_verdict(3, false, std::string{ipc::BadCookies}));
    EXPECT_EQ(download(R"({"type":"download","id":4,"method":"POST","postData":")" + long_body + R"(","url":")" +
                       address("/get") + R"("})"),
              expected_verdict(4, false, std::string{ipc::BodyTooLong}));
}

// What the check refuses stays with the browser: a notice names the file, nothing is created.
TEST_F(CapturesTest, aRefusedCheckLeavesTheDownloadToTheBrowser)
{
    server.route("/get", [](auto const&) { return login_page(); });
    zorv::test::LogCapture log{"zorv_core::ipc"};
    struct Row {
        std::string message;
        std::string reason;
        std::string toast;
    };
    std::string const page = address("/get");
    std::vector<Row> const rows = {
        {R"({"type":"download","id":1,"fileName":"report.pdf","url":")" + page + R"("})",
         std::string{adds::WebPageInsteadOfFile},
         R"(Zorv could not download "report.pdf" (the server sent Zorv a web page instead of the file); your browser is downloading it)"},
        {R"({"type":"download","id":2,"source":"transfer","silent":true,"url":")" + page + R"("})",
         std::string{adds::WebPageInsteadOfFile},
         R"(Zorv could not download "get" (the server sent Zorv a web page instead of the file); your browser is downloading it)"},
        {R"({"type":"download","id":3,"url":"mailto:me@example.test"})", "mailto:// addresses cannot be downloaded",
         R"(Zorv could not download "download" (mailto:// addresses cannot be downloaded); your browser is downloading it)"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_FALSE(download(row.message));
        auto const answer = late_verdict();
        EXPECT_EQ(answer, expected_verdict(answer.value("id", 0), false, row.reason));
        auto const seen = events();
        auto const toasts = only<Event::Toast>(seen);
        ASSERT_EQ(toasts.size(), 1U);
        EXPECT_EQ(toasts[0].message, row.toast);
        EXPECT_EQ(toasts[0].level, "info");
        EXPECT_TRUE(only<Event::PendingAdded>(seen).empty());
    }
    EXPECT_TRUE(mgr->downloads().records().empty());
    EXPECT_TRUE(log.has(spdlog::level::info,
                        "left to the browser: " + page + " (" + std::string{adds::WebPageInsteadOfFile} + ")"))
        << log.dump();
}

// A server that keeps its answer past the check's 3.5 s does not keep the download from Zorv.
TEST_F(CapturesTest, aCheckThatRunsOutOfTimeTakesTheDownload)
{
    server.route("/slow.iso", [](auto const&) {
        Reply reply = login_page();
        reply.head_delay = std::chrono::milliseconds{4500};
        return reply;
    });
    // The answer, when it comes, is a login page, which would leave the download to the browser:
    // taking it shows that the check's limit decided before the answer came.
    EXPECT_FALSE(download(R"({"type":"download","id":7,"url":")" + address("/slow.iso") + R"("})"));
    EXPECT_EQ(late_verdict(), expected_verdict(7, true));
    EXPECT_EQ(only<Event::PendingAdded>(events()).size(), 1U);
}

// Only what the browser captured itself obeys the capture switch; refusals come at once.
TEST_F(CapturesTest, theCaptureSwitchAndTheAddressAreLookedAtFirst)
{
    auto const file = Resource::generated(100);
    server.route("/a.zip", [&](auto const& r) { return serve_resource(r, file); });
    change([](settings::Settings& s) { s.capture_enabled = false; });
    std::string const url = address("/a.zip");
    struct Row {
        std::string message;
        std::optional<json::Value> now;  // none: answered later, and taken
    };
    std::vector<Row> const rows = {
        {R"({"id":1,"url":")" + url + R"("})", expected_verdict(1, false, "capture is turned off in Zorv")},
        {R"({"id":2,"source":"","url":")" + url + R"("})", expected_verdict(2, false, "capture is turned off in Zorv")},
        {R"({"id":3,"source":7,"url":")" + url + R"("})", expected_verdict(3, false, "capture is turned off in Zorv")},
        {R"({"id":4,"source":"transfer","url":")" + url + R"("})", std::nullopt},
        {R"({"id":5,"source":"transfer","url":""})", expected_verdict(5, false, "no URL")},
        {R"({"id":6,"source":"transfer","url":5})", expected_verdict(6, false, "no URL")},
        {R"({"id":7,"source":"menu"})", expected_verdict(7, false, "no URL")},
        {R"({"id":8,"source":"menu","url":")" + url + R"("})", expected_verdict(8, true)},
        {R"({"id":9,"source":"menu","url":"mailto:me@example.test"})",
         expected_verdict(9, false, "mailto:// addresses cannot be downloaded")},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.message);
        auto const now = download(row.message);
        EXPECT_EQ(now, row.now);
        if (!now) {
            EXPECT_EQ(late_verdict(), expected_verdict(4, true));
        }
    }
    // Only the two taken made an offer; the check was never made for what another source sent.
    EXPECT_EQ(only<Event::PendingAdded>(events()).size(), 2U);
    EXPECT_EQ(server.request_count(), 1U);
    EXPECT_FALSE(outbox->try_receive());
}

// Each late verdict names its own request, whatever order the checks end in, and a connection
// that has gone only loses its verdict: the download is still taken.
TEST_F(CapturesTest, lateVerdictsCarryTheirIdsAndSurviveTheirConnection)
{
    auto const file = Resource::generated(3000);
    server.route("/slow.pdf", [](auto const&) {
        Reply reply = login_page();
        reply.head_delay = std::chrono::milliseconds{300};
        return reply;
    });
    server.route("/fast.zip", [&](auto const& r) { return serve_resource(r, file); });
    EXPECT_FALSE(download(R"({"id":"a","url":")" + address("/slow.pdf") + R"("})"));
    EXPECT_FALSE(download(R"({"id":"b","url":")" + address("/fast.zip") + R"("})"));
    std::map<std::string, bool> answers;
    for (int i = 0; i < 2; ++i) {
        auto const answer = late_verdict();
        answers[answer.value("id", "")] = answer.value("accepted", false);
    }
    EXPECT_EQ(answers, (std::map<std::string, bool>{{"a", false}, {"b", true}}));

    // The check holds the head for a while; the connection ends before it decides.
    server.route("/x.bin", [&](auto const& r) {
        Reply reply = serve_resource(r, file);
        reply.head_delay = std::chrono::milliseconds{200};
        return reply;
    });
    EXPECT_FALSE(download(R"({"id":"c","silent":true,"fileName":"../../x.bin","url":")" + address("/x.bin") + R"("})"));
    mgr->browsers().remove(number);
    outbox.reset();
    std::optional<store::DownloadRecord> taken;
    ASSERT_TRUE(eventually([&] {
        for (auto const& record : mgr->downloads().records()) {
            if (record.status == store::DownloadStatus::completed) taken = record;
        }
        return taken.has_value();
    }));
    // The browser's name holds no way out of the chosen folder.
    EXPECT_EQ(taken->file_name.find('/'), std::string::npos) << taken->file_name;
    EXPECT_EQ(taken->save_dir, download_dir().string());
    EXPECT_TRUE(zorv::test::read_bytes(download_dir() / taken->file_name) == file.bytes());
    EXPECT_FALSE(std::filesystem::exists(temp / "x.bin"));
}

TEST_F(CapturesTest, linksBecomeOneListOfTheParsableAddresses)
{
    auto const answer =
        ipc::handle_links(*channel_faces(), capture_message(R"({"type":"links","pageUrl":"http://h/page",
        "cookies":"c=1","userAgent":"UA","referrer":"","links":[{"url":"http://h/x.zip"},
        {"url":"http://h/x.zip","text":"again"},{"url":"word"},{"text":"only a text"},
        {"url":"http://h/X.zip","text":"  Capital  "}]})"),
                          json::Value(4));
    EXPECT_EQ(answer, expected_verdict(4, true));
    auto const added = only<Event::PendingLinksAdded>(events());
    ASSERT_EQ(added.size(), 1U);
    auto const list = parts.pending->find_links(added[0].id).value();
    std::vector<adds::PendingLink> const rows = {{"http://h/x.zip", "", "x.zip", "zip"},
                                                 {"http://h/X.zip", "Capital", "X.zip", "zip"}};
    EXPECT_EQ(list.links, rows);
    EXPECT_EQ(list.source, adds::LinksSource::browser);
    // The page stands in for a referrer the browser did not give.
    EXPECT_EQ(list.referer, "http://h/page");
    EXPECT_EQ(list.page_url, "http://h/page");
    EXPECT_EQ(list.request.cookies, "c=1");
    EXPECT_EQ(list.request.user_agent, "UA");
    EXPECT_TRUE(list.request.url.empty());
    EXPECT_FALSE(list.request.start_now);

    for (auto const* links :
         {R"({"links":[]})", R"({"links":"http://h/x.zip"})", R"({})", R"({"links":[{"text":"x"},5]})"}) {
        SCOPED_TRACE(links);
        EXPECT_EQ(ipc::handle_links(*channel_faces(), capture_message(links), json::Value{}),
                  (json::Value{{"type", "verdict"}, {"id", nullptr}, {"accepted", false}, {"reason", "no links"}}));
    }
    // Every address unparsable: the list is still made, empty.
    EXPECT_EQ(ipc::handle_links(*channel_faces(), capture_message(R"({"links":[{"url":"word"}]})"), json::Value(5)),
              expected_verdict(5, true));
    auto const empty = only<Event::PendingLinksAdded>(events());
    ASSERT_EQ(empty.size(), 1U);
    EXPECT_TRUE(parts.pending->find_links(empty[0].id).value().links.empty());
}

// A stream or site video is always offered in the window; its kind decides what it is called and
// whether the page's size counts.
TEST_F(CapturesTest, mediaIsOfferedAsItsKind)
{
    struct Row {
        char const* what;
        std::string message;
        std::optional<store::DownloadKind> kind;
        std::optional<std::string> file_name;
        std::optional<std::uint64_t> size;
    };
    std::vector<Row> const rows = {
        {"hls", R"({"kind":"hls","pageTitle":"Concert","fileSize":1234,"silent":true,"url":"http://h/live.m3u8"})",
         store::DownloadKind::hls, "Concert", std::nullopt},
        {"HLS is no kind", R"({"kind":"HLS","pageTitle":"Concert","fileSize":1234,"url":"http://h/live.m3u8"})",
         std::nullopt, std::nullopt, 1234},
        {"dash keeps the file name without a title",
         R"({"kind":"dash","fileName":"a.mpd","size":5,"url":"http://h/a.mpd"})", store::DownloadKind::dash, "a.mpd",
         std::nullopt},
        {"site", R"({"kind":"site","pageTitle":"Clip","url":"http://h/watch?v=1"})", store::DownloadKind::site, "Clip",
         std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ipc::handle_media(*channel_faces(), capture_message(row.message), json::Value(1)),
                  expected_verdict(1, true));
        auto const added = only<Event::PendingAdded>(events());
        ASSERT_EQ(added.size(), 1U);
        auto const view = parts.pending->find(added[0].id).value().view;
        EXPECT_EQ(view.kind, row.kind);
        EXPECT_EQ(view.file_name, row.file_name);
        EXPECT_EQ(view.size, row.size);
        EXPECT_EQ(view.source, adds::PendingSource::media);
    }
    EXPECT_EQ(ipc::handle_media(*channel_faces(), capture_message(R"({"url":""})"), json::Value(2)),
              expected_verdict(2, false, "no URL"));
    EXPECT_EQ(ipc::handle_media(*channel_faces(), capture_message(R"({"url":"mailto:a@b"})"), json::Value(3)),
              expected_verdict(3, false, "mailto:// addresses cannot be downloaded"));
    EXPECT_TRUE(mgr->downloads().records().empty());
}
