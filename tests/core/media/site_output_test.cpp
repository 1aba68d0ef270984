/*
 * Checks both ends of a yt-dlp download without running the tool: the arguments it would be
 * started with and the reading of what it prints. The two are tied by marker words, since the
 * arguments ask for lines starting with ZORVP, ZORVREQ, ZORVFILE and ZORVLIVE and SiteOutputReader
 * looks for those same words. It turns them into progress reports, feed entries, a final path and
 * a live flag, and passes other text to the log. A recording host takes the place of the download,
 * and a reader that hands out text in small pieces takes the place of the process pipe.
 */
#include "core/media/site_output.hpp"

#include "tests/support/async.hpp"

#include <gtest/gtest.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace site = zorv_core::media::site;
namespace engine = zorv_core::engine;
namespace rt = zorv_core::rt;

namespace {

// A download as the reader sees it: what it was told, in order.
class SiteRecordingHost final : public engine::MediaHost {
public:
    // Completes at once, so this host never holds a download back.
    boost::asio::awaitable<void> throttle(std::uint64_t) override { co_return; }
    void progress(engine::StreamProgressSnapshot const& report) override { reports.push_back(report); }
    void log(std::string line) override { lines.push_back(std::move(line)); }

    // Kept in order of arrival, so a test can tell by index which output line caused which report.
    std::vector<engine::StreamProgressSnapshot> reports;
    std::vector<std::string> lines;
};

// The base path has no extension; its folder becomes the home folder and its last part the output
// name. Members not set here keep their defaults, on which some tests rely.
site::YtdlpDownloadOptions site_args_options()
{
    return site::YtdlpDownloadOptions{.base_path = "/videos/clip", .work_dir = "/videos/clip.mp4.zorvpart.d"};
}

// The argument after `flag`'s `nth` appearance; empty when there is none.
std::vector<std::string> site_values_of(std::vector<std::string> const& args, std::string_view flag)
{
    // Collects the value after each appearance of the flag, in order, because flags such as -P and
    // --print come more than once.
    std::vector<std::string> values;
    // Written as i + 1 < size() so that an empty list does not wrap around and a flag in last
    // place, which has no value, is passed over.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == flag) values.push_back(args[i + 1]);
    }
    return values;
}

// Hands out `text` in pieces of `piece` bytes, then the end.
site::ChunkReader site_chunks(std::string text, std::size_t piece)
{
    // The position lives behind a shared pointer because the lambda is not mutable and could not
    // change a plain captured number. Copies of the reader therefore go on from the same place.
    auto at = std::make_shared<std::size_t>(0);
    // The coroutine reaches text, piece and at through the lambda object, so the reader has to
    // stay alive until each read it started has ended.
    return [text = std::move(text), piece, at](std::span<char> buffer) -> rt::Task<zorv::Expected<std::size_t>> {
        // The position never passes the end of the text, so the subtraction cannot wrap. At the
        // end it gives 0, and a read of 0 bytes means the end of the stream.
        std::size_t const n = std::min({piece, buffer.size(), text.size() - *at});
        std::copy_n(text.data() + *at, n, buffer.data());
        *at += n;
        co_return n;
    };
}

}  // namespace

