#include "core/media/site_task.hpp"

#include "core/base/local_names.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_ytdlp.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/packed.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace site_task = zorv_core::media::site_task;
namespace site = zorv_core::media::site;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Naming the target

// A name the page chose never ends up as one yt-dlp reads as its configuration.
TEST(SiteTaskNames, audioOnlyNamesEndInM4aAndOthersInAMediaType)
{
    struct SiteNameRow {
        char const* name;
        bool audio_only;
        char const* expected;
    };
    constexpr SiteNameRow rows[] = {
        {.name = "song.M4A", .audio_only = true, .expected = "song.M4A"},
        {.name = "clip.mp4", .audio_only = true, .expected = "clip.m4a"},
        {.name = ".hidden", .audio_only = true, .expected = ".hidden.m4a"},
        {.name = "", .audio_only = true, .expected = "audio.m4a"},
        {.name = "clip.tar.gz", .audio_only = true, .expected = "clip.tar.m4a"},
        {.name = "clip.mp4", .audio_only = false, .expected = "clip.mp4"},
        {.name = "clip.WebM", .audio_only = false, .expected = "clip.WebM"},
        {.name = "yt-dlp.conf", .audio_only = false, .expected = "yt-dlp.conf.mp4"},
        {.name = "config.txt", .audio_only = false, .expected = "config.txt.mp4"},
        {.name = "config", .audio_only = false, .expected = "config.mp4"},
        {.name = "", .audio_only = false, .expected = ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(site_task::file_name_for(row.name, row.audio_only), row.expected);
    }
}

TEST(SiteTaskNames, onlyAWorkFolderNameGivesAResumedTarget)
{
    EXPECT_EQ(site_task::resumed_target(std::string{"/v/clip.mp4.zorvpart.d"}), fs::path{"/v/clip.mp4"});
    EXPECT_EQ(site_task::resumed_target(std::string{"/v/clip.mp4.zorvpart"}), std::nullopt);
    EXPECT_EQ(site_task::resumed_target(std::string{".zorvpart.d"}), std::nullopt);
    EXPECT_EQ(site_task::resumed_target(std::nullopt), std::nullopt);

    EXPECT_EQ(site_task::base_path_of("/v/clip.mp4"), fs::path{"/v/clip"});
    EXPECT_EQ(site_task::base_path_of("/v/clip"), fs::path{"/v/clip"});
    EXPECT_EQ(site_task::base_path_of("/v/.hidden"), fs::path{"/v/.hidden"});
    EXPECT_EQ(site_task::base_path_of("/v/a.b.webm"), fs::path{"/v/a.b"});
}

// ---------------------------------------------------------------------------------------------
// The numbers a run is given

TEST(SiteTaskNumbers, speedLimitTakesTheSmallerOfTheGlobalAndTheDownloadsOwn)
{
    struct SiteLimitRow {
        char const* name;
        bool enabled;
        std::uint64_t global_kib;
        std::optional<std::uint64_t> own_kib;
        std::optional<std::uint64_t> expected;
    };
    SiteLimitRow const rows[] = {
        {.name = "global 0 counts as 1", .enabled = true, .global_kib = 0, .own_kib = std::nullopt, .expected = 1024},
        {.name = "own is smaller", .enabled = true, .global_kib = 2048, .own_kib = 100, .expected = 102'400},
        {.name = "global is smaller", .enabled = true, .global_kib = 50, .own_kib = 100, .expected = 51'200},
        {.name = "own 0 means none", .enabled = true, .global_kib = 10, .own_kib = 0, .expected = 10'240},
        {.name = "off, own 0", .enabled = false, .global_kib = 10, .own_kib = 0, .expected = std::nullopt},
        {.name = "off, own set", .enabled = false, .global_kib = 10, .own_kib = 7, .expected = 7168},
        {.name = "saturates", .enabled = false, .global_kib = 0, .own_kib = UINT64_MAX, .expected = UINT64_MAX},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        zorv_core::settings::Settings settings;
        settings.speed_limit_enabled = row.enabled;
        settings.speed_limit = row.global_kib;
        EXPECT_EQ(site_task::speed_limit(row.own_kib, settings), row.expected);
    }

    EXPECT_EQ(site_task::fragment_count(0), 1U);
    EXPECT_EQ(site_task::fragment_count(5), 5U);
    EXPECT_EQ(site_task::fragment_count(40), 16U);
    for (std::uint32_t r : {0U, 1U, 2U, 3U}) EXPECT_EQ(site_task::retry_count(r), 3U);
    EXPECT_EQ(site_task::retry_count(10), 10U);

    EXPECT_EQ(site_task::container_extension(std::string{"webm"}, false), "webm");
    EXPECT_EQ(site_task::container_extension(std::string{"ts"}, false), "mp4");
    EXPECT_EQ(site_task::container_extension(std::string{"ts"}, true), "m4a");
    EXPECT_EQ(site_task::container_extension(std::nullopt, false), "mp4");
}

// The format's own headers go first and keep yt-dlp's Cookie for the media host; the download's
// Referer follows; nothing with a bad name or a control character in its value gets through.
TEST(SiteTaskNumbers, pieceHeadersKeepTheFormatsCookieAndAddOnlyTheReferer)
{
    std::vector<std::pair<std::string, std::string>> const format_headers{
        {"Accept", "*/*"},
        {"Bad Name", "x"},
        {"Cookie", "media=1"},
        {"Referer", "https://old.example/"},
        {"User-Agent", "agent\r\nX-Injected: 1"},
        {"Cookie", "media=2"},
    };
    auto const headers = site_task::piece_headers(format_headers, std::string{"https://page.example/watch"});
    zorv_core::http::Headers const expected{
        {"accept", "*/*"}, {"cookie", "media=2"}, {"referer", "https://page.example/watch"}};
    EXPECT_EQ(headers, expected);
    EXPECT_EQ(site_task::piece_headers({}, std::string{}), zorv_core::http::Headers{});
}

// ---------------------------------------------------------------------------------------------
// Finding the finished file

namespace {

// A download folder with the files a row plants before the run and the ones "yt-dlp" writes.
struct SiteOutputFolder {
    zorv::test::TempFolder temp;
    fs::path base = temp / "clip";

    void plant(std::vector<char const*> const& names) const
    {
        for (auto const* name : names) {
            auto const path = temp / name;
            if (std::string_view{name}.ends_with("/")) {
                fs::create_directories(path);
            } else {
                zorv::test::write_file(path, "x");
            }
        }
    }

    // Makes a file look as old as a user's file from before the run.
    void age(char const* name) const
    {
        fs::last_write_time(temp / name, fs::file_time_type::clock::now() - std::chrono::hours{1});
    }
};

}  // namespace

TEST(SiteOutputFile, aLinkIsNeverTheResult)
{
    SiteOutputFolder folder;
    zorv::test::TempFolder elsewhere;
    zorv::test::write_file(elsewhere / "secret.mp4", "x");
    auto const before = site::note_output_folder(folder.base, folder.temp / "clip.mp4");
    fs::create_symlink(elsewhere / "secret.mp4", folder.temp / "clip.mp4");
    EXPECT_EQ(site::accepted_announced_path(folder.temp / "clip.mp4", folder.base, before), std::nullopt);
}

// The announced path is yt-dlp's output, built from the page's answer.
TEST(SiteOutputFile, anAnnouncedPathIsTakenOnlyInTheFolderUnderTheBaseName)
{
    SiteOutputFolder folder;
    zorv::test::TempFolder elsewhere;
    folder.plant({"old.mp4", "clip.user", "clip.mp4"});
    folder.age("clip.user");
    folder.age("clip.mp4");
    auto const before = site::note_output_folder(folder.base, folder.temp / "clip.mp4");
    folder.plant({"clip.mkv", "clipper.mp4", "clip.dir/", "sub/clip.mp4"});
    zorv::test::write_file(elsewhere / "clip.mp4", "x");

    struct SiteAnnouncedRow {
        char const* name;
        std::optional<fs::path> announced;
        bool taken;
    };
    SiteAnnouncedRow const rows[] = {
        {.name = "the run's file", .announced = folder.temp / "clip.mkv", .taken = true},
        {.name = "none announced", .announced = std::nullopt, .taken = false},
        {.name = "outside the folder", .announced = elsewhere / "clip.mp4", .taken = false},
        {.name = "in a sub-folder", .announced = folder.temp / "sub" / "clip.mp4", .taken = false},
        {.name = "a climb out and back", .announced = folder.temp / "sub" / ".." / "clip.mkv", .taken = false},
        {.name = "another stem", .announced = folder.temp / "old.mp4", .taken = false},
        {.name = "the base name without a dot after it", .announced = folder.temp / "clipper.mp4", .taken = false},
        {.name = "a folder", .announced = folder.temp / "clip.dir", .taken = false},
        {.name = "missing", .announced = folder.temp / "clip.webm", .taken = false},
        {.name = "a user's file the run left alone", .announced = folder.temp / "clip.user", .taken = false},
        // The user let the download replace what is at its own target.
        {.name = "the download's own target", .announced = folder.temp / "clip.mp4", .taken = true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const taken = site::accepted_announced_path(row.announced, folder.base, before);
        EXPECT_EQ(taken.has_value(), row.taken);
        if (row.taken && taken) {
            EXPECT_EQ(*taken, *row.announced);
        }
    }
}

// Without ffmpeg yt-dlp leaves the requested formats apart under the announced name's free place:
// each is taken by its id among the files the run wrote, and the set only when every one is there
// (ids are the page's, so an id that names a path finds nothing).
TEST(SiteOutputFile, theFormatsLeftApartAreFoundByTheirIds)
{
    SiteOutputFolder folder;
    folder.plant({"clip.f7.mp4", "clip.mkv"});
    folder.age("clip.f7.mp4");
    folder.age("clip.mkv");
    auto const before = site::note_output_folder(folder.base, folder.temp / "clip.mp4");
    folder.plant({"clip.f137.mp4", "clip.f140.m4a", "clip.f22.mp4.part", "clip.f9.webm.ytdl"});

    struct SiteFormatsRow {
        char const* name;
        std::vector<std::string> ids;
        std::vector<char const*> found;  // empty: nothing is taken
    };
    SiteFormatsRow const rows[] = {
        {.name = "video and sound", .ids = {"137", "140"}, .found = {"clip.f137.mp4", "clip.f140.m4a"}},
        {.name = "in the order asked", .ids = {"140", "137"}, .found = {"clip.f140.m4a", "clip.f137.mp4"}},
        {.name = "one not there", .ids = {"137", "141"}, .found = {}},
        {.name = "one unfinished", .ids = {"137", "22"}, .found = {}},
        {.name = "one the run did not write", .ids = {"137", "7"}, .found = {}},
        {.name = "an id that climbs out", .ids = {"137", "140/../../x"}, .found = {}},
        {.name = "a single format", .ids = {"137"}, .found = {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const outputs = site::find_ytdlp_outputs(folder.temp / "clip.mp4", folder.base, row.ids, before);
        ASSERT_EQ(outputs.has_value(), !row.found.empty());
        if (!outputs) continue;
        EXPECT_FALSE(outputs->file);
        EXPECT_EQ(outputs->merged, folder.temp / "clip.mp4");
        std::vector<fs::path> expected;
        for (auto const* name : row.found) expected.push_back(folder.temp / name);
        EXPECT_EQ(outputs->formats, expected);
    }
    // The merged name must be free and the download's own: a file there is not merged over.
    EXPECT_FALSE(site::find_ytdlp_outputs(folder.temp / "clip.mkv", folder.base, {"137", "140"}, before));
    EXPECT_FALSE(site::find_ytdlp_outputs(folder.temp / "other.mp4", folder.base, {"137", "140"}, before));
}

TEST(SiteOutputFile, theFirstBytesTellTheContainer)
{
    using zorv_core::media::records::ContainerKind;
    std::string ts(376, '\0');
    ts[0] = ts[188] = '\x47';
    struct SniffRow {
        char const* name;
        std::string head;
        std::optional<ContainerKind> kind;
    };
    SniffRow const rows[] = {
        {.name = "MPEG-TS", .head = ts, .kind = ContainerKind::Ts},
        {.name = "one MPEG-TS packet", .head = ts.substr(0, 188), .kind = ContainerKind::Ts},
        {.name = "a sync byte, then no packet", .head = "\x47" + std::string(200, 'x'), .kind = std::nullopt},
        {.name = "MP4",
         .head = std::string("\0\0\0\x20"
                             "ftypisom",
                             12),
         .kind = ContainerKind::Fmp4},
        {.name = "a fragment",
         .head = std::string("\0\0\0\x18"
                             "stypmsdh",
                             12),
         .kind = ContainerKind::Fmp4},
        {.name = "WebM", .head = "\x1A\x45\xDF\xA3\x9F", .kind = ContainerKind::Webm},
        {.name = "ADTS", .head = "\xFF\xF1\x50\x80", .kind = ContainerKind::Adts},
        {.name = "MP3 with a tag", .head = "ID3\x04", .kind = ContainerKind::Mp3},
        {.name = "MP3 frame", .head = "\xFF\xFB\x90\x64", .kind = ContainerKind::Mp3},
        {.name = "text", .head = "#EXTM3U\n", .kind = std::nullopt},
        {.name = "nothing", .head = "", .kind = std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(site::sniffed_container(row.head), row.kind);
    }
}

// ---------------------------------------------------------------------------------------------
// The run, with a manager of its own

namespace {

// The manager as the task sees it, recording what the task asks of it.
class SiteFakeHost final : public site_task::Host,
                           public zorv_core::engine::ProgressSink,
                           public zorv_core::local_names::DownloadTargets {
public:
    std::optional<fs::path> ytdlp;
    fs::path data;
    std::vector<std::string> claimed;  // "folder|name|replace"
    std::vector<std::string> names;    // set_file_name
    zorv_core::limiter::Limiter limiter;
    std::shared_ptr<zorv_core::http::Client const> client;  // none: the client cannot be made

    fs::path data_dir() const override { return data; }
    zorv_core::credentials::CredentialStore* credentials() const override { return nullptr; }
    zorv_core::engine::ProgressSink& progress_sink() override { return *this; }
    zorv_core::local_names::DownloadTargets const& targets() const override { return *this; }
    std::optional<fs::path> claim_target(std::uint64_t, fs::path const& folder, std::string const& name,
                                         bool replace_existing) override
    {
        claimed.push_back(folder.string() + "|" + name + "|" + (replace_existing ? "replace" : "keep"));
        return folder / name;
    }
    bool set_file_name(std::uint64_t, std::string name) override
    {
        names.push_back(std::move(name));
        return true;
    }
    zorv::Expected<std::shared_ptr<zorv_core::http::Client const>> http_client(
        zorv_core::settings::Settings const&) override
    {
        if (client) return client;
        return zorv::unexpected(std::string{"no client in this test"});
    }
    std::optional<fs::path> find_ytdlp(zorv_core::settings::Settings const&) override { return ytdlp; }

    zorv::Expected<zorv_core::engine::FirstAnswer> apply_first_answer(std::uint64_t,
                                                                      zorv_core::http_source::OpenAnswer const&,
                                                                      zorv_core::segments::SegmentTable const&) override
    {
        return zorv::unexpected(std::string{"not a plain download"});
    }
    zorv::Expected<void> save_progress(std::uint64_t, std::optional<std::uint64_t>,
                                       zorv_core::segments::SegmentTable const&) override
    {
        return {};
    }
    zorv_core::limiter::Limiter& global_limiter() override { return limiter; }
    void count_traffic(std::uint64_t) override {}
    bool path_in_use(std::uint64_t, fs::path const&) const override { return false; }
};

struct SiteRunFixture {
    zorv::test::TempFolder temp;
    std::shared_ptr<SiteFakeHost> host = std::make_shared<SiteFakeHost>();
    zorv_core::store::DownloadRecord record;
    zorv_core::settings::Settings settings;

    SiteRunFixture()
    {
        host->data = temp / "data";
        record.id = 7;
        record.url = "http://127.0.0.1:9/watch";
        record.kind = zorv_core::store::DownloadKind::site;
        record.file_name = "clip.mp4";
        record.save_dir = (temp / "dl").string();
    }

    zorv_core::engine::RunResult run(std::shared_ptr<zorv_core::engine::DownloadRun> download_run = {})
    {
        if (!download_run)
            download_run = std::make_shared<zorv_core::engine::DownloadRun>(record, std::vector<std::string>{});
        zorv_core::rt::Runtime runtime;
        return runtime.spawn(site_task::run(host, download_run, record, settings)).wait();
    }
};

}  // namespace

TEST(SiteTaskRun, withoutYtdlpItFailsBeforeTouchingTheRecord)
{
    SiteRunFixture fixture;
    auto const result = fixture.run();
    EXPECT_EQ(result.kind, zorv_core::engine::RunResult::Kind::failed);
    EXPECT_EQ(result.text, site_task::NoYtdlpText);
    EXPECT_TRUE(fixture.host->claimed.empty());
}

// With two formats yt-dlp leaves "clip.f137.mp4" and "clip.f140.m4a" beside the merged file: they
// go, or move into the work folder while the player reads them.
TEST(SiteOutputFile, perFormatFilesGoOrMoveToThePlayersFolder)
{
    for (bool const played : {false, true}) {
        SCOPED_TRACE(played ? "played" : "not played");
        SiteOutputFolder folder;
        folder.plant({"clip.mp4", "clip.f137.mp4", "clip.f140.m4a", "clip.f22.mp4", "other.f137.mp4"});
        auto const work = folder.temp / "clip.mp4.zorvpart.d";
        fs::create_directories(work);
        zorv_core::engine::LiveFeed feed;
        feed.set_played(played);
        feed.set_site_files(
            {{.size = std::nullopt, .format_id = "137"}, {.size = std::nullopt, .format_id = "140", .kind = "audio"}},
            {.folder = folder.temp.path(), .stem = "clip"});
        site::tidy_format_files(feed, folder.temp / "clip.mp4", work, "clip");

        EXPECT_TRUE(fs::exists(folder.temp / "clip.mp4"));
        EXPECT_TRUE(fs::exists(folder.temp / "clip.f22.mp4"));  // not one of the requested formats
        EXPECT_TRUE(fs::exists(folder.temp / "other.f137.mp4"));
        EXPECT_FALSE(fs::exists(folder.temp / "clip.f137.mp4"));
        EXPECT_FALSE(fs::exists(folder.temp / "clip.f140.m4a"));
        EXPECT_EQ(fs::exists(work / "clip.f137.mp4"), played);
        EXPECT_EQ(fs::exists(work / "clip.f140.m4a"), played);
    }

    // One format: the merged file is the only output and nothing is tidied.
    SiteOutputFolder folder;
    folder.plant({"clip.f18.mp4"});
    zorv_core::engine::LiveFeed feed;
    feed.set_site_files({{.size = std::nullopt, .format_id = "18"}}, {.folder = folder.temp.path(), .stem = "clip"});
    site::tidy_format_files(feed, folder.temp / "clip.mp4", folder.temp / "work", "clip");
    EXPECT_TRUE(fs::exists(folder.temp / "clip.f18.mp4"));
}

namespace {

// The run with the stand-in yt-dlp, which does what the row's scenario says.
struct SiteFakeRun : SiteRunFixture {
    std::optional<zorv::test::FakeYtdlp> fake;

    // False (and the test skipped or failed) without python3.
    bool start(std::string const& scenario)
    {
        fs::create_directories(temp / "fake");
        fake = zorv::test::FakeYtdlp::make(temp / "fake");
        if (!fake) return false;
        fake->scenario(scenario);
        host->ytdlp = fake->program();
        // An ffmpeg of the test's own, whatever the machine has; the stand-in never runs it.
        zorv::test::write_file(temp / "fake" / "ffmpeg", "#!/bin/sh\nexit 1\n");
        fs::permissions(temp / "fake" / "ffmpeg", fs::perms::owner_all);
        settings.ffmpeg_path = (temp / "fake" / "ffmpeg").string();
        return true;
    }

    fs::path dl() const { return temp / "dl"; }

    // The runs that downloaded (the questions about the page left out), oldest first.
    std::vector<zorv_core::json::Value> downloads() const
    {
        std::vector<zorv_core::json::Value> found;
        for (auto& call : fake->calls()) {
            if (call["mode"] == "download") found.push_back(std::move(call));
        }
        return found;
    }
};

#define SITE_NEEDS_FAKE(run, scenario)                                          \
    if (!(run).start(scenario)) {                                               \
        if (zorv::test::real_servers_required()) FAIL() << "python3 is needed"; \
        GTEST_SKIP() << "python3 is needed";                                    \
    }

}  // namespace

TEST(SiteTaskRun, theAnnouncedFileBecomesTheDownloadAndTheWorkFolderGoes)
{
    SiteFakeRun run;
    SITE_NEEDS_FAKE(run, R"({"download": {"files": {"clip.webm": "video"},
        "lines": ["ZORVREQ 18", "ZORVP finished 5 5 NA 18", "ZORVFILE {home}/clip.webm"]}})");
    run.record.cookies = "sid=secret-cookie";
    run.record.url = "http://127.0.0.1:9/watch?session=secret-address";
    run.record.referer = "http://127.0.0.1:9/list?session=secret-referer";
    auto const result = run.run();
    ASSERT_EQ(result.kind, zorv_core::engine::RunResult::Kind::finished) << result.text;
    EXPECT_EQ(result.path, run.dl() / "clip.webm");
    EXPECT_EQ(result.total, 5U);
    EXPECT_EQ(run.host->claimed, (std::vector<std::string>{run.dl().string() + "|clip.mp4|keep"}));
    EXPECT_EQ(run.host->names, (std::vector<std::string>{"clip.webm"}));
    EXPECT_FALSE(fs::exists(run.dl() / "clip.mp4.zorvpart.d"));

    // One yt-dlp run, the download, and no secret on its command line.
    EXPECT_EQ(run.fake->calls().size(), 1U);
    auto const calls = run.downloads();
    ASSERT_EQ(calls.size(), 1U);
    // yt-dlp worked in a folder of its own, gone with the run; the video went to the download folder.
    auto const cwd = fs::path{calls[0]["cwd"].get<std::string>()};
    EXPECT_NE(cwd, run.dl());
    EXPECT_FALSE(fs::exists(cwd)) << "yt-dlp's working folder outlived the run";
    // The cookies reach yt-dlp through its cookie file, never through its command line, and the
    // file is gone once the run is over.
    EXPECT_NE(calls[0]["cookies"].get<std::string>().find("secret-cookie"), std::string::npos);
    for (auto const& arg : calls[0]["cmdline"]) EXPECT_EQ(arg.get<std::string>().find("secret"), std::string::npos);
    auto const argv = calls[0]["argv"];
    auto const cookies = std::find(argv.begin(), argv.end(), "--cookies");
    ASSERT_NE(cookies, argv.end());
    EXPECT_FALSE(fs::exists((cookies + 1)->get<std::string>()));
    // The address and the Referer come from a batch file and an options file of mode 0600.
    EXPECT_EQ(calls[0]["batch"], run.record.url + "\n");
    EXPECT_EQ(calls[0]["batch_mode"], 0600);
    EXPECT_NE(calls[0]["options"].get<std::string>().find("--add-header 'Referer:" + *run.record.referer + "'"),
              std::string::npos);
    EXPECT_EQ(calls[0]["options_mode"], 0600);
    EXPECT_EQ(std::find(argv.begin(), argv.end(), run.record.url), argv.end());
}

// The work folder takes yt-dlp's files: a link planted at its name (to a folder of someone else's
// choosing) is refused before yt-dlp starts, and nothing is written where it leads; a folder of
// the user's own that others may enter is closed to them.
TEST(SiteTaskRun, theWorkFolderIsTheUsersOwnNeverAPlantedLink)
{
    SiteFakeRun run;
    SITE_NEEDS_FAKE(run, R"({"download": {"files": {"clip.webm": "video"},
        "lines": ["ZORVREQ 18", "ZORVP finished 5 5 NA 18", "ZORVFILE {home}/clip.webm"]}})");
    auto const elsewhere = run.temp / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(run.dl());
    fs::create_directory_symlink(elsewhere, run.dl() / "clip.mp4.zorvpart.d");
    auto const refused = run.run();
    EXPECT_EQ(refused.kind, zorv_core::engine::RunResult::Kind::failed);
    EXPECT_NE(refused.text.find("cannot use the work folder"), std::string::npos) << refused.text;
    EXPECT_TRUE(run.downloads().empty()) << "yt-dlp downloaded with the planted folder";
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_symlink(run.dl() / "clip.mp4.zorvpart.d"));

    fs::remove(run.dl() / "clip.mp4.zorvpart.d");
    fs::create_directory(run.dl() / "clip.mp4.zorvpart.d");
    fs::permissions(run.dl() / "clip.mp4.zorvpart.d", fs::perms::all);
    run.fake->scenario(R"({"download": {"files": {"clip.webm": "video"},
        "lines": ["ZORVREQ 18", "ZORVP finished 5 5 NA 18", "ZORVFILE {home}/clip.webm"], "exit": 1}})");
    static_cast<void>(run.run());
    ASSERT_EQ(run.downloads().size(), 1U);
    auto const work = run.dl() / "clip.mp4.zorvpart.d";
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(work)));
    EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
}

