/*
 * Builds the command line that makes yt-dlp print marker lines, and turns those lines back into
 * progress, stage, output list, final path and live flag. The marker words occur both in the
 * arguments and in the prefixes the reader tests, so the two sides have to change together. Bytes
 * travel from a `ChunkReader` through `site_read_lines` and `LineSplitter` to one line handler per
 * stream: `SiteOutputReader` for standard output, `SiteErrorLines` for errors. Progress lines are
 * merged into `SiteProgressState`, and the host is sent its sums; the player's feed, when there is
 * one, gets the same news per output.
 */
#include "core/media/site_output.hpp"

#include "core/base/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace zorv_core::media::site {

namespace asio = boost::asio;
namespace engine = zorv_core::engine;
namespace rt = zorv_core::rt;
namespace text = zorv_core::text;

namespace {

// The space that ends each marker is part of the match, so a longer word starting with the same
// letters is not taken for it. The "download:" in front of the progress template selects yt-dlp's
// template type and is not printed, which is why the marker is compared without it.
constexpr std::string_view ProgressMarker = "ZORVP ";
constexpr std::string_view RequestedMarker = "ZORVREQ ";
constexpr std::string_view FileMarker = "ZORVFILE ";
constexpr std::string_view LiveMarker = "ZORVLIVE ";
constexpr std::size_t SiteOutputChunkBytes = 8192;
// The one progress line yt-dlp prints per update, in the fields the reader takes apart.
constexpr std::string_view ProgressTemplate =
    "download:ZORVP %(progress.status)s %(progress.downloaded_bytes)s %(progress.total_bytes)s "
    "%(progress.total_bytes_estimate)s %(info.format_id)s";

std::string lossy_path_text(std::filesystem::path const& path) { return text::utf8_lossy(path.native()); }

std::string lossy_file_name(std::filesystem::path const& path) { return text::utf8_lossy(path.filename().native()); }

// The pieces of `text` between runs of white space (ASCII or Unicode), at most `limit` of them.
std::vector<std::string_view> output_white_space_pieces(std::string_view text, std::size_t limit)
{
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    constexpr auto NoPiece = std::string_view::npos;
    std::size_t piece_start = NoPiece;
    while (at < text.size() && pieces.size() < limit) {
        // Bytes are decoded as characters so that Unicode white space separates too. An invalid
        // sequence counts as part of a piece, not as a separator.
        auto const c = text::decode_utf8(text, at);
        bool const space = c.valid && text::is_white_space(c.code_point);
        if (space && piece_start != NoPiece) {
            pieces.push_back(text.substr(piece_start, at - piece_start));
            piece_start = NoPiece;
        } else if (!space && piece_start == NoPiece) {
            piece_start = at;
        }
        at += c.length;
    }
    // A piece that runs to the end of the text has no separator to close it, so it is added here.
    // The format id, last on a progress line, usually arrives this way.
    if (piece_start != NoPiece && pieces.size() < limit) pieces.push_back(text.substr(piece_start));
    return pieces;
}

// A whole piece read as a decimal floating-point number ("1e3" is one; "NA", hex, a sign "+"
// are not); none unless it is finite and not below 0.
std::optional<double> progress_number(std::optional<std::string_view> piece)
{
    if (!piece || piece->empty()) return std::nullopt;
    double value = 0;
    auto const* end = piece->data() + piece->size();
    auto const [stop, error] = std::from_chars(piece->data(), end, value, std::chars_format::general);
    // `from_chars` stops quietly at the first character it cannot use ("0x1F" stops after "0"), so
    // the whole piece must have been consumed. It also accepts "inf" and "nan", which the finite
    // test turns away.
    if (error != std::errc{} || stop != end || !std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view output_without_line_end(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

std::uint64_t output_add_counts(std::uint64_t a, std::uint64_t b)
{
    // The comparison is made by subtraction because `a + b` could wrap round before it was tested;
    // a sum that is too large stays at the maximum.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Both arguments are taken by value: the task starts only when awaited, after the caller's
// temporaries are gone.
rt::Task<> site_read_lines(ChunkReader read, std::function<void(std::string_view)> line)
{
    std::array<char, SiteOutputChunkBytes> buffer{};
    LineSplitter splitter;
    while (true) {
        auto const got = co_await read(std::span<char>{buffer});
        if (!got || *got == 0) break;  // a read failure ends the stream like its end
        // A chunk may end in the middle of a line or hold several; the splitter carries the
        // unfinished part over to the next round. The `min` keeps the view inside the buffer
        // whatever count the reader reports.
        splitter.feed(std::string_view{buffer.data(), std::min(*got, buffer.size())}, line);
    }
    // Hands over a last line that came without a line feed, for example when the tool stops
    // abruptly.
    splitter.finish(line);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Arguments

std::optional<std::uint32_t> height_limit(std::optional<std::string_view> quality)
{
    // "h720" gives 720, and "best" gives none, so the format choice then carries no height.
    if (!quality || !quality->starts_with('h')) return std::nullopt;
    auto digits = quality->substr(1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    return text::parse_digits<std::uint32_t>(digits);
}

std::vector<std::string> ytdlp_format_args(std::optional<std::string_view> quality, bool audio_only, bool have_ffmpeg,
                                           bool player_watching)
{
    // In yt-dlp's format syntax "/" separates fallbacks tried from left to right: m4a audio, then
    // any audio-only format, then a complete file. The quality and ffmpeg play no part here.
    if (audio_only) return {"-f", "ba[ext=m4a]/ba/b"};
    auto const height = height_limit(quality);
    if (have_ffmpeg) {
        // The height is a sort preference, not a filter: "res:720" prefers the best picture up to
        // 720 and takes the nearest larger one if there is none. The order around "+" is the order
        // of fetching, and `requested_files` relies on it to tell audio from video.
        return {"-f",
                player_watching ? "ba+bv*/b" : "bv*+ba/b",
                "-S",
                height ? "res:" + std::to_string(*height) + ",vcodec:h264,ext:mp4:m4a" : "res,vcodec:h264,ext:mp4:m4a",
                "--merge-output-format",
                "mp4/mkv"};
    }
    // Nothing can be merged here, so a single file with both picture and sound is asked for. For
    // "h720" the filter is "b[height<=720][vcodec!=none][acodec!=none]", and the plain "b" after
    // it applies when no format passes.
    return {"-f", height ? "b[height<=" + std::to_string(*height) + "][vcodec!=none][acodec!=none]/b" : "b"};
}

std::vector<std::string> ytdlp_download_args(YtdlpDownloadOptions const& options, bool player_watching)
{
    std::string const retries = std::to_string(options.retries);
    // 0 becomes 1 and 40 becomes 16; values from 1 to 16 pass unchanged.
    std::uint32_t const fragments = options.fragments == 0 ? 1 : std::min<std::uint32_t>(options.fragments, 16);
    std::vector<std::string> args = {
        "--newline",
        "--progress",
        "--no-simulate",
        "--continue",
        "--no-mtime",
        "--progress-template",
        std::string{ProgressTemplate},
        "--print",
        "before_dl:ZORVREQ %(format_id)s",
        "--print",
        "after_move:ZORVFILE %(filepath)s",
        "--print",
        "pre_process:ZORVLIVE %(is_live)s",
        "--match-filters",
        "!is_live",
        "--retries",
        retries,
        "--fragment-retries",
        retries,
        "--retry-sleep",
        "http:exp=1:30",
        "--retry-sleep",
        "fragment:exp=1:30",
        "--abort-on-unavailable-fragments",
        // Every protocol by yt-dlp's own code: its choice of ffmpeg for an HLS stream would put
        // the stream's address and the request headers (the cookies among them) on ffmpeg's
        // command line, where every local user reads them.
        "--downloader",
        "native",
        // yt-dlp has no ffmpeg (`YtdlpFiles::programs`): the formats it fetches apart stay apart,
        // instead of ending the run, and we merge them (`finish_ytdlp_files`).
        "--no-abort-on-error",
        "--concurrent-fragments",
        std::to_string(fragments),
    };
    // A bare file name has no parent folder, so no home folder is passed. `SiteOutputReader` makes
    // the same test for `home_`, which keeps both sides agreed on where a relative path starts.
    if (auto const home = options.base_path.parent_path(); !home.empty()) {
        args.insert(args.end(), {"-P", "home:" + lossy_path_text(home)});
    }
    args.insert(args.end(), {"-P", "temp:" + lossy_path_text(options.work_dir)});

    // The name is an output template: a literal "%" must be doubled.
    std::string name;
    for (char const c : lossy_file_name(options.base_path)) {
        name += c;
        if (c == '%') name += '%';
    }
    // The extension field is added after the doubling, so its own "%" stays active. A base name
    // "50% off" becomes "50%% off.%(ext)s".
    args.insert(args.end(), {"-o", name + ".%(ext)s"});

    // Only the presence of `ffmpeg_path` matters here, since it decides whether separate formats
    // may be chosen; the path itself does not enter the arguments.
    auto format =
        ytdlp_format_args(options.quality, options.audio_only, options.ffmpeg_path.has_value(), player_watching);
    std::move(format.begin(), format.end(), std::back_inserter(args));
    if (player_watching) args.emplace_back("--keep-video");
    if (options.speed_limit && *options.speed_limit != 0) {
        args.insert(args.end(), {"--limit-rate", std::to_string(*options.speed_limit)});
    }
    return args;
}

// ---------------------------------------------------------------------------------------------
// Progress

std::optional<SiteProgressLine> parse_progress_line(std::string_view line)
{
    if (!line.starts_with(ProgressMarker)) return std::nullopt;
    // Fields are found by position, which works because an unknown one is still printed as "NA".
    // "ZORVP downloading 1024 NA 4096.7 137" gives 1024 bytes downloaded, a total of 4096 taken
    // from the estimate, and the id "137".
    auto const pieces = output_white_space_pieces(line.substr(ProgressMarker.size()), 5);
    // A marker with nothing but white space after it is no progress line; `handle_line` then
    // treats it as ordinary output and logs it.
    if (pieces.empty()) return std::nullopt;
    auto const piece = [&pieces](std::size_t i) -> std::optional<std::string_view> {
        if (i < pieces.size()) return pieces[i];
        return std::nullopt;
    };
    SiteProgressLine parsed;
    parsed.finished = pieces[0] == "finished";
    if (auto const downloaded = progress_number(piece(1))) parsed.downloaded = saturating_u64(*downloaded);
    if (auto const total = progress_number(piece(2))) {
        parsed.total = saturating_u64(*total);
    } else if (auto const estimate = progress_number(piece(3))) {
        parsed.total = saturating_u64(*estimate);
    }
    if (auto const id = piece(4)) parsed.format_id = std::string{*id};
    return parsed;
}

void SiteProgressState::record(SiteProgressLine const& line)
{
    // The first report of an id creates its entry. Lines without an id share the entry with the
    // empty name.
    auto& entry = formats[line.format_id];
    // An unreadable byte count is parsed as 0, so taking the larger value keeps one such line from
    // setting the progress back.
    entry.downloaded = std::max(entry.downloaded, line.downloaded);
    if (line.total) entry.total = line.total;
    entry.finished = entry.finished || line.finished;
}

void SiteProgressState::set_requested(std::string_view list)
{
    std::uint64_t count = 0;
    requested_ids.clear();
    while (true) {
        auto const plus = list.find('+');
        auto const id = list.substr(0, plus);
        if (!id.empty()) {
            // Each non-empty id is counted, even past the number kept by name, because `total` and
            // `stage` need the true number of outputs. "137++140" counts as 2.
            ++count;
            if (requested_ids.size() < MaxRequestedIds) requested_ids.emplace_back(id);
        }
        if (plus == std::string_view::npos) break;
        list.remove_prefix(plus + 1);
    }
    requested = count;
}

std::optional<std::uint64_t> SiteProgressState::total() const
{
    std::uint64_t sum = 0;
    bool all_known = true;
    for (auto const& [id, entry] : formats) {
        if (entry.total) {
            sum = output_add_counts(sum, *entry.total);
        } else {
            all_known = false;
        }
    }
    // The plain sum is trusted only when as many outputs as requested have reported and each has a
    // total. The minimum of 1 keeps an empty table from giving a total of 0 before the first
    // report.
    if (formats.size() >= std::max<std::uint64_t>(requested, 1) && all_known) return sum;
    // With two outputs requested, an expected size of 1000 and only one total of 800 known, the
    // answer is 1000. Once the second output reports 100, the branch above gives 900. A known sum
    // larger than the expected size wins over it.
    if (expected_size) return std::max(sum, *expected_size);
    if (sum > 0) return sum;
    return std::nullopt;
}

std::uint64_t SiteProgressState::downloaded() const
{
    std::uint64_t sum = 0;
    for (auto const& [id, entry] : formats) sum = output_add_counts(sum, entry.downloaded);
    return sum;
}

std::optional<std::string_view> SiteProgressState::stage() const { return finished_stage(formats, requested); }

std::vector<engine::SiteStreamFile> requested_files(std::string_view list, bool audio_only)
{
    std::vector<std::string_view> ids;
    while (true) {
        auto const plus = list.find('+');
        // Unlike `set_requested`, this keeps empty ids, so an empty list still gives one output.
        // With "140+137", 140 becomes the audio and 137 the video.
        ids.push_back(list.substr(0, plus));
        if (plus == std::string_view::npos) break;
        list.remove_prefix(plus + 1);
    }
    std::vector<engine::SiteStreamFile> files;
    files.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // With two outputs the audio comes first: the format choice asks for it that way when a
        // player watches.
        bool const audio = audio_only || (ids.size() == 2 && i == 0);
        files.push_back(engine::SiteStreamFile{.size = std::nullopt,
                                               .format_id = std::string{ids[i]},
                                               .kind = audio ? "audio" : "video",
                                               .finished = false});
    }
    return files;
}

void publish_requested_files(engine::LiveFeed& feed, std::string_view list, bool audio_only,
                             std::filesystem::path const& work_dir, std::string output_name)
{
    feed.set_site_files(requested_files(list, audio_only),
                        engine::SiteOutputPlace{.folder = work_dir, .stem = std::move(output_name)});
}

void update_requested_file(engine::LiveFeed& feed, SiteProgressLine const& line)
{
    feed.update_site_file(line.format_id, line.total, line.finished);
}

// ---------------------------------------------------------------------------------------------
// Standard output

SiteOutputReader::SiteOutputReader(Setup setup) : setup_{std::move(setup)}
{
    // Copied before any line is read, so that `total` can answer from the very first progress
    // report.
    state_.expected_size = setup_.expected_size;
    if (auto home = setup_.base_path.parent_path(); !home.empty()) home_ = std::move(home);
}

void SiteOutputReader::handle_line(std::string_view line)
{
    line = output_without_line_end(line);
    auto& host = *setup_.host;

    if (auto const progress = parse_progress_line(line)) {
        // The line has to be merged before anything is read from `state_`: the stage, total and
        // downloaded bytes sent below are computed from all outputs together, not from this line
        // alone.
        state_.record(*progress);
        if (setup_.feed) update_requested_file(*setup_.feed, *progress);
        std::optional<std::string> stage;
        if (auto const text = state_.stage()) stage = std::string{*text};
        host.progress(engine::StreamProgressSnapshot{.size = state_.total(),
                                                     .stage = std::move(stage),
                                                     .segments_done = 0,
                                                     .segments_total = 0,
                                                     .downloaded = state_.downloaded(),
                                                     .active = 1});
        return;
    }
    if (line.starts_with(RequestedMarker)) {
        auto const list = text::trim_white_space(line.substr(RequestedMarker.size()));
        state_.set_requested(list);
        host.log("Formats: " + std::string{list});
        // The player is given the plain file name, without the doubled "%" of the output template,
        // because that is the name the files have on disk.
        if (setup_.feed) {
            publish_requested_files(*setup_.feed, list, setup_.audio_only, setup_.work_dir,
                                    lossy_file_name(setup_.base_path));
        }
        return;
    }
    if (line.starts_with(FileMarker)) {
        std::filesystem::path path{std::string{text::trim_white_space(line.substr(FileMarker.size()))}};
        // An absolute path is kept as it is; a relative one stays relative when the target has no
        // folder.
        if (path.is_relative() && home_) path = *home_ / path;
        final_file_ = std::move(path);
        return;
    }
    if (line.starts_with(LiveMarker)) {
        // yt-dlp prints Python's "True", hence the lower-casing. "False" and "NA" change nothing,
        // so a later line cannot clear the flag.
        if (text::ascii_lower(text::trim_white_space(line.substr(LiveMarker.size()))) == "true") live_ = true;
        return;
    }
    if (!text::trim_white_space(line).empty()) host.log("yt-dlp: " + std::string{line});
}

// ---------------------------------------------------------------------------------------------
// Streams

void LineSplitter::feed(std::string_view bytes, std::function<void(std::string_view)> const& line)
{
    while (!bytes.empty()) {
        auto const end = bytes.find('\n');
        auto const part = bytes.substr(0, end);
        if (!cutting_) {
            // `pending_` never grows past `MaxLineBytes`, so this subtraction cannot wrap. With
            // 65,530 bytes pending and a part of 10, 6 are kept and the rest of the line is
            // skipped.
            auto const room = MaxLineBytes - pending_.size();
            pending_.append(part.substr(0, room));
            if (part.size() > room) cutting_ = true;
        }
        // No line feed yet: `pending_` and `cutting_` stay as they are, and the next call
        // continues the same line.
        if (end == std::string_view::npos) return;
        // Invalid bytes are replaced only once the line is complete, so a character split between
        // two chunks is whole again by then. The view handed to `line` is valid only during the
        // call; a handler that keeps the text must copy it.
        line(output_without_line_end(text::utf8_lossy(pending_)));
        pending_.clear();
        cutting_ = false;
        bytes.remove_prefix(end + 1);
    }
}

void LineSplitter::finish(std::function<void(std::string_view)> const& line)
{
    // After a stream that ended with a line feed nothing is pending, so no extra empty line is
    // reported.
    if (!pending_.empty()) line(output_without_line_end(text::utf8_lossy(pending_)));
    pending_.clear();
    cutting_ = false;
}

rt::Task<> read_ytdlp_output(SiteOutputReader& reader, ChunkReader read, rt::CancelToken stop)
{
    using namespace asio::experimental::awaitable_operators;
    // A run cancelled beforehand returns without reading a byte.
    if (stop.cancelled()) co_return;
    auto const handle = [&reader](std::string_view line) { reader.handle_line(line); };
    // The task gets its own copies of `read` and `handle`, but `handle` refers to `reader`, which
    // must therefore outlive this call.
    auto reading = site_read_lines(read, handle);
    auto stopped = rt::until_cancelled(std::move(stop));
    // Whichever side ends first cancels the other, and the wait resumes only after both have
    // ended, so no read is still using the task's buffer when this returns.
    co_await (std::move(reading) || std::move(stopped));
}

void SiteErrorLines::handle_line(std::string_view line)
{
    line = output_without_line_end(line);
    if (text::trim_white_space(line).empty()) return;
    host_.log("yt-dlp: " + std::string{line});
    // The line is copied because the view ends with the call. One line is added at a time, so
    // dropping a single one from the front is enough to keep the limit.
    lines_.emplace_back(line);
    if (lines_.size() > KeptErrorLines) lines_.pop_front();
}

std::string SiteErrorLines::text() const
{
    std::string joined;
    for (auto const& line : lines_) {
        // Blank lines are never stored, so `joined` is empty only before the first line and the
        // separator is never missed.
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    return joined;
}

// There is no cancellation token here: the task ends when the error stream does, or when a read
// fails.
rt::Task<std::string> read_ytdlp_errors(engine::MediaHost& host, ChunkReader read)
{
    SiteErrorLines errors{host};
    auto const handle = [&errors](std::string_view line) { errors.handle_line(line); };
    co_await site_read_lines(read, handle);
    co_return errors.text();
}

}  // namespace zorv_core::media::site