TEST(SiteDownloadArgs, choosesTheFormats)
{
    struct SiteFormatRow {
        std::optional<std::string_view> quality;
        bool audio_only, ffmpeg, player;
        std::vector<std::string> args;
    };
    // Used when no height was asked for: res without a number prefers the highest resolution
    // instead of one near a limit.
    std::string const sort = "res,vcodec:h264,ext:mp4:m4a";
    // A quality counts as a height when it is a small "h" and a number that fits 32 bits; a
    // leading zero or one plus sign is accepted, so "h0720" and "h+720" both mean 720. Anything
    // else, such as "h4294967296", "h-720" or "H720", is treated as no height. With ffmpeg the
    // height steers the sort order; without it, it filters single files that have both picture and
    // sound. The player flag puts the sound first but only matters with ffmpeg, and audio_only
    // overrides the rest.
    SiteFormatRow const rows[] = {
        {"h1080",
         false,
         true,
         false,
         {"-f", "bv*+ba/b", "-S", "res:1080,vcodec:h264,ext:mp4:m4a", "--merge-output-format", "mp4/mkv"}},
        {"h1080",
         false,
         true,
         true,
         {"-f", "ba+bv*/b", "-S", "res:1080,vcodec:h264,ext:mp4:m4a", "--merge-output-format", "mp4/mkv"}},
        {"h1080", false, false, false, {"-f", "b[height<=1080][vcodec!=none][acodec!=none]/b"}},
        {"h0720", false, false, false, {"-f", "b[height<=720][vcodec!=none][acodec!=none]/b"}},
        {"h+720", false, false, true, {"-f", "b[height<=720][vcodec!=none][acodec!=none]/b"}},
        {"best", false, false, false, {"-f", "b"}},
        {std::nullopt, false, true, false, {"-f", "bv*+ba/b", "-S", sort, "--merge-output-format", "mp4/mkv"}},
        {"h4294967296", false, true, false, {"-f", "bv*+ba/b", "-S", sort, "--merge-output-format", "mp4/mkv"}},
        {"h4294967295", false, false, false, {"-f", "b[height<=4294967295][vcodec!=none][acodec!=none]/b"}},
        {"hd", false, false, false, {"-f", "b"}},
        {"h", false, false, false, {"-f", "b"}},
        {"h+", false, false, false, {"-f", "b"}},
        {"h-720", false, false, false, {"-f", "b"}},
        {"h72 0", false, false, false, {"-f", "b"}},
        {"H720", false, false, false, {"-f", "b"}},
        {"h1080", true, true, true, {"-f", "ba[ext=m4a]/ba/b"}},
        {"h1080", true, false, false, {"-f", "ba[ext=m4a]/ba/b"}},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(site::ytdlp_format_args(row.quality, row.audio_only, row.ffmpeg, row.player), row.args)
            << row.quality.value_or("(none)") << " audio " << row.audio_only << " ffmpeg " << row.ffmpeg;
    }
}

TEST(SiteDownloadArgs, buildsTheWholeListInOrder)
{
    auto options = site_args_options();
    // The path itself does not appear in the list; that it is set shows in the choice of separate
    // picture and sound and in the merge format.
    options.ffmpeg_path = "/usr/bin/ffmpeg";
    options.quality = "h720";
    options.retries = 5;
    // More than the limit on purpose: the list below must hold 16.
    options.fragments = 40;
    options.speed_limit = 102'400;
    // With true, the sound comes first in the format choice and --keep-video is added.
    auto const args = site::ytdlp_download_args(options, true);
    // The order is compared as well as the content. The fields of the ZORVP template must stay in
    // step with parse_progress_line: status, bytes so far, exact total, estimated total, format
    // id. One retries option fills both --retries and --fragment-retries.
    std::vector<std::string> const expected = {
        "--newline",
        "--progress",
        "--no-simulate",
        "--continue",
        "--no-mtime",
        "--progress-template",
        "download:ZORVP %(progress.status)s %(progress.downloaded_bytes)s %(progress.total_bytes)s "
        "%(progress.total_bytes_estimate)s %(info.format_id)s",
        "--print",
        "before_dl:ZORVREQ %(format_id)s",
        "--print",
        "after_move:ZORVFILE %(filepath)s",
        "--print",
        "pre_process:ZORVLIVE %(is_live)s",
        "--match-filters",
        "!is_live",
        "--retries",
        "5",
        "--fragment-retries",
        "5",
        "--retry-sleep",
        "http:exp=1:30",
        "--retry-sleep",
        "fragment:exp=1:30",
        "--abort-on-unavailable-fragments",
        "--downloader",
        "native",
        "--no-abort-on-error",
        "--concurrent-fragments",
        "16",
        "-P",
        "home:/videos",
        "-P",
        "temp:/videos/clip.mp4.zorvpart.d",
        "-o",
        "clip.%(ext)s",
        "-f",
        "ba+bv*/b",
        "-S",
        "res:720,vcodec:h264,ext:mp4:m4a",
        "--merge-output-format",
        "mp4/mkv",
        "--keep-video",
        "--limit-rate",
        "102400"};
    // yt-dlp's ffmpeg location, a folder with no ffmpeg in it, comes with the run's folders.
    EXPECT_EQ(args, expected);
}

