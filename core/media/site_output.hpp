// One download by the video-site tool: the arguments that make it print machine-readable marker
// lines, and the readers of its two output streams.
//
//   auto args = site::ytdlp_download_args(options, player_watching);
//   site::SiteOutputReader reader{{.host = &host, .feed = feed, ...}};
//   co_await site::read_ytdlp_output(reader, read_out, stop);   // progress, stage, formats, feed
//   auto errors = co_await site::read_ytdlp_errors(host, read_err);
//   reader.final_file(); reader.live();
//
// The marker lines (the arguments ask for them; the reader reads exactly these):
//   "ZORVP {status} {downloaded} {total} {estimated total} {format id}"  at every progress report
//   "ZORVREQ {format id[+format id...]}"                                  before the download
//   "ZORVFILE {final path}"                                               once the file is in place
//   "ZORVLIVE {live flag}"                                                before processing
// The tool writes "NA" for a field it does not know.
//
// Bounds: a line is cut at `MaxLineBytes` (the rest up to its line feed is dropped), so one
// endless line cannot grow memory; the error reader keeps at most `KeptErrorLines` lines. The
// readers end with the stream or the cancellation, whichever comes first.
#pragma once

#include "core/base/cancel.hpp"
#include "core/base/rt.hpp"
#include "core/engine/download_run.hpp"
#include "core/engine/sink.hpp"
#include "core/media/site_info.hpp"
#include "platform/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::media::site {

// Everything one download run of the tool is given; the site task fills it once.
struct YtdlpDownloadOptions {
    std::optional<std::uint64_t> speed_limit{};    // bytes per second; none or 0: unlimited
    std::optional<std::uint64_t> expected_size{};  // the size the download knew before the run
    std::string address{};                         // the page
    std::filesystem::path ytdlp_path{};            // the tool found for this run
    std::filesystem::path base_path{};             // the target without its extension
    std::filesystem::path work_dir{};              // the target followed by ".zorvpart.d"
    std::optional<std::filesystem::path> ffmpeg_path{};
    std::optional<std::string> quality{};  // the chosen variant id; "h{digits}" limits the height
    std::uint32_t retries = 3;
    std::uint32_t fragments = 1;  // fetched at once; 0 counts as 1, at most 16
    bool audio_only = false;
};

// ---------------------------------------------------------------------------------------------
// Arguments.

// "h" then an unsigned 32-bit decimal (one leading "+" allowed); none for anything else.
std::optional<std::uint32_t> height_limit(std::optional<std::string_view> quality);
// The format choice: audio only, else video and audio merged by ffmpeg (audio first when a player
// watches, so that the player gets sound early), else the best single file with both.
std::vector<std::string> ytdlp_format_args(std::optional<std::string_view> quality, bool audio_only, bool have_ffmpeg,
                                           bool player_watching);
// The whole download list: the marker lines, retries, yt-dlp's own downloaders for every
// protocol, formats fetched apart when they cannot be merged (yt-dlp never has an ffmpeg; we merge
// them when `ffmpeg_path` names ours), folders and output name, the format choice and the
// optional rate limit. The page (or the saved document) and the common arguments of every run
// are not part of it.
std::vector<std::string> ytdlp_download_args(YtdlpDownloadOptions const& options, bool player_watching);

// ---------------------------------------------------------------------------------------------
// Standard output, one line at a time.

// One "ZORVP" line.
struct SiteProgressLine {
    std::optional<std::uint64_t> total{};  // the total, else the estimated total
    std::string format_id{};               // empty when the line has no fifth field
    std::uint64_t downloaded = 0;
    bool finished = false;

    bool operator==(SiteProgressLine const&) const = default;
};

// The line read as a progress line; none when it is not one.
std::optional<SiteProgressLine> parse_progress_line(std::string_view line);

// What the outputs of one run have reported so far.
struct SiteProgressState {
    std::optional<std::uint64_t> expected_size{};
    FormatTable formats{};
    std::uint64_t requested = 0;  // formats named by the "ZORVREQ" line; 0 before it
    // Their ids in order, the first `MaxRequestedIds`; the page chose them, so they are matched
    // against the names in the folder, never joined into a path.
    std::vector<std::string> requested_ids{};