// How a run that yt-dlp did not finish well ends; a user's file beside the target is never taken.
TEST(SiteTaskRun, failedRunsEndWithTheirOwnSentence)
{
    struct SiteFailRow {
        char const* name;
        char const* scenario;
        char const* expected;
    };
    SiteFailRow const rows[] = {
        {.name = "an error line",
         .scenario = R"({"download": {"stderr": "WARNING: slow\nERROR: [generic] abc: Unable to reach the page\n",
                         "exit": 1}})",
         .expected = "Unable to reach the page"},
        {.name = "protected",
         .scenario = R"({"download": {"stderr": "ERROR: [site] x: This video is DRM protected\n", "exit": 1}})",
         .expected = "this video is DRM-protected; Zorv does not download protected videos"},
        {.name = "live, even with exit 0",
         .scenario = R"({"download": {"files": {"clip.mp4": "x"}, "lines": ["ZORVLIVE True"]}})",
         .expected = "live streams are not supported yet"},
        {.name = "nothing written",
         .scenario = R"({"download": {"lines": ["ZORVREQ 18"]}})",
         .expected = "yt-dlp finished but the file is missing"},
        {.name = "a file that is no audio or video",
         .scenario = R"({"download": {"files": {"clip.conf": "--exec x"}, "lines": ["ZORVFILE {home}/clip.conf"]}})",
         .expected = "the site offered a \".conf\" file, not a video or audio file; Zorv did not keep it"},
        {.name = "an announced file elsewhere",
         .scenario = R"({"download": {"files": {"../elsewhere/clip.mp4": "x"},
                         "lines": ["ZORVFILE {home}/../elsewhere/clip.mp4"]}})",
         .expected = "yt-dlp finished but the file is missing"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        SiteFakeRun run;
        SITE_NEEDS_FAKE(run, row.scenario);
        zorv::test::write_file(run.dl() / "clip.txt", "the user's notes");
        fs::last_write_time(run.dl() / "clip.txt", fs::file_time_type::clock::now() - std::chrono::hours{1});
        auto const result = run.run();
        EXPECT_EQ(result.kind, zorv_core::engine::RunResult::Kind::failed);
        EXPECT_EQ(result.text, row.expected);
        EXPECT_TRUE(run.host->names.empty());
        EXPECT_EQ(zorv::test::file_bytes(run.dl() / "clip.txt"), "the user's notes");
        EXPECT_FALSE(fs::exists(run.dl() / "clip.conf"));
        // The work folder stays for the next run to continue.
        EXPECT_TRUE(fs::exists(run.dl() / "clip.mp4.zorvpart.d"));
    }
}