TEST(SiteDownloadArgs, handlesCountsNamesAndOptionalParts)
{
    auto options = site_args_options();
    options.fragments = 0;
    // A bare name without a folder, so no home folder is passed and -P appears once. The percent
    // sign starts a field in an output template and is therefore doubled in -o, but it stays
    // single in the folder given to -P.
    options.base_path = "50% off";
    options.work_dir = "50% off.mp4.zorvpart.d";
    options.speed_limit = 0;
    auto const args = site::ytdlp_download_args(options, false);
    EXPECT_EQ(site_values_of(args, "--concurrent-fragments"), std::vector<std::string>{"1"});
    EXPECT_EQ(site_values_of(args, "-P"), std::vector<std::string>{"temp:50% off.mp4.zorvpart.d"});
    EXPECT_EQ(site_values_of(args, "-o"), std::vector<std::string>{"50%% off.%(ext)s"});
    // The options leave retries alone, so this is the default.
    EXPECT_EQ(site_values_of(args, "--retries"), std::vector<std::string>{"3"});
    for (char const* absent : {"--limit-rate", "--keep-video", "--ffmpeg-location", "--postprocessor-args"}) {
        EXPECT_EQ(std::count(args.begin(), args.end(), absent), 0) << absent;
    }
    // The 29 run from --newline to the value of --concurrent-fragments. A new fixed argument
    // changes this sum as well as the full list in the test above.
    EXPECT_EQ(args.size(), 29u + 2u + 2u + 2u);  // the fixed part, temp, output name, format

    // A name that is not valid UTF-8 is passed with its bad bytes replaced.
    options.base_path = std::string{"/v/a\xff"};
    // The single byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(site_values_of(site::ytdlp_download_args(options, false), "-o"),
              std::vector<std::string>{"a\xEF\xBF\xBD.%(ext)s"});
}

TEST(SiteProgressLines, readsTheMarkerFields)
{
    struct SiteLineRow {
        char const* line;
        // The members are, in order, the total, the format id, the bytes so far and whether the
        // output is finished.
        std::optional<site::SiteProgressLine> parsed;
    };
    // A missing or unusable byte count becomes 0, while an unusable total gives way to the
    // estimate and then to no value. In the first row the exact total is NA, so 5242880 is taken
    // from the estimate; with "nan 1e300" the estimate is used and held at the 64-bit limit.
    // Fractions are cut, so 12.9 is 12, and hexadecimal or infinite values are no numbers. White
    // space of any length separates fields, the wide Unicode space included. Only the exact word
    // "finished" counts, and a marker without a status is no progress line.
    SiteLineRow const rows[] = {
        {"ZORVP downloading 1048576 NA 5242880 137", site::SiteProgressLine{5242880, "137", 1048576, false}},
        {"ZORVP finished 5000000 5000000 NA 140", site::SiteProgressLine{5000000, "140", 5000000, true}},
        {"ZORVP downloading NA NA NA", site::SiteProgressLine{std::nullopt, "", 0, false}},
        {"ZORVP downloading -5 1e3 NA 18", site::SiteProgressLine{1000, "18", 0, false}},
        {"ZORVP downloading 12.9 0x10 inf 18", site::SiteProgressLine{std::nullopt, "18", 12, false}},
        {"ZORVP  Finished\t7  \xE2\x80\x83 8 9 a b c", site::SiteProgressLine{8, "a", 7, false}},
        {"ZORVP downloading 1e30 nan 1e300 x", site::SiteProgressLine{UINT64_MAX, "x", UINT64_MAX, false}},
        {"ZORVP finished", site::SiteProgressLine{std::nullopt, "", 0, true}},
        {"ZORVP ", std::nullopt},
        {"ZORVP  \t ", std::nullopt},
        {"ZORVP", std::nullopt},
        {"zorvp downloading 1 2 3 4", std::nullopt},
        {"[download] 50%", std::nullopt},
    };
    for (auto const& row : rows) EXPECT_EQ(site::parse_progress_line(row.line), row.parsed) << row.line;
}

