/*
 * Checks how an add request becomes a stored download record, and how addresses wait in a pending
 * table until they are confirmed or expire. The fixture wires one intake to a manager over a real
 * database in a temporary folder, so a test sends a request through the intake and reads the
 * outcome back from the manager, the store or the shared pending tables. The manager asks the
 * fixture for its settings through a callback, so a test changes a setting simply by assigning to
 * the member before the next add. Downloads added in one test stay known to the manager and hold
 * their file names, which makes the order of steps inside a test matter.
 */
#include "core/adds/add.hpp"
#include "core/adds/intake.hpp"
#include "core/adds/refresh_target.hpp"

#include "core/adds/pending.hpp"
#include "core/base/json_codecs.hpp"
#include "core/base/rt.hpp"
#include "core/manager/faces.hpp"
#include "core/manager/manager_core.hpp"
#include "core/store/store.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

namespace adds = zorv_core::adds;
namespace manager = zorv_core::manager;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using zorv_core::store::DownloadKind;

namespace {

// A manager over a fresh database, with categories whose folders lie in a temporary folder.
class AddTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so no test runs with an empty
    // manager or intake. The intake is built last because it takes its parts from the manager.
    void SetUp() override
    {
        // The category folders are derived from this path, so it has to be set before
        // default_categories is called. Everything then lands below the temporary folder.
        settings_.default_save_dir = (temp / "dl").string();
        settings_.categories = settings::default_categories(settings_.default_save_dir, true);
        settings_.duplicate_action = {settings::DuplicateAction::Ask};
        settings_.max_connections = 8;
        auto opened = store::Store::open(temp / "zorv.db");
        ASSERT_TRUE(opened.has_value()) << opened.error();
        // The callback captures the fixture and returns a copy of its settings, so a change made
        // in the middle of a test reaches later adds without building a new manager.
        mgr = std::make_shared<manager::ManagerCore>(std::move(*opened), [this] { return settings_; });
        auto const faces = manager::faces_of(mgr);
        intake.emplace(*faces.events, mgr->clock(), *faces.settings_in_force, mgr->downloads(), mgr->store(),
                       *faces.runs, mgr->lists(), pending, refresh, mgr->credentials(), nullptr, nullptr);
    }

    // Looks the folder up in the settings instead of spelling out a path, so the tests follow
    // whatever default_categories chooses. An unknown category gives an empty string.
    std::string folder_of(std::string_view category) const
    {
        for (auto const& c : settings_.categories) {
            if (c.id == category) return c.save_dir;
        }
        return {};
    }

    // The folder is created first because an output stream creates a missing file but not a
    // missing directory. The stream is a temporary, so the file is written and closed when the
    // statement ends.
    void touch(std::string const& folder, std::string const& name) const
    {
        std::filesystem::create_directories(folder);
        std::ofstream{std::filesystem::path{folder} / name} << "x";
    }

    // Adds a request that is expected to succeed and returns the manager's record of it.
    // ADD_FAILURE is used because the fatal assertions need a function that returns void. After a
    // refusal the caller goes on with an empty record, and its own checks fail too.
    store::DownloadRecord added(adds::AddRequest request)
    {
        auto id = intake->add_download(std::move(request));
        if (!id) {
            ADD_FAILURE() << id.error();
            return {};
        }
        return mgr->downloads().get_download(*id).value();
    }

    // Every other member stays at its default, so what a test does not set is decided by the
    // intake and the settings.
    static adds::AddRequest request_for(std::string url)
    {
        adds::AddRequest r;
        r.url = std::move(url);
        return r;
    }

    std::size_t count() const { return mgr->downloads().list_rows().size(); }

    // Members are destroyed in reverse order, so the intake goes before the tables it was given,
    // and the settings outlive the fixture's hold on the manager whose callback reads them. The
    // temporary folder goes last.
    zorv::test::TempFolder temp;
    settings::Settings settings_;
    std::shared_ptr<manager::ManagerCore> mgr;
    adds::PendingTables pending;
    adds::RefreshTarget refresh;
    std::optional<adds::Intake> intake;
};

}  // namespace