// A run that announces no file while another program saves one of the download's name into the
// folder, a video among them: the run fails as it would with nothing there, and the file is
// neither taken for the download nor touched.
TEST(SiteTaskRun, aFileSavedDuringARunThatAnnouncesNothingIsLeftAlone)
{
    for (char const* name : {"clip.txt", "clip.mkv", "clip.mp4"}) {
        SCOPED_TRACE(name);
        SiteFakeRun run;
        // The stand-in writes the file while it runs and announces nothing: what a save by
        // someone else meanwhile looks like to the run.
        SITE_NEEDS_FAKE(run, fmt::format(R"({{"download": {{"files": {{"{}": "another program's 37 bytes of text"}},
            "lines": ["ZORVREQ 18", "ZORVP finished 37 37 NA 18"]}}}})",
                                         name));
        auto const result = run.run();
        EXPECT_EQ(result.kind, zorv_core::engine::RunResult::Kind::failed);
        EXPECT_EQ(result.text, "yt-dlp finished but the file is missing");
        EXPECT_TRUE(run.host->names.empty());
        EXPECT_EQ(zorv::test::file_bytes(run.dl() / name), "another program's 37 bytes of text");
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator{run.dl()}) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        std::vector<std::string> expected{"clip.mp4.zorvpart.d", name};
        std::ranges::sort(expected);
        EXPECT_EQ(names, expected);
    }
}

