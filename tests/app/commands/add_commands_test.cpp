// The probe, pending-addition and adding commands as the windows call them: name and JSON text in,
// JSON text or a sentence out.
#include "core/adds/add.hpp"
#include "core/adds/pending.hpp"
#include "core/manager/manager.hpp"
#include "core/store/store.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv_lib::commands {
namespace {

namespace manager = zorv_core::manager;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using HttpReply = zorv::test::Reply;

Table add_rows()
{
    Table table;
    register_add_commands(table);
    return table;
}

class AddCommandsTest : public ::testing::Test {
protected:
    AddCommandsTest()
    {
        settings_.default_save_dir = (temp / "dl").string();
        settings_.categories = settings::default_categories(settings_.default_save_dir, true);
        settings_.proxy.mode = "none";
        auto opened = store::Store::open(temp / "zorv.db");
        mgr = std::make_shared<manager::Manager>(std::move(opened.value()), [this] { return settings_; });
        auto context = std::make_shared<Context>();
        context->manager = mgr;
        fixture.emplace(add_rows(), context);
    }

    std::string call(std::string name, std::string args) { return fixture->text(std::move(name), std::move(args)); }

    std::string folder_of(std::string_view category) const
    {
        for (auto const& c : settings_.categories) {
            if (c.id == category) return c.save_dir;
        }
        return {};
    }

    zorv::test::TempFolder temp;
    settings::Settings settings_;
    std::shared_ptr<manager::Manager> mgr;
    zorv::test::HttpServer server;
    std::optional<CommandFixture> fixture;
};

struct Exchange {
    char const* name;
    std::string command;
    std::string args;
    std::string answer;
};

void run_all(std::vector<Exchange> const& rows, std::function<std::string(std::string, std::string)> const& call)
{
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(call(row.command, row.args), row.answer);
    }
}

}  // namespace

