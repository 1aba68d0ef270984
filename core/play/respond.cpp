// The route answers of the media service. A file answer tries again until its first bytes are
// there: each attempt finds the download's file again (part file, finished file, stored ranges)
// and reads only the unbroken run of bytes that is on disk from the asked position, so an answer
// follows a download as it grows. Between attempts on a running download it watches the
// transfer's table itself, which costs a lock and a short walk, rather than finding the file again.
#include "core/play/respond.hpp"

#include "core/base/await.hpp"
#include "core/base/local_names.hpp"
#include "core/base/text.hpp"
#include "core/manager/download_entry.hpp"
#include "core/manager/player_session.hpp"
#include "core/manager/run_resume.hpp"
#include "core/media/remux.hpp"
#include "core/play/feed.hpp"
#include "platform/files.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

namespace zorv_core::play {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds RespondPoll{80};
// How often a waiting file answer looks at a running transfer's table within one poll. The
// transfer gives no word when it writes; the look is a lock and a walk over a few rows, and the
// bytes at a seek's position arrive within 10 ms of the answer instead of 40 ms on average.
constexpr std::chrono::milliseconds RespondRowsLook{10};
constexpr std::chrono::seconds RespondTrackPatience{4};
constexpr std::uint64_t RespondShortReadBytes = 262'144;
constexpr std::chrono::milliseconds RespondShortReadPatience{250};
constexpr int RespondFailedReads = 6;
constexpr std::chrono::seconds RespondRemuxSilence{1};
constexpr std::size_t RespondRemuxBodyBytes = 2'097'152;

bool served_plain_file(fs::path const& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// The file's length on disk; 0 when it cannot be read.
std::uint64_t served_length_on_disk(fs::path const& path)
{
    std::error_code error;
    auto const size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
}

// Waits one poll; false when `token` was cancelled first (the answer is then 499).
rt::Task<bool> respond_poll_wait(clock::Clock& clock, rt::CancelToken token)
{
    if (token.cancelled()) co_return false;
    try {
        co_await clock.sleep(RespondPoll, token);
    } catch (boost::system::system_error const& error) {
        if (error.code() != boost::asio::error::operation_aborted) throw;
        co_return false;
    }
    co_return !token.cancelled();
}

// Waits one poll while the transfer's table shows no more than `seen` readable bytes at `first`;
// ends early once it does. False when `token` was cancelled first.
rt::Task<bool> respond_rows_wait(clock::Clock& clock, rt::CancelToken token, segments::SharedTable rows,
                                 std::uint64_t first, std::uint64_t seen)
{
    for (auto waited = std::chrono::milliseconds{0}; waited < RespondPoll; waited += RespondRowsLook) {
        if (token.cancelled()) co_return false;
        try {
            co_await clock.sleep(RespondRowsLook, token);
        } catch (boost::system::system_error const& error) {
            if (error.code() != boost::asio::error::operation_aborted) throw;
            co_return false;
        }
        if (token.cancelled()) co_return false;
        std::lock_guard lock{rows->mutex};
        if (available_in_rows(rows->table.list, first) > seen) break;
    }
    co_return !token.cancelled();
}

// What one attempt of a file answer sees, gathered on the blocking pool.
struct RespondFileLook {
    Located located;
    std::optional<std::uint64_t> total;  // with a source: the known total length
    std::uint64_t available = 0;         // with a source: readable bytes from the first one
};

// Where a file answer reads: the download's file, or (with `track`) the output file of that kind
// of a video-page download.
Located locate_source(manager::PlayerSession& session, PlayServer const& server, std::uint64_t download_id,
                      std::optional<TrackKind> track)
{
    if (!track) return locate_file(session, download_id);
    auto const feed = live_feed(session, server, download_id);
    if (!feed) return std::uint16_t{404};
    auto output = site_output_file(*feed, track_kind_name(*track));
    if (!output) return NotReady{};
    return FileSource{.size = output->size,
                      .path = std::move(output->path),
                      .availability = FileSource::Growing{output->finished},
                      .focus = {}};
}

rt::Task<Reply> answer_file(std::shared_ptr<manager::PlayerSession> session, std::shared_ptr<PlayServer> server,
                            PlayRequest request, std::optional<TrackKind> track, rt::CancelToken token)
{
    auto& clock = session->clock();
    auto const started = clock.now();
    std::optional<clock::Clock::time_point> short_since;
    int failures = 0;
    auto const wanted = wanted_length(request.first, request.last, request.max_piece);
    while (true) {
        std::uint64_t n = 0;
        segments::SharedTable rows;  // a running transfer's table, watched while this answer waits
        auto look_job = [session, server, id = request.download_id, first = request.first, track] {
            RespondFileLook look{locate_source(*session, *server, id, track), std::nullopt, 0};
            if (auto* source = std::get_if<FileSource>(&look.located)) {
                if (source->finished()) {
                    look.total = source->size ? *source->size : served_length_on_disk(source->path);
                } else {
                    look.total = source->size;
                }
                look.available = source->available_from(first);
            }
            return look;
        };
        auto look = co_await rt::blocking(std::move(look_job));
        if (auto const* status = std::get_if<std::uint16_t>(&look.located)) co_return Reply::status_text(*status);
        if (auto* source = std::get_if<FileSource>(&look.located)) {
            if (look.total && request.first >= *look.total) {
                auto reply = Reply::status_text(416);
                reply.size = ReplySize::of_total(*look.total);
                co_return reply;
            }
            // Nothing is asked for (a range ending before its start): the empty answer at once,
            // also while the file grows.
            if (wanted == 0) co_return Reply::status_text(200);
            n = std::min(wanted, look.available);
            if (auto const* live = std::get_if<FileSource::Live>(&source->availability)) rows = live->rows;
            bool const finished = source->finished();
            bool ready = true;
            if (track && !look.total && clock.now() - started < RespondTrackPatience) {
                // A tool output whose size is not reported yet: give the tool a moment to say it,
                // so that the player learns the length from the first answer.
                ready = false;
            } else if (n == 0) {
                if (finished) co_return Reply::status_text(200);
                ready = false;
            } else if (!request.streamed && short_read_waits(request.first, n, wanted, look.total, finished)) {
                ready = short_since && clock.now() - *short_since >= RespondShortReadPatience;
            }
            // The transfer fetches where readers wait before anything else.
            if (source->focus) {
                source->focus->touch(request.first,
                                     ready ? engine::PlayFocus::Read::Served : engine::PlayFocus::Read::Waiting);
            }
            if (ready) {
                auto read_job = [path = source->path, first = request.first, n] { return read_range(path, first, n); };
                auto bytes = co_await rt::blocking(std::move(read_job));
                if (bytes) {
                    Reply reply;
                    reply.status = 206;
                    reply.content_type = content_type(*session, request.download_id, source->path);
                    reply.body = std::move(*bytes);
                    reply.first = request.first;
                    reply.last = request.first + n - 1;
                    reply.size = look.total ? ReplySize::of_total(*look.total) : ReplySize::open();
                    co_return reply;
                }
                if (failures == RespondFailedReads) co_return Reply::status_text(500);
                ++failures;
            }
        }
        if (n > 0 && !short_since) short_since = clock.now();
        bool const waited = rows ? co_await respond_rows_wait(clock, token, std::move(rows), request.first, n)
                                 : co_await respond_poll_wait(clock, token);
        if (!waited) co_return Reply::status_text(499);
    }
}

// The first track of `kind` among the feed's tracks.
std::optional<engine::StreamTrack> first_track_of_kind(std::vector<engine::StreamTrack> const& tracks, TrackKind kind)
{
    auto const name = track_kind_name(kind);
    for (auto const& track : tracks) {
        if (track.kind == name) return track;
    }
    return std::nullopt;
}

// What one attempt at a segment found: an answer, or nothing yet.
struct RespondSegmentLook {
    std::optional<Reply> reply;
};

// The body of a segment stays in its file (a SegmentBase track is one segment holding the whole
// video): the doors stream it.
Reply served_segment_reply(fs::path path, std::uint64_t offset, std::uint64_t length)
{
    auto reply = Reply::with_body("application/octet-stream", {});
    reply.file = FileSpan{std::move(path), offset, length};
    if (length > 0) reply.last = length - 1;
    return reply;
}

RespondSegmentLook look_at_served_segment(manager::PlayerSession& session, PlayServer const& server,
                                          std::uint64_t download_id, TrackKind kind, std::uint64_t number)
{
    auto const feed = live_feed(session, server, download_id);
    if (!feed) return {Reply::status_text(404)};
    auto const track = first_track_of_kind(feed->tracks(), kind);
    if (!track || number >= track->segments.size()) return {Reply::status_text(404)};
    auto const& segment = track->segments[number];
    if (segment.range) {
        auto const [offset, length] = *segment.range;
        auto const output = site_output_file(*feed, track_kind_name(kind));
        if (!output) return {};
        if (offset > std::numeric_limits<std::uint64_t>::max() - length) return {};  // never there
        if (served_length_on_disk(output->path) < offset + length) return {};
        return {served_segment_reply(output->path, offset, length)};
    }
    if (!segment.init) feed->set_wanted_position(segment.start);
    if (!served_plain_file(segment.path)) return {};
    return {served_segment_reply(segment.path, 0, served_length_on_disk(segment.path))};
}

rt::Task<Reply> answer_segment(std::shared_ptr<manager::PlayerSession> session, std::shared_ptr<PlayServer> server,
                               std::uint64_t download_id, TrackKind kind, std::uint64_t number, rt::CancelToken token)
{
    while (true) {
        auto job = [session, server, download_id, kind, number] {
            return look_at_served_segment(*session, *server, download_id, kind, number);
        };
        auto look = co_await rt::blocking(std::move(job));
        if (look.reply) co_return std::move(*look.reply);
        if (!co_await respond_poll_wait(session->clock(), token)) co_return Reply::status_text(499);
    }
}

Reply answer_playlist(manager::PlayerSession& session, PlayServer const& server, std::uint64_t download_id,
                      std::optional<TrackKind> kind)
{
    auto const feed = live_feed(session, server, download_id);
    if (!feed) return Reply::status_text(404);
    auto const tracks = feed->tracks();
    if (!kind) {
        if (tracks.empty()) return Reply::status_text(404);
        return Reply::with_body("application/vnd.apple.mpegurl", master_playlist(tracks));
    }
    auto const track = first_track_of_kind(tracks, *kind);
    if (!track) return Reply::status_text(404);
    return Reply::with_body("application/vnd.apple.mpegurl", media_playlist(*track));
}

// One piece of a remux run's output: what has come, up to 2 MiB without waiting for more.
rt::Task<Reply> answer_remux(std::shared_ptr<manager::PlayerSession> session, std::shared_ptr<PlayServer> server,
                             std::uint64_t download_id, std::uint64_t run_number, rt::CancelToken token)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto run = server->find_session(download_id);
    if (!run || run->id != run_number) co_return Reply::status_text(404);
    if (token.cancelled()) co_return Reply::status_text(499);

    // The holder answers within a second (or at once when cancelled), so this wait is short.
    auto hold = co_await run->output_lock.lock();
    if (token.cancelled()) co_return Reply::status_text(499);

    auto const ended = [&run] {
        run->output->close();  // every later request then finds the end at once
        return Reply::status_text(run->error() ? 500 : 416);
    };
    auto receive = run->output->async_receive(rt::Await);
    auto silence = session->clock().sleep(RespondRemuxSilence);
    auto stop = rt::until_cancelled(token);
    auto raced = co_await (std::move(receive) || std::move(silence) || std::move(stop));
    if (raced.index() == 1) co_return Reply::status_text(204);
    if (raced.index() == 2) co_return Reply::status_text(499);
    auto [failure, chunk] = std::move(std::get<0>(raced));
    if (failure || chunk.empty()) co_return ended();

    std::string body = std::move(chunk);
    while (body.size() < RespondRemuxBodyBytes) {
        std::optional<std::string> next;
        bool const taken = run->output->try_receive([&next](boost::system::error_code error, std::string more) {
            if (!error) next = std::move(more);
        });
        if (!taken) break;
        if (!next || next->empty()) {
            run->output->close();  // the end: answered next time
            break;
        }
        body += *next;
    }
    co_return Reply::with_body("video/mp4", std::move(body));
}

}  // namespace

