// The probe, pending-addition and adding commands as the windows call them: name and JSON text in,
// JSON text or a sentence out.
#include "core/adds/add.hpp"
#include "core/adds/intake.hpp"
#include "core/adds/pending.hpp"
#include "core/adds/refresh_target.hpp"
#include "core/manager/manager_core.hpp"
#include "core/settings/settings_service.hpp"
#include "core/store/store.hpp"
#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/opened_manager.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zorv_lib::commands {
namespace {

namespace manager = zorv_core::manager;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using HttpReply = zorv::test::Reply;

// Gives each test a table of its own that holds just the commands register_add_commands puts in;
// CommandFixture takes the table over by value.
Table add_rows()
{
    Table table;
    register_add_commands(table);
    return table;
}

// A manager over a store in a temporary folder, with the intake and the add commands wired up by
// hand. The order of the fields matters: they are destroyed from the last to the first, so the
// fixture and the intake go before the pending table, and the manager goes before the settings its
// callback reads. Move a field only with that in mind.
class AddCommandsTest : public ::testing::Test {
protected:
    AddCommandsTest()
    {
        settings_.default_save_dir = (temp / "dl").string();
        settings_.categories = settings::default_categories(settings_.default_save_dir, true);
        // The probes in these tests go to an HTTP server on this machine, so no proxy may stand in
        // between.
        settings_.proxy.mode = "none";
        auto opened = store::Store::open(temp / "zorv.db");
        // The callback captures `this` and returns a copy of settings_ on each call, so the
        // manager sees the fixture's settings as they are at that moment. It must not be called
        // once settings_ is gone.
        mgr = std::make_shared<manager::ManagerCore>(std::move(opened.value()), [this] { return settings_; });
        auto const faces = zorv_core::manager::faces_of(mgr);
        // The intake works on the fixture's own pending table, which is what lets a test put an
        // addition in directly and have a command find it by its id.
        intake = std::make_shared<zorv_core::adds::Intake>(*faces.events, mgr->clock(), *faces.settings_in_force,
                                                           mgr->downloads(), mgr->store(), *faces.runs, mgr->lists(),
                                                           pending, *refresh, mgr->credentials(), nullptr, nullptr);
        auto context = std::make_shared<Registry>();
        context->put_each(faces);
        context->put(intake);
        context->put(refresh);
        // This pointer shares ownership with the intake but points at the table inside it. Whoever
        // takes the table from the registry therefore keeps the intake alive, and no second owner
        // tries to delete the table.
        context->put(std::shared_ptr<zorv_core::adds::PendingTables>{intake, &intake->pending()});
        context->put(zorv_core::adds::import_link_lists(intake));
        // Comes last because the commands are to find everything in a registry that is already
        // filled.
        fixture.emplace(add_rows(), context);
    }

    std::string call(std::string name, std::string args) { return fixture->text(std::move(name), std::move(args)); }

    // The save folder the settings give a category, so that expected answers need not spell out a
    // path below the temporary folder. An unknown id gives an empty string, which would then show
    // up as an empty saveDir in the expected text.
    std::string folder_of(std::string_view category) const
    {
        for (auto const& c : settings_.categories) {
            if (c.id == category) return c.save_dir;
        }
        return {};
    }