TEST_F(AddTest, theRecordTakesItsMembersFromTheRequest)
{
    // The limit of 0 is there for the slow.example row below, which expects it to be raised to 1
    // and not to leave a download without connections.
    settings_.server_limits = {{"slow.example", 0}};
    struct Row {
        char const* name;
        std::function<void(adds::AddRequest&)> change;
        std::function<void(store::DownloadRecord const&)> check;
    };
    // Each row changes one fresh base request and checks only the members it is about. The
    // connection rows show the range a request is held to: 0 becomes 1 and 50 becomes 32, while an
    // absent value takes the 8 from the settings.
    std::vector<Row> const rows = {
        {"the canonical address, its name and the category by extension", [](auto&) {},
         [&](auto const& r) {
             EXPECT_EQ(r.url, "http://files.example/a/Report.pdf");
             EXPECT_EQ(r.file_name, "Report.pdf");
             EXPECT_EQ(r.category, "documents");
             EXPECT_EQ(r.save_dir, folder_of("documents"));
             EXPECT_EQ(r.status, store::DownloadStatus::stopped);
             EXPECT_FALSE(r.name_locked);
             EXPECT_EQ(r.max_connections, 8U);
             EXPECT_FALSE(r.queue_id);
         }},
        // A typed name takes the rule a server's name takes: a Hangul filler goes, a C1 control
        // (the 8-bit CSI) becomes "_".
        {"a given name is trimmed, cleaned and locked",
         [](auto& q) { q.file_name = "  my:no\xE3\x85\xA4tes\xC2\x9B.txt "; },
         [](auto const& r) {
             // The outer spaces are trimmed and the colon becomes "_" as well. With the filler
             // gone, "no" and "tes" close up to "notes".
             EXPECT_EQ(r.file_name, "my_notes_.txt");
             EXPECT_TRUE(r.name_locked);
         }},
        {"a blank name counts as none", [](auto& q) { q.file_name = "   "; },
         [](auto const& r) {
             EXPECT_EQ(r.file_name, "Report.pdf");
             EXPECT_FALSE(r.name_locked);
         }},
        {"audio only turns a site video into m4a",
         [](auto& q) {
             // The kind is set by hand because the base address alone would make this a plain http
             // download, for which audio only is ignored, as a later row shows.
             q.kind = DownloadKind::site;
             q.file_name = "Talk.webm";
             q.media_audio_only = true;
         },
         [](auto const& r) {
             EXPECT_EQ(r.file_name, "Talk.m4a");
             EXPECT_TRUE(r.media_audio_only);
         }},
        {"a stream without a container gets mp4",
         [](auto& q) {
             q.kind = DownloadKind::hls;
             q.file_name = "clip";
         },
         [](auto const& r) { EXPECT_EQ(r.file_name, "clip.mp4"); }},
        {"a stream keeps mkv",
         [](auto& q) {
             q.kind = DownloadKind::hls;
             q.file_name = "clip.mkv";
         },
         [](auto const& r) { EXPECT_EQ(r.file_name, "clip.mkv"); }},
        {"plain http ignores audio only", [](auto& q) { q.media_audio_only = true; },
         [](auto const& r) {
             // Both the name and the flag are checked: the flag is dropped from the record, not
             // merely left without effect on the extension.
             EXPECT_EQ(r.file_name, "Report.pdf");
             EXPECT_FALSE(r.media_audio_only);
         }},
        {"connections 0 become 1", [](auto& q) { q.max_connections = 0; },
         [](auto const& r) { EXPECT_EQ(r.max_connections, 1U); }},
        {"connections 50 become 32", [](auto& q) { q.max_connections = 50; },
         [](auto const& r) { EXPECT_EQ(r.max_connections, 32U); }},
        {"a server limit of 0 gives 1", [](auto& q) { q.url = "http://slow.example/f.bin"; },
         [](auto const& r) { EXPECT_EQ(r.max_connections, 1U); }},
        {"a size hint is kept for http", [](auto& q) { q.size_hint = 500; },
         [](auto const& r) { EXPECT_EQ(r.size, 500U); }},
        {"a size hint of 0 is unknown", [](auto& q) { q.size_hint = 0; },
         [](auto const& r) { EXPECT_EQ(r.size, std::nullopt); }},
        {"no size hint for ftp",
         [](auto& q) {
             // The hint of 500 is the same as in the http row, so the missing size comes from the
             // kind of the address alone.
             q.url = "ftp://files.example/x.iso";
             q.size_hint = 500;
         },
         [](auto const& r) {
             EXPECT_EQ(r.kind, DownloadKind::ftp);
             EXPECT_EQ(r.size, std::nullopt);
         }},
        {"a category that does not exist is chosen again", [](auto& q) { q.category = "nonsense"; },
         [](auto const& r) { EXPECT_EQ(r.category, "documents"); }},
        {"a category that exists is kept, with its folder", [](auto& q) { q.category = "music"; },
         [&](auto const& r) {
             // The address still ends in .pdf, so this row shows that an existing category in the
             // request beats the choice by extension, and that the folder follows the category.
             EXPECT_EQ(r.category, "music");
             EXPECT_EQ(r.save_dir, folder_of("music"));
         }},
        {"a folder of the request wins untrimmed", [](auto& q) { q.save_dir = " /elsewhere"; },
         [](auto const& r) { EXPECT_EQ(r.save_dir, " /elsewhere"); }},
        {"headers sorted by name, then value",
         [](auto& q) {
             // The headers are given in the wrong order on purpose, since a pair already in order
             // would pass without any sorting.
             q.headers = {{{"b", "2"}, {"a", "1"}}};
         },
         [](auto const& r) {
             std::vector<std::pair<std::string, std::string>> const sorted{{"a", "1"}, {"b", "2"}};
             EXPECT_EQ(r.headers, sorted);
         }},
        {"empty texts count as none",
         [](auto& q) {
             // An empty text in an optional member must not survive as a present but empty value.
             // The page address is the exception among these and stays an empty string.
             q.referer = "";
             q.cookies = "";
             q.user_agent = "";
             q.post_data = "";
             q.user = "";
             q.page_url = "";
         },
         [](auto const& r) {
             EXPECT_FALSE(r.referer);
             EXPECT_FALSE(r.cookies);
             EXPECT_FALSE(r.user_agent);
             EXPECT_FALSE(r.post_data);
             EXPECT_FALSE(r.user);
             EXPECT_EQ(r.page_url, "");  // kept as it came
         }},
        {"an empty queue id is no queue", [](auto& q) { q.queue_id = ""; },
         [](auto const& r) { EXPECT_FALSE(r.queue_id); }},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The request is built anew for each row, so no change leaks into the next one. The
        // capitals in scheme and host exercise the canonical form on every row that keeps this
        // address.
        auto request = request_for("HTTP://Files.Example/a/Report.pdf");
        row.change(request);
        auto const record = added(request);
        row.check(record);
        // The record is read back from the database and compared as a whole, so a member that is
        // lost or altered on its way through the store fails in whichever row sets it.
        auto const stored = mgr->store().load_downloads();
        // The record is found by its id and not by position, because the clearing at the end of a
        // row touches the manager's state and not the store.
        auto const saved = std::find_if(stored.begin(), stored.end(), [&](auto const& r) { return r.id == record.id; });
        ASSERT_NE(saved, stored.end());
        EXPECT_EQ(*saved, record);
        // The next row starts without this download's claim on the name.
        mgr->with_state([](manager::ManagerCore::State& s) { s.downloads.clear(); });
    }
}

