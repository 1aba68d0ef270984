/*
 * Exercises the ffmpeg wrapper at three levels: the argument lists as plain data, the handling of
 * processes through small shell scripts that play ffmpeg, and joins done by the installed ffmpeg.
 * The scripts write their process id or arguments to files in a temporary folder, and the tests
 * read those files to learn what was started and how often. Two helpers turn the asynchronous
 * calls into blocking ones, so a test that cancels midway does it from a second thread. That
 * thread waits for a sign from the child before it cancels, and is joined before the first
 * assertion that can leave the test.
 */
#include "core/media/ffmpeg.hpp"

#include "core/base/rt.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "tests/support/async.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace ffmpeg = zorv_core::media::ffmpeg;
namespace records = zorv_core::media::records;
namespace fs = std::filesystem;
using records::ContainerKind;
using records::MediaError;
using FfmpegArgList = std::vector<std::string>;

namespace {

// An executable shell script standing in for ffmpeg.
fs::path write_fake_ffmpeg(fs::path const& path, std::string const& body)
{
    // The body follows the interpreter line directly, so callers pass complete lines ending in a
    // newline. Writing to a path used before replaces the script, which lets a loop over rows keep
    // one program name.
    zorv::test::write_file(path, "#!/bin/sh\n" + body);
    // A freshly written file has no execute permission, and the script is started as a program of
    // its own, not handed to a shell as an argument.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Blocks until one run has ended and hands back its result. A default token is one that nobody
// cancels.
records::MediaResult<void> run_ffmpeg_now(fs::path const& program, FfmpegArgList args,
                                          zorv_core::rt::CancelToken token = {})
{
    // Starts as a failure so that a coroutine that never reached its assignment can't pass for a
    // successful run; an empty success would look the same as a real one.
    records::MediaResult<void> result = zorv::unexpected(MediaError::other("not run"));
    // The coroutine reaches its locals by reference through the lambda object. That temporary
    // lives until the end of this full expression, so the whole run has to finish inside the call.
    zorv::test::run_async(
        [&]() -> boost::asio::awaitable<void> { result = co_await ffmpeg::run(program, std::move(args), token); }());
    return result;
}

// A merge to its end on a runtime of its own: it makes and renames its files on the blocking pool.
records::MediaResult<void> merge_now(fs::path const& program, std::vector<ffmpeg::MergeInput> const& inputs,
                                     fs::path const& output, fs::path const& work,
                                     std::function<void(std::string)> log = {})
{
    zorv_core::rt::Runtime runtime;
    // Captures by copy, so the task holds its own paths, inputs and log function instead of
    // references to the caller's arguments, some of which are temporaries.
    auto task = [=]() { return ffmpeg::merge(program, inputs, output, work, false, log, {}); };
    // Waiting here keeps the runtime alive until the merge is done; it is destroyed when this
    // function returns.
    return runtime.spawn(std::move(task)).wait();
}

}  // namespace

TEST(FfmpegMergeArgs, buildsTheListForEachShapeOfJoin)
{
    // Expected at the front of each list. -nostdin stops ffmpeg from taking commands from standard
    // input, and -y lets it overwrite an existing output without asking, as nobody is there to
    // answer.
    FfmpegArgList const prefix{"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    // Each input is read as its own format only, from a local file.
    auto guarded = [](std::string demuxer, std::string path) {
        // ffmpeg applies options to the next file named, so the guards must stand before their own
        // -i and be repeated for each input. -f forces the demuxer instead of letting the content
        // choose it.
        return FfmpegArgList{"-protocol_whitelist", "file", "-format_whitelist", demuxer, "-f", demuxer, "-i", path};
    };
    // Flattens single words and whole guarded lists into one argument list after the prefix. The
    // variant is what lets a row mix both in the order ffmpeg will see them: {guarded("mp4",
    // "/w/a"), "-vn"} gives the five prefix words, the eight guarded ones, then -vn.
    auto with_prefix = [&](std::initializer_list<std::variant<char const*, FfmpegArgList>> rest) {
        FfmpegArgList all = prefix;
        for (auto const& part : rest) {
            if (auto const* word = std::get_if<char const*>(&part))
                all.emplace_back(*word);
            else
                all.insert(all.end(), std::get<FfmpegArgList>(part).begin(), std::get<FfmpegArgList>(part).end());
        }
        return all;
    };
    struct MergeArgsRow {
        char const* name;
        std::vector<ffmpeg::MergeInput> inputs;
        // Its extension decides the muxer-related options: the mp4, m4v and m4a rows expect
        // +faststart, while mkv and TS do not.
        char const* output;
        // A permission, not a demand: the TS row with false loses the AAC filter, and the lone
        // fMP4 row has none even with true.
        bool allow_filter;
        bool audio_only;
        FfmpegArgList expected;
    };
    // The maps follow the number of inputs. One input gives 0:v? and 0:a?, where the question mark
    // lets a missing stream pass; two give video from 0 and a required 1:a. Audio only takes the
    // last index, so three inputs give 2:a, and an empty list gives 0:a instead of an index below
    // zero.
    MergeArgsRow const rows[] = {
        {"one fMP4 input into mp4",
         {{"/w/video.mp4", ContainerKind::Fmp4}},
         "/d/a.mp4",
         true,
         false,
         with_prefix({guarded("mp4", "/w/video.mp4"), "-map", "0:v?", "-map", "0:a?", "-c", "copy", "-movflags",
                      "+faststart", "/d/a.mp4"})},
        {"one TS input into mp4: the AAC filter",
         {{"/w/video.ts", ContainerKind::Ts}},
         "/d/a.mp4",
         true,
         false,
         with_prefix({guarded("mpegts", "/w/video.ts"), "-map", "0:v?", "-map", "0:a?", "-c", "copy", "-bsf:a",
                      "aac_adtstoasc", "-movflags", "+faststart", "/d/a.mp4"})},
        {"filter not allowed",
         {{"/w/video.ts", ContainerKind::Ts}},
         "/d/a.mp4",
         false,
         false,
         with_prefix({guarded("mpegts", "/w/video.ts"), "-map", "0:v?", "-map", "0:a?", "-c", "copy", "-movflags",
                      "+faststart", "/d/a.mp4"})},
        {"video and ADTS audio: second input's audio, one filter",
         {{"/w/video.ts", ContainerKind::Ts}, {"/w/audio.aac", ContainerKind::Adts}},
         "/d/a.m4v",
         true,
         false,
         with_prefix({guarded("mpegts", "/w/video.ts"), guarded("aac", "/w/audio.aac"), "-map", "0:v?", "-map", "1:a",
                      "-c", "copy", "-bsf:a", "aac_adtstoasc", "-movflags", "+faststart", "/d/a.m4v"})},
        {"audio only of three: the last input's audio",
         {{"/w/a", ContainerKind::Fmp4}, {"/w/b", ContainerKind::Fmp4}, {"/w/c", ContainerKind::Mp3}},
         "/d/a.m4a",
         true,
         true,
         with_prefix({guarded("mp4", "/w/a"), guarded("mp4", "/w/b"), guarded("mp3", "/w/c"), "-map", "2:a", "-vn",
                      "-c", "copy", "-movflags", "+faststart", "/d/a.m4a"})},
        {"audio only without inputs maps input 0",
         {},
         "/d/a.m4a",
         true,
         true,
         with_prefix({"-map", "0:a", "-vn", "-c", "copy", "-movflags", "+faststart", "/d/a.m4a"})},
        {"TS output in capitals: neither filter nor fast start",
         {{"/w/video.ts", ContainerKind::Ts}},
         "/d/a.TS",
         true,
         false,
         with_prefix({guarded("mpegts", "/w/video.ts"), "-map", "0:v?", "-map", "0:a?", "-c", "copy", "/d/a.TS"})},
        {"mkv output: the filter, no fast start",
         {{"/w/video.ts", ContainerKind::Ts}},
         "/d/a.mkv",
         true,
         false,
         with_prefix({guarded("mpegts", "/w/video.ts"), "-map", "0:v?", "-map", "0:a?", "-c", "copy", "-bsf:a",
                      "aac_adtstoasc", "/d/a.mkv"})},
        {"segment lists: read through the list protocol and local files only",
         {{"/w/video.list", ContainerKind::Ts, true}, {"/w/audio.list", ContainerKind::Fmp4, true}},
         "/d/a.mp4",
         true,
         false,
         with_prefix({"-protocol_whitelist",
                      "concatf,file",
                      "-format_whitelist",
                      "mpegts",
                      "-f",
                      "mpegts",
                      "-i",
                      "concatf:/w/video.list",
                      "-protocol_whitelist",
                      "concatf,file",
                      "-format_whitelist",
                      "mp4",
                      "-f",
                      "mp4",
                      "-i",
                      "concatf:/w/audio.list",
                      "-map",
                      "0:v?",
                      "-map",
                      "1:a",
                      "-c",
                      "copy",
                      "-bsf:a",
                      "aac_adtstoasc",
                      "-movflags",
                      "+faststart",
                      "/d/a.mp4"})},
        // A name whose only dot leads it has no extension, so "mp4" is not read from ".mp4".
        {"hidden name without extension",
         {{"/w/v.webm", ContainerKind::Webm}},
         "/d/.mp4",
         true,
         false,
         with_prefix({guarded("matroska", "/w/v.webm"), "-map", "0:v?", "-map", "0:a?", "-c", "copy", "/d/.mp4"})},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Compares whole lists, so a misplaced option fails as well as a missing one; position
        // decides which file an ffmpeg option belongs to.
        EXPECT_EQ(ffmpeg::merge_args(row.inputs, row.output, row.allow_filter, row.audio_only), row.expected);
    }
    // The marker goes between stem and extension, so the name still ends in .mp4 and ffmpeg can
    // pick the muxer from it. Only the file name of the output is kept; the folder comes from the
    // second argument.
    EXPECT_EQ(ffmpeg::temporary_output("/d/film.mp4", "/d/film.mp4.zorvpart.d"),
              fs::path{"/d/film.mp4.zorvpart.d/film.zorv-tmp.mp4"});
    // Without an extension there would be nothing to pick a muxer from, so .mp4 is added.
    EXPECT_EQ(ffmpeg::temporary_output("/d/film", "/w"), fs::path{"/w/film.zorv-tmp.mp4"});
}

// What a failed ffmpeg leaves as the error text, from what it wrote and how it ended.
TEST(FfmpegRun, reportsTheLastLinesOrTheExitStatus)
{
    zorv::test::TempFolder temp;
    struct FfmpegEndRow {
        char const* name;
        char const* script;
        std::optional<std::string> failure;  // none: success
    };
    // In the second row the blank and space-only lines drop out, leaving one, two, three, four,
    // five and six; the last four are joined with bars, and the carriage return after three is
    // gone. Exit code 3 goes unmentioned when there is text, as the status is used only for a
    // silent end. Octal 377 is the byte 0xFF, invalid in UTF-8, and comes back as the three bytes
    // of U+FFFD.
    FfmpegEndRow const rows[] = {
        {"success with warnings", "echo 'warning: odd' >&2\nexit 0\n", std::nullopt},
        {"the last four non-blank lines",
         "printf 'one\\ntwo\\n\\n   \\nthree\\r\\nfour\\nfive\\n\\nsix\\n\\n' >&2\nexit 1\n",
         "three | four | five | six"},
        {"fewer lines than four", "printf 'only\\n' >&2\nexit 3\n", "only"},
        {"silent exit code", "exit 1\n", "exit status exit code: 1"},
        {"silent death by signal", "kill -9 $$\n", "exit status signal: 9"},
        {"invalid bytes are replaced", "printf 'bad \\377 byte\\n' >&2\nexit 1\n", "bad \xEF\xBF\xBD byte"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const program = write_fake_ffmpeg(temp / "ffmpeg", row.script);
        auto const result = run_ffmpeg_now(program, {"-i", "x"});
        // A zero exit is a success whatever was written to standard error, so warnings alone must
        // not turn a finished join into a failure.
        if (!row.failure) {
            EXPECT_TRUE(result.has_value()) << result.error().display();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), MediaError::ffmpeg(*row.failure));
    }

    // A program that can't be started has no output or exit status to report. Only the text up to
    // the colon is compared, because the rest is the reason given for the failed start.
    auto const missing = temp / "no-such-ffmpeg";
    auto const result = run_ffmpeg_now(missing, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), MediaError::Kind::Ffmpeg);
    EXPECT_TRUE(result.error().text().starts_with("could not start " + missing.string() + ": "))
        << result.error().text();
}

// A cancelled run ends at once with Cancelled, and nothing of the child's group is left; a token
// cancelled before the start starts nothing.
TEST(FfmpegRun, cancellationEndsTheWholeGroup)
{
    zorv::test::TempFolder temp;
    auto const pid_file = temp / "pid";
    auto const started = temp / "started";
    // The background sleep makes a second process in the group, and wait keeps the shell alive
    // beside it. Ending the shell alone would leave the sleep behind, which the group check
    // further down would notice.
    auto const program =
        write_fake_ffmpeg(temp / "ffmpeg", "echo $$ > '" + pid_file.string() + "'\nsleep 60 &\nwait\n");
    zorv_core::rt::CancelToken token;
    // The run blocks this thread, so the cancel has to come from another. Waiting for the file to
    // have content, not just to exist, matters because the shell creates it before echo writes the
    // id.
    std::thread canceller([&] {
        if (zorv::test::eventually([&] { return !zorv::test::file_bytes(pid_file).empty(); })) token.cancel();
    });
    auto const result = run_ffmpeg_now(program, {}, token);
    // Must come before the assertions: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), MediaError::cancelled());
    int const pid = std::stoi(zorv::test::file_bytes(pid_file));
    // A negative id addresses the process group, which works because the child leads a group of
    // its own. Signal 0 only asks whether anyone is there, and ESRCH means no member is left. It
    // is retried since a killed process still counts until it has been reaped.
    EXPECT_TRUE(zorv::test::eventually([&] { return ::kill(-pid, 0) != 0 && errno == ESRCH; }));

    zorv_core::rt::CancelToken fired;
    fired.cancel();
    // Leaves a file behind if it ever runs, so its absence shows that the cancelled token was
    // looked at before the start and not just after it.
    auto const never = write_fake_ffmpeg(temp / "never", "touch '" + started.string() + "'\n");
    EXPECT_EQ(run_ffmpeg_now(never, {}, fired).error(), MediaError::cancelled());
    EXPECT_FALSE(fs::exists(started));
}

// A cancel ends a piped join even while its feed is stuck writing to a child that never reads:
// the child is ended at the cancel, which breaks the pipe under the write.
TEST(FfmpegMergePiped, aCancelEndsTheJoinWhileItsFeedWaitsOnAFullPipe)
{
    zorv::test::TempFolder temp;
    auto const pid_file = temp / "pid";
    auto const program =
        write_fake_ffmpeg(temp / "ffmpeg", "echo $$ > '" + pid_file.string() + "'\nsleep 60 &\nwait\n");
    auto const input = temp / "input.ts";
    constexpr std::uint64_t InputSize = 1 << 20;  // far more than a pipe holds
    zorv::test::write_file(input, std::string(InputSize, 'x'));
    // Set by the feed on a pool thread and read by the canceller, hence atomic.
    std::atomic<bool> writing = false;
    ffmpeg::InputFeeder feed =
        [&](zorv_platform::process::Child& child) -> zorv_core::rt::Task<records::MediaResult<void>> {
        auto opened = child.blocking_input();
        if (!opened) co_return zorv::unexpected(MediaError::ffmpeg(opened.error()));
        // The closure takes over the pipe's write end, so the pipe lives as long as the copy does;
        // mutable is needed because copying changes it. The references to the test's locals hold
        // because the test waits for the join to end.
        auto copy = [&, pipe = std::move(*opened)]() mutable -> records::MediaResult<void> {
            auto file = zorv_platform::File::open(input, {.regular_only = true});
            if (!file) return zorv::unexpected(MediaError::io(file.error()));
            // Raised after the file is open and right before the copy, so a failed open can't
            // trigger the cancel and the cancel falls at or during the write.
            writing = true;
            auto copied = pipe.copy_from(*file, 0, InputSize);
            if (!copied) return zorv::unexpected(MediaError::ffmpeg(copied.error()));
            return {};
        };
        // The write can block for as long as the child doesn't read. On the blocking pool it
        // leaves the runtime free to notice the cancel.
        co_return co_await zorv_core::rt::blocking(std::move(copy));
    };
    zorv_core::rt::CancelToken token;
    std::atomic<bool> ended = false;
    // Needs no atomic: only the canceller writes it, and it is read after the join of that thread.
    bool ended_by_the_cancel = false;
    std::thread canceller([&] {
        // The id is needed as well as the write, because the fallback below reads it to find the
        // group. If either never shows up, no cancel is sent and the flag stays false, which fails
        // the test.
        if (!zorv::test::eventually([&] { return writing && !zorv::test::file_bytes(pid_file).empty(); })) return;
        token.cancel();
        ended_by_the_cancel = zorv::test::eventually([&] { return ended.load(); });
        // The hang guard: a join that waits for the write, which waits for the child, is freed here.
        if (!ended_by_the_cancel) ::kill(-std::stoi(zorv::test::file_bytes(pid_file)), SIGKILL);
    });
    zorv_core::rt::Runtime runtime;
    auto task = [&]() {
        return ffmpeg::merge_piped(program, ContainerKind::Ts, temp / "out.mp4", false, feed, {}, token);
    };
    auto const result = runtime.spawn(std::move(task)).wait();
    // Has to be set before the join, or the canceller would wait out its whole limit and take the
    // join for a hung one.
    ended = true;
    canceller.join();
    // Tells a join ended by the token from one freed by the fallback kill, since both let the wait
    // return.
    EXPECT_TRUE(ended_by_the_cancel);
    ASSERT_FALSE(result.has_value());
    // The ended child also breaks the feed's write, which yields an ffmpeg error of its own; the
    // cancel must win over it.
    EXPECT_EQ(result.error(), MediaError::cancelled());
}

// The merge's one retry: only an ffmpeg failure of a list holding the AAC filter is retried, once,
// without the filter; the temporary output never stays behind.
TEST(FfmpegMerge, retriesOnceWithoutTheAacFilter)
{
    zorv::test::TempFolder temp;
    auto const calls = temp / "calls";
    // Refuses the filter, writes its last argument (the output) otherwise.
    auto const picky = write_fake_ffmpeg(temp / "picky", "echo \"$*\" >> '" + calls.string() +
                                                             "'\n"
                                                             "case \"$*\" in *aac_adtstoasc*) echo 'bad filter' >&2; "
                                                             "exit 1;; esac\n"
                                                             "for last; do :; done\necho joined > \"$last\"\n");
    auto const failing =
        write_fake_ffmpeg(temp / "failing", "echo \"$*\" >> '" + calls.string() + "'\necho 'no way' >&2\nexit 1\n");
    struct MergeRetryRow {
        char const* name;
        fs::path program;
        ContainerKind format;
        std::size_t runs;
        std::optional<std::string> failure;
        // The exact number of log lines, each given by its beginning only, as the rest holds paths
        // of the temporary folder.
        std::vector<std::string> log_starts;
    };
    MergeRetryRow const rows[] = {
        {"TS: filter refused, retried without it",
         picky,
         ContainerKind::Ts,
         2,
         std::nullopt,
         {"Running ffmpeg -hide_banner", "ffmpeg failed (bad filter); retrying without the AAC bitstream filter"}},
        {"TS: both runs fail",
         failing,
         ContainerKind::Ts,
         2,
         "no way",
         {"Running ffmpeg", "ffmpeg failed (no way); retrying"}},
        {"fMP4: no filter, no retry", failing, ContainerKind::Fmp4, 1, "no way", {"Running ffmpeg"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Lets each row count its runs from zero. Removing a file that isn't there is no error,
        // which the first row relies on.
        fs::remove(calls);
        auto const output = temp / "out" / "film.mp4";
        auto const work = temp / "out" / "film.mp4.zorvpart.d";
        fs::create_directories(work);
        // Written anew for each row, as a successful one replaces it. It shows that a failed merge
        // leaves the existing film alone and a good one overwrites it.
        zorv::test::write_file(output, "an older film");
        std::vector<std::string> logged;
        auto log = [&logged](std::string line) { logged.push_back(std::move(line)); };
        // The input is never created, since the scripts don't open it. The format comes from the
        // row and not from the .ts name, so the fMP4 row really runs without the filter.
        auto const result = merge_now(row.program, {{temp / "video.ts", row.format}}, output, work, log);
        auto const call_lines = zorv::test::file_bytes(calls);
        EXPECT_EQ(static_cast<std::size_t>(std::count(call_lines.begin(), call_lines.end(), '\n')), row.runs);
        // Stops the test on a mismatch, so the loop below can't index past the shorter list.
        ASSERT_EQ(logged.size(), row.log_starts.size());
        for (std::size_t i = 0; i < logged.size(); ++i)
            EXPECT_TRUE(logged[i].starts_with(row.log_starts[i])) << logged[i];
        EXPECT_FALSE(fs::exists(ffmpeg::temporary_output(output, work)));
        if (row.failure) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), MediaError::ffmpeg(*row.failure));
            EXPECT_EQ(zorv::test::file_bytes(output), "an older film");
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(zorv::test::file_bytes(output), "joined\n");
        }
    }
}

