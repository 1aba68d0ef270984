/*
 * Runs the yt-dlp probe, the info fetch and the size asks against controlled peers, then checks
 * both the result and what was sent to get it. The fixture tests script a fake yt-dlp: a scenario
 * is set, the call runs to its end, and the recorded calls are read back afterwards. The size
 * tests skip yt-dlp, hand in answers built by hand and read a loopback HTTP server's request list.
 * The last two tests run the installed yt-dlp against such a server, and skip or fail when it is
 * absent. gtest builds a new fixture per test, so recorded calls and counters do not carry over.
 */
#include "core/media/site_probe.hpp"

#include "core/base/rt.hpp"
#include "core/http/client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_ytdlp.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace site = zorv_core::media::site;
namespace records = zorv_core::media::records;
namespace rt = zorv_core::rt;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A page as yt-dlp's generic reader describes a loopback <video src>: one progressive format.
constexpr char const* ProbePageDocument =
    R"({"id": "clip", "title": "A clip", "extractor_key": "Generic", "webpage_url": "http://127.0.0.1/page",
        "duration": 2.0, "ext": "mp4", "url": "http://127.0.0.1/clip.mp4", "protocol": "http",
        "formats": [{"format_id": "0", "url": "http://127.0.0.1/clip.mp4", "ext": "mp4", "protocol": "http",
                     "vcodec": "avc1.64000d", "acodec": "mp4a.40.2", "width": 160, "height": 120}]})";

// Blocks the test's thread until the task has ended, on a runtime made for this one call. Because
// of that wait, a task may refer to the test's locals and to the fixture without outliving them.
template <class T>
T run_on_runtime(rt::Task<T> task)
{
    rt::Runtime runtime;
    return runtime.spawn(std::move(task)).wait();
}

// Takes one entry of the fake's recorded calls, not the whole list.
std::vector<std::string> argv_of(zorv_core::json::Value const& call)
{
    return call["argv"].get<std::vector<std::string>>();
}

// Holds one fake yt-dlp inside one temporary folder. Members are destroyed in reverse order, so
// fake_ goes before the folder it was made in.
class SiteProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto made = zorv::test::FakeYtdlp::make(folder_.path());
        if (!made) {
            // Where the real servers are required, a missing python3 must not pass quietly as a
            // skip. Either macro returns from SetUp and keeps the test body from running, so the
            // bodies can dereference fake_ without asking whether it is set.
            if (zorv::test::real_servers_required()) FAIL() << "python3 is not installed";
            GTEST_SKIP() << "python3 is not installed";
        }
        fake_.emplace(std::move(*made));
        fs::create_directories(folder_ / "data");
    }

    // The program's environment with the stand-in as yt-dlp and a chosen ffmpeg.
    site::ProbeEnv env(bool with_ffmpeg = false)
    {
        // The lookups are replaced so that the result does not depend on what is installed. The
        // program's path is copied into its lambda, and the ffmpeg path is handed over without
        // looking whether the file exists.
        site::ProbeEnv result{.data_dir = folder_ / "data"};
        result.find_ytdlp = [program = fake_->program()](auto const&) { return std::optional<fs::path>{program}; };
        result.find_ffmpeg = [with_ffmpeg](auto const&) {
            return with_ffmpeg ? std::optional<fs::path>{"/usr/bin/ffmpeg"} : std::nullopt;
        };
        // Captures the fixture, which stays alive because probe() waits for the task. The counter
        // is atomic, so the count holds on whichever thread the hook is called.
        result.maybe_update = [this](auto const&) { ++update_checks_; };
        return result;
    }

    // Takes both arguments by value and moves them into the task, so each run needs a fresh
    // environment from env().
    site::ProbeOutcome probe(site::ProbeEnv environment, site::ProbeInput input)
    {
        return run_on_runtime(site::probe_with_ytdlp(std::move(environment), std::move(input), {}));
    }

    zorv::test::TempFolder folder_;
    std::optional<zorv::test::FakeYtdlp> fake_;
    std::atomic<int> update_checks_{0};
};