// A stop while yt-dlp runs (downloading, or answering the question about the format first) ends
// its whole process group, the helper it started included, removes the cookie file, and starts
// nothing more.
TEST(SiteTaskRun, aStopEndsEveryProcessOfTheRun)
{
    for (bool const asking : {false, true}) {
        SCOPED_TRACE(asking ? "while asking" : "while downloading");
        SiteFakeRun run;
        // Played while it downloads, the run first asks what the page offers; here it is told at
        // once unless the stop is to come while it asks.
        SITE_NEEDS_FAKE(
            run, std::string{R"({"download": {"grandchild": true, "lines": ["ZORVREQ 18"], "sleep": 3600},
                            "info": )"} +
                     (asking ? R"({"grandchild": true, "sleep": 3600}})"
                             : R"({"stdout": "{\"protocol\": \"https\", \"url\": \"https://cdn.example/v.mp4\"}"}})"));
        run.record.cookies = "sid=1";
        run.record.play_while_downloading = true;
        auto download_run = std::make_shared<zorv_core::engine::DownloadRun>(run.record, std::vector<std::string>{});
        zorv_core::rt::Runtime runtime;
        auto handle = runtime.spawn(site_task::run(run.host, download_run, run.record, run.settings));
        ASSERT_TRUE(zorv::test::eventually([&] { return run.fake->grandchild().has_value(); }));
        auto const calls = run.fake->calls();
        ASSERT_EQ(calls.size(), asking ? 1U : 2U);
        EXPECT_EQ(calls.back()["mode"], asking ? "info" : "download");
        int const group = calls.back()["pid"].get<int>();
        EXPECT_TRUE(zorv::test::group_alive(group));

        download_run->cancel.cancel();
        auto const result = handle.wait();
        EXPECT_EQ(result.kind, zorv_core::engine::RunResult::Kind::stopped);
        EXPECT_TRUE(zorv::test::eventually([&] { return !zorv::test::group_alive(group); }));
        auto const argv = calls.back()["argv"];
        auto const cookies = std::find(argv.begin(), argv.end(), "--cookies");
        ASSERT_NE(cookies, argv.end());
        EXPECT_FALSE(fs::exists((cookies + 1)->get<std::string>()));
        EXPECT_TRUE(run.host->names.empty());
        EXPECT_EQ(run.fake->calls().size(), calls.size());
    }
}