TEST_F(AddCommandsTest, pendingAdditionsFromAddressToConfirmation)
{
    auto const calls = [this](std::string name, std::string args) { return call(std::move(name), std::move(args)); };
    // In order: each row sees what the rows before it left.
    std::vector<Exchange> const rows = {
        {"an address with spaces around it", "new_pending_from_url", R"({"url":"  http://A.example/f.zip "})", "1"},
        {"shown trimmed, not normalised", "get_pending", R"({"id":1})",
         R"({"id":1,"url":"http://A.example/f.zip","referer":null,"fileName":null,"size":null,"mime":null,)"
         R"("source":"manual","pageUrl":null,"pageTitle":null,"kind":null,"hasCookies":false,"refreshTarget":null})"},
        {"an empty user counts as none, the password stays", "new_pending_from_url",
         R"({"url":"http://b.example/g.zip","extra":{"referer":"http://r.example/","user":"","password":"pw"}})", "2"},
        {"extra null means no extras", "new_pending_from_url", R"({"url":"http://c.example/h.zip","extra":null})", "3"},
        {"another scheme", "new_pending_from_url", R"({"url":"file:///etc/passwd"})",
         "file:// addresses cannot be downloaded"},
        {"no address at all", "new_pending_from_url", R"({"url":" nothing"})", "\" nothing\" is not a valid address"},
        {"an id never given out", "get_pending", R"({"id":99})", std::string{zorv_core::adds::OfferExpired}},
        {"the same for a probe", "probe_pending", R"({"id":99})", std::string{zorv_core::adds::OfferExpired}},
        {"a confirmation takes the stored referrer", "confirm_pending",
         R"({"id":2,"req":{"url":"http://b.example/g.zip","fileName":"mine.zip"}})", "1"},
        {"the addition is gone", "get_pending", R"({"id":2})", std::string{zorv_core::adds::OfferExpired}},
        {"a cancel of a missing id is no failure", "cancel_pending", R"({"id":77})", "null"},
        {"a cancel removes", "cancel_pending", R"({"id":3})", "null"},
        {"gone after the cancel", "get_pending", R"({"id":3})", std::string{zorv_core::adds::OfferExpired}},
        {"a request without an address", "add_download", R"({"req":{}})", "\"\" is not a valid address"},
        {"a flag given as null is refused", "add_download", R"({"req":{"url":"http://d.example/","startNow":null}})",
         "invalid args `req` for command `add_download`: invalid type: null, expected a boolean"},
        {"a plain add", "add_download", R"({"req":{"url":"http://d.example/file.iso","maxConnections":3}})", "2"},
    };
    run_all(rows, calls);

    auto const confirmed = mgr->get_download(1).value();
    EXPECT_EQ(confirmed.file_name, "mine.zip");
    EXPECT_EQ(confirmed.referer, "http://r.example/");
    EXPECT_EQ(confirmed.user, std::nullopt);
    EXPECT_EQ(mgr->get_download(2).value().max_connections, 3U);
}

TEST_F(AddCommandsTest, linkListsAreReadAddedAndCancelled)
{
    auto const calls = [this](std::string name, std::string args) { return call(std::move(name), std::move(args)); };
    std::vector<Exchange> const rows = {
        {"a list of two usable addresses", "new_pending_links",
         R"({"urls":["http://a.example/1.zip","bad","http://a.example/2.pdf"],"source":"batch"})", "1"},
        {"read twice, the same both times", "get_pending_links", R"({"id":1})",
         R"({"id":1,"source":"batch","pageUrl":null,"referer":null,"links":[)"
         R"({"url":"http://a.example/1.zip","text":"","fileName":"1.zip","ext":"zip"},)"
         R"({"url":"http://a.example/2.pdf","text":"","fileName":"2.pdf","ext":"pdf"}]})"},
        {"still there", "get_pending_links", R"({"id":1})",
         R"({"id":1,"source":"batch","pageUrl":null,"referer":null,"links":[)"
         R"({"url":"http://a.example/1.zip","text":"","fileName":"1.zip","ext":"zip"},)"
         R"({"url":"http://a.example/2.pdf","text":"","fileName":"2.pdf","ext":"pdf"}]})"},
        {"an unknown source is refused", "new_pending_links", R"({"urls":[],"source":"somewhere"})",
         "invalid args `source` for command `new_pending_links`: unknown variant `somewhere`, expected one of "
         "`browser`, `batch`, `clipboard`, `import`, `grabber`"},
        {"the chosen addresses are added", "add_links",
         R"({"req":{"pendingId":1,"urls":["http://a.example/1.zip","http://x.example/other.bin"]}})", "[1,2]"},
        {"the list is used up", "add_links", R"({"req":{"pendingId":1,"urls":[]}})",
         std::string{zorv_core::adds::ListExpired}},
        {"and cannot be read", "get_pending_links", R"({"id":1})", std::string{zorv_core::adds::ListExpired}},
        {"a second list", "new_pending_links", R"({"urls":["http://a.example/3.zip"],"source":"clipboard"})", "2"},
        {"cancelled", "cancel_pending_links", R"({"id":2})", "null"},
        {"gone", "get_pending_links", R"({"id":2})", std::string{zorv_core::adds::ListExpired}},
        {"an array longer than the record", "add_links", R"({"req":[1,[],null,null,null,false,7]})",
         "invalid args `req` for command `add_links`: trailing characters"},
    };
    run_all(rows, calls);
}

TEST_F(AddCommandsTest, probesAnswerTheProbeResult)
{
    server.route("/download.php", [](auto const&) {
        HttpReply reply = HttpReply::text(200, "%PDF");
        reply.omit_content_length = true;
        return reply;
    });
    server.route("/f.bin", [](auto const& r) { return serve_resource(r, zorv::test::Resource::generated(10)); });

    EXPECT_EQ(call("probe_url", R"({"req":{}})"), "\"\" is not a valid address");
    EXPECT_EQ(call("probe_url", "{\"req\":{\"url\":\"" + server.url("/f.bin") + "\"}}"),
              "{\"url\":\"" + server.url("/f.bin") + "\",\"finalUrl\":\"" + server.url("/f.bin") +
                  "\",\"fileName\":\"f.bin\",\"size\":10,\"resumable\":true,\"mime\":null,\"kind\":\"http\","
                  "\"category\":\"programs\",\"saveDir\":\"" +
                  folder_of("programs") +
                  "\",\"media\":null,\"duplicateOf\":null,\"fileExists\":false,\"warning\":null,\"needsTool\":null}");

    // The intake's name beats the server's script name and chooses the category; the intake's size
    // stands in for the one the server did not give; a blank folder leaves the category's.
    manager::PendingAdd pending;
    pending.view.id = mgr->pending().next_id();
    pending.view.url = server.url("/download.php");
    pending.view.file_name = "report.pdf";
    pending.view.size = 4096;
    pending.request.url = pending.view.url;
    pending.request.save_dir = "   ";
    pending.created = std::chrono::steady_clock::now();
    mgr->pending().put(pending);
    auto const text = call("probe_pending", "{\"id\":" + std::to_string(pending.view.id) + "}");
    EXPECT_NE(text.find("\"fileName\":\"report.pdf\",\"size\":4096,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"category\":\"documents\",\"saveDir\":\"" + folder_of("documents") + "\""), std::string::npos)
        << text;
    // The probe changed nothing in the table.
    EXPECT_EQ(mgr->pending().find(pending.view.id)->view, pending.view);
}

TEST(AddCommandsWithoutManager, answerThatTheManagerIsNotRunning)
{
    CommandFixture fixture{add_rows()};
    for (auto const& [name, args] :
         std::vector<std::pair<std::string, std::string>>{{"add_download", R"({"req":{"url":"http://a/"}})"},
                                                          {"probe_url", R"({"req":{"url":"http://a/"}})"},
                                                          {"get_pending", R"({"id":1})"},
                                                          {"get_pending_links", R"({"id":1})"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fixture.text(name, args), ManagerMissing);
    }
}

}  // namespace zorv_lib::commands