// A missing tool is reported by its own flag and leaves the error text empty, so a caller has to
// look at tool_missing as well as error. The update check is not made either.
TEST_F(SiteProbeTest, withoutYtdlpTheToolIsMissingAndNothingRuns)
{
    auto environment = env();
    environment.find_ytdlp = [](auto const&) { return std::optional<fs::path>{}; };
    auto const outcome = probe(std::move(environment), {.address = "https://page.example/v"});
    EXPECT_TRUE(outcome.tool_missing);
    EXPECT_TRUE(outcome.error.empty());
    EXPECT_FALSE(outcome.info);
    EXPECT_TRUE(fake_->calls().empty());
    EXPECT_EQ(update_checks_, 0);
}

TEST_F(SiteProbeTest, asksForTheDocumentWithTheAddressLastAndReadsIt)
{
    // The document has to sit inside the scenario as a string, not as an object. Wrapping the text
    // in a Value and dumping it adds the quotes and escapes the inner ones. The closing braces end
    // "info" and the scenario.
    fake_->scenario(std::string{R"({"info": {"stderr": "WARNING: ignored\n", "stdout": )"} +
                    zorv_core::json::dump(zorv_core::json::Value(ProbePageDocument)) + "}}");
    // The address starts with a dash on purpose: as a command-line argument it would be read as an
    // option, which is why the checks below want it in the batch file alone.
    auto const outcome = probe(env(true), {.address = "-page", .referer = "https://r.example/", .cookies = "sid=1"});
    ASSERT_TRUE(outcome.info) << outcome.error;
    EXPECT_EQ(outcome.info->kind, records::MediaKind::site);
    ASSERT_TRUE(outcome.info->site);
    EXPECT_EQ(outcome.info->site->title, "A clip");
    // One successful probe makes exactly one update check, against none when the tool is missing.
    EXPECT_EQ(update_checks_, 1);

    auto const calls = fake_->calls();
    ASSERT_EQ(calls.size(), 1u);
    auto const argv = argv_of(calls[0]);
    std::vector<std::string> const tail{"-J", "--no-progress"};
    // Without this check, stepping back two places from end() could leave the vector. The
    // comparison then fixes the order as well: "-J" and "--no-progress" must be the last two
    // arguments.
    ASSERT_GE(argv.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(argv.end() - static_cast<std::ptrdiff_t>(tail.size()), argv.end()), tail);
    // The address and the Referer reach yt-dlp in its files, never on its command line.
    EXPECT_EQ(calls[0]["batch"], "-page\n");
    EXPECT_EQ(calls[0]["options"], "# coding: utf-8\n--add-header 'Referer:https://r.example/'\n");
    // The whole command line is searched as text, so the Referer's host would be found inside a
    // longer argument too, which the exact match on the next line would not do for "-page".
    EXPECT_EQ(calls[0]["cmdline"].dump().find("r.example"), std::string::npos);
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "-page"), argv.end());
    // ffmpeg only widens the offer; yt-dlp's ffmpeg location is a folder with no ffmpeg in it.
    auto const location = std::find(argv.begin(), argv.end(), "--ffmpeg-location");
    // The value is read from the argument after the flag, so the flag must have been found before
    // location + 1 is used.
    ASSERT_NE(location, argv.end());
    EXPECT_EQ(*(location + 1), (fs::path{calls[0]["cwd"].get<std::string>()} / "programs").string());
    for (auto const& entry : calls[0]["ffmpeg_location_entries"]) EXPECT_EQ(entry, "python3");
    // "-page" has no host, so its cookies have nowhere to be scoped to.
    EXPECT_TRUE(calls[0]["cookies"].is_null());
}

