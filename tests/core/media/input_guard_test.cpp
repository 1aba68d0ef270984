// What ffmpeg and ffprobe may do with downloaded bytes: the options of each input, and Debian's
// programs run over a playlist or a manifest that poses as a video on the player's loopback
// address, with the addresses it names on a server of their own.
#include "core/media/input_guard.hpp"

#include "core/base/rt.hpp"
#include "core/media/remux.hpp"
#include "platform/process.hpp"
#include "tests/support/async.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace input_guard = zorv_core::media::input_guard;
namespace remux = zorv_core::media::remux;
namespace process = zorv_platform::process;
namespace fs = std::filesystem;
using zorv_core::media::records::ContainerKind;
using GuardArgs = std::vector<std::string>;

std::vector<std::string> split_commas(std::string_view list)
{
    std::vector<std::string> names;
    while (true) {
        auto const comma = list.find(',');
        names.emplace_back(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return names;
}

TEST(InputGuard, eachInputGetsOneProtocolAndMediaDemuxersOnly)
{
    std::string const media{input_guard::MediaDemuxers};
    struct GuardRow {
        char const* input;
        std::optional<ContainerKind> format;
        GuardArgs expected;
    };
    GuardRow const rows[] = {
        {"/d/film.mkv", std::nullopt, {"-protocol_whitelist", "file", "-format_whitelist", media}},
        {"/w/video.ts",
         ContainerKind::Ts,
         {"-protocol_whitelist", "file", "-format_whitelist", "mpegts", "-f", "mpegts"}},
        {"/w/audio.aac", ContainerKind::Adts, {"-protocol_whitelist", "file", "-format_whitelist", "aac", "-f", "aac"}},
        {"/w/video.webm",
         ContainerKind::Webm,
         {"-protocol_whitelist", "file", "-format_whitelist", "matroska", "-f", "matroska"}},
        {"http://127.0.0.1:41234/token/3/file/film.mp4",
         std::nullopt,
         {"-protocol_whitelist", "http,tcp", "-format_whitelist", media}},
        // Only the loopback address reads over http; any other is left to fail.
        {"http://127.0.0.1.example.com/film.mp4",
         std::nullopt,
         {"-protocol_whitelist", "file", "-format_whitelist", media}},
        {"http://192.168.1.20/film.mp4", std::nullopt, {"-protocol_whitelist", "file", "-format_whitelist", media}},
        {"https://127.0.0.1:41234/film.mp4", std::nullopt, {"-protocol_whitelist", "file", "-format_whitelist", media}},
        // A join fed through standard input reads the pipe and nothing else.
        {"pipe:0", ContainerKind::Ts, {"-protocol_whitelist", "pipe", "-format_whitelist", "mpegts", "-f", "mpegts"}},
        {"pipe:1", ContainerKind::Ts, {"-protocol_whitelist", "file", "-format_whitelist", "mpegts", "-f", "mpegts"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(input_guard::input_options(row.input, row.format), row.expected);
    }

    // The list itself: the containers the player and the joins need, and none of the readers
    // that follow what a file names.
    auto const names = split_commas(input_guard::MediaDemuxers);
    for (auto const* needed :
         {"mov", "mp4", "m4a", "matroska", "webm", "mpegts", "mp3", "aac", "ogg", "flac", "wav", "flv", "avi"})
        EXPECT_NE(std::find(names.begin(), names.end(), needed), names.end()) << needed;
    for (auto const* refused : {"hls", "dash", "concat", "image2", "webm_dash_manifest", "ffmetadata"})
        EXPECT_EQ(std::find(names.begin(), names.end(), refused), names.end()) << refused;
}

TEST(InputGuard, aRefusalReadsAsASentence)
{
    struct RefusalRow {
        char const* errors;
        std::optional<std::string> sentence;
    };
    RefusalRow const rows[] = {
        {"[hls @ 0x55ebba1d2280] Format not on whitelist 'mov,mp4'\nhttp://127.0.0.1:4/f: Invalid argument\n",
         "the file is in a format that is not read (hls): a playlist or a list of other files would send the reader "
         "to what it names"},
        {"[http @ 0x561d3943b800] Protocol 'http' not on whitelist 'file'!\n",
         "the file names an address that is not opened (http)"},
        {"/w/video.ts: Invalid data found when processing input\n", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.errors);
        EXPECT_EQ(input_guard::refusal(row.errors), row.sentence);
    }
}

// The player's probe and remux read the download from the loopback media server. A "video" whose
// bytes are an HLS playlist or a DASH manifest names addresses elsewhere: neither program may
// request them, while a real MP4 at the same place still probes.
TEST(InputGuard, aPlaylistPosingAsAVideoSendsNoRequestToWhatItNames)
{
    auto const ffmpeg = zorv::test::find_program("ffmpeg");
    if (!ffmpeg || !zorv::test::find_program("ffprobe")) {
        if (zorv::test::real_servers_required()) FAIL() << "ffmpeg and ffprobe are needed";
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    zorv::test::TempFolder temp;
    auto const film = temp / "film.mp4";
    auto made = process::run_blocking(
        {.argv = {*ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "testsrc=size=96x64:rate=10:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", film.string()}},
        std::chrono::seconds{60});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());

    zorv::test::HttpServer elsewhere;  // another service on this machine, or one on the network
    zorv::test::HttpServer media;      // stands in for the player's media server
    auto const hls = fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n{}\n#EXT-X-ENDLIST\n",
                                 elsewhere.url("/private/segment.ts"));
    auto const dash = fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT4S" minBufferTime="PT2S"
     profiles="urn:mpeg:dash:profile:isoff-on-demand:2011"><Period><AdaptationSet mimeType="video/mp4">
<Representation id="1" bandwidth="1000" codecs="avc1.42E01E" width="96" height="64"><BaseURL>{}</BaseURL>
<SegmentTemplate media="seg-$Number$.m4s" initialization="init.mp4" startNumber="1" duration="2" timescale="1"/>
</Representation></AdaptationSet></Period></MPD>
)",
        elsewhere.url("/private/"));
    auto const real = zorv::test::Resource::text(zorv::test::file_bytes(film));
    media.route("/tok/1/file/hls.mp4", [hls](auto const&) { return zorv::test::Reply::text(200, hls); });
    media.route("/tok/2/file/dash.mp4", [dash](auto const&) { return zorv::test::Reply::text(200, dash); });
    media.route("/tok/3/file/film.mp4", [real](auto const& request) { return serve_resource(request, real); });

    zorv_core::rt::Runtime runtime;
    auto probe = [&](std::string const& input) {
        auto task = [ffmpeg, input]() -> zorv_core::rt::Task<std::string> {
            auto probed = co_await remux::probe(fs::path{*ffmpeg}, input, {}, std::chrono::seconds{30});
            co_return probed ? remux::serialize_media_probe(*probed) : "error: " + probed.error();
        };
        return runtime.spawn(std::move(task)).wait();
    };
    for (auto const* route : {"/tok/1/file/hls.mp4", "/tok/2/file/dash.mp4"}) {
        SCOPED_TRACE(route);
        auto const input = media.url(route);
        auto const answer = probe(input);
        EXPECT_TRUE(answer.starts_with("error: the file is in a format that is not read")) << answer;

        std::vector<std::string> argv{*ffmpeg};
        auto const args = remux::ffmpeg_args(input, {.video_stream = 0, .video_codec = "h264"}, {});
        argv.insert(argv.end(), args.begin(), args.end());
        auto const run = process::run_blocking({.argv = argv}, std::chrono::seconds{30});
        ASSERT_TRUE(run) << run.error();
        EXPECT_FALSE(run->status.success());
        EXPECT_TRUE(run->out.empty());
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);
    EXPECT_GE(media.request_count(), 4u);  // both programs did read what posed as the video

    auto const answer = probe(media.url("/tok/3/file/film.mp4"));
    EXPECT_NE(answer.find(R"("codecString":"avc1.)"), std::string::npos) << answer;
    EXPECT_EQ(answer.find(R"("duration":null)"), std::string::npos) << answer;
}

}  // namespace