bool short_read_waits(std::uint64_t first, std::uint64_t n, std::uint64_t wanted, std::optional<std::uint64_t> total,
                      bool finished)
{
    if (finished) return false;
    // An index at the end of the file is read there before anything plays.
    if (total && first <= *total && n >= *total - first) return false;
    return n < std::min(wanted, RespondShortReadBytes);
}

std::uint64_t wanted_length(std::uint64_t first, std::optional<std::uint64_t> last, std::uint64_t max_piece)
{
    if (!last) return max_piece;
    if (*last < first) return 0;
    auto const span = *last - first;  // one less than the length; may be 2^64 - 1
    return span >= max_piece ? max_piece : std::min(max_piece, span + 1);
}

std::uint64_t available_in_rows(std::vector<segments::Segment> const& rows, std::uint64_t offset)
{
    auto p = offset;
    for (auto const& row : rows) {
        if (!row.end) {
            if (row.start <= p) p = std::max(p, row.frontier());
            break;
        }
        if (*row.end < p) continue;
        if (row.start > p) break;
        auto const reach = row.frontier();
        if (p >= reach) break;
        p = reach;
        if (*row.end - row.start >= row.downloaded) break;  // not complete: end + 1 > reach
    }
    return p - offset;
}

bool FileSource::finished() const
{
    if (std::holds_alternative<Finished>(availability)) return true;
    if (auto const* growing = std::get_if<Growing>(&availability)) return growing->finished;
    return false;
}

