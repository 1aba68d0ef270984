// Live remuxing for the built-in player: what ffmpeg is asked to do for one run (`ffmpeg_args`,
// `tool_command`), what ffprobe says a file holds (`probe`, `parse_probe_json`), the subtitle
// cues ffmpeg writes meanwhile (`subtitle_cues`), and the run itself (`RemuxRun`, `run_ffmpeg`,
// `stderr_task`), with the records the player's commands read and answer.
//
//   auto options = remux::tool_command(ffmpeg);                      // null input, piped output
//   auto args = remux::ffmpeg_args(input, request, subtitle_outputs);
//   options.argv.insert(options.argv.end(), args.begin(), args.end());
//   auto child = std::make_shared<process::Child>(std::move(*process::Child::spawn(executor, options)));
//   auto run = std::make_shared<remux::RemuxRun>(executor, id, subtitles);
//   auto errors = rt::spawn(remux::stderr_task(child));
//   rt::spawn(remux::run_ffmpeg(run, child, std::move(errors), download_id));   // own token: see there
//   // the route answer: co_await run->output->async_receive(...) until an empty chunk
//
// The run's output is a bounded channel of at most 24 chunks of at most 256 KiB each, so a slow
// reader holds ffmpeg back through its full pipe instead of growing memory.
#pragma once

#include "core/base/async_lock.hpp"
#include "core/base/cancel.hpp"
#include "core/base/json_record.hpp"
#include "core/base/rt.hpp"
#include "platform/expected.hpp"
#include "platform/process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::media::remux {

namespace fs = std::filesystem;
namespace rt = zorv_core::rt;
namespace json = zorv_core::json;

// ---------------------------------------------------------------------------------------------
// The page's request for one run, and ffmpeg's command line for it.

struct RemuxRequest {
    double start = 0;                               // seconds into the media
    std::optional<std::uint32_t> video_stream{};    // ffprobe's stream index
    std::optional<std::string> video_codec{};       // ffprobe's codec name of that stream
    std::optional<std::string> video_tag{};         // the sample-entry tag wanted for copied video
    bool encode_video = false;                      // re-encode instead of copying
    std::optional<std::uint32_t> audio_stream{};    // ffprobe's stream index
    bool encode_audio = false;                      // re-encode instead of copying
    std::optional<std::uint32_t> audio_channels{};  // of the chosen audio stream
    std::vector<std::uint32_t> subtitle_streams{};  // text streams to write as WebVTT
};

constexpr auto json_record(json::Tag<RemuxRequest>)
{
    using R = RemuxRequest;
    return json::record<R>("RemuxRequest", json::field<&R::start>("start"),
                           json::field<&R::video_stream>("videoStream"), json::field<&R::video_codec>("videoCodec"),
                           json::field<&R::video_tag>("videoTag"), json::field<&R::encode_video>("encodeVideo"),
                           json::field<&R::audio_stream>("audioStream"), json::field<&R::encode_audio>("encodeAudio"),
                           json::field<&R::audio_channels>("audioChannels"),
                           json::field<&R::subtitle_streams>("subtitleStreams"));
}

// Reads the page's request: missing keys take their defaults, unknown keys are ignored, a key
// given twice or of the wrong type is refused with the JSON layer's text.
zorv::Expected<RemuxRequest> deserialize_remux_request(std::string_view text);

// The answer of a run's start: its number and the addresses of its output route.
struct RemuxStart {
    std::uint64_t run = 0;
    std::vector<std::string> urls{};
};

constexpr auto json_record(json::Tag<RemuxStart>)
{
    return json::record<RemuxStart>("RemuxStart", json::field<&RemuxStart::run>("run"),
                                    json::field<&RemuxStart::urls>("urls"));
}

std::string serialize_remux_start(RemuxStart const& start);

// One WebVTT file a run writes, for one subtitle stream.
struct SubtitleOutput {
    std::uint32_t stream = 0;
    fs::path path;
};

// ffmpeg's arguments (without the program) for one run: the input from `request.start`, read as
// a media container only and with the one protocol it needs (input_guard::input_options), the
// chosen streams copied or re-encoded (H.264 through libx264, AAC), a fragmented MP4 on standard
// output, then one WebVTT output per entry of `subtitles`.
std::vector<std::string> ffmpeg_args(std::string_view input, RemuxRequest const& request,
                                     std::span<SubtitleOutput const> subtitles);