TEST(SiteProgressState, sumsTotalsOnceEveryExpectedOutputHasOne)
{
    struct SiteTotalRow {
        std::optional<std::uint64_t> expected;
        std::optional<std::uint64_t> total;
    };
    // While an output still lacks its total, the larger of the expected size and the known sum is
    // shown: 5000 against 1000 stays 5000, but 500 against 1000 gives 1000.
    for (auto const& row : {SiteTotalRow{std::nullopt, 1000}, SiteTotalRow{5000, 5000}, SiteTotalRow{500, 1000}}) {
        site::SiteProgressState state{.expected_size = row.expected};
        EXPECT_EQ(state.total(), row.expected);
        // Announces two outputs, so neither the plain sum nor a stage may appear before both have
        // reported.
        state.set_requested("137+140");
        state.record({.total = 1000, .format_id = "137", .downloaded = 10});
        EXPECT_EQ(state.total(), row.total);
        EXPECT_EQ(state.stage(), std::nullopt);
        state.record({.total = std::nullopt, .format_id = "140", .downloaded = 5});
        EXPECT_EQ(state.total(), row.total);
        // Now both totals are known: 1000 and 300 make 1300. The count of 2 is below the 5
        // reported earlier, so the bytes so far stay 10 plus 5. Output 140 has finished but 137
        // has not, hence no stage.
        state.record({.total = 300, .format_id = "140", .downloaded = 2, .finished = true});
        EXPECT_EQ(state.total(), 1300u);     // the sum, even below the expected size
        EXPECT_EQ(state.downloaded(), 15u);  // a later line never lowers a count
        EXPECT_EQ(state.stage(), std::nullopt);
        state.record({.total = std::nullopt, .format_id = "137", .downloaded = 1000, .finished = true});
        EXPECT_EQ(state.total(), 1300u);  // a line without a total keeps the known one
        EXPECT_EQ(state.stage(), "Merging audio and video");
    }

    // No list of formats was announced for this one, so a single finished output is enough for the
    // stage "Finishing".
    site::SiteProgressState single;
    EXPECT_EQ(single.total(), std::nullopt);
    single.record({.total = std::nullopt, .format_id = "18", .downloaded = 0});
    EXPECT_EQ(single.total(), std::nullopt);  // nothing known, nothing guessed
    // A reported total of 0 is a known size and must not be confused with no total.
    single.record({.total = 0, .format_id = "18", .downloaded = 0, .finished = true});
    EXPECT_EQ(single.total(), 0u);
    EXPECT_EQ(single.stage(), "Finishing");

    // Only the non-empty parts between plus signs are counted, so "+a++b+" asks for two outputs
    // and "+" for none.
    for (auto const& [list, count] : {std::pair{"137+140", 2u}, {"18", 1u}, {"+", 0u}, {"+a++b+", 2u}, {"", 0u}}) {
        single.set_requested(list);
        EXPECT_EQ(single.requested, count) << list;
    }
}