TEST_F(AddTest, ftpThroughAnHttpProxyTakesOneConnectionUnlessAskedForMore)
{
    // Such a proxy may send bytes from the wrong offset under a right Content-Range.
    settings_.proxy.ftp = settings::ProxyServer{.host = "proxy.example", .port = 3128, .user = "", .password = ""};
    // The bypass list names only localhost, so in manual mode the files.example addresses go
    // through the FTP proxy and the localhost one does not.
    settings_.proxy.bypass = "localhost";
    struct Row {
        char const* url;
        char const* mode;
        // Without a value the request leaves the choice to the intake, which gives 1 behind the
        // proxy and otherwise the 8 from the settings. An explicit 4 is kept even behind the
        // proxy.
        std::optional<std::uint32_t> asked;
        std::uint32_t expected;
    };
    static constexpr std::array rows{
        Row{"ftp://files.example/a.iso", "manual", std::nullopt, 1},  Row{"ftp://files.example/b.iso", "manual", 4, 4},
        Row{"ftp://localhost/c.iso", "manual", std::nullopt, 8},       // bypassed: FTP spoken directly
        Row{"ftp://files.example/d.iso", "pac", std::nullopt, 8},      // no FTP proxy outside manual mode
        Row{"http://files.example/e.iso", "manual", std::nullopt, 8},  // the FTP proxy is for ftp:// only
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url);
        // The proxy server stays configured in every row and only the mode changes, so the "pac"
        // row shows that the mode decides whether the server counts.
        settings_.proxy.mode = row.mode;
        auto request = request_for(row.url);
        request.max_connections = row.asked;
        EXPECT_EQ(added(request).max_connections, row.expected);
    }
}