    // Merges one line: downloaded bytes never go down, a known total replaces the old one, the
    // finished mark never clears.
    void record(SiteProgressLine const& line);
    // The number of non-empty "+"-separated ids of `list`, and the ids.
    void set_requested(std::string_view list);
    // The sum of the known totals once every expected output has one; before that at least the
    // expected size; none when nothing is known.
    std::optional<std::uint64_t> total() const;
    std::uint64_t downloaded() const;
    std::optional<std::string_view> stage() const;
};

// A "ZORVREQ" list as outputs for the player: one per "+"-separated id (empty ids too), "audio"
// for audio only and for the first of exactly two, else "video"; none finished, no size.
std::vector<zorv_core::engine::SiteStreamFile> requested_files(std::string_view list, bool audio_only);

// The player's view of a new "ZORVREQ" list: the outputs, then where they appear (`work_dir` and
// the stem `output_name`), each under the feed's own lock.
void publish_requested_files(zorv_core::engine::LiveFeed& feed, std::string_view list, bool audio_only,
                             std::filesystem::path const& work_dir, std::string output_name);
// One progress line's news for the player: the output's size when known, its finished mark.
void update_requested_file(zorv_core::engine::LiveFeed& feed, SiteProgressLine const& line);

// The reader of one run's standard output: the results and the places it writes to.
class SiteOutputReader {
public:
    struct Setup {
        zorv_core::engine::MediaHost* host = nullptr;  // progress and log; required
        // The player's feed when a player watches the download; else null.
        std::shared_ptr<zorv_core::engine::LiveFeed> feed{};
        std::optional<std::uint64_t> expected_size{};
        std::filesystem::path base_path{};
        std::filesystem::path work_dir{};
        bool audio_only = false;
    };

    explicit SiteOutputReader(Setup setup);

    // Acts on one line, line feed and carriage returns at its end already removed or not.
    void handle_line(std::string_view line);

    SiteProgressState const& state() const { return state_; }
    // The last path the tool announced, made absolute against the target's folder.
    std::optional<std::filesystem::path> const& final_file() const { return final_file_; }
    // The tool said the video is live; once set it stays set.
    bool live() const { return live_; }

private:
    Setup setup_;
    std::optional<std::filesystem::path> home_;  // the target's folder, when it has one
    SiteProgressState state_;
    std::optional<std::filesystem::path> final_file_;
    bool live_ = false;
};

// The longest line kept; the rest of a longer line is dropped.
inline constexpr std::size_t MaxLineBytes = 65'536;
// The error lines kept for the failure text.
inline constexpr std::size_t KeptErrorLines = 40;
// The format ids of a "ZORVREQ" line kept by name (video and audio are two).
inline constexpr std::size_t MaxRequestedIds = 8;

// Reads up to `buffer.size()` bytes of one output stream; 0 means the stream ended.
using ChunkReader = std::function<zorv_core::rt::Task<zorv::Expected<std::size_t>>(std::span<char> buffer)>;

// Splits a byte stream into lines: each complete line, without its trailing CR and LF, with
// invalid UTF-8 replaced. A line longer than `MaxLineBytes` is cut there.
class LineSplitter {
public:
    // Appends `bytes` and hands each line they complete to `line`.
    void feed(std::string_view bytes, std::function<void(std::string_view)> const& line);
    // Hands the unfinished last line (if any) to `line`.
    void finish(std::function<void(std::string_view)> const& line);

private:
    std::string pending_;
    bool cutting_ = false;  // dropping the rest of an overlong line
};

// Reads standard output to its end, a read failure (taken as the end) or the cancellation of
// `stop`, handing each line to `reader`.
zorv_core::rt::Task<> read_ytdlp_output(SiteOutputReader& reader, ChunkReader read, zorv_core::rt::CancelToken stop);

// The error lines: each non-blank one goes to the log as "yt-dlp: {line}" and is kept (the
// last `KeptErrorLines`).
class SiteErrorLines {
public:
    explicit SiteErrorLines(zorv_core::engine::MediaHost& host) : host_{host} {}
    void handle_line(std::string_view line);
    // The kept lines joined by line feeds.
    std::string text() const;

private:
    zorv_core::engine::MediaHost& host_;
    std::deque<std::string> lines_;
};

// Reads the error output to its end or a read failure; returns the kept lines joined by line feeds.
zorv_core::rt::Task<std::string> read_ytdlp_errors(zorv_core::engine::MediaHost& host, ChunkReader read);

}  // namespace zorv_core::media::site