TEST_F(SiteProbeTest, eachFailureEndsWithItsSentence)
{
    // One row of the table: what the fake does, and the error text the probe must turn it into.
    struct FailureCase {
        std::string scenario;
        std::string expected;  // the sentence, or its beginning when it ends with "…"
    };
    // The rows cover an empty answer, two documents in one answer, a failure without any message,
    // and failures with one. "ERROR: [generic] id1: Unsupported URL" loses its prefix, extractor
    // and id and ends as "Unsupported URL"; the "{}" on stdout does not rescue a run that exited
    // with 1. A DRM message is replaced by Zorv's own sentence, and a playlist is refused although
    // yt-dlp succeeded.
    FailureCase const cases[] = {
        {R"({"info": {"stdout": ""}})", "could not parse the playlist: yt-dlp output: …"},
        {R"({"info": {"stdout": "{} {}"}})", "could not parse the playlist: yt-dlp output: …"},
        {R"({"info": {"exit": 1}})", "yt-dlp failed"},
        {R"({"info": {"exit": 1, "stdout": "{}", "stderr": "ERROR: [generic] id1: Unsupported URL\n"}})",
         "Unsupported URL"},
        {R"({"info": {"exit": 1, "stderr": "ERROR: this video has DRM\n"}})",
         "this stream is encrypted (DRM or AES); Zorv does not download protected streams"},
        {R"({"info": {"stdout": "{\"_type\": \"playlist\", \"entries\": []}"}})",
         "This is a playlist. Open one of its videos and download that."},
        {R"({"info": {"sleep": 3600, "grandchild": true}})", "yt-dlp did not answer within 60 seconds"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.scenario);
        fake_->scenario(c.scenario);
        auto environment = env();
        // Only the hanging stand-in meets its limit; the others get room to start under load.
        environment.limit = c.expected.starts_with("yt-dlp did not answer") ? 1500ms : 60s;
        auto const outcome = probe(std::move(environment), {.address = "https://page.example/v"});
        EXPECT_FALSE(outcome.info);
        EXPECT_FALSE(outcome.tool_missing);
        if (c.expected.ends_with("…")) {
            // The ellipsis takes three bytes in UTF-8, so its size is measured instead of cutting
            // one character. The head left over ends in "output: ", and the reader's own message
            // must follow it.
            auto const head = c.expected.substr(0, c.expected.size() - std::string_view{"…"}.size());
            EXPECT_TRUE(outcome.error.starts_with(head)) << outcome.error;
            EXPECT_GT(outcome.error.size(), head.size()) << "the reader's message is missing";
        } else {
            EXPECT_EQ(outcome.error, c.expected);
        }
    }
    // The group is killed when the limit runs out; on a busy machine its last member may take a
    // moment to be scheduled and die.
    if (auto const grandchild = fake_->grandchild()) {
        // The last row is the one that starts a grandchild, so this has to come after the loop. It
        // polls, because the process may outlive the probe's return by a moment.
        EXPECT_TRUE(zorv::test::eventually([&] { return !zorv::test::process_alive(*grandchild); }));
    }
}

TEST_F(SiteProbeTest, cookiesGoToThePageButNeverToTheMainVideoSite)
{
    // Both runs fail at once and their outcomes are dropped: this test looks at what was handed to
    // yt-dlp, which is recorded whatever the exit code.
    fake_->scenario(R"({"info": {"exit": 1}})");
    // The second cookie holds a line break, which would start a new line in a cookie file made of
    // lines. It must be left out while "sid" stays.
    probe(env(), {.address = "https://Page.Example/v/1", .cookies = "sid=1; bad=a\nb"});
    probe(env(), {.address = "https://www.youtube.com/watch?v=x", .cookies = "sid=1"});
    auto const calls = fake_->calls();
    ASSERT_EQ(calls.size(), 2u);
    // The tab-separated fields are domain, subdomains included, path, secure, expiry, name and
    // value. The host is lowered from "Page.Example" and gets a leading dot, and the expiry of 0
    // marks a session cookie.
    EXPECT_EQ(calls[0]["cookies"], "# Netscape HTTP Cookie File\n.page.example\tTRUE\t/\tFALSE\t0\tsid\t1\n");
    auto const second = argv_of(calls[1]);
    // For this site the flag itself must be absent; an empty cookie file would not do.
    EXPECT_EQ(std::find(second.begin(), second.end(), "--cookies"), second.end());
    // Every run's cookie folder is gone once it has ended.
    auto const run_folder = folder_ / "data" / "run";
    // A folder that was never made passes as well, and the check is left out when XDG_RUNTIME_DIR
    // is set.
    if (fs::exists(run_folder) && !std::getenv("XDG_RUNTIME_DIR")) {
        EXPECT_TRUE(fs::is_empty(run_folder));
    }
}