TEST_F(AddTest, refusalsAddNothing)
{
    mgr->set_paused(true);
    auto paused = intake->add_download(request_for("http://a.example/f"));
    ASSERT_FALSE(paused.has_value());
    EXPECT_EQ(paused.error(), adds::PausedRefusal);
    // The pause has to be lifted first, so that the next refusal can only come from the address.
    mgr->set_paused(false);

    auto scheme = intake->add_download(request_for("mailto:x@y"));
    ASSERT_FALSE(scheme.has_value());
    // The message is put together from the scheme and "://", although the address itself has no
    // slashes.
    EXPECT_EQ(scheme.error(), "mailto:// addresses cannot be downloaded");
    // One count at the end covers both refusals, since an add that slipped through in either case
    // would still be listed.
    EXPECT_EQ(count(), 0U);
}

TEST_F(AddTest, duplicatesResumeOrTakeNumberedNames)
{
    // The extension is written in capitals here, yet the numbered names below end in ".pdf": the
    // extension is lowered, and the number goes between stem and extension.
    auto first = added(request_for("http://a.example/Report.PDF"));
    auto rename = request_for("http://a.example/Report.PDF");
    rename.duplicate_action = settings::DuplicateAction{settings::DuplicateAction::Rename};
    EXPECT_EQ(added(rename).file_name, "Report (1).pdf");
    auto ask = request_for("http://a.example/Report.PDF");
    EXPECT_EQ(added(ask).file_name, "Report (2).pdf");  // ask behaves as rename here

    // Resume hands back the first download, completed or not, and adds nothing.
    mgr->with_state([&](manager::ManagerCore::State& s) {
        // The status is written straight into the manager's state, so the test needs no transfer
        // to get a completed download.
        s.downloads.at(first.id).record.status = store::DownloadStatus::completed;
    });
    auto resume = request_for("http://a.example/Report.PDF");
    resume.duplicate_action = settings::DuplicateAction{settings::DuplicateAction::Resume};
    // The start flag and the other name are meant to have no effect: the id of the first download
    // comes back, and the completed status is checked again at the end.
    resume.start_now = true;
    resume.file_name = "other.pdf";
    auto const again = intake->add_download(resume);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, first.id);
    // The three are the first download, the renamed one and the one added under ask. The resume
    // added no fourth.
    EXPECT_EQ(count(), 3U);
    EXPECT_EQ(mgr->downloads().get_download(first.id)->status, store::DownloadStatus::completed);
}