std::uint64_t FileSource::available_from(std::uint64_t offset) const
{
    if (std::holds_alternative<Finished>(availability) || std::holds_alternative<Growing>(availability)) {
        auto const length = served_length_on_disk(path);
        return offset >= length ? 0 : length - offset;
    }
    if (auto const* live = std::get_if<Live>(&availability)) {
        if (!live->rows) return 0;
        std::lock_guard lock{live->rows->mutex};
        return available_in_rows(live->rows->table.list, offset);
    }
    return available_in_rows(std::get<Ranges>(availability).rows, offset);
}

Located locate_file(manager::PlayerSession& session, std::uint64_t download_id)
{
    std::optional<store::DownloadRecord> record;
    std::shared_ptr<engine::DownloadRun> run;
    session.with_entry(download_id, [&](manager::DownloadEntry const& entry) {
        record = entry.record;
        run = entry.run;
    });
    if (!record) return std::uint16_t{404};

    auto const final_path = fs::path{record->save_dir} / record->file_name;
    if (!run && record->status == store::DownloadStatus::completed) {
        if (!served_plain_file(final_path)) return std::uint16_t{404};
        return FileSource{
            .size = std::nullopt, .path = final_path, .availability = FileSource::Finished{}, .focus = {}};
    }
    std::optional<fs::path> part;
    if (record->temp_path && served_plain_file(*record->temp_path)) part = fs::path{*record->temp_path};

    if (run) {
        auto rows = run->play_focus.table();
        if (!rows) return NotReady{};
        if (!part) {
            if (served_plain_file(final_path)) {
                return FileSource{
                    .size = std::nullopt, .path = final_path, .availability = FileSource::Finished{}, .focus = {}};
            }
            return NotReady{};
        }
        std::optional<std::uint64_t> size;
        {
            std::lock_guard lock{run->progress_mutex};
            size = run->progress.size;
        }
        if (!size) size = record->size;
        // The focus lives in the run, which the pointer keeps alive.
        std::shared_ptr<engine::PlayFocus> focus{run, &run->play_focus};
        return FileSource{
            .size = size, .path = *part, .availability = FileSource::Live{std::move(rows)}, .focus = std::move(focus)};
    }
    if (!part) return NotReady{};
    auto stored = session.saved_ranges(download_id);
    return FileSource{.size = record->size,
                      .path = *part,
                      .availability = FileSource::Ranges{manager::sorted_segment_rows(stored)},
                      .focus = {}};
}

