/*
 * Checks the player's path through ffmpeg: the request read from JSON, the command line built from
 * it, the probe that describes a file, the run that streams fragmented MP4, and the subtitle cues
 * read while ffmpeg still writes them. Most process cases use small shell scripts in a temporary
 * folder as ffmpeg and ffprobe, so that output, failure and hanging can be chosen per case.
 * Coroutines run on a runtime which the helpers wait for, since the coroutines write into locals
 * of the calling test. Scripts that hang record their process id, by which a case checks that the
 * whole process group is gone.
 */
#include "core/media/remux.hpp"

#include "core/base/json_value.hpp"
#include "core/base/rt.hpp"
#include "core/media/input_guard.hpp"
#include "platform/process.hpp"
#include "tests/support/async.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace remux = zorv_core::media::remux;
namespace process = zorv_platform::process;
namespace rt = zorv_core::rt;
namespace json = zorv_core::json;
namespace fs = std::filesystem;
using RemuxArgList = std::vector<std::string>;

namespace {

// Writes the body behind a shell line and makes the file executable for its owner, without which
// it could not be started. Calling it again with the same path replaces the script, which the
// cases use to change a program's behaviour between two probes.
fs::path write_remux_script(fs::path const& path, std::string const& body)
{
    zorv::test::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The options that close the main output. ffmpeg applies output options to the next output named,
// so "pipe:1" has to come last here, and whatever follows it belongs to a further output. The
// fragment duration is in microseconds: 2000000 is two seconds.
RemuxArgList remux_tail()
{
    return {"-copyts",
            "-start_at_zero",
            "-avoid_negative_ts",
            "make_non_negative",
            "-use_editlist",
            "0",
            "-f",
            "mp4",
            "-movflags",
            "frag_keyframe+empty_moov+default_base_moof+frag_discont",
            "-frag_duration",
            "2000000",
            "-flush_packets",
            "1",
            "pipe:1"};
}

// Joins the parts in the order given. That order is part of the expectation, because the finished
// lists are compared element by element.
RemuxArgList remux_concat(std::initializer_list<RemuxArgList> parts)
{
    RemuxArgList all;
    for (auto const& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::optional<std::string> required_program(std::string const& name) { return zorv::test::find_program(name); }

}  // namespace

TEST(RemuxArgs, buildsTheCommandLineForEachRequest)
{
    // Options ahead of "-i" apply to the input in ffmpeg, so the expected lists keep the seek and
    // the whitelists before it. After it the same words would concern the output.
    RemuxArgList const head{"-hide_banner", "-loglevel", "error", "-nostdin"};
    // A file of unknown format, read as a media container and nothing else.
    RemuxArgList const input{"-protocol_whitelist",
                             "file",
                             "-format_whitelist",
                             std::string{zorv_core::media::input_guard::MediaDemuxers},
                             "-i",
                             "/m/film.mkv"};
    RemuxArgList const no_sub{"-sn", "-dn"};
    // The scale never enlarges: a width of 3840 becomes 1920, a width of 1280 stays. The height -2
    // follows the aspect ratio and is kept even. The quotes protect the comma inside min(), which
    // would otherwise end the filter.
    RemuxArgList const encode{"-c:v", "libx264", "-preset", "veryfast", "-b:v",
                              "6M",   "-g",      "60",      "-vf",      "scale='min(1920,iw)':-2,format=nv12"};
    struct RemuxArgsRow {
        char const* name;
        remux::RemuxRequest request;
        std::vector<remux::SubtitleOutput> subtitles;
        RemuxArgList expected;
    };
    // The start is written only when it is above zero, and then with three decimals: 12.5 gives
    // "12.500", 0.0004 still gives "0.000", and -3 gives no "-ss" at all. Audio channels are held
    // between 1 and 6: 0 becomes 1, 8 becomes 6, and an unknown count becomes 2. Six channels get
    // 384k, one or two get 192k. Subtitle outputs keep the order of the list, here stream 4 before
    // stream 3.
    RemuxArgsRow const rows[] = {
        {"video copied, nothing else",
         {.video_stream = 0, .video_codec = "h264"},
         {},
         remux_concat({head, input, {"-map", "0:0"}, no_sub, {"-c:v", "copy"}, remux_tail()})},
        {"start rounded to milliseconds, HEVC gets hvc1",
         {.start = 12.5, .video_stream = 1, .video_codec = "hevc", .audio_stream = 2},
         {},
         remux_concat({head,
                       {"-ss", "12.500"},
                       input,
                       {"-map", "0:1", "-map", "0:2"},
                       no_sub,
                       {"-c:v", "copy", "-tag:v", "hvc1", "-c:a", "copy"},
                       remux_tail()})},
        {"Dolby Vision tag needs the unofficial mode",
         {.start = 0.0004, .video_stream = 0, .video_codec = "hevc", .video_tag = "dvh1"},
         {},
         remux_concat({head,
                       {"-ss", "0.000"},
                       input,
                       {"-map", "0:0"},
                       no_sub,
                       {"-c:v", "copy", "-tag:v", "dvh1", "-strict", "unofficial"},
                       remux_tail()})},
        {"codec compared exactly: HEVC in capitals gets no tag",
         {.start = -3, .video_stream = 0, .video_codec = "HEVC"},
         {},
         remux_concat({head, input, {"-map", "0:0"}, no_sub, {"-c:v", "copy"}, remux_tail()})},
        {"encoded video gets no tag",
         {.start = 90.5, .video_stream = 0, .video_codec = "hevc", .encode_video = true},
         {},
         remux_concat({head, {"-ss", "90.500"}, input, {"-map", "0:0"}, no_sub, encode, remux_tail()})},
        {"encoding without streams writes no codec",
         {.encode_video = true, .encode_audio = true},
         {},
         remux_concat({head, input, no_sub, remux_tail()})},
        {"audio encoded, channels unknown: stereo",
         {.audio_stream = 1, .encode_audio = true},
         {},
         remux_concat(
             {head, input, {"-map", "0:1"}, no_sub, {"-c:a", "aac", "-b:a", "192k", "-ac", "2"}, remux_tail()})},
        {"audio encoded, no channels: mono",
         {.audio_stream = 1, .encode_audio = true, .audio_channels = 0},
         {},
         remux_concat(
             {head, input, {"-map", "0:1"}, no_sub, {"-c:a", "aac", "-b:a", "192k", "-ac", "1"}, remux_tail()})},
        {"audio encoded, 7.1: six channels",
         {.audio_stream = 1, .encode_audio = true, .audio_channels = 8},
         {},
         remux_concat(
             {head, input, {"-map", "0:1"}, no_sub, {"-c:a", "aac", "-b:a", "384k", "-ac", "6"}, remux_tail()})},
        {"two subtitle outputs after the main output",
         {.video_stream = 0, .video_codec = "h264"},
         {{4, "/p/1-2-4.vtt"}, {3, "/p/1-2-3.vtt"}},
         remux_concat(
             {head,
              input,
              {"-map", "0:0"},
              no_sub,
              {"-c:v", "copy"},
              remux_tail(),
              {"-map", "0:4", "-c:s", "webvtt", "-f", "webvtt", "-flush_packets", "1", "-y", "/p/1-2-4.vtt"},
              {"-map", "0:3", "-c:s", "webvtt", "-f", "webvtt", "-flush_packets", "1", "-y", "/p/1-2-3.vtt"}})},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The path is the one written into the shared input part above, so both have to change
        // together.
        EXPECT_EQ(remux::ffmpeg_args("/m/film.mkv", row.request, row.subtitles), row.expected);
    }
}

// The request as the page sends it: {} takes every default, unknown keys are ignored, a repeated
// key or a wrong type is refused.
TEST(RemuxArgs, readsTheRequestAndWritesTheStart)
{
    auto const empty = remux::deserialize_remux_request("{}");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->start, 0);
    // The stream fields are optionals, so this asks whether they are present, not whether they are
    // non-zero. Stream 0 is a real stream and would count as given.
    EXPECT_FALSE(empty->video_stream || empty->audio_stream || empty->encode_video || empty->encode_audio);
    EXPECT_TRUE(empty->subtitle_streams.empty());

    auto const full = remux::deserialize_remux_request(
        R"({"start":3.25,"videoStream":0,"videoTag":"avc1","audioStream":1,"audioChannels":6,)"
        R"("encodeAudio":true,"subtitleStreams":[3,4],"later":"ignored"})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->start, 3.25);
    EXPECT_EQ(full->audio_channels, 6u);
    EXPECT_EQ(full->subtitle_streams, (std::vector<std::uint32_t>{3, 4}));

    EXPECT_FALSE(remux::deserialize_remux_request(R"({"start":1,"start":2})"));
    // Stream numbers are unsigned. A negative one makes the whole request fail and is not turned
    // into a missing stream.
    EXPECT_FALSE(remux::deserialize_remux_request(R"({"videoStream":-1})"));
    EXPECT_FALSE(remux::deserialize_remux_request(R"({"encodeVideo":"yes"})"));

    EXPECT_EQ(remux::serialize_remux_start({.run = 7, .urls = {"zazidode://localhost/3/remux/7"}}),
              R"({"run":7,"urls":["zazidode://localhost/3/remux/7"]})");
}

// ffmpeg for the player must not send the loopback requests through a proxy: the four variables
// are gone in the child, the https forms and everything else stay.
TEST(RemuxTool, childSeesNoProxyVariables)
{
    // The variables are set in this process, from which the child's environment is derived, before
    // the command is built. HTTPS_PROXY is among them to show that the removal does not reach
    // further than the four names.
    for (auto const* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"})
        ::setenv(name, "http://proxy.invalid:3128", 1);
    auto options = remux::tool_command("/bin/sh");
    // ${name-no} prints "no" only for a variable that is not set. One that was merely emptied
    // would print nothing, so "nononono" proves all four are gone. The second command looks at the
    // shell's own descriptor 0 and counts 1 when standard input is /dev/null.
    options.argv.insert(options.argv.end(),
                        {"-c",
                         "echo ${http_proxy-no}${HTTP_PROXY-no}${all_proxy-no}${ALL_PROXY-no} ${HTTPS_PROXY-no}"
                         " ${PATH:+path}; ls /proc/$$/fd/0 -l | grep -c /dev/null"});
    auto const result = process::run_blocking(options, std::chrono::seconds{10});
    // Cleared before the first ASSERT, which would leave the function on failure and let the proxy
    // settings reach later tests in this process.
    for (auto const* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"}) ::unsetenv(name);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->out, "nononono http://proxy.invalid:3128 path\n1\n");
}

// ffprobe's document, stream by stream: the codec string, the HDR label and where the track goes.
TEST(RemuxProbeJson, derivesCodecStringsAndPlacesTracks)
{
    struct ProbeStreamRow {
        char const* name;
        char const* stream;  // one element of `streams`, without `index` and `codec_type`
        char const* type;
        std::optional<std::string> codec_string;
        std::optional<std::string> hdr;
    };
    // H.264 strings hold the profile and level in hexadecimal: High is 64 and level 31 is 1F,
    // giving avc1.64001F. A missing or negative level counts as 40, which is 28. Ten-bit pixels
    // lift High to 6E, and for HEVC they turn Main into the 2.4 form; a missing HEVC level becomes
    // 120. Dolby Vision 5 gets its own dvh1 string, with level 6 if none is given, while profile 8
    // keeps the HEVC string and changes only the label.
    ProbeStreamRow const rows[] = {
        {"H.264 High 10-bit without level",
         R"("codec_name":"h264","profile":"High","pix_fmt":"yuv420p10le")",
         "video",
         "avc1.6E0028",
         {}},
        {"H.264 High level 31",
         R"("codec_name":"h264","profile":"High","level":31,"pix_fmt":"yuv420p")",
         "video",
         "avc1.64001F",
         {}},
        {"H.264 Constrained Baseline",
         R"("codec_name":"h264","profile":"Constrained Baseline","level":30)",
         "video",
         "avc1.42E01E",
         {}},
        {"H.264 High 4:4:4 by number", R"("codec_name":"h264","profile":"244","level":-5)", "video", "avc1.F40028", {}},
        {"HEVC Main 10-bit",
         R"("codec_name":"hevc","profile":"Main","pix_fmt":"yuv420p10le")",
         "video",
         "hvc1.2.4.L120.B0",
         {}},
        {"HEVC level 150, PQ", R"("codec_name":"hevc","profile":"Main 10","level":150,"color_transfer":"smpte2084")",
         "video", "hvc1.2.4.L150.B0", "HDR10"},
        {"HEVC Main 8-bit, HLG", R"("codec_name":"hevc","profile":"Main","level":93,"color_transfer":"arib-std-b67")",
         "video", "hvc1.1.6.L93.B0", "HLG"},
        {"Dolby Vision 8 keeps the HEVC string",
         R"("codec_name":"hevc","profile":"Main 10","level":153,"side_data_list":[{"x":1},{"dv_profile":8,"dv_level":6}])",
         "video", "hvc1.2.4.L153.B0", "Dolby Vision"},
        {"Dolby Vision 5", R"("codec_name":"hevc","side_data_list":[{"dv_profile":5,"dv_level":9}])", "video",
         "dvh1.05.09", "Dolby Vision"},
        {"Dolby Vision 5 without level", R"("codec_name":"hevc","side_data_list":[{"dv_profile":5}])", "video",
         "dvh1.05.06", "Dolby Vision"},
        {"AV1 10-bit", R"("codec_name":"av1","pix_fmt":"yuv420p10le")", "video", "av01.0.08M.10", {}},
        {"VP9 Profile 2",
         R"("codec_name":"vp9","profile":"Profile 2","pix_fmt":"yuv420p10le")",
         "video",
         "vp09.02.50.10",
         {}},
        {"VP9 odd profile", R"("codec_name":"vp9","profile":"weird")", "video", "vp09.00.50.08", {}},
        {"AAC LC", R"("codec_name":"aac","profile":"LC","channels":2)", "audio", "mp4a.40.2", {}},
        {"HE-AAC", R"("codec_name":"aac","profile":"HE-AAC")", "audio", "mp4a.40.5", {}},
        {"HE-AACv2 by number", R"("codec_name":"aac","profile":"28")", "audio", "mp4a.40.29", {}},
        {"AC-3", R"("codec_name":"ac3")", "audio", "ac-3", {}},
        {"E-AC-3", R"("codec_name":"eac3")", "audio", "ec-3", {}},
        {"MP3", R"("codec_name":"mp3")", "audio", "mp4a.6b", {}},
        {"Opus", R"("codec_name":"opus")", "audio", "opus", {}},
        {"unknown codec", R"("codec_name":"truehd")", "audio", {}, {}},
        {"subtitle", R"("codec_name":"subrip")", "subtitle", {}, {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Wraps the row's fields into a document with a single stream. Index 5 is fixed here and
        // expected again below, which shows that the track carries the file's stream index and not
        // its place in a list.
        auto const text =
            std::string{R"({"streams":[{"index":5,"codec_type":")"} + row.type + R"(",)" + row.stream + "}]}";
        auto const document = json::parse(text);
        ASSERT_TRUE(document) << document.error();
        auto const probe = remux::parse_probe_json(*document, true);
        // Only the list that belongs to the row's type is searched, so a track filed under another
        // type leaves the pointer null and the assertion stops before it is used. The pointer
        // refers into probe, which has to outlive it.
        remux::Track const* track = nullptr;
        if (std::string_view{row.type} == "video" && probe.video) track = &*probe.video;
        if (std::string_view{row.type} == "audio" && !probe.audio.empty()) track = &probe.audio.front();
        if (std::string_view{row.type} == "subtitle" && !probe.subtitles.empty()) track = &probe.subtitles.front();
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(track->index, 5u);
        EXPECT_EQ(track->codec_string, row.codec_string);
        EXPECT_EQ(track->hdr, row.hdr);
    }
}

// The whole answer: duration kept only as a positive number in a string, the first real video
// only, tags and flags, defaults for odd fields, and the exact JSON.
TEST(RemuxProbeJson, readsTheWholeDocumentAndWritesItInOrder)
{
    // Stream 0 is cover art and is passed over, so stream 1 becomes the video and stream 2 is
    // dropped as a second one. The odd audio stream shows the fallbacks: index -1 gives 0, a
    // numeric codec name gives an empty one, negative channels and the language "und" give null.
    // The subtitle index 4294967301 is 2^32 + 5 and comes out as 5. Flags may be 1 or true. Data
    // and attachment streams appear nowhere.
    auto const document = json::parse(R"({
      "format": {"duration": "12.480000"},
      "streams": [
        {"index": 0, "codec_type": "video", "codec_name": "mjpeg", "disposition": {"attached_pic": 1}},
        {"index": 1, "codec_type": "video", "codec_name": "h264", "profile": "High", "level": 40,
         "disposition": {"default": 1}},
        {"index": 2, "codec_type": "video", "codec_name": "h264"},
        {"index": 3, "codec_type": "audio", "codec_name": "aac", "channels": 6,
         "tags": {"language": "deu", "title": "Kommentar"},
         "disposition": {"default": 0, "comment": 1, "visual_impaired": true}},
        {"index": -1, "codec_type": "audio", "codec_name": 7, "channels": -2, "tags": {"language": "und"}},
        {"index": 4294967301, "codec_type": "subtitle", "codec_name": "ass",
         "tags": {"language": ""}, "disposition": {"forced": 1, "hearing_impaired": 1}},
        {"index": 9, "codec_type": "data", "codec_name": "bin_data"},
        {"codec_type": "attachment"}
      ]})");
    ASSERT_TRUE(document) << document.error();
    auto const probe = remux::parse_probe_json(*document, false);
    EXPECT_EQ(remux::serialize_media_probe(probe),
              R"({"duration":12.48,"video":{"index":1,"codec":"h264","codecString":"avc1.640028","channels":null,)"
              R"("language":null,"title":null,"default":true,"hdr":null,"text":false,"forced":false,"sdh":false,)"
              R"("commentary":false,"described":false},"audio":[{"index":3,"codec":"aac","codecString":"mp4a.40.2",)"
              R"("channels":6,"language":"deu","title":"Kommentar","default":false,"hdr":null,"text":false,)"
              R"("forced":false,"sdh":false,"commentary":true,"described":false},{"index":0,"codec":"",)"
              R"("codecString":null,"channels":null,"language":null,"title":null,"default":false,"hdr":null,)"
              R"("text":false,"forced":false,"sdh":false,"commentary":false,"described":false}],)"
              R"("subtitles":[{"index":5,"codec":"ass","codecString":null,"channels":null,"language":null,)"
              R"("title":null,"default":false,"hdr":null,"text":true,"forced":true,"sdh":true,"commentary":false,)"
              R"("described":false}],"canEncodeVideo":false})");

    // Four ways to have no usable duration: zero, text that is no number, a bare number where
    // ffprobe writes a string, and infinity. The documents also lack "streams", which reads as no
    // tracks and is not an error.
    for (auto const* duration : {R"({"format":{"duration":"0.000000"}})", R"({"format":{"duration":"N/A"}})",
                                 R"({"format":{"duration":12.5}})", R"({"format":{"duration":"inf"}})"}) {
        SCOPED_TRACE(duration);
        auto const odd = remux::parse_probe_json(*json::parse(duration), true);
        EXPECT_EQ(remux::serialize_media_probe(odd),
                  R"({"duration":null,"video":null,"audio":[],"subtitles":[],"canEncodeVideo":true})");
    }
}

// The probe keeps ffmpeg's answers through the runtime's blocking pool, so it runs on a runtime.
// The limit only catches a hang.
void run_probe(boost::asio::awaitable<void> task, std::chrono::milliseconds limit = std::chrono::minutes{5})
{
    rt::Runtime runtime;
    // The coroutine has been created by the caller but does its work on this runtime. The loop
    // below polls it, so that the limit can be applied before the blocking wait at the end.
    auto handle = runtime.spawn(std::move(task));
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!handle.finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    if (!handle.finished()) {
        ADD_FAILURE() << "the probe did not finish in time";
        // Cancelling asks the task to end early. The failure has been recorded without leaving the
        // function, because the wait below is still needed.
        handle.cancel();
    }
    // Reached with or without a timeout. The coroutine refers to locals of the calling test, so
    // returning while it still runs would let it write into a frame that is gone.
    handle.wait();
}

// The probe with stand-ins for ffprobe and ffmpeg in one folder: each row names what the fake
// ffprobe does and the answer expected.
TEST(RemuxProbe, answersWhatFfprobeSaysOrWhyItCouldNot)
{
    zorv::test::TempFolder temp;
    // The line imitates one entry of ffmpeg's encoder list. The probe is handed this path alone
    // and uses the ffprobe lying in the same folder, which is why both scripts share the temporary
    // folder.
    auto const ffmpeg = write_remux_script(temp / "ffmpeg", "echo ' V....D libx264   H.264 / AVC'\n");
    struct ProbeRunRow {
        char const* name;
        char const* ffprobe;
        std::string expected;  // the serialized answer, or "error: " and the text
    };
    ProbeRunRow const rows[] = {
        {"a document, warnings on standard error",
         "echo 'warning' >&2\necho '{\"format\":{\"duration\":\"2.5\"},\"streams\":[]}'\n",
         R"({"duration":2.5,"video":null,"audio":[],"subtitles":[],"canEncodeVideo":true})"},
        {"failure with its trimmed standard error", "printf '  \\nbad input: No such file\\n\\n' >&2\nexit 1\n",
         "error: bad input: No such file"},
        {"failure without a word", "exit 1\n", "error: "},
        {"not JSON", "echo '{\"format\":'\n", "error: EOF while parsing a value at line 2 column 0"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        write_remux_script(temp / "ffprobe", row.ffprobe);
        std::string answer;
        // The closure is a temporary that lives until run_probe returns. The coroutine reaches its
        // captures through that closure, so this form works only because run_probe waits for the
        // end.
        run_probe([&]() -> boost::asio::awaitable<void> {
            auto probed = co_await remux::probe(ffmpeg, "/m/film.mkv", {});
            answer = probed ? remux::serialize_media_probe(*probed) : "error: " + probed.error();
        }());
        EXPECT_EQ(answer, row.expected);
    }

    // Without the encoder the probe still answers; without ffmpeg it does not start.
    write_remux_script(temp / "ffmpeg", "echo ' V....D mpeg4'\nexit 1\n");
    // An empty object is a valid answer from ffprobe: no duration and no tracks. What is left to
    // see in the result is the encoder answer.
    write_remux_script(temp / "ffprobe", "echo '{}'\n");
    std::string answer;
    run_probe([&]() -> boost::asio::awaitable<void> {
        auto probed = co_await remux::probe(ffmpeg, "x", {});
        answer = probed ? remux::serialize_media_probe(*probed) : probed.error();
        // Without a path there is nothing to start, and the text names ffmpeg, although it is
        // ffprobe that would read the file.
        auto none = co_await remux::probe(std::nullopt, "x", {});
        EXPECT_EQ(none.error(), "ffmpeg was not found");
    }());
    EXPECT_EQ(answer, R"({"duration":null,"video":null,"audio":[],"subtitles":[],"canEncodeVideo":false})");
}

// ffmpeg's encoder list belongs to its program file: each probe after the first starts ffprobe
// alone, until the file is replaced.
TEST(RemuxProbe, asksEachFfmpegFileForItsEncodersOnce)
{
    zorv::test::TempFolder temp;
    auto const asked = temp / "asked";
    // Each start of the script appends "x" and a line break to the file before it prints its list,
    // so the starts can be counted afterwards.
    auto const lister = [&](std::string const& encoder) {
        return "echo x >> '" + asked.string() + "'\necho ' V....D " + encoder + "'\n";
    };
    auto const ffmpeg = write_remux_script(temp / "ffmpeg", lister("libx264   H.264 / AVC"));
    write_remux_script(temp / "ffprobe", "echo '{}'\n");
    // Every call goes through run_probe and so gets a runtime of its own. An answer found by the
    // second call has therefore outlived the runtime on which it was first obtained.
    auto const can_encode = [&] {
        bool encodes = false;
        run_probe([&]() -> boost::asio::awaitable<void> {
            auto probed = co_await remux::probe(ffmpeg, "x", {});
            EXPECT_TRUE(probed);
            // EXPECT_TRUE does not stop the coroutine, so the result is tested again before it is
            // dereferenced.
            encodes = probed && probed->can_encode_video;
        }());
        return encodes;
    };
    // One start leaves two bytes, "x" and the line break, so four bytes mean two starts.
    auto const times_asked = [&] { return zorv::test::file_bytes(asked).size() / 2; };
    EXPECT_TRUE(can_encode());
    EXPECT_TRUE(can_encode());
    EXPECT_EQ(times_asked(), 1u);

    // An update replaces the file (another size): it is asked again, and its answer holds.
    write_remux_script(temp / "ffmpeg", lister("mpeg4"));
    EXPECT_FALSE(can_encode());
    EXPECT_FALSE(can_encode());
    // Four probes, two starts: the answer that an encoder is missing is kept just as the positive
    // one is.
    EXPECT_EQ(times_asked(), 2u);
}

// Asked ahead (as a download that may be watched starts), the answer is the one the probe uses:
// the player's first probe then starts ffprobe alone.
TEST(RemuxProbe, takesTheEncoderAnswerAskedAhead)
{
    zorv::test::TempFolder temp;
    auto const asked = temp / "asked";
    auto const ffmpeg =
        write_remux_script(temp / "ffmpeg", "echo x >> '" + asked.string() + "'\necho ' V....D libx264   H.264'\n");
    write_remux_script(temp / "ffprobe", "echo '{}'\n");
    run_probe([&]() -> boost::asio::awaitable<void> {
        // This has to finish before the probe begins. The awaited call leaves the answer for this
        // ffmpeg file behind, and the probe after it then has no reason to start the script.
        EXPECT_TRUE(co_await remux::lists_libx264(ffmpeg, {}, std::chrono::seconds{10}));
        auto probed = co_await remux::probe(ffmpeg, "x", {});
        EXPECT_TRUE(probed && probed->can_encode_video);
    }());
    // Two bytes would be left by one start. A second start, made by the probe itself, would give 2
    // here.
    EXPECT_EQ(zorv::test::file_bytes(asked).size() / 2, 1u);
}

// A probe that takes too long, or whose player closes, ends at once with its text and leaves no
// process of ffprobe's group behind.
TEST(RemuxProbe, endsOnTheLimitOrWhenThePlayerCloses)
{
    zorv::test::TempFolder temp;
    auto const ffmpeg = write_remux_script(temp / "ffmpeg", "exit 0\n");
    auto const pid_file = temp / "pid";
    // The shell notes its own id, then waits for a background sleep in the same process group.
    // Killing the shell alone would leave the sleep running, so the check further down looks at
    // the group and not at the single process.
    write_remux_script(temp / "ffprobe", "echo $$ > '" + pid_file.string() + "'\nsleep 60 &\nwait\n");
    for (bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "player closed" : "limit");
        // The id of the round before would otherwise satisfy the wait for a non-empty file, and
        // the closer would cancel before this round's ffprobe had started.
        fs::remove(pid_file);
        rt::CancelToken closed;
        std::thread closer;
        if (closing) {
            // Cancels only once the script has written its id, so the token is cancelled while
            // ffprobe is running and not before it starts.
            closer = std::thread{[&] {
                if (zorv::test::eventually([&] { return !zorv::test::file_bytes(pid_file).empty(); })) closed.cancel();
            }};
        }
        std::string failure;
        // Each round leaves one cause that can end the probe: a minute is far beyond the
        // cancelling, and 300 ms pass long before the sleep ends.
        auto const limit = closing ? std::chrono::milliseconds{60'000} : std::chrono::milliseconds{300};
        run_probe([&]() -> boost::asio::awaitable<void> {
            auto probed = co_await remux::probe(ffmpeg, "x", closed, limit);
            failure = probed ? "answered" : probed.error();
        }());
        // Joined before the token and the thread object go out of scope: the thread uses the token
        // by reference, and destroying a joinable std::thread ends the program.
        if (closer.joinable()) closer.join();
        EXPECT_EQ(failure, closing ? "the player closed" : "the start of the file did not arrive in time");
        // Waits for content and not for the file itself, since the shell creates the file before
        // it writes the number. An empty file would make stoi throw.
        ASSERT_TRUE(zorv::test::eventually([&] { return !zorv::test::file_bytes(pid_file).empty(); }));
        int const pid = std::stoi(zorv::test::file_bytes(pid_file));
        // Signal 0 to a negative id sends nothing and only asks whether the group has members;
        // ESRCH means that none is left. The question is repeated, because killed processes stay
        // visible until they are reaped.
        EXPECT_TRUE(zorv::test::eventually([&] { return ::kill(-pid, 0) != 0 && errno == ESRCH; }));
    }

    // An ffmpeg that never lists its encoders holds the answer no longer than the limit: the
    // probe answers without the encoder, and ffmpeg's group is gone.
    fs::remove(pid_file);
    write_remux_script(temp / "ffmpeg", "echo $$ > '" + pid_file.string() + "'\nsleep 60 &\nwait\n");
    // ffprobe answers at once here, so the hanging encoder question is the only thing that can
    // hold the probe up.
    write_remux_script(temp / "ffprobe", "echo '{}'\n");
    std::string answer;
    run_probe(
        [&]() -> boost::asio::awaitable<void> {
            // The same 300 ms that limit ffprobe above also bound the encoder question. Running
            // out of time there costs the encoder answer, not the whole probe.
            auto probed = co_await remux::probe(ffmpeg, "x", {}, std::chrono::milliseconds{300});
            answer = probed ? remux::serialize_media_probe(*probed) : probed.error();
        }(),
        std::chrono::seconds{30});  // the stand-in would hold the answer a whole minute
    EXPECT_EQ(answer, R"({"duration":null,"video":null,"audio":[],"subtitles":[],"canEncodeVideo":false})");
    ASSERT_TRUE(zorv::test::eventually([&] { return !zorv::test::file_bytes(pid_file).empty(); }));
    int const pid = std::stoi(zorv::test::file_bytes(pid_file));
    EXPECT_TRUE(zorv::test::eventually([&] { return ::kill(-pid, 0) != 0 && errno == ESRCH; }));
}

TEST(RemuxCues, readsTimesAndCleansText)
{
    struct CueTimeRow {
        char const* text;
        std::optional<double> seconds;
    };
    // Parts are weighted by 60 from the right: 01:02:03.500 is 3600 + 120 + 3.5 = 3723.5. Minutes
    // and hours may be missing and outer blanks are ignored, but an empty or non-numeric part
    // makes the whole time invalid.
    CueTimeRow const times[] = {
        {"01:02:03.500", 3723.5}, {" 02:03.500 ", 123.5}, {"7.25", 7.25},
        {"00::01", std::nullopt}, {"1:x", std::nullopt},  {"", std::nullopt},
    };
    for (auto const& row : times) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(remux::parse_cue_time(row.text), row.seconds);
    }
    struct CueTextRow {
        char const* line;
        std::optional<std::string> text;
    };
    // Tags go before entities are replaced: "&amp;lt;" turns into "&lt;" and then "<", which
    // stays, whereas a "<" already in the line opens a tag. A line with nothing visible left gives
    // no text at all, while blanks around real text are kept.
    CueTextRow const texts[] = {
        {"Tom &amp; Jerry", "Tom & Jerry"},
        {"&amp;lt;", "<"},  // one replacement after another
        {"a < b", "a "},    // an unclosed tag takes the rest of the line
        {"<i>well</i> > then", "well > then"},
        {"<i></i>", std::nullopt},
        {"&nbsp;", std::nullopt},
        {"&lrm;x&rlm;", "x"},
        {" <b>kept</b> ", " kept "},
    };
    for (auto const& row : texts) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(remux::unescape_cue_text(row.line), row.text);
    }
    // Mixes both kinds of line ends. The header, the note, the cue number and the setting after
    // the end time are skipped, and the two text lines are joined. The cue holding only &nbsp; and
    // the one with a bad start time are dropped. A missing blank after the arrow is accepted, and
    // the last cue counts although no blank line follows it.
    auto const cues = remux::parse_vtt_cues(
        "WEBVTT\r\nKind: captions\r\n\r\nNOTE a note\r\n\r\n1\r\n00:00:01.000 --> 00:00:02.500 align:start\r\n"
        "<i>Hello</i>\r\nworld\r\n\r\n00:03.000 --> 00:04.000\n&nbsp;\n\nbad --> 00:05.000\ntext\n\n"
        "00:06.000 -->00:07.000\nlast");
    EXPECT_EQ(cues, (std::vector<remux::SubtitleCue>{{1.0, 2.5, "Hello\nworld"}, {6.0, 7.0, "last"}}));
}

// The page reads a file that ffmpeg is still writing: only cues followed by a blank line come,
// `next` moves past them; ffmpeg writes no blank line after its last cue, which comes once the
// run finished; another run or stream answers nothing.
TEST(RemuxCues, answersCompletedCuesOfTheCurrentRunOnly)
{
    zorv::test::TempFolder temp;
    auto const vtt = temp / "3-7-2.vtt";
    std::string const first = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\none\n\n";
    std::string const second = "00:00:03.000 --> 00:00:04.000\ntwo\n";
    zorv::test::write_file(vtt, first + second);
    // Run number 7 with one subtitle stream, 2, and the file ffmpeg writes for it. No process is
    // started: the cue reader needs only the number, the map and the finished mark, so the system
    // executor will do.
    remux::RemuxRun run{boost::asio::system_executor{}, 7, {{2, vtt}}};

    auto answer = remux::subtitle_cues(&run, 7, 2, 0);
    EXPECT_EQ(answer.cues, (std::vector<remux::SubtitleCue>{{1.0, 2.0, "one"}}));
    // `next` is an offset in bytes, to be passed back with the following request. The first part
    // is 43 bytes long: 8 for the header, 30 for the times and 5 for the text with its blank line.
    EXPECT_EQ(answer.next, first.size());
    EXPECT_EQ(remux::serialize_subtitles(answer),
              R"({"cues":[{"start":1.0,"end":2.0,"text":"one"}],"next":)" + std::to_string(first.size()) + "}");

    auto const waiting = remux::subtitle_cues(&run, 7, 2, answer.next);
    EXPECT_TRUE(waiting.cues.empty());
    // The offset stays in front of the unfinished cue. Moving it would make the next request start
    // in the middle of that cue and lose it.
    EXPECT_EQ(waiting.next, answer.next);

    zorv::test::write_file(vtt, first + second + "\n");
    answer = remux::subtitle_cues(&run, 7, 2, answer.next);
    EXPECT_EQ(answer.cues, (std::vector<remux::SubtitleCue>{{3.0, 4.0, "two"}}));
    // The offset now passes the second cue and its blank line: 43 + 34 + 1 = 78.
    EXPECT_EQ(answer.next, first.size() + second.size() + 1);

    // The last cue, as ffmpeg leaves it: waiting while the run goes on, whole once it finished.
    std::string const last = "00:00:05.000 --> 00:00:30.000\nthe last\n";
    zorv::test::write_file(vtt, first + second + "\n" + last);
    EXPECT_TRUE(remux::subtitle_cues(&run, 7, 2, answer.next).cues.empty());
    // From here on the end of the file counts as the end of a cue. Set while ffmpeg was still
    // writing, it could hand out a cue whose text is not complete.
    run.set_finished();
    auto const at_end = remux::subtitle_cues(&run, 7, 2, answer.next);
    EXPECT_EQ(at_end.cues, (std::vector<remux::SubtitleCue>{{5.0, 30.0, "the last"}}));
    // The offset is now the file's length, 78 + 39 = 117, with no blank line to count. Asking
    // again from there gives nothing, so the last cue is not shown twice.
    EXPECT_EQ(at_end.next, first.size() + second.size() + 1 + last.size());
    auto const after_end = remux::subtitle_cues(&run, 7, 2, at_end.next);
    EXPECT_TRUE(after_end.cues.empty());
    EXPECT_EQ(after_end.next, at_end.next);

    auto const* const shown = &run;
    // An older run number, a stream without a file, and no run at all. The cast gives the null
    // pointer the same type as the others, which the braced list needs to hold tuples of one type.
    // Each case returns the caller's offset 5 unchanged.
    for (auto [current, number, stream] : {std::tuple{shown, 6ull, 2u}, std::tuple{shown, 7ull, 9u},
                                           std::tuple{static_cast<remux::RemuxRun const*>(nullptr), 7ull, 2u}}) {
        auto const none = remux::subtitle_cues(current, number, stream, 5);
        EXPECT_TRUE(none.cues.empty());
        EXPECT_EQ(none.next, 5u);
    }
    fs::remove(vtt);
    // A file that is not there reads as having no cues yet, and the offset is handed back.
    EXPECT_EQ(remux::subtitle_cues(&run, 7, 2, 0).next, 0u);
}

namespace {

// What a reader of the run saw. `ended` stays false when the loop stopped because the channel was
// closed, by either side. `error` is taken at the end of the output and `finished` only after the
// run task has been joined.
struct RemuxRunResult {
    std::string output;
    bool ended = false;  // the empty chunk came
    std::optional<std::string> error;
    bool finished = false;  // the run says ffmpeg ended well
};

// Starts `program` as a run's ffmpeg and reads its output like the route does, cancelling the
// run's token once `cancel_after` bytes have come, or leaving (closing the channel) once
// `leave_after` have (0: never).
RemuxRunResult remux_run_with(rt::Runtime& runtime, std::vector<std::string> argv, std::size_t cancel_after = 0,
                              std::size_t leave_after = 0)
{
    RemuxRunResult result;
    auto task = [&]() -> rt::Task<> {
        auto executor = co_await boost::asio::this_coro::executor;
        // tool_command supplies the child's surroundings, such as the environment without proxies.
        // Its argv holds the program alone, so the next line replaces it with the full list, which
        // begins with the same program.
        auto options = remux::tool_command(argv.front());
        options.argv = argv;
        auto spawned = process::Child::spawn(executor, std::move(options));
        EXPECT_TRUE(spawned) << spawned.error();
        // A coroutine cannot use the ASSERT macros, which contain a plain return, so the failure
        // is recorded first and the coroutine left by hand.
        if (!spawned) co_return;
        // Shared, because the task reading standard error and the one running ffmpeg both hold the
        // child, and either may be the last to let go.
        auto child = std::make_shared<process::Child>(std::move(*spawned));
        auto run = std::make_shared<remux::RemuxRun>(executor, 1, std::map<std::uint32_t, fs::path>{});
        // Standard error is read by a task of its own while the output flows. If nobody emptied
        // that pipe, a talkative ffmpeg would block on it and stop producing output. The run task
        // takes over the handle to learn the reason for a failure.
        auto errors = rt::spawn(remux::stderr_task(child));
        auto task_end = rt::spawn(remux::run_ffmpeg(run, child, std::move(errors), 42));
        while (true) {
            std::string chunk;
            try {
                // Receiving throws once the channel is closed, which is one of the ways this loop
                // ends. The empty chunk below is the regular end of the output.
                chunk = co_await run->output->async_receive(boost::asio::use_awaitable);
            } catch (boost::system::system_error const&) {
                break;  // closed
            }
            if (chunk.empty()) {
                result.ended = true;
                break;
            }
            result.output += chunk;
            // Cancelling does not leave the loop. Reading goes on until the run ends or closes the
            // channel, so the result also holds what was still on its way.
            if (cancel_after != 0 && result.output.size() >= cancel_after) run->token.cancel();
            if (leave_after != 0 && result.output.size() >= leave_after) {
                run->output->close();
                break;
            }
        }
        // Joining first would hide an error that is recorded too late: a reader that has just met
        // the end of the output must already find the reason there.
        result.error = run->error();  // read right at the end of the output
        co_await task_end.join();
        result.finished = run->finished();
    };
    // The task refers to the result and the arguments of this function, so it has to end before
    // they do.
    runtime.spawn(std::move(task)).wait();
    return result;
}

}  // namespace

// How a run ends: its output whole and then the end, the error only when ffmpeg failed on its
// own, and nothing recorded for a cancelled run, whose ffmpeg is killed.
TEST(RemuxRunTask, endsWithItsOutputAndTheReasonFfmpegStopped)
{
    // Set up before any run starts, so that the message about the failing row can be found after
    // the loop.
    zorv::test::LogCapture log{"zorv_core::media::remux"};
    rt::Runtime runtime;
    zorv::test::TempFolder temp;
    struct RunEndRow {
        char const* name;
        char const* script;
        std::string output;
        std::optional<std::string> error;
    };
    // Standard error becomes the error only if the exit status is bad: the note in the first row
    // is dropped. Of several lines the last non-empty one is used, trimmed, and without any line
    // the text is "ffmpeg stopped".
    RunEndRow const rows[] = {
        {"success with chatter", "printf 'frag'\necho 'note' >&2\nexit 0\n", "frag", std::nullopt},
        {"silent failure", "printf 'ab'\nexit 1\n", "ab", "ffmpeg stopped"},
        {"the last line, trimmed", "printf 'first\\n  second line  \\n\\n' >&2\nexit 1\n", "", "second line"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const script = write_remux_script(temp / "ffmpeg", row.script);
        auto const result = remux_run_with(runtime, {script.string()});
        EXPECT_EQ(result.output, row.output);
        EXPECT_TRUE(result.ended);
        EXPECT_EQ(result.error, row.error);
        // In these rows a run either finished or has an error. The cancelled run further down has
        // neither, so the two are not simply opposites.
        EXPECT_EQ(result.finished, !row.error);
    }
    EXPECT_TRUE(log.any_contains("player: ffmpeg for download 42 stopped: second line"));

    // More than the channel holds: the reader gets every byte in order.
    auto const big = write_remux_script(temp / "big", "head -c 20000000 /dev/zero | tr '\\0' 'z'\n");
    auto const whole = remux_run_with(runtime, {big.string()});
    // All bytes are the same letter, so a lost or repeated chunk shows in the length and foreign
    // bytes show in the search below.
    EXPECT_EQ(whole.output.size(), 20'000'000u);
    EXPECT_EQ(whole.output.find_first_not_of('z'), std::string::npos);
    EXPECT_TRUE(whole.ended);

    auto const pid_file = temp / "pid";
    // The script writes to standard error before its endless output. After a cancel that "bad"
    // must not turn up as the run's error, although the killed ffmpeg did not exit well.
    auto const endless =
        write_remux_script(temp / "endless", "echo $$ > '" + pid_file.string() +
                                                 "'\necho 'bad' >&2\nwhile :; do printf 'xxxxxxxx'; done\n");
    auto const cancelled = remux_run_with(runtime, {endless.string()}, 1'000'000);
    // The limit is compared after a whole chunk has been added, and reading goes on after the
    // cancel, so the length may exceed it.
    EXPECT_GE(cancelled.output.size(), 1'000'000u);
    EXPECT_EQ(cancelled.error, std::nullopt);
    EXPECT_FALSE(cancelled.finished);
    // No waiting is needed for the id here: the script writes it before its first byte of output,
    // and a million bytes have been read.
    int const pid = std::stoi(zorv::test::file_bytes(pid_file));
    EXPECT_TRUE(zorv::test::eventually([&] { return ::kill(-pid, 0) != 0 && errno == ESRCH; }));

    // A reader that leaves stops the run too: ffmpeg would otherwise wait on its full pipe for
    // good. Its killing is no failure of its own.
    fs::remove(pid_file);
    // The 0 switches the cancelling off, so that closing the channel is the one thing that can
    // stop this endless script.
    auto const left = remux_run_with(runtime, {endless.string()}, 0, 1'000'000);
    // The reader broke off by itself, so it never met the empty chunk that marks the end.
    EXPECT_FALSE(left.ended);
    EXPECT_EQ(left.error, std::nullopt);
    int const left_pid = std::stoi(zorv::test::file_bytes(pid_file));
    EXPECT_TRUE(zorv::test::eventually([&] { return ::kill(-left_pid, 0) != 0 && errno == ESRCH; }));
}

// Debian's ffmpeg remuxes a real file through the run task into a fragmented MP4 that ffprobe
// reads back, and the probe reads the source.
TEST(RemuxRunTask, remuxesARealFileThatFfprobeReads)
{
    auto const ffmpeg = required_program("ffmpeg");
    auto const ffprobe = required_program("ffprobe");
    if (!ffmpeg || !ffprobe) {
        // Where the real programs are required, their absence is a failure. Elsewhere the test is
        // skipped, so that a machine without ffmpeg still passes.
        if (zorv::test::real_servers_required()) FAIL() << "ffmpeg and ffprobe are needed";
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    zorv::test::TempFolder temp;
    auto const source = temp / "source.mkv";
    // Makes two seconds of test picture and a 440 Hz tone. The pixel format is named because the
    // test picture is RGB, for which libx264 would otherwise choose a less common H.264 profile.
    // Video becomes stream 0 and audio stream 1, the numbers used in the request below.
    auto made = process::run_blocking(
        {.argv = {*ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                  "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", source.string()}},
        std::chrono::seconds{60});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());

    rt::Runtime runtime;
    std::string probe_answer;
    auto probe_task = [&]() -> rt::Task<> {
        auto probed = co_await remux::probe(fs::path{*ffmpeg}, source.string(), {});
        probe_answer = probed ? remux::serialize_media_probe(*probed) : "error: " + probed.error();
    };
    runtime.spawn(std::move(probe_task)).wait();
    // Only the beginning of the video string is compared, because the profile and level after it
    // are the encoder's choice.
    EXPECT_NE(probe_answer.find(R"("codecString":"avc1.)"), std::string::npos) << probe_answer;
    EXPECT_NE(probe_answer.find(R"("codecString":"mp4a.40.2")"), std::string::npos) << probe_answer;
    EXPECT_NE(probe_answer.find(R"("canEncodeVideo":true)"), std::string::npos) << probe_answer;

    remux::RemuxRequest const request{.video_stream = 0, .video_codec = "h264", .audio_stream = 1};
    // ffmpeg_args returns the options without the program, so the program has to be placed in
    // front.
    std::vector<std::string> argv{*ffmpeg};
    auto const args = remux::ffmpeg_args(source.string(), request, {});
    argv.insert(argv.end(), args.begin(), args.end());
    auto const result = remux_run_with(runtime, argv);
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.error, std::nullopt);
    // The output came through a pipe, so it was written without seeking back. Saving it as a file
    // lets ffprobe judge whether those bytes alone make a readable MP4.
    zorv::test::write_file(temp / "remuxed.mp4", result.output);
    auto const read_back =
        process::run_blocking({.argv = {*ffprobe, "-v", "error", "-show_entries", "stream=codec_type", "-of",
                                        "default=noprint_wrappers=1", (temp / "remuxed.mp4").string()}},
                              std::chrono::seconds{30});
    ASSERT_TRUE(read_back && read_back->status.success());
    // One line per stream, in the order in which the request mapped them: video, then audio.
    EXPECT_EQ(read_back->out, "codec_type=video\ncodec_type=audio\n");
}