TEST_F(AddTest, freeNamesSkipFilesPartsAndOtherTargets)
{
    auto const docs = folder_of("documents");
    auto const general = folder_of("general");
    // These files prepare one case each: a finished file, a partial file alone, and a finished
    // file whose first numbered name has a partial file. The name without an extension belongs to
    // the general folder, the others to documents.
    touch(docs, "a.pdf");
    touch(docs, "b.pdf.zorvpart");
    touch(docs, "c.pdf");
    touch(docs, "c (1).pdf.zorvpart");
    touch(general, "README");

    struct Row {
        char const* name;
        char const* url;
        // Without a value the request carries no action, so the Ask from the settings applies,
        // which numbers a taken name as rename does.
        std::optional<settings::DuplicateAction::Value> action;
        char const* expected;
    };
    // The rows share one manager, so their order matters. The first claims "a (1).pdf" and the
    // second "a.pdf", which is why the last has to move on to "a (2).pdf". The three a.pdf
    // addresses differ in host, so they clash by target and not by address.
    constexpr Row rows[] = {
        {"an existing file is numbered", "http://x.example/a.pdf", std::nullopt, "a (1).pdf"},
        {"with overwrite the file keeps its name", "http://y.example/a.pdf", settings::DuplicateAction::Overwrite,
         "a.pdf"},
        {"a leftover partial file does not keep the plain name", "http://x.example/b.pdf", std::nullopt, "b.pdf"},
        {"a numbered candidate with a partial file is skipped", "http://x.example/c.pdf", std::nullopt, "c (2).pdf"},
        {"a name without extension", "http://x.example/README", std::nullopt, "README (1)"},
        // The row before claimed "a.pdf" for an unfinished download: overwrite does not take it.
        {"overwrite never takes another download's target", "http://z.example/a.pdf",
         settings::DuplicateAction::Overwrite, "a (2).pdf"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto request = request_for(row.url);
        if (row.action) request.duplicate_action = settings::DuplicateAction{*row.action};
        EXPECT_EQ(added(request).file_name, row.expected);
    }
}

TEST_F(AddTest, concurrentAddsNeverShareATarget)
{
    constexpr int Threads = 8;
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start, so each thread writes only its own
    // element and the vector is never resized under them. No lock is needed for it.
    std::vector<std::uint64_t> ids(Threads);
    for (int i = 0; i < Threads; ++i) {
        threads.emplace_back(
            [&, i] { ids[i] = intake->add_download(request_for("http://a.example/same.zip")).value(); });
    }
    // The ids may be read only after every thread has ended, because joining is what makes their
    // writes visible here.
    for (auto& t : threads) t.join();
    std::set<std::string> names;
    for (auto id : ids) names.insert(mgr->downloads().get_download(id)->file_name);
    // A set drops equal names, so it reaches eight entries only if no two adds were given the same
    // name.
    EXPECT_EQ(names.size(), std::size_t{Threads});
}

// The free name is searched on disk outside the state lock and claimed under it: adds that
// search past many taken files at the same moment still end with names of their own, none of
// them a file already there.
TEST_F(AddTest, concurrentSearchesPastTakenFilesClaimDistinctNames)
{
    auto const folder = (temp / "many").string();
    std::set<std::string> on_disk{"same.zip"};
    touch(folder, "same.zip");
    // With the plain name and the numbers 1 to 40 taken, the first free name is "same (41).zip".
    // The long search gives the threads time to arrive at the same candidate together.
    for (int n = 1; n <= 40; ++n) {
        auto const name = "same (" + std::to_string(n) + ").zip";
        touch(folder, name);
        on_disk.insert(name);
    }
    constexpr int Threads = 8;
    std::vector<std::thread> threads;
    std::vector<std::uint64_t> ids(Threads);
    for (int i = 0; i < Threads; ++i) {
        threads.emplace_back([&, i] {
            auto request = request_for("http://a.example/same.zip");
            // The request names its folder, so the search runs among the prepared files and not in
            // the folder of the category.
            request.save_dir = folder;
            ids[i] = intake->add_download(std::move(request)).value();
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> names;
    for (auto id : ids) names.insert(mgr->downloads().get_download(id)->file_name);
    EXPECT_EQ(names.size(), std::size_t{Threads});
    // Distinct names alone would not show that the disk was looked at, so each name is also
    // compared with the files that were there before.
    for (auto const& name : names) EXPECT_FALSE(on_disk.contains(name)) << name;
}

TEST_F(AddTest, linkListsGiveCookiesOnlyToThePageHost)
{
    // These members belong to the page the links came from and are handed on to the downloads made
    // from the list. Only the cookies depend on the host.
    adds::AddRequest base;
    base.page_url = "https://Shop.Example/list";
    base.referer = "https://ref.example/";
    base.cookies = "session=1";
    base.user_agent = "agent";
    // Four links go in and two remain: the text that is no address is dropped, and the repeated
    // address is dropped in favour of its first entry, so the text stays "A" and not "again".
    auto const list = intake->new_pending_links({{"https://shop.example/a.zip", "A"},
                                                 {"not an address", ""},
                                                 {"https://shop.example/a.zip", "again"},
                                                 {"https://cdn.shop.example/b.zip", "B"}},
                                                adds::LinksSource::browser, base);
    auto const copy = pending.find_links(list);
    ASSERT_TRUE(copy.has_value());
    ASSERT_EQ(copy->links.size(), 2U);
    EXPECT_EQ(copy->links[0].text, "A");
    EXPECT_EQ(copy->links[0].ext, "zip");
    // The text for the window carries neither the cookies nor the user agent that wait with the
    // list. A size that is not known is written as null.
    EXPECT_EQ(zorv_core::json::to_text(*copy),
              "{\"id\":1,\"source\":\"browser\",\"pageUrl\":\"https://Shop.Example/list\",\"referer\":"
              "\"https://ref.example/\",\"links\":[{\"url\":\"https://shop.example/a.zip\",\"text\":\"A\","
              "\"fileName\":\"a.zip\",\"ext\":\"zip\",\"size\":null},{\"url\":\"https://cdn.shop.example/b.zip\","
              "\"text\":\"B\",\"fileName\":\"b.zip\",\"ext\":\"zip\",\"size\":null}]}");

    adds::AddLinksRequest request;
    request.pending_id = list;
    // The host is written in capitals here but not in the list, so the choice must be matched by
    // canonical address. The mailto entry is left out without failing the rest, which gives two
    // ids for three addresses.
    request.urls = {"https://SHOP.example/a.zip", "mailto:no", "https://cdn.shop.example/b.zip"};
    auto const ids = intake->add_links(request);
    ASSERT_TRUE(ids.has_value()) << ids.error();
    ASSERT_EQ(ids->size(), 2U);
    auto const on_page = mgr->downloads().get_download(ids->at(0)).value();
    auto const elsewhere = mgr->downloads().get_download(ids->at(1)).value();
    // The page host Shop.Example matches shop.example without regard to case. A subdomain counts
    // as another host, so cdn.shop.example gets no cookies.
    EXPECT_EQ(on_page.cookies, "session=1");
    EXPECT_EQ(elsewhere.cookies, std::nullopt);
    for (auto const& r : {on_page, elsewhere}) {
        EXPECT_EQ(r.referer, "https://ref.example/");
        EXPECT_EQ(r.user_agent, "agent");
        EXPECT_EQ(r.page_url, "https://Shop.Example/list");
    }

    // The first add used the list up, so the same request is now refused with ListExpired and does
    // not add the links twice.
    auto const second = intake->add_links(request);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), adds::ListExpired);
}

// Before a list is added, its window learns which chosen links are already downloads and which
// would land on a file that is there, each target decided as the add decides it; the add then
// settles them as the request says.
TEST_F(AddTest, linkListsReportTheirClashesAndSettleThemAsAsked)
{
    // This download has written no file, so one.zip can clash only by its address, while two.zip
    // exists only on disk. three.zip is free of both.
    auto const existing = added(request_for("https://a.example/one.zip"));
    touch(folder_of("compressed"), "two.zip");
    // Adding uses a list up, so each add below needs a list of its own. The sizes stand in the
    // order of the links, which gives 1234 to three.zip alone.
    auto const make_list = [this] {
        return intake->new_pending_links(
            {{"https://a.example/one.zip", ""}, {"https://a.example/two.zip", ""}, {"https://a.example/three.zip", ""}},
            adds::LinksSource::grabber, {}, {std::nullopt, std::nullopt, 1234});
    };
    auto const list = make_list();

    adds::AddLinksRequest request;
    request.pending_id = list;
    request.urls = {"https://A.example/one.zip", "https://a.example/two.zip", "https://a.example/three.zip"};
    auto const clashes = intake->link_clashes(request);
    ASSERT_TRUE(clashes.has_value()) << clashes.error();
    // The first address comes back as the request wrote it, with its capital A, although it was
    // matched in canonical form. Links without a clash are not listed, so three.zip is absent.
    std::vector<adds::LinkClash> const expected = {
        {.url = "https://A.example/one.zip", .duplicate_of = existing.id, .file_exists = false},
        {.url = "https://a.example/two.zip", .duplicate_of = std::nullopt, .file_exists = true},
    };
    EXPECT_EQ(*clashes, expected);
    EXPECT_TRUE(pending.find_links(list).has_value()) << "the check leaves the list for the add";

    // Another folder has no such file; the address stays a duplicate wherever it goes.
    auto elsewhere = request;
    elsewhere.save_dir = (temp / "elsewhere").string();
    auto const moved = intake->link_clashes(elsewhere);
    ASSERT_TRUE(moved.has_value());
    ASSERT_EQ(moved->size(), 1U);
    EXPECT_EQ(moved->front().duplicate_of, existing.id);

    // A thousand addresses are checked in one pass over the list.
    for (int i = 0; i < 1000; ++i) added(request_for("https://b.example/f" + std::to_string(i)));
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 2000; ++i) many.emplace_back("https://b.example/f" + std::to_string(i), "");
    adds::AddLinksRequest big;
    big.pending_id = intake->new_pending_links(many, adds::LinksSource::import, {});
    for (auto const& link : many) big.urls.push_back(link.first);
    auto const found = intake->link_clashes(big);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size(), 1000U);

    // Added with "overwrite", the name in the folder is taken over; with "rename", a number is
    // added; "resume" gives back the downloads of those addresses instead of new ones.
    struct Row {
        settings::DuplicateAction::Value action;
        bool second_takes_the_name;
    };
    Row const rows[] = {
        {settings::DuplicateAction::Overwrite, true},
        {settings::DuplicateAction::Rename, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.action));
        auto go = request;
        go.pending_id = make_list();
        go.duplicate_action = settings::DuplicateAction{row.action};
        auto const ids = intake->add_links(go);
        ASSERT_TRUE(ids.has_value()) << ids.error();
        ASSERT_EQ(ids->size(), 3U);
        // Both actions settle the file name only. The address is already a download, yet each add
        // makes a new one for it.
        EXPECT_NE(ids->at(0), existing.id);
        EXPECT_EQ(mgr->downloads().get_download(ids->at(1))->file_name == "two.zip", row.second_takes_the_name);
        EXPECT_EQ(mgr->downloads().get_download(ids->at(2))->size, 1234U) << "the size the list knew";
    }
    auto const before = count();
    // The loop has added all three addresses by now, so resume finds a download for each and the
    // count stays as it was. For one.zip, which has several by then, the oldest comes back.
    auto resume = request;
    resume.pending_id = make_list();
    resume.duplicate_action = settings::DuplicateAction{settings::DuplicateAction::Resume};
    auto const resumed = intake->add_links(resume);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->at(0), existing.id);
    EXPECT_EQ(count(), before);

    adds::AddLinksRequest gone;
    gone.pending_id = 999;
    EXPECT_EQ(intake->link_clashes(gone).error(), adds::ListExpired);
}