// The variables no remux or probe child gets: ffmpeg would send the player's loopback requests
// through a proxy. The https forms stay, as the loopback server is plain http.
inline constexpr std::string_view RemovedProxyVariables[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};

// A child command for `program` (ffmpeg or ffprobe, an absolute path): standard input from
// nowhere, both outputs piped, the proxy variables above removed. The caller appends arguments.
// The child runs in its own process group, which ends with the Child object.
zorv_platform::process::Options tool_command(fs::path const& program);

// ---------------------------------------------------------------------------------------------
// What ffprobe says a file holds.

struct Track {
    std::uint32_t index = 0;
    std::string codec{};
    std::optional<std::string> codec_string{};  // for the web view's support test
    std::optional<std::uint32_t> channels{};
    std::optional<std::string> language{};
    std::optional<std::string> title{};
    bool default_track = false;
    std::optional<std::string> hdr{};  // "Dolby Vision", "HLG" or "HDR10"
    bool text = false;                 // a subtitle ffmpeg can turn into WebVTT
    bool forced = false;
    bool sdh = false;
    bool commentary = false;
    bool described = false;
};

constexpr auto json_record(json::Tag<Track>)
{
    using T = Track;
    return json::record<T>("Track", json::field<&T::index>("index"), json::field<&T::codec>("codec"),
                           json::field<&T::codec_string>("codecString"), json::field<&T::channels>("channels"),
                           json::field<&T::language>("language"), json::field<&T::title>("title"),
                           json::field<&T::default_track>("default"), json::field<&T::hdr>("hdr"),
                           json::field<&T::text>("text"), json::field<&T::forced>("forced"),
                           json::field<&T::sdh>("sdh"), json::field<&T::commentary>("commentary"),
                           json::field<&T::described>("described"));
}

struct MediaProbe {
    std::optional<double> duration{};  // seconds; null when absent or not finite
    std::optional<Track> video{};
    std::vector<Track> audio{};
    std::vector<Track> subtitles{};
    bool can_encode_video = false;
};

// Reads ffprobe's whole JSON document; never fails: what is missing or of another type takes
// its default.
MediaProbe parse_probe_json(json::Value const& document, bool can_encode_video);

// A duration that is not a finite number is written as null.
constexpr auto json_record(json::Tag<MediaProbe>)
{
    using P = MediaProbe;
    return json::record<P>("MediaProbe", json::field<&P::duration>("duration"), json::field<&P::video>("video"),
                           json::field<&P::audio>("audio"), json::field<&P::subtitles>("subtitles"),
                           json::field<&P::can_encode_video>("canEncodeVideo"));
}

std::string serialize_track(Track const& track);
std::string serialize_media_probe(MediaProbe const& probe);

inline constexpr std::chrono::seconds ProbeLimit{60};

// Asks ffprobe (found next to `ffmpeg`) about `input`, read as ffmpeg_args reads it, and ffmpeg
// about its encoders. Bounded by `limit` and by `closed`, each with its own text; a failing
// ffprobe reports its trimmed stderr, or input_guard::refusal's sentence when the input was
// refused. No child outlives the call: each is ended with its process group.
rt::Task<zorv::Expected<MediaProbe>> probe(std::optional<fs::path> ffmpeg, std::string input, rt::CancelToken closed,
                                           std::chrono::milliseconds limit = ProbeLimit);

// Whether ffmpeg lists the libx264 encoder; false when it does not answer within `limit` or
// `closed` fires first (the child's group is ended with it). The list belongs to the program file,
// so a file is asked once (`program_answers`) and each probe after that starts ffprobe alone.
rt::Task<bool> lists_libx264(fs::path ffmpeg, rt::CancelToken closed, std::chrono::milliseconds limit);

// The duration alone, from the same ffprobe run as `probe` (one command line, one reader) but
// without the encoder question: none when ffprobe cannot start, fails, refuses the input, names
// no finite duration above 0, or `limit` passes. No child outlives the call.
rt::Task<std::optional<double>> probe_duration(fs::path ffprobe, std::string input, std::chrono::milliseconds limit);

// ---------------------------------------------------------------------------------------------
// Subtitle cues.