// Debian's ffmpeg joins a TS video track and an ADTS audio track into an MP4 that ffprobe reads
// back with both streams and the duration of the sources.
TEST(FfmpegMerge, joinsRealTracksIntoAnMp4)
{
    auto const ffmpeg_program = zorv::test::find_program("ffmpeg");
    auto const ffprobe_program = zorv::test::find_program("ffprobe");
    if (!ffmpeg_program || !ffprobe_program) {
        if (zorv::test::real_servers_required()) FAIL() << "ffmpeg and ffprobe are needed";
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    zorv::test::TempFolder temp;
    // One run makes both sources from generated input: options before each output name apply to
    // that output, so input 0 becomes the video file and input 1 the audio file, two seconds each.
    auto make = zorv_platform::process::run_blocking({.argv = {*ffmpeg_program,
                                                               "-hide_banner",
                                                               "-loglevel",
                                                               "error",
                                                               "-f",
                                                               "lavfi",
                                                               "-i",
                                                               "testsrc=size=160x120:rate=10:duration=2",
                                                               "-f",
                                                               "lavfi",
                                                               "-i",
                                                               "sine=frequency=440:duration=2",
                                                               "-map",
                                                               "0:v",
                                                               "-c:v",
                                                               "libx264",
                                                               "-pix_fmt",
                                                               "yuv420p",
                                                               "-f",
                                                               "mpegts",
                                                               (temp / "video.ts").string(),
                                                               "-map",
                                                               "1:a",
                                                               "-c:a",
                                                               "aac",
                                                               "-f",
                                                               "adts",
                                                               (temp / "audio.aac").string()}},
                                                     std::chrono::seconds{60});
    ASSERT_TRUE(make && make->status.success()) << (make ? make->err : make.error());

    // The work folder passed below is the same temporary folder, so the temporary name must differ
    // from this one for the final rename to mean anything.
    auto const output = temp / "joined.mp4";
    auto const result =
        merge_now(*ffmpeg_program, {{temp / "video.ts", ContainerKind::Ts}, {temp / "audio.aac", ContainerKind::Adts}},
                  output, temp.path());
    ASSERT_TRUE(result.has_value()) << result.error().display();

    auto probe = zorv_platform::process::run_blocking(
        {.argv = {*ffprobe_program, "-v", "error", "-show_entries", "stream=codec_type:format=duration", "-of",
                  "default=noprint_wrappers=1", output.string()}},
        std::chrono::seconds{30});
    ASSERT_TRUE(probe && probe->status.success());
    EXPECT_NE(probe->out.find("codec_type=video"), std::string::npos) << probe->out;
    EXPECT_NE(probe->out.find("codec_type=audio"), std::string::npos) << probe->out;
    // Duration is asked for the container alone and only the codec type for the streams, so the
    // first match is the right one. The 9 skips the length of "duration=", and stod stops at the
    // line end. The tolerance leaves room for audio frames that don't end exactly at two seconds.
    auto const at = probe->out.find("duration=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::stod(probe->out.substr(at + 9)), 2.0, 0.15);
}

// A joined track is made of downloaded segments: one that is an HLS playlist naming a file of the
// user's must not bring that file into the result, whatever format the track was taken for.
TEST(FfmpegMerge, aTrackThatIsAPlaylistBringsNoLocalFileIn)
{
    auto const ffmpeg_program = zorv::test::find_program("ffmpeg");
    if (!ffmpeg_program) {
        if (zorv::test::real_servers_required()) FAIL() << "ffmpeg is needed";
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    zorv::test::TempFolder temp;
    auto const private_media = temp / "outside" / "private.ts";
    fs::create_directories(private_media.parent_path());
    // The private file is a real, playable video. If the playlist were followed the join could
    // succeed, so a failure below means it was refused and not that its target was unreadable.
    auto make = zorv_platform::process::run_blocking(
        {.argv = {*ffmpeg_program, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "testsrc=size=64x48:rate=5:duration=1", "-c:v", "libx264", "-f", "mpegts", private_media.string()}},
        std::chrono::seconds{60});
    ASSERT_TRUE(make && make->status.success()) << (make ? make->err : make.error());

    auto const work = temp / "film.mp4.zorvpart.d";
    fs::create_directories(work);
    // The playlist is complete and names the file by its absolute path, so an HLS reader would
    // need nothing more to open it.
    zorv::test::write_file(work / "video.ts", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" +
                                                  private_media.string() + "\n#EXT-X-ENDLIST\n");
    auto const output = temp / "film.mp4";
    // Each format forces another demuxer onto the same text. None of them may fall back to
    // guessing from the content, which would recognise a playlist.
    for (auto const format : {ContainerKind::Ts, ContainerKind::Fmp4, ContainerKind::Adts}) {
        SCOPED_TRACE(static_cast<int>(format));
        auto const result = merge_now(*ffmpeg_program, {{work / "video.ts", format}}, output, work);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), MediaError::Kind::Ffmpeg);
        // Nothing creates the output beforehand, so its absence holds for each format in turn, as
        // does that of the temporary file.
        EXPECT_FALSE(fs::exists(output));
        EXPECT_FALSE(fs::exists(ffmpeg::temporary_output(output, work)));
    }
}