TEST_F(AddTest, pendingAdditionsAreKeptTrimmedAndConfirmedOnce)
{
    mgr->set_paused(true);
    EXPECT_EQ(intake->new_pending_from_url("http://a.example/f", {}, {}, {}, adds::PendingSource::manual).error(),
              adds::PausedRefusal);
    mgr->set_paused(false);
    EXPECT_EQ(intake->new_pending_from_url("mailto:x", {}, {}, {}, adds::PendingSource::manual).error(),
              "mailto:// addresses cannot be downloaded");

    // No id was used by the refusals.
    auto const id = intake->new_pending_from_url("  http://A.example  ", "http://ref.example/", "bob", "secret",
                                                 adds::PendingSource::manual);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, 1U);
    // Additions and link lists draw their ids from one counter, so the list after addition 1 gets
    // 2. An empty list is accepted and still gets an id.
    auto const links = intake->new_pending_links({}, adds::LinksSource::batch, {});
    EXPECT_EQ(links, 2U);
    // Each asks for its window.
    auto events = mgr->take_events().value();
    // The events come out in the order of the two additions, and each carries the id its window
    // has to ask for. A refused addition raised none, or it would arrive here first.
    auto const first = events.try_receive();
    ASSERT_TRUE(first && first->get<manager::ManagerEvent::PendingAdded>());
    EXPECT_EQ(first->get<manager::ManagerEvent::PendingAdded>()->id, 1U);
    auto const second_event = events.try_receive();
    ASSERT_TRUE(second_event && second_event->get<manager::ManagerEvent::PendingLinksAdded>());
    EXPECT_EQ(second_event->get<manager::ManagerEvent::PendingLinksAdded>()->id, 2U);

    auto const view = intake->get_pending(*id);
    ASSERT_TRUE(view.has_value());
    // The view shows no login, although a user and a password wait with the addition. Cookies
    // appear only as a yes or no.
    EXPECT_EQ(zorv_core::json::to_text(*view),
              "{\"id\":1,\"url\":\"http://A.example\",\"referer\":\"http://ref.example/\",\"fileName\":null,"
              "\"size\":null,\"mime\":null,\"source\":\"manual\",\"pageUrl\":null,\"pageTitle\":null,\"kind\":null,"
              "\"hasCookies\":false,\"refreshTarget\":null}");

    // The confirmation sets its own referer but no user, so the record shows both cases: its own
    // value wins, and the missing login is filled in from what was waiting.
    adds::AddRequest confirmed;
    confirmed.url = "http://A.example";
    confirmed.referer = "http://mine.example/";
    mgr->set_paused(true);
    EXPECT_EQ(intake->confirm_pending(*id, confirmed).error(), adds::PausedRefusal);
    mgr->set_paused(false);
    // A refusal for the pause must leave the addition in place, or the user could not confirm it
    // again later.
    EXPECT_TRUE(intake->get_pending(*id).has_value());
    auto const download = intake->confirm_pending(*id, confirmed);
    ASSERT_TRUE(download.has_value()) << download.error();
    auto const record = mgr->downloads().get_download(*download).value();
    EXPECT_EQ(record.url, "http://a.example/");
    EXPECT_EQ(record.referer, "http://mine.example/");
    EXPECT_EQ(record.user, "bob");

    EXPECT_EQ(intake->get_pending(*id).error(), adds::OfferExpired);
    // A second confirmation adds its own request, without the login the first one took.
    auto const second = intake->confirm_pending(*id, confirmed);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(mgr->downloads().get_download(*second)->user, std::nullopt);
}