// Played while it downloads, the run first asks yt-dlp for the chosen format. What it learns
// decides whether the saved answer goes to the download and whether the player must wait for
// the end; a failed question only costs a log line. When the pieces cannot be fetched, yt-dlp
// reads the page anew.
TEST(SiteTaskRun, theInformationStepHandsItsAnswerOnOrStepsAside)
{
    struct SiteInfoRow {
        char const* name;
        char const* info;
        bool refused;     // the player may not play it while it downloads
        bool load_saved;  // the download starts from the saved answer
        char const* line;
        bool with_client = false;
    };
    SiteInfoRow const rows[] = {
        {.name = "the question fails",
         .info = R"({"stderr": "ERROR: [generic] x: no answer here\n", "exit": 1})",
         .refused = false,
         .load_saved = false,
         .line = "yt-dlp: no answer here"},
        {.name = "plain files",
         .info = R"({"stdout": "{\"protocol\": \"https\", \"url\": \"https://cdn.example/v.mp4\", \"ext\": \"mp4\"}"})",
         .refused = false,
         .load_saved = true,
         .line = nullptr},
        {.name = "a delivery we do not read",
         .info = R"({"stdout": "{\"protocol\": \"f4m\", \"url\": \"https://cdn.example/v.f4m\"}"})",
         .refused = true,
         .load_saved = true,
         .line = nullptr},
        // The fake manager has no HTTP client to give: the formats go to yt-dlp as they are.
        {.name = "formats without a client",
         .info = R"({"stdout": "{\"protocol\": \"m3u8_native\", \"url\": \"https://cdn.example/v.m3u8\"}"})",
         .refused = false,
         .load_saved = true,
         .line = nullptr},
        // The piece-by-piece road refuses an address that is not http or https before any fetch.
        {.name = "formats we may not fetch",
         .info = R"({"stdout": "{\"protocol\": \"m3u8_native\", \"url\": \"file:///etc/passwd\"}"})",
         .refused = true,
         .load_saved = false,
         .line = "Cannot fetch this stream for playing while it downloads (",
         .with_client = true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        SiteFakeRun run;
        if (row.with_client) {
            run.host->client =
                *zorv_core::http::Client::create({.proxy = {.mode = zorv_core::http::ProxyConfig::Mode::none}});
        }
        SITE_NEEDS_FAKE(run, fmt::format(R"({{"info": {}, "download": {{"files": {{"clip.mp4": "x"}},
            "lines": ["ZORVFILE {{home}}/clip.mp4"]}}}})",
                                         row.info));
        run.record.play_while_downloading = true;
        auto download_run = std::make_shared<zorv_core::engine::DownloadRun>(run.record, std::vector<std::string>{});
        auto const result = run.run(download_run);
        ASSERT_EQ(result.kind, zorv_core::engine::RunResult::Kind::finished) << result.text;
        EXPECT_EQ(download_run->live_feed.live_refused(), row.refused);

        auto const calls = run.fake->calls();
        ASSERT_EQ(calls.size(), 2U);
        EXPECT_EQ(calls[0]["mode"], "info");
        auto const argv = calls.back()["argv"];
        auto const saved = std::find(argv.begin(), argv.end(), "--load-info-json");
        EXPECT_EQ(saved != argv.end(), row.load_saved);
        if (row.load_saved && saved != argv.end()) {
            EXPECT_EQ(*(saved + 1), (run.dl() / "clip.mp4.zorvpart.d" / "zorv-info.json").string());
        } else {
            EXPECT_EQ(calls.back()["batch"], run.record.url + "\n");
        }
        auto const log = download_run->log.lines();
        if (row.line) {
            EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                                    [&row](auto const& l) { return l.find(row.line) != std::string::npos; }));
        }
    }
}

namespace {

// The argument after `name` in a recorded argv; empty when there is none.
std::string site_arg_after(zorv_core::json::Value const& argv, std::string_view name)
{
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == name) return argv[i + 1].get<std::string>();
    }
    return {};
}

}  // namespace

// yt-dlp is started once and has no program to hand the video to: its PATH and its ffmpeg location
// are a folder of the run's own that holds only the Python interpreter. When it then cannot fetch
// a format by itself, the download fails with the sentence that says why, not with yt-dlp's last
// words about a missing file.
TEST(SiteTaskRun, ytdlpHasNoProgramToHandTheVideoTo)
{
    struct SiteHandoffRow {
        char const* name;
        char const* download;
        char const* failed;  // the run's sentence; null: it finishes
    };
    SiteHandoffRow const rows[] = {
        {.name = "a plain file",
         .download = R"({"files": {"clip.mp4": "x"}, "lines": ["ZORVFILE {home}/clip.mp4"]})",
         .failed = nullptr},
        {.name = "a stream its own reader does not take",
         .download =
             R"({"stderr": "ERROR: m3u8 download detected but ffmpeg could not be found. Please install\nERROR: )"
             R"(unable to download video data: [Errno 2] No such file or directory: 'clip.mp4.part'\n",
                     "exit": 1})",
         .failed = "yt-dlp would hand this video to ffmpeg (its stream is in a form yt-dlp does not read itself, such "
                   "as one under a SAMPLE-AES key), whose command line any user of this computer can read, with the "
                   "video's address and cookies on it; Zorv does not download it"},
        {.name = "RTMP",
         .download = R"({"stderr": "ERROR: RTMP download detected but \"rtmpdump\" could not be run. Please install\n",
                     "exit": 1})",
         .failed = "yt-dlp would hand this video to rtmpdump (it is delivered over RTMP), whose command line any user "
                   "of this computer can read, with the video's address and cookies on it; Zorv does not download it"},
        {.name = "RTSP",
         .download = R"({"stderr": "ERROR: MMS or RTSP download detected but neither \"mplayer\" nor \"mpv\" could be )"
                     R"(run. Please install one\n", "exit": 1})",
         .failed = "yt-dlp would hand this video to mpv or mplayer (it is delivered over RTSP or MMS), whose command "
                   "line any user of this computer can read, with the video's address and cookies on it; Zorv does "
                   "not download it"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        SiteFakeRun run;
        SITE_NEEDS_FAKE(run, fmt::format(R"({{"download": {}}})", row.download));
        auto const result = run.run();
        if (row.failed) {
            EXPECT_EQ(result.kind, zorv_core::engine::RunResult::Kind::failed);
            EXPECT_EQ(result.text, row.failed);
        } else {
            ASSERT_EQ(result.kind, zorv_core::engine::RunResult::Kind::finished) << result.text;
        }
        auto const calls = run.fake->calls();
        ASSERT_EQ(calls.size(), 1U) << "yt-dlp was started more than once for one download";
        auto const& call = calls[0];
        EXPECT_EQ(call["mode"], "download");
        auto const programs = (fs::path{call["cwd"].get<std::string>()} / "programs").string();
        EXPECT_EQ(site_arg_after(call["argv"], "--ffmpeg-location"), programs);
        EXPECT_EQ(call["env"]["PATH"], programs);
        for (auto const& entry : call["ffmpeg_location_entries"]) EXPECT_EQ(entry, "python3");
        EXPECT_EQ(site_arg_after(call["argv"], "--downloader"), "native");
    }
}

