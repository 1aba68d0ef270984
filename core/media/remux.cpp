// The player's remux support, in the order of a run's life: the command line, the probe before
// it, the run's output and its error, the subtitle cues read while it plays.
#include "core/media/remux.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/input_guard.hpp"
#include "core/media/program_answers.hpp"
#include "core/media/tools.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>

namespace zorv_core::media::remux {

namespace asio = boost::asio;
namespace process = zorv_platform::process;
namespace text = zorv_core::text;

namespace {

auto const& remux_log() { return zorv::log::logger<"zorv_core::media::remux">(); }

// ffprobe's answer for one file is small; a child that writes more is not read further.
constexpr std::size_t ProbeOutputLimit = 16 * 1024 * 1024;
constexpr std::size_t ProbeErrorsLimit = 1024 * 1024;
// Only the last line of a run's standard error is used.
constexpr std::size_t RunErrorsLimit = 1024 * 1024;

// "-ss" takes the start in milliseconds, rounded half away from zero.
std::string seek_text(double start)
{
    double const millis = std::round(start * 1000.0);
    if (millis >= 9.0e18) return fmt::format("{:.3f}", start);
    auto const whole = static_cast<std::uint64_t>(millis);
    return fmt::format("{}.{:03}", whole / 1000, whole % 1000);
}

// ---- ffprobe's JSON ---------------------------------------------------------------------------

json::Value const* member_of(json::Value const& object, std::string_view name)
{
    if (!object.is_object()) return nullptr;
    auto const found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

json::Value const* path_of(json::Value const& object, std::string_view first, std::string_view second)
{
    auto const* outer = member_of(object, first);
    return outer == nullptr ? nullptr : member_of(*outer, second);
}

std::optional<std::uint64_t> non_negative_integer(json::Value const* value)
{
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        auto const signed_value = value->get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    }
    return std::nullopt;
}

std::string string_or_empty(json::Value const* value)
{
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string{};
}

bool disposition(json::Value const& stream, std::string_view flag)
{
    auto const* value = path_of(stream, "disposition", flag);
    return value != nullptr && value->is_number_integer() && value->get<std::int64_t>() == 1;
}

std::optional<std::string> tag_text(json::Value const& stream, std::string_view tag)
{
    auto text = string_or_empty(path_of(stream, "tags", tag));
    if (text.empty() || text == "und") return std::nullopt;
    return text;
}

struct StreamFacts {
    std::string codec;
    std::string profile;
    std::int64_t level = 0;  // 0: none
    unsigned bit_depth = 8;
    std::optional<std::uint64_t> dv_profile{};
    std::optional<std::uint64_t> dv_level{};
};

std::string h264_string(StreamFacts const& s)
{
    struct H264Profile {
        std::array<std::string_view, 4> names;
        std::string_view digits;
    };
    constexpr std::array<H264Profile, 6> Profiles{{
        {{"Baseline", "66"}, "4200"},
        {{"Constrained Baseline", "578"}, "42E0"},
        {{"Main", "77"}, "4D00"},
        {{"High 10", "High 10 Intra", "110", "2158"}, "6E00"},
        {{"High 4:2:2", "High 4:2:2 Intra", "122", "2170"}, "7A00"},
        {{"High 4:4:4 Predictive", "244"}, "F400"},
    }};
    std::string_view digits = s.bit_depth == 10 ? "6E00" : "6400";
    for (auto const& profile : Profiles) {
        for (auto name : profile.names) {
            if (!name.empty() && name == s.profile) digits = profile.digits;
        }
    }
    auto const level = s.level > 0 ? s.level : 40;
    return fmt::format("avc1.{}{:02X}", digits, level);
}

std::optional<std::string> codec_string(StreamFacts const& s)
{
    if (s.dv_profile == 5) return fmt::format("dvh1.05.{:02}", s.dv_level.value_or(6));
    auto const& c = s.codec;
    if (c == "h264") return h264_string(s);
    if (c == "hevc") {
        auto const level = s.level > 0 ? s.level : 120;
        bool const main10 = s.profile.find("10") != std::string::npos || s.profile == "2" || s.bit_depth == 10;
        return fmt::format("{}{}.B0", main10 ? "hvc1.2.4.L" : "hvc1.1.6.L", level);
    }
    if (c == "av1") return fmt::format("av01.0.08M.{:02}", s.bit_depth);
    if (c == "vp9") {
        auto const space = s.profile.rfind(' ');
        auto const number =
            space == std::string::npos ? std::string_view{s.profile} : std::string_view{s.profile}.substr(space + 1);
        auto const profile = text::parse_digits<std::uint32_t>(number).value_or(0);
        return fmt::format("vp09.{:02}.50.{:02}", profile, s.bit_depth);
    }
    if (c == "aac") {
        if (s.profile == "HE-AAC" || s.profile == "4") return "mp4a.40.5";
        if (s.profile == "HE-AACv2" || s.profile == "28") return "mp4a.40.29";
        return "mp4a.40.2";
    }
    if (c == "mp3") return "mp4a.6b";
    if (c == "ac3") return "ac-3";
    if (c == "eac3") return "ec-3";
    if (c == "opus" || c == "flac") return c;
    return std::nullopt;
}

Track read_track(json::Value const& stream, StreamFacts& facts)
{
    Track track;
    track.index = static_cast<std::uint32_t>(non_negative_integer(member_of(stream, "index")).value_or(0));
    track.codec = string_or_empty(member_of(stream, "codec_name"));
    if (auto channels = non_negative_integer(member_of(stream, "channels")))
        track.channels = static_cast<std::uint32_t>(*channels);
    track.language = tag_text(stream, "language");
    track.title = tag_text(stream, "title");
    track.default_track = disposition(stream, "default");
    track.forced = disposition(stream, "forced");
    track.sdh = disposition(stream, "hearing_impaired");
    track.commentary = disposition(stream, "comment");
    track.described = disposition(stream, "visual_impaired");

    facts.codec = track.codec;
    facts.profile = string_or_empty(member_of(stream, "profile"));
    if (auto const* level = member_of(stream, "level"); level != nullptr && level->is_number_integer()) {
        facts.level = std::max<std::int64_t>(level->get<std::int64_t>(), 0);
    }
    facts.bit_depth = string_or_empty(member_of(stream, "pix_fmt")).find("10") != std::string::npos ? 10 : 8;
    if (auto const* side = member_of(stream, "side_data_list"); side != nullptr && side->is_array()) {
        for (auto const& entry : *side) {
            if (!facts.dv_profile) facts.dv_profile = non_negative_integer(member_of(entry, "dv_profile"));
            if (!facts.dv_level) facts.dv_level = non_negative_integer(member_of(entry, "dv_level"));
        }
    }
    track.codec_string = codec_string(facts);
    if (facts.dv_profile) {
        track.hdr = "Dolby Vision";
    } else {
        auto const transfer = string_or_empty(member_of(stream, "color_transfer"));
        if (transfer == "arib-std-b67") track.hdr = "HLG";
        if (transfer == "smpte2084") track.hdr = "HDR10";
    }
    constexpr std::array<std::string_view, 7> TextCodecs{"srt", "ass", "ssa", "text", "subrip", "webvtt", "mov_text"};
    track.text = std::find(TextCodecs.begin(), TextCodecs.end(), track.codec) != TextCodecs.end();
    return track;
}

// ---- Children -------------------------------------------------------------------------------

struct ChildOutput {
    zorv::Expected<process::ExitStatus> status = zorv::unexpected(std::string{"not run"});
    std::string out;
    std::string err;
    bool overflowed = false;  // standard output passed its limit
};

rt::Task<bool> read_stream_into(process::Child& child, process::Stream stream, std::string& into, std::size_t limit)
{
    std::array<char, 16 * 1024> buffer{};
    bool overflowed = false;
    while (true) {
        auto read = co_await child.read_some(stream, buffer);
        if (!read || *read == 0) break;
        if (into.size() + *read > limit) {
            overflowed = true;  // go on reading, so the child is never stuck on a full pipe
            continue;
        }
        into.append(buffer.data(), *read);
    }
    co_return overflowed;
}

rt::Task<ChildOutput> collect_child(process::Child& child)
{
    using namespace asio::experimental::awaitable_operators;
    ChildOutput output;
    auto out = read_stream_into(child, process::Stream::out, output.out, ProbeOutputLimit);
    auto err = read_stream_into(child, process::Stream::err, output.err, ProbeErrorsLimit);
    auto [out_overflowed, err_overflowed] = co_await (std::move(out) && std::move(err));
    output.overflowed = out_overflowed;
    (void)err_overflowed;  // only the tail of a long standard error would be lost
    output.status = co_await child.wait();
    co_return output;
}

std::string without_program_prefix(std::string reason, fs::path const& program)
{
    auto const prefix = fmt::format("cannot start {}: ", program.string());
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    return reason;
}

// The question of `lists_libx264` in the book of the programs' answers.
constexpr std::string_view EncodersQuestion = "ffmpeg -encoders libx264";

}  // namespace

rt::Task<bool> lists_libx264(fs::path ffmpeg, rt::CancelToken closed, std::chrono::milliseconds limit)
{
    using namespace asio::experimental::awaitable_operators;
    auto const program = program_answers::absolute_program(ffmpeg);
    auto look = [program] { return program_answers::recall_now(program, EncodersQuestion); };
    auto const [stamp, known] = co_await rt::blocking(std::move(look));
    if (known) co_return *known;
    auto options = tool_command(program);
    options.argv.insert(options.argv.end(), {"-hide_banner", "-encoders"});
    auto executor = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(executor, std::move(options));
    if (!child) co_return false;
    asio::steady_timer timer{executor, limit};
    auto collect = collect_child(*child);
    auto stop = ffmpeg::until_fired(closed);
    auto raced = co_await (std::move(collect) || timer.async_wait(asio::use_awaitable) || std::move(stop));
    if (raced.index() != 0) {  // no answer: the next play asks again
        child->kill();
        static_cast<void>(co_await child->wait());
        co_return false;
    }
    auto const& output = std::get<0>(raced);
    bool const lists = text::utf8_lossy(output.out).find("libx264") != std::string::npos;
    if (stamp && !output.overflowed) {
        auto note = [program, stamp = *stamp, lists] {
            program_answers::shared().remember(program, stamp, EncodersQuestion, lists);
        };
        co_await rt::blocking(std::move(note));
    }
    co_return lists;
}

namespace {

rt::Task<bool> send_output(std::shared_ptr<OutputChannel> output, std::string chunk)
{
    try {
        co_await output->async_send(boost::system::error_code{}, std::move(chunk), asio::use_awaitable);
        co_return true;
    } catch (boost::system::system_error const&) {
        co_return false;  // the reader closed the channel, or the race gave up on the send
    }
}

// Sends `chunk` once there is room; false when the reader is gone or `token` fired first.
rt::Task<bool> send_or_stop(std::shared_ptr<OutputChannel> output, std::string chunk, rt::CancelToken token)
{
    using namespace asio::experimental::awaitable_operators;
    if (token.cancelled()) co_return false;
    if (output->try_send(boost::system::error_code{}, chunk)) co_return true;
    if (!output->is_open()) co_return false;
    auto send = send_output(output, std::move(chunk));
    auto stop = ffmpeg::until_fired(token);
    auto raced = co_await (std::move(send) || std::move(stop));
    co_return raced.index() == 0 && std::get<0>(raced);
}

std::string last_error_line(std::string_view errors)
{
    std::string_view last;
    std::string_view rest = errors;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (text::has_non_white_space(line)) last = line;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (last.empty()) return "ffmpeg stopped";
    return std::string{text::trim_white_space(last)};
}

void replace_all_in(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

// ---- Command line -----------------------------------------------------------------------------

zorv::Expected<RemuxRequest> deserialize_remux_request(std::string_view text)
{
    return json::from_text<RemuxRequest>(text);
}

std::string serialize_remux_start(RemuxStart const& start) { return json::to_text(start); }

std::vector<std::string> ffmpeg_args(std::string_view input, RemuxRequest const& request,
                                     std::span<SubtitleOutput const> subtitles)
{
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostdin"};
    if (request.start > 0) args.insert(args.end(), {"-ss", seek_text(request.start)});
    auto guard = input_guard::input_options(input);
    args.insert(args.end(), std::make_move_iterator(guard.begin()), std::make_move_iterator(guard.end()));
    args.insert(args.end(), {"-i", std::string{input}});
    if (request.video_stream) args.insert(args.end(), {"-map", fmt::format("0:{}", *request.video_stream)});
    if (request.audio_stream) args.insert(args.end(), {"-map", fmt::format("0:{}", *request.audio_stream)});
    args.insert(args.end(), {"-sn", "-dn"});
    if (request.video_stream) {
        if (request.encode_video) {
            // libx264's default preset is too slow to keep ahead of playback.
            args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "6M", "-g", "60", "-vf",
                                     "scale='min(1920,iw)':-2,format=nv12"});
        } else {
            args.insert(args.end(), {"-c:v", "copy"});
            if (request.video_codec == "hevc") {
                std::string const tag = request.video_tag.value_or("hvc1");
                args.insert(args.end(), {"-tag:v", tag});
                if (tag == "dvh1") args.insert(args.end(), {"-strict", "unofficial"});
            }
        }
    }
    if (request.audio_stream) {
        if (request.encode_audio) {
            auto const channels = request.audio_channels ? std::min<std::uint32_t>(*request.audio_channels, 6) : 2;
            if (channels >= 3)
                args.insert(args.end(), {"-c:a", "aac", "-b:a", "384k", "-ac", "6"});
            else
                args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k", "-ac", channels == 2 ? "2" : "1"});
        } else {
            args.insert(args.end(), {"-c:a", "copy"});
        }
    }
    args.insert(args.end(),
                {"-copyts", "-start_at_zero", "-avoid_negative_ts", "make_non_negative", "-use_editlist", "0"});
    args.insert(args.end(), {"-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof+frag_discont",
                             "-frag_duration", "2000000", "-flush_packets", "1", "pipe:1"});
    for (auto const& subtitle : subtitles) {
        args.insert(args.end(), {"-map", fmt::format("0:{}", subtitle.stream), "-c:s", "webvtt", "-f", "webvtt",
                                 "-flush_packets", "1", "-y", text::utf8_lossy(subtitle.path.string())});
    }
    return args;
}

process::Options tool_command(fs::path const& program)
{
    process::Options options;
    options.argv = {program.string()};
    options.input = process::Input::null;
    options.output = process::Output::pipe;
    options.errors = process::Output::pipe;
    for (auto name : RemovedProxyVariables) options.removed_variables.emplace_back(name);
    return options;
}

// ---- Probe ------------------------------------------------------------------------------------

MediaProbe parse_probe_json(json::Value const& document, bool can_encode_video)
{
    MediaProbe probe;
    probe.can_encode_video = can_encode_video;
    if (auto const* duration = path_of(document, "format", "duration"); duration != nullptr && duration->is_string()) {
        auto const text = duration->get<std::string>();
        double seconds = 0;
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (error == std::errc{} && end == text.data() + text.size() && std::isfinite(seconds) && seconds > 0)
            probe.duration = seconds;
    }
    auto const* streams = member_of(document, "streams");
    if (streams == nullptr || !streams->is_array()) return probe;
    for (auto const& stream : *streams) {
        StreamFacts facts;
        auto track = read_track(stream, facts);
        auto const type = string_or_empty(member_of(stream, "codec_type"));
        if (type == "video") {
            // Cover pictures and every video after the first are left out.
            if (!probe.video && !disposition(stream, "attached_pic")) probe.video = std::move(track);
        } else if (type == "audio") {
            probe.audio.push_back(std::move(track));
        } else if (type == "subtitle") {
            probe.subtitles.push_back(std::move(track));
        }
    }
    return probe;
}

std::string serialize_track(Track const& track) { return json::to_text(track); }

std::string serialize_media_probe(MediaProbe const& probe) { return json::to_text(probe); }

namespace {

// ffprobe's JSON document from the race of its run against the time limit and the player's
// closing, or the text that says why there is none.
template <class Raced>
zorv::Expected<json::Value> read_probe_answer(Raced const& raced)
{
    if (raced.index() == 1) return zorv::unexpected(std::string{"the start of the file did not arrive in time"});
    if (raced.index() == 2) return zorv::unexpected(std::string{"the player closed"});
    auto const& ended = std::get<0>(raced);
    if (!ended.status) return zorv::unexpected(ended.status.error());
    if (!ended.status->success()) {
        auto const errors = text::utf8_lossy(ended.err);
        if (auto refused = input_guard::refusal(errors)) return zorv::unexpected(std::move(*refused));
        return zorv::unexpected(std::string{text::trim_white_space(errors)});
    }
    if (ended.overflowed) return zorv::unexpected(fmt::format("ffprobe wrote more than {} bytes", ProbeOutputLimit));
    return json::parse(ended.out);
}

// ffprobe's command for one input: the format and the streams as JSON, the input read as
// ffmpeg_args reads it.
process::Options probe_command(fs::path const& ffprobe, std::string const& input)
{
    auto options = tool_command(ffprobe);
    options.argv.insert(options.argv.end(), {"-v", "error", "-print_format", "json", "-show_format", "-show_streams"});
    auto guard = input_guard::input_options(input);
    options.argv.insert(options.argv.end(), std::make_move_iterator(guard.begin()),
                        std::make_move_iterator(guard.end()));
    options.argv.push_back(input);
    return options;
}

// Runs ffprobe's child to its end, the time limit or the player's closing; any answer but a
// document also calls off the encoder question (`encoders`).
rt::Task<zorv::Expected<json::Value>> probe_document(process::Child& child, std::chrono::milliseconds limit,
                                                     rt::CancelToken closed, rt::CancelToken encoders)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer{co_await asio::this_coro::executor, limit};
    auto collect = collect_child(child);
    auto stop = ffmpeg::until_fired(closed);
    auto raced = co_await (std::move(collect) || timer.async_wait(asio::use_awaitable) || std::move(stop));
    if (raced.index() != 0) {
        // The group ends here, not later on the runtime's time: none of it outlives the call.
        child.kill();
        static_cast<void>(co_await child.wait());  // killed: its status tells nothing
    }
    auto document = read_probe_answer(raced);
    if (!document) encoders.cancel();
    co_return document;
}

}  // namespace