TEST(PendingRequest, aLoginIsTakenWhole)
{
    adds::AddRequest stored;
    stored.user = "bob";
    stored.password = "secret";
    stored.cookies = "c=1";
    stored.size_hint = 10;

    // A request without a user takes user and password together from the stored one. Its own size
    // of 20 still beats the stored 10.
    adds::AddRequest without_user;
    without_user.size_hint = 20;
    auto const filled = adds::complete_request(without_user, stored);
    EXPECT_EQ(filled.user, "bob");
    EXPECT_EQ(filled.password, "secret");
    EXPECT_EQ(filled.cookies, "c=1");
    EXPECT_EQ(filled.size_hint, 20U);

    // Filling members one by one would pair ann with the password of bob. With a user of its own,
    // the request keeps its password empty.
    adds::AddRequest with_user;
    with_user.user = "ann";
    auto const own = adds::complete_request(with_user, stored);
    EXPECT_EQ(own.user, "ann");
    EXPECT_EQ(own.password, std::nullopt);
}

TEST(PendingTables, additionsExpireAfterAnHourAndListsBeyondTwenty)
{
    zorv_core::adds::PendingTables tables;
    // A fixed time, passed to expire below, gives exact ages without waiting. The ten hours keep
    // the creation times after the start of the clock's scale.
    auto const start = std::chrono::steady_clock::time_point{} + std::chrono::hours{10};
    // The additions get the ids 1 to 4 in this order. An age of exactly 3600 seconds is already
    // too old, while 3599 is not.
    for (auto age : {3600, 3599, 0, -5}) {
        zorv_core::adds::PendingAdd add;
        add.view.id = tables.next_id();
        add.created = start - std::chrono::seconds{age};
        tables.put(add);
    }
    // These lists get the ids 5 to 29. Twenty may stay, so the five oldest, 5 to 9, have to go.
    for (int i = 0; i < 25; ++i) {
        zorv_core::adds::PendingLinks list;
        list.id = tables.next_id();
        tables.put_links(list);
    }
    tables.expire(start);
    EXPECT_FALSE(tables.find(1));
    EXPECT_TRUE(tables.find(2));  // 3599 s old
    EXPECT_TRUE(tables.find(3));
    EXPECT_TRUE(tables.find(4));  // made "after" now: age 0
    for (std::uint64_t id = 5; id < 10; ++id) EXPECT_FALSE(tables.find_links(id)) << id;
    for (std::uint64_t id = 10; id < 30; ++id) EXPECT_TRUE(tables.find_links(id)) << id;
    // A second pass at the same time must change nothing, since the twenty lists left are within
    // the limit.
    tables.expire(start);
    EXPECT_TRUE(tables.find_links(10));
}