struct SubtitleCue {
    double start = 0;
    double end = 0;
    std::string text;
    friend bool operator==(SubtitleCue const&, SubtitleCue const&) = default;
};

constexpr auto json_record(json::Tag<SubtitleCue>)
{
    using C = SubtitleCue;
    return json::record<C>("SubtitleCue", json::field<&C::start>("start"), json::field<&C::end>("end"),
                           json::field<&C::text>("text"));
}

struct Subtitles {
    std::vector<SubtitleCue> cues{};
    std::uint64_t next = 0;  // the byte offset the next call starts from
};

constexpr auto json_record(json::Tag<Subtitles>)
{
    using S = Subtitles;
    return json::record<S>("Subtitles", json::field<&S::cues>("cues"), json::field<&S::next>("next"));
}

std::string serialize_subtitles(Subtitles const& subtitles);

// The bytes of the file from `from` to its end, or the system's error.
zorv::Expected<std::string> read_tail(fs::path const& path, std::uint64_t from);
// The cue blocks of WebVTT text; headers, notes, styles and cue settings give nothing.
std::vector<SubtitleCue> parse_vtt_cues(std::string_view text);
// "01:02:03.500" → 3723.5, "02:03.5" → 123.5; none when a part is not a number.
std::optional<double> parse_cue_time(std::string_view text);
// One line of cue text without its markup and with the entities the page needs replaced; none
// when nothing but white space is left.
std::optional<std::string> unescape_cue_text(std::string_view line);

// ---------------------------------------------------------------------------------------------
// A run.

// The output's messages: a chunk of ffmpeg's output, or an empty chunk that ends it. A reader
// that goes away closes the channel, which stops the run.
using OutputChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

inline constexpr std::size_t OutputChunks = 24;
inline constexpr std::size_t OutputChunkBytes = 256 * 1024;

// One ffmpeg remux run, shared by the play session that holds it, its run task and the route
// answers that read it.
class RemuxRun {
public:
    RemuxRun(boost::asio::any_io_executor executor, std::uint64_t id, std::map<std::uint32_t, fs::path> subtitles);

    rt::CancelToken const token;                        // fires when the run is replaced or closed
    std::uint64_t const id;                             // the run number
    std::map<std::uint32_t, fs::path> const subtitles;  // stream index → WebVTT file
    std::shared_ptr<OutputChannel> const output;        // at most `OutputChunks` waiting
    // Held by the route answer that reads `output`, so that the run's requests take turns.
    rt::AsyncLock output_lock;

    // Why ffmpeg stopped; set at most once, before the output ends.
    std::optional<std::string> error() const;
    void set_error(std::string text);

    // ffmpeg ended on its own and well: its subtitle files are whole, down to their last cue,
    // which no blank line follows.
    bool finished() const { return finished_.load(); }
    void set_finished() { finished_.store(true); }

private:
    mutable std::mutex error_mutex_;
    std::optional<std::string> error_;
    std::atomic<bool> finished_{false};
};

// Reads the child's standard error to its end; empty when the read fails or it is not UTF-8.
// At most 1 MiB is kept (the run needs only its last line).
rt::Task<std::string> stderr_task(std::shared_ptr<zorv_platform::process::Child> child);

// The run task: moves ffmpeg's standard output into `run->output` until it ends, the reader
// goes or the run's token fires; then kills ffmpeg when the token fired, reaps it, and when it
// failed on its own stores the last line of its standard error (or "ffmpeg stopped") as the
// run's error and logs it, before the output ends. Spawn it with a token of its own, not the
// run's: it must still reap ffmpeg after the run's token has fired.
rt::Task<void> run_ffmpeg(std::shared_ptr<RemuxRun> run, std::shared_ptr<zorv_platform::process::Child> child,
                          rt::JoinHandle<std::string> errors, std::uint64_t download_id);

// The cues of one subtitle stream of `current` (the play session's run, or null) completed since
// `from`: those a blank line follows, and once the run finished, the last one too. Asking for
// another run, an unknown stream or an unreadable file, or before a cue is complete, answers no
// cues and `next` = `from`.
Subtitles subtitle_cues(RemuxRun const* current, std::uint64_t run, std::uint32_t stream, std::uint64_t from);

}  // namespace zorv_core::media::remux