// ---------------------------------------------------------------------------------------------

class InfoFetchTest : public SiteProbeTest {
protected:
    // Builds the options for one download without touching the disk. The work folder is not
    // created here, so each test can decide what stands at its name before fetch() runs. The fake
    // answers from its scenario, so no page has to exist at the address.
    site::YtdlpDownloadOptions download_options()
    {
        return {.address = "http://127.0.0.1:9/page",
                .ytdlp_path = fake_->program(),
                .base_path = folder_ / "videos" / "clip",
                .work_dir = folder_ / "videos" / "clip.mp4.zorvpart.d",
                .ffmpeg_path = fs::path{"/usr/bin/ffmpeg"},
                .quality = "h720"};
    }

    // The third argument names a run folder below the data folder that SetUp made; the run folder
    // itself is not made beforehand.
    records::MediaResult<site::DirectPlan> fetch(site::YtdlpDownloadOptions options)
    {
        return run_on_runtime(site::fetch_info_json(std::move(options), {}, folder_ / "data" / "run"));
    }
};

TEST_F(InfoFetchTest, savesTheAnswerAsItCameAndPlansFromIt)
{
    // The added line break matters: an answer that was parsed and written out again would lose it,
    // so the byte comparison below shows that the raw output is what gets saved.
    std::string const answer = std::string{ProbePageDocument} + "\n";
    fake_->scenario(R"({"info": {"stdout": )" + zorv_core::json::dump(zorv_core::json::Value(answer)) + "}}");
    auto const options = download_options();
    fs::create_directories(options.work_dir);
    // An earlier run's file is already there, and its content must be replaced, not kept or added
    // to.
    zorv::test::write_file(options.work_dir / "zorv-info.json", "older");

    auto const plan = fetch(options);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->url, "http://127.0.0.1/clip.mp4");
    EXPECT_TRUE(std::holds_alternative<site::AllHttp>(plan->sources));
    auto const saved = options.work_dir / "zorv-info.json";
    EXPECT_EQ(plan->info_document, saved);
    EXPECT_EQ(zorv::test::file_bytes(saved), answer);
    // The comparison is exact, mode 0600: one more bit for the group or for others fails it.
    EXPECT_EQ(fs::status(saved).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    auto const argv = argv_of(fake_->calls().at(0));
    // The expected arguments come from the same function the program offers, so this fixes their
    // place after "-J" and "--no-progress" and not what they contain.
    auto const format = site::ytdlp_format_args("h720", false, true, false);
    std::vector<std::string> tail{"-J", "--no-progress"};
    tail.insert(tail.end(), format.begin(), format.end());
    ASSERT_GE(argv.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(argv.end() - static_cast<std::ptrdiff_t>(tail.size()), argv.end()), tail);
    // The merged formats are chosen for our own ffmpeg: yt-dlp's folder holds none.
    auto const location = std::find(argv.begin(), argv.end(), "--ffmpeg-location");
    ASSERT_NE(location, argv.end());
    EXPECT_EQ(*(location + 1), (fs::path{fake_->calls().at(0)["cwd"].get<std::string>()} / "programs").string());
    EXPECT_EQ(fake_->calls().at(0)["batch"], "http://127.0.0.1:9/page\n");
}