TEST_F(AddTest, addressesFromOutsideWaitInTheirWindowWithWhatTheSourceKnew)
{
    adds::AddRequest request;
    request.url = " http://a.example/v.m3u8 ";
    request.file_name = "clip";
    request.size_hint = 77;
    request.mime = "application/vnd.apple.mpegurl";
    request.page_url = "http://a.example/page";
    request.kind = DownloadKind::hls;
    request.cookies = "c=1";
    // The outcome carries no download, because the address waits for its window. A fresh fixture
    // starts its ids at 1, which is why the view is fetched by that number.
    auto const outcome = intake->add_from_outside(request, adds::PendingSource::media, std::string{"My clip"}, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_FALSE(outcome->download);
    auto const view = intake->get_pending(1).value();
    // Unlike an address typed by hand, this one keeps its outer spaces while it waits. The cookies
    // show only as hasCookies.
    EXPECT_EQ(zorv_core::json::to_text(view),
              "{\"id\":1,\"url\":\" http://a.example/v.m3u8 \",\"referer\":null,\"fileName\":\"clip\",\"size\":77,"
              "\"mime\":\"application/vnd.apple.mpegurl\",\"source\":\"media\",\"pageUrl\":\"http://a.example/page\","
              "\"pageTitle\":\"My clip\",\"kind\":\"hls\",\"hasCookies\":true,\"refreshTarget\":null}");
    // The whole request waits with it, for the confirmation to complete.
    EXPECT_EQ(pending.find(1)->request, request);
    EXPECT_EQ(count(), 0U);

    request.url = "mailto:x";
    EXPECT_EQ(intake->add_from_outside(request, adds::PendingSource::cli, std::nullopt, false).error(),
              "mailto:// addresses cannot be downloaded");
    // The request still holds the mailto address, so the changed error shows that the pause is
    // checked before the address.
    mgr->set_paused(true);
    EXPECT_EQ(intake->add_from_outside(request, adds::PendingSource::cli, std::nullopt, false).error(),
              adds::PausedRefusal);
}