zorv::Expected<void> read_range_into(std::string& out, fs::path const& path, std::uint64_t offset, std::uint64_t length)
{
    auto file = zorv_platform::File::open(path);
    if (!file) return zorv::unexpected(std::move(file.error()));
    out.resize(static_cast<std::size_t>(length));
    std::size_t done = 0;
    while (done < out.size()) {
        auto const span = std::span<std::byte>{reinterpret_cast<std::byte*>(out.data()) + done, out.size() - done};
        auto read = file->read_at(span, offset + done);
        if (!read) return zorv::unexpected(std::move(read.error()));
        if (*read == 0) return zorv::unexpected(std::string{"the file ended before the bytes asked for"});
        done += *read;
    }
    return {};
}

zorv::Expected<std::string> read_range(fs::path const& path, std::uint64_t offset, std::uint64_t length)
{
    std::string bytes;
    if (auto read = read_range_into(bytes, path, offset, length); !read)
        return zorv::unexpected(std::move(read).error());
    return bytes;
}

namespace {

struct MimeRow {
    std::string_view extension;
    std::string_view type;
};
constexpr MimeRow MediaTypes[] = {
    {"ts", "video/mp2t"},       {"m2ts", "video/mp2t"},      {"mp4", "video/mp4"},       {"m4v", "video/mp4"},
    {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"}, {"wmv", "video/x-ms-wmv"},
    {"flv", "video/x-flv"},     {"mpg", "video/mpeg"},       {"mpeg", "video/mpeg"},     {"3gp", "video/3gpp"},
    {"ogv", "video/ogg"},       {"webm", "video/webm"},      {"mp3", "audio/mpeg"},      {"m4a", "audio/mp4"},
    {"m4b", "audio/mp4"},       {"aac", "audio/aac"},        {"ogg", "audio/ogg"},       {"oga", "audio/ogg"},
    {"wav", "audio/wav"},       {"wma", "audio/x-ms-wma"},   {"opus", "audio/opus"},     {"flac", "audio/flac"},
    {"weba", "audio/webm"},
};

}  // namespace

std::string_view mime_for_name(std::string_view file_name)
{
    if (file_name.ends_with(".part")) file_name.remove_suffix(5);
    auto const extension = local_names::file_extension(file_name);
    for (auto const& row : MediaTypes) {
        if (row.extension == extension) return row.type;
    }
    return "application/octet-stream";
}

std::string content_type(manager::PlayerSession& session, std::uint64_t download_id, fs::path const& path)
{
    std::string_view name = path.native();
    if (name.ends_with(".zorvpart")) name.remove_suffix(9);
    auto const type = mime_for_name(name);
    if (type != "application/octet-stream") return std::string{type};
    // The type the download's server sent is only a hint towards a row of the table: a server
    // that calls its bytes a page (or anything else) gets them served as plain bytes.
    std::optional<std::string> recorded;
    session.with_entry(download_id, [&](manager::DownloadEntry const& entry) { recorded = entry.record.mime; });
    if (recorded) {
        auto const hint = text::ascii_lower(text::trim_spaces(recorded->substr(0, recorded->find(';'))));
        for (auto const& row : MediaTypes) {
            if (row.type == hint) return std::string{row.type};
        }
    }
    return std::string{type};
}

rt::Task<Reply> respond(std::shared_ptr<manager::PlayerSession> session, std::shared_ptr<PlayServer> server,
                        PlayRequest request, rt::CancelToken token)
{
    if (!session || !server) co_return Reply::status_text(404);
    auto const& route = request.route.value;
    if (std::holds_alternative<PlayRoute::File>(route)) {
        co_return co_await answer_file(std::move(session), std::move(server), request, std::nullopt, std::move(token));
    }
    if (auto const* track = std::get_if<PlayRoute::Track>(&route)) {
        auto const kind = track->kind;
        co_return co_await answer_file(std::move(session), std::move(server), request, kind, std::move(token));
    }
    if (std::holds_alternative<PlayRoute::HlsMaster>(route)) {
        co_return answer_playlist(*session, *server, request.download_id, std::nullopt);
    }
    if (auto const* playlist = std::get_if<PlayRoute::HlsPlaylist>(&route)) {
        co_return answer_playlist(*session, *server, request.download_id, playlist->kind);
    }
    if (auto const* segment = std::get_if<PlayRoute::HlsSegment>(&route)) {
        auto const kind = segment->kind;
        auto const number = segment->number;
        co_return co_await answer_segment(std::move(session), std::move(server), request.download_id, kind, number,
                                          std::move(token));
    }
    if (auto const* remux = std::get_if<PlayRoute::Remux>(&route)) {
        co_return co_await answer_remux(std::move(session), std::move(server), request.download_id, remux->run,
                                        std::move(token));
    }
    co_return Reply::status_text(404);
}

}  // namespace zorv_core::play