rt::Task<zorv::Expected<MediaProbe>> probe(std::optional<fs::path> ffmpeg, std::string input, rt::CancelToken closed,
                                           std::chrono::milliseconds limit)
{
    using namespace asio::experimental::awaitable_operators;
    if (!ffmpeg) co_return zorv::unexpected(std::string{"ffmpeg was not found"});
    auto const ffprobe = tools::ffprobe_beside(*ffmpeg);
    auto executor = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(executor, probe_command(ffprobe, input));
    if (!child) co_return zorv::unexpected(without_program_prefix(child.error(), ffprobe));

    // ffmpeg's encoder list does not depend on the file, so it is asked for while ffprobe reads:
    // the player waits for the longer of the two, not for both in turn. Both have ended when the
    // call returns, so that no child outlives it.
    auto encoders_token = closed.child();
    auto [document, can_encode] = co_await (probe_document(*child, limit, closed, encoders_token) &&
                                            lists_libx264(*ffmpeg, encoders_token, limit));
    if (!document) co_return zorv::unexpected(std::move(document.error()));
    co_return parse_probe_json(*document, can_encode);
}

rt::Task<std::optional<double>> probe_duration(fs::path ffprobe, std::string input, std::chrono::milliseconds limit)
{
    auto executor = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(executor, probe_command(ffprobe, input));
    if (!child) co_return std::nullopt;
    auto document = co_await probe_document(*child, limit, rt::CancelToken{}, rt::CancelToken{});
    if (!document) co_return std::nullopt;
    co_return parse_probe_json(*document, false).duration;
}