TEST_F(InfoFetchTest, theSavedFileIsOptionalButTheWorkFolderIsNotAndIsTheUsersOwn)
{
    // An address and a protocol are enough for a plan; the title, the formats and the rest may be
    // missing.
    fake_->scenario(R"({"info": {"stdout": "{\"url\": \"http://127.0.0.1/a.mp4\", \"protocol\": \"http\"}"}})");

    // A folder where the file would go: the plan comes without it.
    auto options = download_options();
    // This makes the work folder too, and with it "videos", which the planted link further down
    // needs as an existing parent.
    fs::create_directories(options.work_dir / "zorv-info.json");
    auto const plan = fetch(options);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_FALSE(plan->info_document);

    // A file where the work folder would go: an I/O error.
    auto blocked = download_options();
    // The parent of this work folder is a regular file, so no folder can be created below it.
    blocked.work_dir = folder_ / "blocker" / "clip.zorvpart.d";
    zorv::test::write_file(folder_ / "blocker", "a file");
    auto const failed = fetch(blocked);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), records::MediaError::Kind::Io);

    // A link planted at the work folder's name: refused, and the answer is not written where it
    // leads.
    auto planted = download_options();
    planted.work_dir = folder_ / "videos" / "planted.mp4.zorvpart.d";
    fs::create_directories(folder_ / "elsewhere");
    // The link leads to a real, writable folder. Creating files through it would work, so an
    // ordinary I/O failure cannot be what stops the fetch: the link itself has to be noticed.
    fs::create_directory_symlink(folder_ / "elsewhere", planted.work_dir);
    auto const through = fetch(planted);
    ASSERT_FALSE(through);
    EXPECT_NE(through.error().display().find("cannot use the work folder"), std::string::npos)
        << through.error().display();
    EXPECT_TRUE(fs::is_empty(folder_ / "elsewhere"));

    // A run that fails gives its error and makes no folder.
    fake_->scenario(R"({"info": {"exit": 2, "stderr": "ERROR: gone\n"}})");
    auto untouched = download_options();
    // The name must still be free after the failed run, which means the work folder is made only
    // once yt-dlp has given a usable answer.
    untouched.work_dir = folder_ / "never";
    auto const refused = fetch(untouched);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), records::MediaError::other("gone"));
    EXPECT_FALSE(fs::exists(untouched.work_dir));
}

// ---------------------------------------------------------------------------------------------
// The sizes an answer leaves out

std::shared_ptr<zorv_core::http::Client const> plain_client()
{
    // With the proxy mode set to none, the loopback requests go straight to the test's server,
    // whatever proxy the machine has configured.
    return *zorv_core::http::Client::create({.proxy = {.mode = zorv_core::http::ProxyConfig::Mode::none}});
}

// Turns each inner list into one variant without a size, plus an unsized entry whose index points
// back at it. Two lists give "h0" and "h1" with the indexes 0 and 1. The audio choice gets no
// unsized entry here; a caller that wants its size asked adds one.
site::SiteAnswer unsized_answer(std::vector<std::vector<site::FormatFile>> variants, bool with_audio = false)
{
    site::SiteAnswer answer{.info = records::MediaInfo{.kind = records::MediaKind::site}};
    for (std::size_t i = 0; i < variants.size(); ++i) {
        answer.info.variants.push_back({.id = "h" + std::to_string(i), .label = "q"});
        answer.unsized.push_back({.index = i, .files = std::move(variants[i])});
    }
    if (with_audio) answer.info.audio.push_back({.id = "best", .label = "M4A"});
    return answer;
}