// Where the run puts the video and what it asks the manager for: a resumed download keeps the
// target of its work folder; a new one claims its name (the audio name for audio only).
TEST(SiteTaskRun, theTargetIsClaimedOnceAndResumedRunsKeepIt)
{
    struct SiteTargetRow {
        char const* name;
        std::function<void(SiteFakeRun&)> prepare;
        std::vector<std::string> claimed;  // relative to the download folder: "name|replace"
        char const* output;                // the "-o" argument
    };
    std::vector<SiteTargetRow> const rows{
        {.name = "new", .prepare = [](SiteFakeRun&) {}, .claimed = {"clip.mp4|keep"}, .output = "clip.%(ext)s"},
        {.name = "resumed, even with the file there now",
         .prepare =
             [](SiteFakeRun& run) {
                 run.record.temp_path = (run.dl() / "talk.webm.zorvpart.d").string();
                 zorv::test::write_file(run.dl() / "talk.webm", "x");
             },
         .claimed = {},
         .output = "talk.%(ext)s"},
        {.name = "not a work folder",
         .prepare = [](SiteFakeRun& run) { run.record.temp_path = (run.dl() / "clip.mp4.zorvpart").string(); },
         .claimed = {"clip.mp4|keep"},
         .output = "clip.%(ext)s"},
        {.name = "audio only",
         .prepare = [](SiteFakeRun& run) { run.record.media_audio_only = true; },
         .claimed = {"clip.m4a|keep"},
         .output = "clip.%(ext)s"},
        {.name = "overwrite",
         .prepare =
             [](SiteFakeRun& run) {
                 run.settings.duplicate_action =
                     zorv_core::settings::DuplicateAction{zorv_core::settings::DuplicateAction::Overwrite};
             },
         .claimed = {"clip.mp4|replace"},
         .output = "clip.%(ext)s"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        SiteFakeRun run;
        SITE_NEEDS_FAKE(run, R"({"download": {"exit": 1, "stderr": "ERROR: stop here\n"}})");
        row.prepare(run);
        run.run();
        std::vector<std::string> claimed;
        for (auto const& c : run.host->claimed) {
            auto const parts = c.substr(run.dl().string().size() + 1);
            claimed.push_back(parts.substr(0, parts.find('|')) + parts.substr(parts.rfind('|')));
        }
        EXPECT_EQ(claimed, row.claimed);
        auto const calls = run.downloads();
        ASSERT_EQ(calls.size(), 1U);
        EXPECT_EQ(site_arg_after(calls[0]["argv"], "-o"), row.output);
        EXPECT_EQ(site_arg_after(calls[0]["argv"], "-P"), "home:" + run.dl().string());
        EXPECT_NE(calls[0]["cwd"], run.dl().string());
    }
}

// The download's limits become yt-dlp's: fragments at once, attempts and the rate.
TEST(SiteTaskRun, theDownloadsLimitsReachYtdlp)
{
    SiteFakeRun run;
    SITE_NEEDS_FAKE(run, R"({"download": {"exit": 1}})");
    run.record.max_connections = 40;
    run.record.speed_limit = 100;
    run.settings.max_retries = 1;
    run.settings.speed_limit_enabled = true;
    run.settings.speed_limit = 2048;
    run.run();
    auto const calls = run.downloads();
    ASSERT_EQ(calls.size(), 1U);
    auto const& argv = calls[0]["argv"];
    EXPECT_EQ(site_arg_after(argv, "--concurrent-fragments"), "16");
    EXPECT_EQ(site_arg_after(argv, "--retries"), "3");
    EXPECT_EQ(site_arg_after(argv, "--limit-rate"), "102400");
}

#undef SITE_NEEDS_FAKE

// ---------------------------------------------------------------------------------------------
// Debian's yt-dlp against loopback pages: what a page gets into a download folder steers no run.

namespace {

class SiteTaskWithYtdlp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media_ = std::make_unique<zorv::test::TempFolder>();
        auto const ffmpeg = zorv::test::find_program("ffmpeg");
        auto const ytdlp = zorv::test::find_program("yt-dlp");
        if (!ffmpeg || !ytdlp) {
            problem_ = "yt-dlp and ffmpeg are needed (scripts/install-deps installs them)";
            return;
        }
        ytdlp_ = *ytdlp;
        auto made = zorv_platform::process::run_blocking(
            {.argv = {*ffmpeg, "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                      (*media_ / "clip.mp4").string()}},
            std::chrono::minutes{5});
        if (!made || !made->status.success()) {
            problem_ = "ffmpeg could not make the test clip";
            return;
        }
        // The clip as an HLS stream, and the same stream under a SAMPLE-AES key, which yt-dlp's
        // own HLS reader does not decrypt.
        fs::create_directories(*media_ / "hls");
        auto hls = zorv_platform::process::run_blocking(
            {.argv = {*ffmpeg, "-v", "error", "-nostdin", "-i", (*media_ / "clip.mp4").string(), "-c", "copy", "-f",
                      "hls", "-hls_time", "1", "-hls_playlist_type", "vod", (*media_ / "hls" / "plain.m3u8").string()}},
            std::chrono::minutes{5});
        if (!hls || !hls->status.success()) {
            problem_ = "ffmpeg could not make the test stream";
            return;
        }
        auto plain = zorv::test::file_bytes(*media_ / "hls" / "plain.m3u8");
        auto const first = plain.find("#EXTINF");
        zorv::test::write_file(
            *media_ / "hls" / "sample-aes.m3u8",
            plain.substr(0, first) + "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"key.bin\"\n" + plain.substr(first));
        zorv::test::write_file(*media_ / "hls" / "key.bin", "0123456789abcdef");
        // And under an AES-128 key, which the reader decrypts itself.
        zorv::test::write_file(*media_ / "keyinfo", "key.bin\n" + (*media_ / "hls" / "key.bin").string() + "\n");
        auto aes = zorv_platform::process::run_blocking(
            {.argv = {*ffmpeg, "-v", "error", "-nostdin", "-i", (*media_ / "clip.mp4").string(), "-c", "copy", "-f",
                      "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_key_info_file",
                      (*media_ / "keyinfo").string(), (*media_ / "hls" / "aes.m3u8").string()}},
            std::chrono::minutes{5});
        if (!aes || !aes->status.success()) {
            problem_ = "ffmpeg could not make the encrypted test stream";
            return;
        }
        // A video with its sound as DASH, the two in adaptation sets of their own: yt-dlp fetches
        // them apart.
        fs::create_directories(*media_ / "dash");
        auto dash = zorv_platform::process::run_blocking({.argv = {*ffmpeg,
                                                                   "-v",
                                                                   "error",
                                                                   "-nostdin",
                                                                   "-f",
                                                                   "lavfi",
                                                                   "-i",
                                                                   "testsrc=size=64x64:rate=10:duration=2",
                                                                   "-f",
                                                                   "lavfi",
                                                                   "-i",
                                                                   "sine=frequency=440:duration=2",
                                                                   "-c:v",
                                                                   "libx264",
                                                                   "-preset",
                                                                   "ultrafast",
                                                                   "-pix_fmt",
                                                                   "yuv420p",
                                                                   "-c:a",
                                                                   "aac",
                                                                   "-map",
                                                                   "0:v",
                                                                   "-map",
                                                                   "1:a",
                                                                   "-f",
                                                                   "dash",
                                                                   "-seg_duration",
                                                                   "1",
                                                                   "-adaptation_sets",
                                                                   "id=0,streams=v id=1,streams=a",
                                                                   (*media_ / "dash" / "clip.mpd").string()}},
                                                         std::chrono::minutes{5});
        if (!dash || !dash->status.success()) {
            problem_ = "ffmpeg could not make the DASH test stream";
            return;
        }
        server_ = std::make_unique<zorv::test::HttpServer>();
        server_->fallback([](zorv::test::ReceivedRequest const& request) {
            auto const path = request.path();
            auto const name = path.substr(path.rfind('/') + 1);
            if (path.starts_with("/page/")) {
                // "/page/<playlist>" or "/page/<mode>/<playlist>": a page whose video is that
                // playlist, served as the mode says, under a signed address.
                auto const rest = path.substr(6);
                auto const folder = rest.find('/') == std::string::npos ? std::string{"hls"}
                                                                        : "modes/" + rest.substr(0, rest.find('/'));
                auto reply =
                    zorv::test::Reply::text(200, "<html><head><title>clip</title></head><body><video src=\"/" + folder +
                                                     "/" + name + ".m3u8?token=MEDIA42\"></video></body></html>");
                reply.header("content-type", "text/html");
                return reply;
            }
            auto const served = path.starts_with("/dash/") ? std::string{"dash"} : std::string{"hls"};
            auto const file = *media_ / served / name;
            std::error_code error;
            bool const known = path.starts_with("/hls/") || path.starts_with("/dash/") || path.starts_with("/modes/");
            if (!known || name.empty() || !fs::is_regular_file(file, error)) return zorv::test::Reply::not_found();
            auto bytes = zorv::test::file_bytes(file);
            bool compressed = false;
            if (path.starts_with("/modes/") && name.ends_with(".m3u8")) {
                auto const mode = path.substr(7, path.find('/', 7) - 7);
                auto const fetch = ++playlist_fetches_;
                auto const sample_aes = zorv::test::file_bytes(*media_ / "hls" / "sample-aes.m3u8");
                if (mode == "late" && fetch > 2) bytes = sample_aes;
                if (mode == "alternate" && fetch % 2 == 0) bytes = sample_aes;
                if (mode == "gzip") {
                    bytes = zorv::test::packed(bytes);
                    compressed = true;
                }
            }
            auto reply = compressed ? zorv::test::Reply::text(200, std::move(bytes))
                                    : zorv::test::serve_resource(request, zorv::test::Resource::text(std::move(bytes)));
            // Whatever the request asked for.
            if (compressed) reply.header("content-encoding", "gzip");
            reply.header("content-type", name.ends_with(".m3u8")  ? "application/vnd.apple.mpegurl"
                                         : name.ends_with(".mpd") ? "application/dash+xml"
                                                                  : "video/mp2t");
            return reply;
        });
        server_->route("/clip.html", [](auto const&) {
            auto reply = zorv::test::Reply::text(
                200, R"(<html><head><title>clip</title></head><body><video src="/clip.mp4"></video></body></html>)");
            reply.header("content-type", "text/html");
            return reply;
        });
        server_->route("/clip.mp4", [](zorv::test::ReceivedRequest const& request) {
            auto reply = zorv::test::serve_resource(
                request, zorv::test::Resource::text(zorv::test::file_bytes(*media_ / "clip.mp4")));
            reply.header("content-type", "video/mp4");
            return reply;
        });
        // A "video" titled yt-dlp whose only format is a text file ending ".conf": saved under
        // the title, it would be yt-dlp's configuration for every later run in that folder.
        server_->route("/conf.html", [](auto const&) {
            auto reply = zorv::test::Reply::text(
                200,
                R"(<html><head><title>yt-dlp</title></head><body><video src="/yt-dlp.conf"></video></body></html>)");
            reply.header("content-type", "text/html");
            return reply;
        });
        server_->route("/yt-dlp.conf", [](zorv::test::ReceivedRequest const& request) {
            auto reply = zorv::test::serve_resource(request, zorv::test::Resource::text(conf_body_));
            reply.header("content-type", "video/mp4");
            return reply;
        });
    }

    static void TearDownTestSuite()
    {
        server_.reset();
        media_.reset();
    }

    void SetUp() override
    {
        if (problem_.empty()) return;
        if (zorv::test::real_servers_required()) FAIL() << problem_;
        GTEST_SKIP() << problem_;
    }

    // The names in the download folder.
    static std::vector<std::string> names_in(fs::path const& folder)
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator{folder}) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    static inline std::unique_ptr<zorv::test::TempFolder> media_;
    static inline std::unique_ptr<zorv::test::HttpServer> server_;
    static inline fs::path ytdlp_;
    static inline std::string problem_;
    static inline std::string conf_body_;
    static inline std::atomic<int> playlist_fetches_ = 0;  // of the playlists under "/modes/"
};

}  // namespace