    zorv::test::TempFolder temp;
    settings::Settings settings_;
    std::shared_ptr<manager::ManagerCore> mgr;
    // Additions waiting for an answer. Declared before the intake that is built on it, so it
    // outlives that member.
    zorv_core::adds::PendingTables pending;
    // Made here and not in the constructor body, because the constructor both passes the object to
    // the intake and puts the same pointer into the registry.
    std::shared_ptr<zorv_core::adds::RefreshTarget> refresh = std::make_shared<zorv_core::adds::RefreshTarget>();
    std::shared_ptr<zorv_core::adds::Intake> intake;
    zorv::test::HttpServer server;
    // Optional because it can only be built at the end of the constructor body, once the registry
    // is complete.
    std::optional<CommandFixture> fixture;
};

// One command call and the exact text it must answer, whether that is JSON or a refusal. `name`
// takes no part in the call; it only labels a failure.
struct Exchange {
    char const* name;
    std::string command;
    std::string args;
    std::string answer;
};

// Plays the rows in order against one fixture. The comparison is on the whole text, so the order
// of JSON keys and the spacing count too. A wrong row does not stop the run, and since later rows
// may use ids handed out by earlier ones, one fault can make several rows fail: look at the first
// failure first.
void run_all(std::vector<Exchange> const& rows, std::function<std::string(std::string, std::string)> const& call)
{
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(call(row.command, row.args), row.answer);
    }
}

}  // namespace

// Pending additions and downloads are numbered separately: the three accepted addresses become
// additions 1, 2 and 3, while confirming addition 2 creates download 1. The plain add at the end
// is download 2, which also shows that the refused requests in between used up no number.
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

    // The confirmation named only an address and a file name. The name must come from it, while
    // the referrer must come from the extras stored with addition 2, whose empty user must have
    // become no user at all.
    auto const confirmed = mgr->downloads().get_download(1).value();
    EXPECT_EQ(confirmed.file_name, "mine.zip");
    EXPECT_EQ(confirmed.referer, "http://r.example/");
    EXPECT_EQ(confirmed.user, std::nullopt);
    EXPECT_EQ(mgr->downloads().get_download(2).value().max_connections, 3U);
}