TEST(SiteOutputReader, turnsLinesIntoProgressLogFeedAndResults)
{
    SiteRecordingHost host;
    auto feed = std::make_shared<engine::LiveFeed>();
    site::SiteOutputReader reader{{.host = &host,
                                   .feed = feed,
                                   .expected_size = 4000,
                                   .base_path = "/videos/clip",
                                   .work_dir = "/videos/clip.mp4.zorvpart.d",
                                   .audio_only = false}};
    // The line end is cut off, and NA is not taken for true. Marker lines that are understood do
    // not reach the log as raw text.
    reader.handle_line("ZORVLIVE NA\r\n");
    reader.handle_line("[generic] clip: Downloading webpage");
    reader.handle_line("   \t");
    // Trimmed before use. This line has to come before the progress lines, because it fills the
    // feed's list that they then update.
    reader.handle_line("ZORVREQ  140+137 ");
    reader.handle_line("ZORVP downloading 100 1000 NA 140");
    reader.handle_line("ZORVP finished 1000 1000 NA 140");
    reader.handle_line("ZORVP downloading 50 NA 2500 137");
    reader.handle_line("ZORVP finished 2500 2500 NA 137");
    reader.handle_line("ZORVP finished 7 7 NA 999");  // an id the feed does not list
    // A marker with no path after it is treated as ordinary output and appears in the log.
    reader.handle_line("ZORVFILE");
    // A relative path is joined to the folder of the base path, giving /videos/clip.mp4.
    reader.handle_line("ZORVFILE  clip.mp4 ");
    reader.handle_line("ZORVLIVE TRUE");
    // A later False does not take the live flag back once a line has set it, and the word is
    // matched in upper or lower case.
    reader.handle_line("ZORVLIVE False");

    EXPECT_EQ(host.lines, (std::vector<std::string>{"yt-dlp: [generic] clip: Downloading webpage", "Formats: 140+137",
                                                    "yt-dlp: ZORVFILE"}));
    ASSERT_EQ(host.reports.size(), 5u);
    // Only 140 has a total of 1000 so far, so the larger expected size of 4000 is shown. Two
    // reports later 1000 and 2500 give 3500, with 1000 and 50 bytes done.
    EXPECT_EQ(host.reports[0], (engine::StreamProgressSnapshot{4000, std::nullopt, 0, 0, 100, 1}));
    EXPECT_EQ(host.reports[2],
              (engine::StreamProgressSnapshot{3500, std::nullopt, 0, 0, 1050, 1}));  // both totals known
    EXPECT_EQ(host.reports[3], (engine::StreamProgressSnapshot{3500, "Merging audio and video", 0, 0, 3500, 1}));

    // The files keep the order of the ZORVREQ line, sound before picture. Format 999 still caused
    // a fifth report but added no entry here.
    std::vector<engine::SiteStreamFile> const files = {{1000, "140", "audio", true}, {2500, "137", "video", true}};
    EXPECT_EQ(feed->site_files(), files);
    EXPECT_EQ(feed->output(), (engine::SiteOutputPlace{"/videos/clip.mp4.zorvpart.d", "clip"}));
    EXPECT_EQ(reader.final_file(), std::filesystem::path{"/videos/clip.mp4"});
    EXPECT_TRUE(reader.live());

    // An absolute announced path stands as it is.
    reader.handle_line("ZORVFILE /elsewhere/x.mkv");
    EXPECT_EQ(reader.final_file(), std::filesystem::path{"/elsewhere/x.mkv"});
}

TEST(SiteOutputReader, worksWithoutAFeedOrAHomeFolder)
{
    SiteRecordingHost host;
    // The feed is left unset, so the reader has to handle the same lines without one, and the base
    // path has no folder to join a file name to.
    site::SiteOutputReader reader{{.host = &host, .base_path = "clip", .work_dir = "clip.zorvpart.d"}};
    reader.handle_line("ZORVREQ 18");
    reader.handle_line("ZORVFILE clip.mp4");
    reader.handle_line("ZORVP finished 10 NA NA 18");
    EXPECT_EQ(reader.final_file(), std::filesystem::path{"clip.mp4"});
    EXPECT_FALSE(reader.live());
    ASSERT_EQ(host.reports.size(), 1u);
    EXPECT_EQ(host.reports[0].stage, "Finishing");
    // Ten bytes were downloaded, but with neither a total nor an expected size the reader does not
    // present that count as the size.
    EXPECT_EQ(host.reports[0].size, std::nullopt);
}