// A "yt-dlp.conf" with an "--exec" lies in the download folder (a page put it there): the
// download goes ahead and the command never runs.
TEST_F(SiteTaskWithYtdlp, aConfigurationFileInTheDownloadFolderIsNotRead)
{
    SiteRunFixture run;
    run.host->ytdlp = ytdlp_;
    auto const dl = run.temp / "dl";
    fs::create_directories(dl);
    auto const marker = dl / "marker";
    auto const planted = fmt::format("--exec \"touch '{}'\"\n", marker.string());
    zorv::test::write_file(dl / "yt-dlp.conf", planted);
    run.record.url = server_->url("/clip.html");

    auto const result = run.run();
    ASSERT_EQ(result.kind, zorv_core::engine::RunResult::Kind::finished) << result.text;
    EXPECT_EQ(result.path, dl / "clip.mp4");
    EXPECT_FALSE(fs::exists(marker)) << "yt-dlp ran the command of a configuration file in the download folder";
    EXPECT_EQ(zorv::test::file_bytes(dl / "yt-dlp.conf"), planted);
}

// The page's only format is a text file ending ".conf" and its title is "yt-dlp": whatever name the
// download was given, no configuration file comes out of it, and the download says why it failed.
TEST_F(SiteTaskWithYtdlp, aFormatThatIsNoMediaFileIsRefusedAndNotKept)
{
    conf_body_ = "--exec \"touch /nonexistent/zorv-test-marker\"\n";
    for (char const* name : {"yt-dlp.mp4", "yt-dlp.conf"}) {
        SCOPED_TRACE(name);
        SiteRunFixture run;
        run.host->ytdlp = ytdlp_;
        auto const dl = run.temp / "dl";
        fs::create_directories(dl);
        run.record.url = server_->url("/conf.html");
        run.record.file_name = name;

        auto const result = run.run();
        EXPECT_EQ(result.kind, zorv_core::engine::RunResult::Kind::failed);
        EXPECT_NE(result.text.find("not a video or audio file"), std::string::npos) << result.text;
        for (auto const& file : names_in(dl)) {
            EXPECT_FALSE(file.ends_with(".conf")) << file;
            EXPECT_NE(file, "config");
            EXPECT_NE(file, "config.txt");
        }
        EXPECT_TRUE(run.host->names.empty());
    }
}