TEST_F(AddCommandsTest, linkListsAreReadAddedAndCancelled)
{
    auto const calls = [this](std::string name, std::string args) { return call(std::move(name), std::move(args)); };
    std::vector<Exchange> const rows = {
        {"a list of two usable addresses", "new_pending_links",
         R"({"urls":["http://a.example/1.zip","bad","http://a.example/2.pdf"],"source":"batch"})", "1"},
        {"read twice, the same both times", "get_pending_links", R"({"id":1})",
         R"({"id":1,"source":"batch","pageUrl":null,"referer":null,"links":[)"
         R"({"url":"http://a.example/1.zip","text":"","fileName":"1.zip","ext":"zip","size":null},)"
         R"({"url":"http://a.example/2.pdf","text":"","fileName":"2.pdf","ext":"pdf","size":null}]})"},
        {"still there", "get_pending_links", R"({"id":1})",
         R"({"id":1,"source":"batch","pageUrl":null,"referer":null,"links":[)"
         R"({"url":"http://a.example/1.zip","text":"","fileName":"1.zip","ext":"zip","size":null},)"
         R"({"url":"http://a.example/2.pdf","text":"","fileName":"2.pdf","ext":"pdf","size":null}]})"},
        {"an unknown source is refused", "new_pending_links", R"({"urls":[],"source":"somewhere"})",
         "invalid args `source` for command `new_pending_links`: unknown variant `somewhere`, expected one of "
         "`browser`, `batch`, `clipboard`, `import`, `grabber`"},
        {"nothing chosen is there yet", "check_links",
         R"({"req":{"pendingId":1,"urls":["http://a.example/1.zip","http://x.example/other.bin"]}})", "[]"},
        {"the chosen addresses are added", "add_links",
         R"({"req":{"pendingId":1,"urls":["http://a.example/1.zip","http://x.example/other.bin"]}})", "[1,2]"},
        {"the list is used up", "add_links", R"({"req":{"pendingId":1,"urls":[]}})",
         std::string{zorv_core::adds::ListExpired}},
        {"and cannot be read", "get_pending_links", R"({"id":1})", std::string{zorv_core::adds::ListExpired}},
        {"a second list, with a size the page knew", "new_pending_links",
         R"({"urls":["http://a.example/1.zip","http://a.example/3.zip"],"source":"clipboard","sizes":[null,77]})", "2"},
        {"its links carry the size", "get_pending_links", R"({"id":2})",
         R"({"id":2,"source":"clipboard","pageUrl":null,"referer":null,"links":[)"
         R"({"url":"http://a.example/1.zip","text":"","fileName":"1.zip","ext":"zip","size":null},)"
         R"({"url":"http://a.example/3.zip","text":"","fileName":"3.zip","ext":"zip","size":77}]})"},
        {"an address added before is a clash", "check_links",
         R"({"req":{"pendingId":2,"urls":["http://a.example/1.zip","http://a.example/3.zip"]}})",
         R"([{"url":"http://a.example/1.zip","duplicateOf":1,"fileExists":false}])"},
        {"cancelled", "cancel_pending_links", R"({"id":2})", "null"},
        {"gone", "get_pending_links", R"({"id":2})", std::string{zorv_core::adds::ListExpired}},
        {"an array longer than the record", "add_links", R"({"req":[1,[],null,null,null,false,null,7]})",
         "invalid args `req` for command `add_links`: trailing characters"},
    };
    run_all(rows, calls);
}

// Covers a probe of a bare address, where the answer rests on the server alone, and a probe of a
// pending addition, where what the intake already knew fills in or overrules it.
TEST_F(AddCommandsTest, probesAnswerTheProbeResult)
{
    // Leaving out Content-Length keeps the server from stating a size, which is the case where the
    // size known to the intake has to be used.
    server.route("/download.php", [](auto const&) {
        HttpReply reply = HttpReply::text(200, "%PDF");
        reply.omit_content_length = true;
        return reply;
    });
    server.route("/f.bin", [](auto const& r) { return serve_resource(r, zorv::test::Resource::generated(10)); });

    EXPECT_EQ(call("probe_url", R"({"req":{}})"), "\"\" is not a valid address");
    // The whole answer is compared here, null fields included, so a new field in the probe result
    // needs a change here as well. The address is put together at run time because it comes from
    // the test server.
    EXPECT_EQ(call("probe_url", "{\"req\":{\"url\":\"" + server.url("/f.bin") + "\"}}"),
              "{\"url\":\"" + server.url("/f.bin") + "\",\"finalUrl\":\"" + server.url("/f.bin") +
                  "\",\"fileName\":\"f.bin\",\"size\":10,\"resumable\":true,\"mime\":null,\"kind\":\"http\","
                  "\"category\":\"programs\",\"saveDir\":\"" +
                  folder_of("programs") +
                  "\",\"media\":null,\"duplicateOf\":null,\"fileExists\":false,\"warning\":null,\"warningCode\":null,"
                  "\"warningArgs\":null,\"needsTool\":null}");

    // The intake's name beats the server's script name and chooses the category; the intake's size
    // stands in for the one the server did not give; a blank folder leaves the category's.
    zorv_core::adds::PendingAdd pending;
    // The local variable hides the fixture's table of the same name, hence `this->`. Taking the id
    // from the table keeps it in the sequence the commands use.
    pending.view.id = this->pending.next_id();
    pending.view.url = server.url("/download.php");
    pending.view.file_name = "report.pdf";
    // Differs on purpose from the four bytes the server sends, so a 4096 in the answer can only
    // have come from here.
    pending.view.size = 4096;
    pending.request.url = pending.view.url;
    pending.request.save_dir = "   ";
    pending.created = std::chrono::steady_clock::now();
    this->pending.put(pending);
    auto const text = call("probe_pending", "{\"id\":" + std::to_string(pending.view.id) + "}");
    // Only the fields that the intake decides are looked for; the text of the answer is printed
    // when they are missing.
    EXPECT_NE(text.find("\"fileName\":\"report.pdf\",\"size\":4096,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"category\":\"documents\",\"saveDir\":\"" + folder_of("documents") + "\""), std::string::npos)
        << text;
    // The probe changed nothing in the table.
    EXPECT_EQ(this->pending.find(pending.view.id)->view, pending.view);
}

// With no registry handed over there is no manager to find. The arguments are well formed, so the
// answer cannot be put down to them, and the commands cover adding, probing, pending additions and
// link lists.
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

namespace zorv_lib::commands {

// The width is the least number of digits: with width 2, the range 1 to 3 gives 01, 02 and 03 in
// place of the asterisk. An imported file ends up as an ordinary link list, so the id it answers
// is read back with get_pending_links.
TEST_F(AddCommandsTest, batchPatternsAndListFilesBecomeAddressesAndLists)
{
    auto const list = temp / "list.txt";
    // The stream is a temporary that closes at the end of this statement, so both lines are on
    // disk before the command opens the file.
    std::ofstream{list} << "http://a.example/1.zip\nhttp://a.example/2.zip\n";
    std::vector<Exchange> const rows = {
        {"a number range with a width", "batch_expand",
         R"({"req":{"pattern":"http://h/img_*.jpg","mode":"numbers","from":"1","to":"3","width":2}})",
         R"(["http://h/img_01.jpg","http://h/img_02.jpg","http://h/img_03.jpg"])"},
        {"every key is required", "batch_expand",
         R"({"req":{"pattern":"http://h/*","mode":"numbers","from":"1","to":"3"}})",
         "invalid args `req` for command `batch_expand`: missing field `width`"},
        {"no wildcard", "batch_expand",
         R"({"req":{"pattern":"http://h/x","mode":"numbers","from":"1","to":"3","width":0}})",
         "the address must contain a * wildcard"},
        {"a list file becomes a list of the source import", "import_list", "{\"path\":\"" + list.string() + "\"}",
         R"({"pendingLinksId":1,"count":2})"},
        {"which the links window reads", "get_pending_links", R"({"id":1})",
         R"({"id":1,"source":"import","pageUrl":null,"referer":null,"links":[)"
         R"({"url":"http://a.example/1.zip","text":"","fileName":"1.zip","ext":"zip","size":null},)"
         R"({"url":"http://a.example/2.zip","text":"","fileName":"2.zip","ext":"zip","size":null}]})"},
    };
    auto const calls = [this](std::string name, std::string args) { return call(std::move(name), std::move(args)); };
    run_all(rows, calls);
    // Only the file's name is looked for, so the rest of the sentence may change freely.
    EXPECT_NE(call("import_list", "{\"path\":\"" + (temp / "missing.txt").string() + "\"}").find("missing.txt"),
              std::string::npos);
}

}  // namespace zorv_lib::commands

namespace zorv_lib::commands {
namespace {

namespace fs = std::filesystem;

// What the file-information window chose about an address or file that is already there is what
// happens, from the name the add picks to the file the finished download leaves.
class DuplicateChoicesTest : public zorv::test::OpenedManagerTest {
protected:
    // The settings are changed through a copy that is then applied to the opened manager, before
    // any command runs. The categories are derived again from the new folder, since they would
    // otherwise still point below the old one.
    void SetUp() override
    {
        auto& m = open();
        auto s = m.settings();
        s.default_save_dir = download_dir().string();
        s.categories = settings::default_categories(s.default_save_dir, false);
        settings::apply_settings(*m.settings_snapshot(), s);
        server.route("/f.zip", [](auto const& request) {
            return serve_resource(request, zorv::test::Resource::text("new bytes"));
        });
        auto context = std::make_shared<Registry>();
        put_opened(*context, faces, parts);
        use_runtime(*context, runtime);
        fixture.emplace(add_rows(), context);
    }

    // One pass through the window: the address becomes a pending addition and is confirmed with
    // the given answer (JSON, or empty for none).
    std::string add_through_window(std::string const& action, bool start)
    {
        auto const url = server.url("/f.zip");
        // The answer is the new addition's id as text and goes unchecked into the next request as
        // a JSON number. If this step is refused, its sentence makes that request invalid, and the
        // caller sees the error in place of a download id.
        auto const pending = fixture->text("new_pending_from_url", "{\"url\":\"" + url + "\"}");
        // The object stays open here so that the optional answer can be appended. The closing text
        // below ends both it and the outer arguments.
        std::string req = "{\"url\":\"" + url + "\",\"saveDir\":\"" + download_dir().string() +
                          "\",\"startNow\":" + (start ? "true" : "false");
        // `action` must already be JSON with its own quotes, for example "overwrite" including
        // them. An empty one leaves the key out altogether, which is not the same as sending an
        // empty answer.
        if (!action.empty()) req += ",\"duplicateAction\":" + action;
        return fixture->text("confirm_pending", "{\"id\":" + pending + ",\"req\":" + req + "}}");
    }

    // True once the download is marked completed and its run has ended as well. Looking at the
    // status alone could let a test read or replace the file while the run is still active. An
    // unknown id counts as not completed.
    bool completed(std::uint64_t id) const
    {
        auto const found = mgr->downloads().get_download(id);
        return found && found->status == store::DownloadStatus::completed && !running(id);
    }

    std::optional<CommandFixture> fixture;
};

// One file and one address go through each answer in turn. The ids and the numbered names build on
// the steps before, so the steps cannot be reordered, and those that create a download use ASSERT.
TEST_F(DuplicateChoicesTest, theChosenAnswerDecidesWhatIsAdded)
{
    fs::create_directories(download_dir());
    // Old and new content are both nine bytes long, so only reading the file tells which one is
    // there; its size would not.
    std::ofstream{download_dir() / "f.zip"} << "old bytes";

    // Replacing keeps the name of the file that is there, and the finished download takes its
    // place although the setting still says to ask.
    ASSERT_EQ(add_through_window(R"("overwrite")", true), "1");
    EXPECT_EQ(mgr->downloads().get_download(1)->file_name, "f.zip");
    // The download runs in the background, so the result is polled for. The name is checked before
    // and after, because finishing must not change it either.
    ASSERT_TRUE(zorv::test::eventually([&] { return completed(1); }));
    EXPECT_EQ(mgr->downloads().get_download(1)->file_name, "f.zip");
    EXPECT_EQ(zorv::test::read_bytes(download_dir() / "f.zip"), "new bytes");
    EXPECT_FALSE(fs::exists(download_dir() / "f (1).zip"));
    // Puts the old content back, so that the last check can tell whether the renamed download left
    // this file alone.
    std::ofstream{download_dir() / "f.zip"} << "old bytes";

    // Resuming answers the listed download and adds nothing.
    EXPECT_EQ(add_through_window(R"("resume")", false), "1");
    // The answer "1" alone would not show that no second entry was made next to the existing one.
    EXPECT_FALSE(mgr->downloads().get_download(2).has_value());

    // A number, chosen or left to the "ask" setting, keeps clear of the file and of the names
    // other downloads hold.
    ASSERT_EQ(add_through_window(R"("rename")", true), "2");
    // f.zip is taken both on disk and by download 1, so the first free number is 1.
    EXPECT_EQ(mgr->downloads().get_download(2)->file_name, "f (1).zip");
    // Added before the wait for download 2, so "f (1).zip" counts as taken even if that download
    // has not finished. This one is not started: only the name it picks matters.
    ASSERT_EQ(add_through_window("", false), "3");
    EXPECT_EQ(mgr->downloads().get_download(3)->file_name, "f (2).zip");

    ASSERT_TRUE(zorv::test::eventually([&] { return completed(2); }));
    EXPECT_EQ(zorv::test::read_bytes(download_dir() / "f (1).zip"), "new bytes");
    EXPECT_EQ(zorv::test::read_bytes(download_dir() / "f.zip"), "old bytes");
}

// Goes through the answers of check_folder: usable, relative, not a folder and not writable. It
// also makes sure that the check itself leaves no trace on disk.
TEST_F(AddCommandsTest, aFolderIsCheckedBeforeAnythingIsAdded)
{
    fs::create_directories(temp / "here");
    std::ofstream{temp / "a file"} << "x";
    // Made first and then reduced to mode 0500, which lets the owner list and enter the folder but
    // create nothing in it.
    fs::create_directories(temp / "locked");
    ::chmod((temp / "locked").c_str(), 0500);
    // The superuser writes anywhere that is writable at all; a read-only system folder stands in.
    fs::path const locked = ::geteuid() == 0 ? fs::path{"/sys"} : temp / "locked";

    // `answer` is the expected text without the freeBytes field, which the loop cuts out of the
    // real answer before comparing.
    struct Case {
        char const* what;
        fs::path path;
        std::string answer;
    };
    std::vector<Case> const cases = {
        {"an existing folder", temp / "here", R"({"problem":null,"error":null})"},
        {"missing folders that can be made", temp / "new" / "deeper", R"({"problem":null,"error":null})"},
        {"a relative path", "Downloads", R"({"problem":"relative","error":null})"},
        {"nothing at all", "", R"({"problem":"relative","error":null})"},
        {"a file", temp / "a file", R"({"problem":"notFolder","error":null})"},
        {"below a file", temp / "a file" / "sub", R"({"problem":"notFolder","error":null})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The path goes through the JSON writer so that it is quoted and escaped properly,
        // whatever the temporary folder is called.
        auto answer = call("check_folder", "{\"path\":" + json::to_text(c.path.string()) + "}");
        // A folder that can be used also says what its volume has free, for the warning before
        // Start; the figure is the machine's, so only its presence is compared.
        bool const usable = c.answer.starts_with(R"({"problem":null)");
        auto const free_at = answer.find(R"(,"freeBytes":)");
        // Has to stop the test here: the value for "not found" plus 13 would wrap round to 12, and
        // the cuts below would compare meaningless text.
        ASSERT_NE(free_at, std::string::npos) << answer;
        // The key with its comma, quotes and colon is 13 characters long, and the 14th taken off
        // the length is the closing brace. For {"problem":null,"error":null,"freeBytes":512} the
        // key starts at 28 of 45 characters, so 45 - 28 - 14 = 3 characters are left: 512.
        auto const free = answer.substr(free_at + 13, answer.size() - free_at - 14);
        // The figure must be null exactly when the folder cannot be used, so both directions are
        // checked at once.
        EXPECT_EQ(free == "null", !usable) << answer;
        if (usable) {
            EXPECT_GT(std::stoull(free), 0u) << answer;
        }
        // What stands before the field, closed again with a brace, must be the expected answer.
        // This relies on freeBytes being the last field.
        EXPECT_EQ(answer.substr(0, free_at) + "}", c.answer);
    }
    EXPECT_FALSE(fs::exists(temp / "new")) << "the check makes nothing it leaves behind";
    // The existing folder must still be empty, so a file made to try out writing would be noticed
    // here.
    EXPECT_EQ(std::distance(fs::directory_iterator{temp / "here"}, fs::directory_iterator{}), 0);

    if (fs::is_directory(locked)) {
        // The second path does not exist. Its answer has to come from the nearest folder above it,
        // which cannot be written to.
        for (auto const& path : {locked, locked / "new"}) {
            SCOPED_TRACE(path.string());
            auto const answer = call("check_folder", "{\"path\":" + json::to_text(path.string()) + "}");
            // The reason is text that may differ between systems, so only the start and the end of
            // the answer are compared.
            EXPECT_TRUE(answer.starts_with(R"({"problem":"notWritable","error":")")) << answer;
            EXPECT_TRUE(answer.ends_with(R"(,"freeBytes":null})")) << answer;
        }
    }
    EXPECT_EQ(call("check_folder", "{}"), "command check_folder missing required key path");
}

}  // namespace
}  // namespace zorv_lib::commands