// With exactly two ids the first is the sound and the second the picture, the order that ba+bv*
// asks for. A single id follows audio_only, and three ids are all called video.
TEST(SiteRequestedFiles, namesTheKindOfEachOutput)
{
    auto const kinds = [](std::string_view list, bool audio_only) {
        std::string out;
        for (auto const& f : site::requested_files(list, audio_only))
            out += "[" + f.format_id + ":" + std::string{f.kind} + "]";
        return out;
    };
    EXPECT_EQ(kinds("140+137", false), "[140:audio][137:video]");
    EXPECT_EQ(kinds("18", false), "[18:video]");
    EXPECT_EQ(kinds("18", true), "[18:audio]");
    EXPECT_EQ(kinds("a+b+c", false), "[a:video][b:video][c:video]");
    // Empty ids are kept here because the place in the list decides the kind, unlike in
    // set_requested, which counts none for the same text.
    EXPECT_EQ(kinds("+", false), "[:audio][:video]");
}

TEST(SiteOutputStreams, splitsLinesAcrossPiecesAndCutsOverlongOnes)
{
    // The prefix has 12 characters, so the line is 112 bytes over the limit. The surplus has to be
    // dropped up to the line feed; otherwise it would come out as a fourth log line.
    std::string const overlong = "yt-dlp says " + std::string(site::MaxLineBytes + 100, 'x');
    std::string const text =
        "ZORVREQ 18\r\nZORVP downloading 5 10 NA 18\nbad \xC3(\n" + overlong + "\nZORVP finished 10 10 NA 18";
    // Pieces of one byte split each line ending and the invalid sequence, seven bytes cut inside
    // words, and 8192 bytes can bring several lines in one read. The result must not depend on the
    // size.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
        SiteRecordingHost host;
        site::SiteOutputReader reader{{.host = &host, .base_path = "/v/clip", .work_dir = "/v/w"}};
        zorv::test::run_async(site::read_ytdlp_output(reader, site_chunks(text, piece), rt::CancelToken{}));
        ASSERT_EQ(host.lines.size(), 3u) << piece;
        EXPECT_EQ(host.lines[0], "Formats: 18");
        // The byte C3 announces a second byte that does not follow, so it alone is replaced and
        // the parenthesis after it survives.
        EXPECT_EQ(host.lines[1], "yt-dlp: bad \xEF\xBF\xBD(");
        EXPECT_EQ(host.lines[2].size(), std::string_view{"yt-dlp: "}.size() + site::MaxLineBytes);
        ASSERT_EQ(host.reports.size(), 2u) << piece;  // the last line needs no line feed
        EXPECT_EQ(host.reports[1].stage, "Finishing");
    }
}

TEST(SiteOutputStreams, stopsReadingWhenCancelled)
{
    rt::CancelToken stop;
    SiteRecordingHost host;
    site::SiteOutputReader reader{{.host = &host, .base_path = "/v/clip", .work_dir = "/v/w"}};
    int calls = 0;
    // The first read gives a line; the second cancels and then never completes by itself.
    site::ChunkReader read = [&calls, stop](std::span<char> buffer) -> rt::Task<zorv::Expected<std::size_t>> {
        if (++calls == 1) {
            std::string_view const line = "ZORVREQ 22\n";
            std::copy(line.begin(), line.end(), buffer.begin());
            co_return line.size();
        }
        // The lambda holds a copy of the token, and the reading loop outside still has to see the
        // cancellation, so copies share one state.
        stop.cancel();
        // The latest possible time, so the timer does not end the wait by itself. If the loop did
        // not give up its pending read on cancellation, this test would hang.
        boost::asio::steady_timer never{co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::time_point::max()};
        boost::system::error_code ignored;
        // Turns the error of a cancelled wait into a code, so that it is not thrown out of the
        // read.
        co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        co_return 0;
    };
    zorv::test::run_async(site::read_ytdlp_output(reader, read, stop));
    // The line read before the cancellation was still handled.
    EXPECT_EQ(host.lines, std::vector<std::string>{"Formats: 22"});
    EXPECT_EQ(calls, 2);

    // Already cancelled: nothing is read.
    calls = 0;
    // The token stays cancelled after the first run, so the loop has to test it before its first
    // read.
    zorv::test::run_async(site::read_ytdlp_output(reader, read, stop));
    EXPECT_EQ(calls, 0);
}