TEST(SiteSizeAsk, readsEachFilesLengthFromOneByteAndLeavesWhatFailsUnknown)
{
    zorv::test::HttpServer server;
    auto const video = zorv::test::Resource::generated(300'000);
    auto const sound = zorv::test::Resource::generated(40'000);
    server.route("/v.mp4", [&](auto const& r) { return zorv::test::serve_resource(r, video); });
    server.route("/a.m4a", [&](auto const& r) { return zorv::test::serve_resource(r, sound); });
    // This server ignores the Range header and sends the whole file, so the length has to come
    // from the full answer instead of from a Content-Range total.
    server.route("/whole.mp4", [&](auto const& r) { return zorv::test::serve_resource(r, video, {.ranges = false}); });
    server.route("/unknown.mp4", [&](auto const& r) {
        return zorv::test::serve_resource(r, video, {.content_range = std::string{"bytes 0-0/*"}});
    });
    // The media host sends the file on from another name of this machine.
    std::string const elsewhere = "http://localhost:" + std::to_string(server.port()) + "/v.mp4";
    server.route("/moved.mp4", [&](auto const&) { return zorv::test::Reply::redirect(302, elsewhere); });

    auto const at = [&](std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return site::FormatFile{.url = server.url(path), .headers = std::move(headers)};
    };
    // The headers a tool may hand over are not all usable. The Range must give way to the one-byte
    // ask, and a name with a space in it is no valid header name and must not spoil the request.
    std::vector<std::pair<std::string, std::string>> const given = {
        {"User-Agent", "tool agent"}, {"Range", "bytes=5-"}, {"Cookie", "sid=secret"}, {"Bad Name", "x"}};
    // In order: two files to merge, a server without ranges, a path with no route, a merge with
    // one such path, an unknown total, and a redirect. The sizes follow as 300000 + 40000 =
    // 340000, 300000, three unknowns and 300000.
    auto answer = unsized_answer(
        {
            {at("/v.mp4", given), at("/a.m4a")},
            {at("/whole.mp4")},
            {at("/gone.mp4")},
            {at("/a.m4a"), at("/gone.mp4")},
            {at("/unknown.mp4")},
            {at("/moved.mp4", given)},
        },
        true);
    // With audio set, index 0 means the first entry of info.audio and not the first variant.
    answer.unsized.push_back({.audio = true, .index = 0, .files = {at("/a.m4a")}});
    auto const info = run_on_runtime(site::ask_sizes(plain_client(), std::move(answer), 60s));

    std::vector<std::optional<std::uint64_t>> sizes;
    for (auto const& variant : info.variants) sizes.push_back(variant.size);
    // The merge's two files add up; a file that fails, or a total of "*", leaves its entry unknown.
    std::vector<std::optional<std::uint64_t>> const expected = {340'000,      300'000,      std::nullopt,
                                                                std::nullopt, std::nullopt, 300'000};
    EXPECT_EQ(sizes, expected);
    ASSERT_EQ(info.audio.size(), 1u);
    EXPECT_EQ(info.audio[0].size, 40'000u);

    // The sound is listed three times, in two merges and as the audio choice, so its one answer
    // has to be shared between all of them.
    int sound_asks = 0;
    for (auto const& request : server.requests()) {
        SCOPED_TRACE(request.target);
        EXPECT_EQ(request.method, "GET");
        // Comparing the full list of values shows that the given "bytes=5-" was replaced and not
        // sent beside the new header.
        EXPECT_EQ(request.header_values("range"), std::vector<std::string>{"bytes=0-0"});
        if (request.path() == "/a.m4a") ++sound_asks;
        if (request.path() == "/v.mp4" || request.path() == "/moved.mp4") {
            EXPECT_EQ(request.header("user-agent"), "tool agent");
            // The cookie goes to the file's own host only, not where it is sent on.
            bool const origin = request.header("host").value_or("").starts_with("127.0.0.1");
            EXPECT_EQ(request.header("cookie"), origin ? std::optional<std::string>{"sid=secret"} : std::nullopt);
        }
    }
    EXPECT_EQ(sound_asks, 1) << "every quality merged with the same sound asks it once";
}

TEST(SiteSizeAsk, stopsAtItsCountAndItsTime)
{
    zorv::test::HttpServer server;
    auto const video = zorv::test::Resource::generated(1000);
    server.fallback([&](auto const& r) { return zorv::test::serve_resource(r, video); });
    std::vector<std::vector<site::FormatFile>> many;
    // Two more files than may be asked, each under its own address, since a repeated address would
    // be asked once and not use up the count.
    for (std::size_t i = 0; i < site::MaxSizeAsks + 2; ++i) {
        many.push_back({{.url = server.url("/f" + std::to_string(i) + ".mp4")}});
    }
    auto const counted = run_on_runtime(site::ask_sizes(plain_client(), unsized_answer(many), 60s));
    EXPECT_EQ(server.request_count(), site::MaxSizeAsks);
    for (std::size_t i = 0; i < counted.variants.size(); ++i) {
        // The asks follow the order of the entries: the first MaxSizeAsks variants get a size and
        // the last two stay unknown.
        EXPECT_EQ(counted.variants[i].size.has_value(), i < site::MaxSizeAsks) << i;
    }

    // A server that never answers holds the probe no longer than the limit, and what comes after
    // it is not asked.
    zorv::test::HttpServer silent;
    silent.route("/slow.mp4", [](auto const&) {
        zorv::test::Reply reply;
        // Ten minutes against a limit of 300ms: the call can return in time only by giving up on
        // this file.
        reply.head_delay = std::chrono::minutes{10};
        return reply;
    });
    silent.route("/f.mp4", [&](auto const& r) { return zorv::test::serve_resource(r, video); });
    auto const timed = run_on_runtime(site::ask_sizes(
        plain_client(), unsized_answer({{{.url = silent.url("/slow.mp4")}}, {{.url = silent.url("/f.mp4")}}}), 300ms));
    EXPECT_FALSE(timed.variants[0].size.has_value());
    EXPECT_FALSE(timed.variants[1].size.has_value());
    // The limit covers the whole call, not each file. The second file would have answered at once,
    // but the first used up the time, so a single request was sent.
    EXPECT_EQ(silent.request_count(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The installed yt-dlp against a loopback page

TEST(SiteProbeRealTest, readsALoopbackVideoPageAndSendsTheCookiesToItsHostOnly)
{
    auto const ytdlp = zorv::test::find_program("yt-dlp");
    if (!ytdlp) {
        if (zorv::test::real_servers_required()) FAIL() << "yt-dlp is not installed";
        GTEST_SKIP() << "yt-dlp is not installed";
    }
    zorv::test::TempFolder folder;
    zorv::test::HttpServer server;
    auto const video = zorv::test::Resource::generated(64 * 1024);
    // The media is named by another host name of this machine: the page's cookies must not go there.
    std::string const media_address = "http://localhost:" + std::to_string(server.port()) + "/clip.mp4";
    // The page and the media come from one server under two host names, so the request list shows
    // which host received the cookie.
    server.route("/page", [&](auto const&) {
        zorv::test::Reply reply;
        reply.headers = {{"Content-Type", "text/html"}};
        // This yt-dlp reads the codecs from the source's type (the video codec stays unknown, so
        // the page offers its sound).
        reply.body = "<html><head><title>Loopback clip</title></head><body><video><source src=\"" + media_address +
                     "\" type='video/mp4; codecs=\"avc1.4d401e,mp4a.40.2\"'></video></body></html>";
        return reply;
    });
    server.route("/clip.mp4", [&](auto const& request) { return zorv::test::serve_resource(request, video); });

    site::ProbeEnv env{.data_dir = folder.path()};
    env.find_ytdlp = [&](auto const&) { return std::optional<fs::path>{*ytdlp}; };
    // No ffmpeg is offered, so the answer is read with nothing at hand to merge separate streams.
    env.find_ffmpeg = [](auto const&) { return std::optional<fs::path>{}; };
    site::ProbeInput input{.address = server.url("/page"), .cookies = "sid=page-secret"};
    auto const outcome = run_on_runtime(site::probe_with_ytdlp(env, input, {}));
    ASSERT_TRUE(outcome.info) << outcome.error;
    EXPECT_EQ(outcome.info->kind, records::MediaKind::site);
    // Either list may be empty, but not both, because the choices depend on which codecs yt-dlp
    // recognises.
    EXPECT_FALSE(outcome.info->variants.empty() && outcome.info->audio.empty());
    // yt-dlp numbers the page's only video "Loopback clip (1)"; the download is named after the page.
    ASSERT_TRUE(outcome.info->site.has_value());
    EXPECT_EQ(outcome.info->site->title, std::optional<std::string>{"Loopback clip"});

    // The cookie check sits inside a loop that would also pass with no request to the page at all;
    // this flag makes sure it ran.
    bool page_seen = false;
    for (auto const& request : server.requests()) {
        auto const host = request.header("host").value_or("");
        if (request.path() == "/page") {
            page_seen = true;
            EXPECT_EQ(request.header("cookie"), "sid=page-secret");
        } else if (host.starts_with("localhost")) {
            EXPECT_FALSE(request.header("cookie")) << request.target;
        }
    }
    EXPECT_TRUE(page_seen);
}

}  // namespace

// Stands after the unnamed namespace has closed. The helpers and aliases declared in there, such
// as plain_client and site, can still be used because their names remain visible in the rest of
// the same source file.
TEST(SiteProbeRealTest, asksTheLengthOfAPlainVideoWhoseSizeTheAnswerLeavesOut)
{
    auto const ytdlp = zorv::test::find_program("yt-dlp");
    if (!ytdlp) {
        if (zorv::test::real_servers_required()) FAIL() << "yt-dlp is not installed";
        GTEST_SKIP() << "yt-dlp is not installed";
    }
    zorv::test::TempFolder folder;
    zorv::test::HttpServer server;
    // 3 MiB and 17 bytes, 3145745 in all, so a size that was rounded or estimated would not match.
    auto const video = zorv::test::Resource::generated(3 * 1024 * 1024 + 17);
    // A plain <video src>: yt-dlp names no codec and no size, and reads nothing of the file.
    server.route("/page", [](auto const&) {
        zorv::test::Reply reply =
            zorv::test::Reply::text(200,
                                    "<html><head><title>A page with a video</title></head><body><video "
                                    "src=\"/clip.mp4\"></video></body></html>");
        reply.header("Content-Type", "text/html");
        return reply;
    });
    server.route("/clip.mp4", [&](auto const& request) { return zorv::test::serve_resource(request, video); });

    site::ProbeEnv env{.data_dir = folder.path()};
    env.find_ytdlp = [&](auto const&) { return std::optional<fs::path>{*ytdlp}; };
    env.find_ffmpeg = [](auto const&) { return std::optional<fs::path>{}; };
    // Supplies the client for the length ask, which is a request of the program's own and not one
    // of yt-dlp's.
    env.http_client = [](auto const&) -> zorv::Expected<std::shared_ptr<zorv_core::http::Client const>> {
        return plain_client();
    };
    auto const outcome = run_on_runtime(site::probe_with_ytdlp(env, {.address = server.url("/page")}, {}));
    ASSERT_TRUE(outcome.info) << outcome.error;
    ASSERT_EQ(outcome.info->variants.size(), 1u);
    EXPECT_EQ(outcome.info->variants[0].label, "Default");
    // The answer carries no size, so this exact number can come only from the server's reply to
    // the length ask.
    EXPECT_EQ(outcome.info->variants[0].size, video.size());

    std::vector<zorv::test::ReceivedRequest> asks;
    for (auto const& request : server.requests()) {
        if (request.path() == "/clip.mp4") asks.push_back(request);
    }
    // One request for the clip in total: the length ask. yt-dlp itself must not have fetched the
    // file, and the Range checked next shows that just its first byte was asked for.
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].header("range"), "bytes=0-0");
    // The headers yt-dlp would send for the file come along.
    EXPECT_EQ(asks[0].header("referer"), server.url("/page"));
    EXPECT_TRUE(asks[0].header("user-agent").value_or("").starts_with("Mozilla/"))
        << asks[0].header("user-agent").value_or("");
}