namespace {

// Reads every process's command line, over and over, until it is stopped: what any user of the
// computer can read. Notes each command line that holds one of `secrets`, and whether it ever saw
// one of `seen` (so that a scan that saw nothing is not taken for one that found nothing).
class CommandLineWatch {
public:
    CommandLineWatch(std::vector<std::string> secrets, std::string seen)
        : secrets_{std::move(secrets)}, seen_{std::move(seen)}, thread_{[this](std::stop_token stop) { watch(stop); }}
    {
    }

    // Stops the watch and gives the command lines that held a secret.
    std::vector<std::string> finish()
    {
        thread_.request_stop();
        thread_.join();
        return found_;
    }
    bool saw() const { return saw_; }

private:
    void watch(std::stop_token const& stop)
    {
        while (!stop.stop_requested()) {
            std::error_code error;
            for (fs::directory_iterator it{"/proc", error}, end; !error && it != end; it.increment(error)) {
                auto const name = it->path().filename().string();
                if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
                // A process can end between the open and the read, and the stream library then
                // throws (ESRCH): such a process has no command line left to show.
                std::string line;
                try {
                    std::ifstream in{it->path() / "cmdline", std::ios::binary};
                    line.assign(std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{});
                } catch (std::exception const&) {
                    continue;
                }
                std::ranges::replace(line, '\0', ' ');
                if (line.find(seen_) != std::string::npos) saw_ = true;
                for (auto const& secret : secrets_) {
                    if (line.find(secret) != std::string::npos) {
                        found_.push_back(line);
                        break;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
        }
    }

    std::vector<std::string> secrets_;
    std::string seen_;
    std::vector<std::string> found_;
    std::atomic<bool> saw_ = false;
    std::jthread thread_;
};

}  // namespace

// A page whose video is an HLS stream, with the browser's cookies, a Referer and signed addresses:
// no command line of any process shows one of them while the site road runs, whatever the server
// does with its playlists. The plain stream and the one under an AES-128 key, which yt-dlp
// decrypts itself, download (their requests carried the cookie); the one under a SAMPLE-AES key,
// which yt-dlp would hand to ffmpeg with all of them on its command line, fails with the sentence
// that says so. So do the same playlists compressed whatever the request asked, and a playlist
// that turns to SAMPLE-AES after two fetches or on every second one: yt-dlp finds no ffmpeg
// whenever it looks, so what it fetched before counts for nothing.
TEST_F(SiteTaskWithYtdlp, noCommandLineShowsTheVideosSecrets)
{
    constexpr std::string_view Refused =
        "yt-dlp would hand this video to ffmpeg (its stream is in a form yt-dlp does not read itself, such as one "
        "under a SAMPLE-AES key), whose command line any user of this computer can read, with the video's address "
        "and cookies on it; Zorv does not download it";
    enum class Ends { finished, refused, either };
    struct SiteSecretRow {
        char const* page;  // "/page/<page>": a playlist, or a mode and a playlist
        bool played = false;
        Ends ends = Ends::finished;
    };
    SiteSecretRow const rows[] = {
        {.page = "plain"},
        {.page = "aes"},
        {.page = "sample-aes", .ends = Ends::refused},
        {.page = "gzip/plain"},
        {.page = "gzip/plain", .played = true},
        {.page = "gzip/sample-aes", .ends = Ends::refused},
        {.page = "late/plain", .ends = Ends::either},
        {.page = "alternate/plain", .ends = Ends::either},
        {.page = "alternate/plain", .played = true, .ends = Ends::either},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string{row.page} + (row.played ? ", played" : ""));
        server_->clear_requests();
        playlist_fetches_ = 0;
        SiteRunFixture run;
        run.host->ytdlp = ytdlp_;
        run.host->client =
            *zorv_core::http::Client::create({.proxy = {.mode = zorv_core::http::ProxyConfig::Mode::none}});
        run.record.url = server_->url(std::string{"/page/"} + row.page + "?session=PAGE42");
        run.record.referer = server_->url("/list?session=REFERER42");
        run.record.cookies = "sid=COOKIE42";
        run.record.play_while_downloading = row.played;

        CommandLineWatch watch{{"PAGE42", "REFERER42", "MEDIA42", "COOKIE42"}, "yt-dlp"};
        auto const result = run.run();
        auto const shown = watch.finish();
        EXPECT_TRUE(watch.saw()) << "the watch never saw yt-dlp run";
        for (auto const& line : shown) ADD_FAILURE() << "a command line shows a secret: " << line;

        bool const refused = result.kind == zorv_core::engine::RunResult::Kind::failed && result.text == Refused;
        if (row.ends == Ends::either) {
            EXPECT_TRUE(refused || result.kind == zorv_core::engine::RunResult::Kind::finished) << result.text;
            continue;
        }
        auto const requests = server_->requests();
        auto const segments = std::count_if(requests.begin(), requests.end(),
                                            [](auto const& request) { return request.path().ends_with(".ts"); });
        if (row.ends == Ends::refused) {
            EXPECT_TRUE(refused) << result.text;
            EXPECT_EQ(segments, 0) << "a segment was fetched before the refusal";
            continue;
        }
        ASSERT_EQ(result.kind, zorv_core::engine::RunResult::Kind::finished) << result.text;
        EXPECT_GT(result.total, 0U);
        EXPECT_GT(segments, 0);
        // yt-dlp's HLS reader writes the stream's MPEG-TS as it came; the file is an MP4 one.
        EXPECT_EQ(zorv::test::file_bytes(result.path).substr(4, 4), "ftyp") << result.path;
        for (auto const& request : requests) {
            if (request.path().ends_with(".ts")) {
                EXPECT_EQ(request.header("cookie"), "sid=COOKIE42");
            }
        }
    }
}

// yt-dlp fetches a DASH video and its sound apart, having no ffmpeg; ours merges them into the one
// file the download becomes, and the two formats' files go.
TEST_F(SiteTaskWithYtdlp, formatsFetchedApartAreMergedIntoOneFile)
{
    SiteRunFixture run;
    run.host->ytdlp = ytdlp_;
    auto const dl = run.temp / "dl";
    run.record.url = server_->url("/dash/clip.mpd");

    auto const result = run.run();
    ASSERT_EQ(result.kind, zorv_core::engine::RunResult::Kind::finished) << result.text;
    EXPECT_EQ(result.path, dl / "clip.mp4");
    auto const bytes = zorv::test::file_bytes(result.path);
    EXPECT_EQ(bytes.substr(4, 4), "ftyp");
    // A track of each kind: their handlers name them.
    EXPECT_NE(bytes.find("vide"), std::string::npos);
    EXPECT_NE(bytes.find("soun"), std::string::npos);
    EXPECT_EQ(names_in(dl), std::vector<std::string>{"clip.mp4"});
}