TEST(SiteOutputStreams, keepsTheLastFortyErrorLines)
{
    std::string text;
    // The blank lines between the errors must neither be logged nor use up any of the forty
    // places.
    for (int i = 1; i <= 50; ++i) text += "ERROR: line " + std::to_string(i) + "\n\n  \r\n";
    SiteRecordingHost host;
    std::string kept;
    // The lambda has a name because its coroutine reads the captures through it and it has to
    // outlive the run.
    auto task = [&]() -> rt::Task<> { kept = co_await site::read_ytdlp_errors(host, site_chunks(text, 13)); };
    zorv::test::run_async(task());
    // All fifty lines reach the log; the limit applies only to the text that is returned.
    EXPECT_EQ(host.lines.size(), 50u);
    EXPECT_EQ(host.lines.front(), "yt-dlp: ERROR: line 1");
    std::string expected;
    for (int i = 11; i <= 50; ++i) expected += (i == 11 ? "" : "\n") + std::string{"ERROR: line "} + std::to_string(i);
    EXPECT_EQ(kept, expected);

    // A failed read ends the stream like its end.
    SiteRecordingHost quiet;
    // Starts with some text, so that the empty result below shows the function returned and was
    // assigned.
    std::string none = "x";
    site::ChunkReader failing = [](std::span<char>) -> rt::Task<zorv::Expected<std::size_t>> {
        co_return zorv::unexpected(std::string{"broken pipe"});
    };
    auto failed = [&]() -> rt::Task<> { none = co_await site::read_ytdlp_errors(quiet, failing); };
    zorv::test::run_async(failed());
    EXPECT_EQ(none, "");
}

TEST(SiteLiveFeed, keepsTheSiteOutputsOfADownload)
{
    engine::LiveFeed feed;
    // Before a list is set, the place and the final file have no value, so a caller can tell that
    // state from an empty path.
    EXPECT_TRUE(feed.site_files().empty());
    EXPECT_FALSE(feed.output().has_value());
    EXPECT_FALSE(feed.final_file().has_value());
    feed.set_site_files(site::requested_files("140+137", false), {"/w", "clip"});
    feed.update_site_file("137", 500, false);
    // An update without a size keeps the 500 set before and changes only the finished flag.
    feed.update_site_file("137", std::nullopt, true);
    feed.update_site_file("137", std::nullopt, false);  // finished never clears
    EXPECT_EQ(feed.site_files()[1], (engine::SiteStreamFile{500, "137", "video", true}));
    EXPECT_FALSE(feed.site_files()[0].finished);
    // Marks all outputs as finished, including 140, which had no update of its own, and sets the
    // final file.
    feed.finish_site_files("/v/clip.mp4");
    EXPECT_EQ(feed.final_file(), std::filesystem::path{"/v/clip.mp4"});
    for (auto const& f : feed.site_files()) EXPECT_TRUE(f.finished) << f.format_id;
    // A new list replaces the old one whole.
    feed.set_site_files(site::requested_files("18", false), {"/w2", "c"});
    // One entry and not three, and the output place changes together with the list.
    EXPECT_EQ(feed.site_files().size(), 1u);
    EXPECT_EQ(feed.output()->folder, std::filesystem::path{"/w2"});
}