// ---- Subtitle cues ----------------------------------------------------------------------------

std::string serialize_subtitles(Subtitles const& subtitles) { return json::to_text(subtitles); }

zorv::Expected<std::string> read_tail(fs::path const& path, std::uint64_t from)
{
    std::ifstream file{path, std::ios::binary};
    if (!file) return zorv::unexpected(fmt::format("cannot open {}", path.string()));
    if (from > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max()))
        return zorv::unexpected(std::string{"offset out of range"});
    file.seekg(static_cast<std::streamoff>(from));
    if (!file) return zorv::unexpected(fmt::format("cannot seek in {}", path.string()));
    std::string bytes{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    if (file.bad()) return zorv::unexpected(fmt::format("cannot read {}", path.string()));
    return bytes;
}

std::optional<double> parse_cue_time(std::string_view text)
{
    text = text::trim_white_space(text);
    double value = 0;
    while (true) {
        auto const colon = text.find(':');
        auto const part = text.substr(0, colon);
        double number = 0;
        auto const [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        if (part.empty() || error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
        value = value * 60 + number;
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return value;
}

std::optional<std::string> unescape_cue_text(std::string_view line)
{
    std::string text;
    text.reserve(line.size());
    bool in_tag = false;
    for (char c : line) {
        if (in_tag) {
            if (c == '>') in_tag = false;
        } else if (c == '<') {
            in_tag = true;
        } else {
            text.push_back(c);
        }
    }
    replace_all_in(text, "&amp;", "&");
    replace_all_in(text, "&lt;", "<");
    replace_all_in(text, "&gt;", ">");
    replace_all_in(text, "&nbsp;", " ");
    replace_all_in(text, "&lrm;", "");
    replace_all_in(text, "&rlm;", "");
    if (text::trim_white_space(text).empty()) return std::nullopt;
    return text;
}

std::vector<SubtitleCue> parse_vtt_cues(std::string_view input)
{
    std::string text{input};
    replace_all_in(text, "\r\n", "\n");
    std::vector<SubtitleCue> cues;
    std::string_view rest{text};
    while (true) {
        auto const end = rest.find("\n\n");
        auto const block = rest.substr(0, end);
        std::vector<std::string_view> lines;
        std::string_view lines_rest = block;
        while (true) {
            auto const line_end = lines_rest.find('\n');
            auto line = lines_rest.substr(0, line_end);
            if (line.ends_with('\r')) line.remove_suffix(1);
            lines.push_back(line);
            if (line_end == std::string_view::npos) break;
            lines_rest.remove_prefix(line_end + 1);
        }
        std::size_t timing = 0;
        while (timing < lines.size() && lines[timing].find("-->") == std::string_view::npos) ++timing;
        if (timing < lines.size()) {
            auto const arrow = lines[timing].find("-->");
            auto const start = parse_cue_time(lines[timing].substr(0, arrow));
            auto after = text::trim_white_space(lines[timing].substr(arrow + 3));
            auto const word_end = std::find_if(after.begin(), after.end(), [](char c) {
                return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
            });
            auto const finish = parse_cue_time(after.substr(0, static_cast<std::size_t>(word_end - after.begin())));
            std::string cue_text;
            bool any = false;
            for (auto i = timing + 1; i < lines.size(); ++i) {
                if (auto cleaned = unescape_cue_text(lines[i])) {
                    if (any) cue_text += '\n';
                    cue_text += *cleaned;
                    any = true;
                }
            }
            if (start && finish && any) cues.push_back({*start, *finish, std::move(cue_text)});
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }
    return cues;
}

Subtitles subtitle_cues(RemuxRun const* current, std::uint64_t run, std::uint32_t stream, std::uint64_t from)
{
    Subtitles nothing{.cues = {}, .next = from};
    if (current == nullptr || current->id != run) return nothing;
    auto const path = current->subtitles.find(stream);
    if (path == current->subtitles.end()) return nothing;
    // Read before the file: a run that finished before the read has written its whole file.
    bool const whole = current->finished();
    auto bytes = read_tail(path->second, from);
    if (!bytes) return nothing;
    if (whole) {
        if (bytes->empty()) return nothing;
        auto const text = text::utf8_lossy(*bytes);
        return {.cues = parse_vtt_cues(text), .next = from + bytes->size()};
    }
    // ffmpeg may be mid-cue; stopping at the last blank line hands over whole cues only. It
    // writes that line when the next cue starts, so the last cue waits for the run's end.
    auto const complete = bytes->rfind("\n\n");
    if (complete == std::string::npos) return nothing;
    auto const text = text::utf8_lossy(std::string_view{*bytes}.substr(0, complete));
    return {.cues = parse_vtt_cues(text), .next = from + complete + 2};
}

// ---- A run ------------------------------------------------------------------------------------

RemuxRun::RemuxRun(asio::any_io_executor executor, std::uint64_t id, std::map<std::uint32_t, fs::path> subtitles)
    : token{},
      id{id},
      subtitles{std::move(subtitles)},
      output{std::make_shared<OutputChannel>(std::move(executor), OutputChunks)}
{
}

std::optional<std::string> RemuxRun::error() const
{
    std::lock_guard lock{error_mutex_};
    return error_;
}

void RemuxRun::set_error(std::string text)
{
    std::lock_guard lock{error_mutex_};
    if (!error_) error_ = std::move(text);
}

rt::Task<std::string> stderr_task(std::shared_ptr<process::Child> child)
{
    std::string errors;
    std::array<char, 16 * 1024> buffer{};
    while (true) {
        auto read = co_await child->read_some(process::Stream::err, buffer);
        if (!read) co_return std::string{};
        if (*read == 0) break;
        errors.append(buffer.data(), *read);
        if (errors.size() > RunErrorsLimit) {
            // Keep whole lines of the tail, so a character cut in two does not spoil the text.
            errors.erase(0, errors.size() - RunErrorsLimit);
            auto const line = errors.find('\n');
            errors.erase(0, line == std::string::npos ? errors.size() : line + 1);
        }
    }
    if (!text::is_valid_utf8(errors)) co_return std::string{};
    co_return errors;
}

rt::Task<void> run_ffmpeg(std::shared_ptr<RemuxRun> run, std::shared_ptr<process::Child> child,
                          rt::JoinHandle<std::string> errors, std::uint64_t download_id)
{
    using namespace asio::experimental::awaitable_operators;
    std::vector<char> buffer(OutputChunkBytes);
    bool reader_gone = false;
    while (!run->token.cancelled()) {
        auto read = child->read_some(process::Stream::out, std::span<char>{buffer});
        auto stop = ffmpeg::until_fired(run->token);
        auto raced = co_await (std::move(read) || std::move(stop));
        if (raced.index() == 1) break;
        auto const& got = std::get<0>(raced);
        if (!got || *got == 0) break;
        if (!co_await send_or_stop(run->output, std::string{buffer.data(), *got}, run->token)) {
            reader_gone = !run->token.cancelled();
            break;
        }
    }
    bool const cancelled = run->token.cancelled();
    if (cancelled || reader_gone) child->kill();
    auto status = co_await child->wait();
    bool const failed = !status || !status->success();
    std::string error_text;
    try {
        error_text = co_await errors.join();
    } catch (std::exception const&) {
        error_text.clear();  // the task failed: no text, as when it read nothing
    }
    if (!failed) run->set_finished();
    if (failed && !cancelled && !reader_gone) {
        auto line = last_error_line(error_text);
        remux_log()->warn("player: ffmpeg for download {} stopped: {}", download_id, line);
        run->set_error(std::move(line));
    }
    // The empty chunk ends the output after the error is stored, so a reader that sees the end
    // finds the error already set. A cancelled run, or one whose reader left, just closes.
    if (cancelled || reader_gone || !co_await send_or_stop(run->output, std::string{}, run->token))
        run->output->close();
}

}  // namespace zorv_core::media::remux
