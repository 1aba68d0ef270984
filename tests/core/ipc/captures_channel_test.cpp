// The browser's requests for work through the real channel, as the host program sends them: the
// verdicts come back on the connection that asked, late ones among the other replies.
#include "core/base/json_value.hpp"
#include "core/settings/settings_service.hpp"
#include "tests/core/ipc/channel_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace json = zorv_core::json;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;

using zorv::test::eventually;
using zorv::test::Reply;
using zorv::test::Resource;
using Event = zorv_core::manager::ManagerEvent;

namespace {

// Runs a manager and its channel with downloads going into the test's own directory, and adds
// helpers that wait for verdicts and look for a finished download.
class CapturesThroughTheChannel : public zorv::test::ChannelTest {
protected:
    void SetUp() override
    {
        // The manager must be open before its settings can be read and changed, and listening
        // comes last so that no client connects under the old settings.
        open();
        auto s = mgr->settings();
        s.default_save_dir = download_dir().string();
        // The categories are built from the new directory, so this has to follow the line that
        // sets it.
        s.categories = settings::default_categories(s.default_save_dir, false);
        s.proxy.mode = "none";
        // A download that is not marked silent then waits as pending instead of starting, which
        // the event counts rely on.
        s.show_file_info_dialog = true;
        settings::apply_settings(*mgr->settings_snapshot(), s);
        listen();
    }

    // Verdicts read off the client until `count` have come, by id; other lines are skipped.
    static std::map<std::string, json::Value> verdicts_by_id(zorv::test::IpcClient& client, std::size_t count)
    {
        // Keys are the id's JSON text, so the number 1 is found under 1 and the string "late"
        // under its quoted form. A repeated id overwrites its entry and does not count towards the
        // total. If reading fails the map comes back short.
        std::map<std::string, json::Value> found;
        while (found.size() < count) {
            auto verdict = client.read_type("verdict");
            if (!verdict) break;
            found[json::dump((*verdict)["id"])] = *verdict;
        }
        return found;
    }

    std::optional<store::DownloadRecord> completed_download() const
    {
        // Returns a copy of the first completed record, or nothing yet, so it can be polled.
        for (auto const& record : mgr->downloads().records()) {
            if (record.status == store::DownloadStatus::completed) return record;
        }
        return std::nullopt;
    }
};

}  // namespace

TEST_F(CapturesThroughTheChannel, eachRequestIsAnsweredOnItsConnectionByItsId)
{
    auto const file = Resource::generated(4000);
    server.route("/setup.exe", [&](auto const& r) { return serve_resource(r, file); });
    server.route("/login", [](auto const&) {
        Reply reply = Reply::text(200, "<html>sign in</html>");
        // Any content type already on the reply goes first, leaving text/html as the only one.
        std::erase_if(reply.headers, [](auto const& h) { return h.first == "content-type"; });
        // The delay holds back the verdict of the request sent first, so the other four can
        // overtake it.
        reply.head_delay = std::chrono::milliseconds{200};
        return reply.header("content-type", "text/html");
    });
    auto client = greeted();
    events();
    client.send(R"({"type":"download","id":"late","fileName":"invoice.pdf","url":")" + server.url("/login") + R"("})");
    client.send(R"({"type":"download","id":1,"silent":true,"url":")" + server.url("/setup.exe") + R"("})");
    client.send(R"({"type":"links","id":2,"pageUrl":"http://h/p","links":[{"url":"http://h/a.zip","text":" A "}]})");
    client.send(R"({"type":"media","id":3,"kind":"hls","pageTitle":"Live","url":"http://h/live.m3u8"})");
    client.send(R"({"type":"download","id":4,"source":"context-menu","url":"http://h/b.zip"})");

    // Collecting by id makes the checks independent of the order in which the verdicts arrive.
    auto const verdicts = verdicts_by_id(client, 5);
    auto const accepted = [](int id) { return json::Value{{"accepted", true}, {"id", id}, {"type", "verdict"}}; };
    EXPECT_EQ(verdicts.at("1"), accepted(1));
    EXPECT_EQ(verdicts.at("2"), accepted(2));
    EXPECT_EQ(verdicts.at("3"), accepted(3));
    EXPECT_EQ(verdicts.at("4"), accepted(4));
    EXPECT_EQ(verdicts.at(R"("late")"), (json::Value{{"accepted", false},
                                                     {"id", "late"},
                                                     {"reason", "the server sent Zorv a web page instead of the file"},
                                                     {"type", "verdict"}}));

    std::optional<store::DownloadRecord> done;
    // Acceptance does not mean the file is complete, so the record is polled for; the assignment
    // inside the condition keeps it for the next check.
    ASSERT_TRUE(eventually([&] { return (done = completed_download()).has_value(); }));
    EXPECT_EQ(done->file_name, "setup.exe");
    // Ids 3 and 4 each become a pending item and id 2 a pending batch of links. The silent
    // download adds neither, and the refused one produces the toast.
    auto const seen = events();
    EXPECT_EQ(only<Event::PendingAdded>(seen).size(), 2U);  // the stream and the menu's link
    EXPECT_EQ(only<Event::PendingLinksAdded>(seen).size(), 1U);
    auto const toasts = only<Event::Toast>(seen);
    ASSERT_EQ(toasts.size(), 1U);
    EXPECT_EQ(toasts[0].message,
              "Zorv could not download \"invoice.pdf\" (the server sent Zorv a web page instead of "
              "the file); your browser is downloading it");
}

// The connection ends while its download is checked: the verdict is lost, the download is not.
TEST_F(CapturesThroughTheChannel, aDownloadOutlivesItsConnection)
{
    auto const file = Resource::generated(2500);
    server.route("/late.bin", [&](auto const& r) {
        Reply reply = serve_resource(r, file);
        // Keeps the server's answer outstanding while the client closes its connection.
        reply.head_delay = std::chrono::milliseconds{300};
        return reply;
    });
    auto client = greeted();
    client.send(R"({"type":"download","id":9,"silent":true,"url":")" + server.url("/late.bin") + R"("})");
    client.close();
    std::optional<store::DownloadRecord> done;
    ASSERT_TRUE(eventually([&] { return (done = completed_download()).has_value(); }));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 2500 bytes.
    EXPECT_TRUE(zorv::test::read_bytes(download_dir() / "late.bin") == file.bytes());
    // Checked after the download has finished, when the closed connection must no longer be
    // listed.
    EXPECT_TRUE(mgr->browsers().connected().empty());
}
