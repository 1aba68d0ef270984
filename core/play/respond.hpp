// What each route of the media service answers: which file a download is read from and how far
// it can be read, how an answer waits for bytes that have not arrived, the HLS playlists and
// segments, the pieces of a remux run's output, and the content types. The answers never touch a
// socket: the loopback server and the page's media scheme write the `Reply` out themselves.
//
//   PlayRequest request{.download_id = id, .route = route, .first = 0, .max_piece = PieceBytes};
//   Reply reply = co_await play::respond(manager, server, request, token.child());
//
// Every wait races `token`: a cancelled request (the client left, the play session ended) answers
// 499 at once. A file answer of a running download looks at the transfer's table every 10 ms while
// it waits, so it goes out within about 10 ms of its first bytes being written; everything else
// looks again every 80 ms.
#pragma once

#include "core/base/rt.hpp"
#include "core/engine/play_focus.hpp"
#include "core/engine/segments.hpp"
#include "core/play/state.hpp"
#include "platform/expected.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv_core::manager {
class PlayerSession;
}

namespace zorv_core::play {

// The largest piece of a file answer the loopback server asks for at once.
inline constexpr std::uint64_t LoopbackPieceBytes = 1'048'576;
// The one piece of a file answer the page's media scheme asks for.
inline constexpr std::uint64_t SchemePieceBytes = 2'097'152;
// No limit: the routes whose answer is complete in itself.
inline constexpr std::uint64_t NoPieceLimit = std::numeric_limits<std::uint64_t>::max();

// One request of either door, after its path and Range header were parsed.
struct PlayRequest {
    std::uint64_t download_id = 0;
    PlayRoute route{PlayRoute::File{}};
    std::uint64_t first = 0;            // the range's first byte, 0 without a range
    std::optional<std::uint64_t> last;  // the range's last byte (inclusive), when given
    std::uint64_t max_piece = NoPieceLimit;
    // The door sends the following pieces on the same connection as they arrive (the loopback
    // server): a file answer then goes out at once with the bytes there are, however few. A door
    // that answers once (the media scheme) waits a moment for a fuller piece instead.
    bool streamed = false;
};

// The answer of one request (one piece, for file routes). Waits while the bytes asked for are not
// there yet; `token` ends the wait with 499. Keeps no state between calls.
rt::Task<Reply> respond(std::shared_ptr<manager::PlayerSession> session, std::shared_ptr<PlayServer> server,
                        PlayRequest request, rt::CancelToken token);

// Where a file answer reads from; looked up again before each read, as a download moves on.
struct FileSource {
    // The file is complete.
    struct Finished {};
    // The running transfer's table, read under its lock.
    struct Live {
        segments::SharedTable rows;
    };
    // The stored ranges of a download that does not run, sorted by start.
    struct Ranges {
        std::vector<segments::Segment> rows;
    };
    // A site tool's output, written from the front; `finished`: it grows no more.
    struct Growing {
        bool finished = false;
    };

    std::optional<std::uint64_t> size;  // the length the file will have, when known
    std::filesystem::path path;
    using Availability = std::variant<Finished, Live, Ranges, Growing>;
    Availability availability{Finished{}};
    // The running transfer's record of positions read, with `Live` only (kept alive by its run).
    std::shared_ptr<engine::PlayFocus> focus;

    // Bytes readable without a gap from `offset`: up to the file's current length for `Finished`
    // and `Growing`, else the unbroken downloaded run over the rows.
    std::uint64_t available_from(std::uint64_t offset) const;
    // Complete, or a tool output that grows no more.
    bool finished() const;
};

// The walk of `available_from` over rows sorted by start (exposed for tables of cases).
std::uint64_t available_in_rows(std::vector<segments::Segment> const& rows, std::uint64_t offset);

// Not there yet: the download has no file to read so far.
struct NotReady {};
// Which file a download is read from: a source, not ready yet, or a status (404). Touches the
// file system and the store: call it on the blocking pool.
using Located = std::variant<FileSource, NotReady, std::uint16_t>;
Located locate_file(manager::PlayerSession& session, std::uint64_t download_id);

// Exactly `length` bytes at `offset` of the file (a file that ends earlier is an error), or the
// system's text. Blocking.
zorv::Expected<std::string> read_range(std::filesystem::path const& path, std::uint64_t offset, std::uint64_t length);
// The same into `out` (resized to `length`), so that a long body reuses one buffer.
zorv::Expected<void> read_range_into(std::string& out, std::filesystem::path const& path, std::uint64_t offset,
                                     std::uint64_t length);

// The content type of a download's file, always one of the table of `mime_for_name`: by the name
// (without ".zorvpart"), else the download's recorded MIME type when it is one of the table's
// (parameters and case aside), else "application/octet-stream".
std::string content_type(manager::PlayerSession& session, std::uint64_t download_id, std::filesystem::path const& path);

// The content type of a file name by its extension (a trailing ".part" is dropped first);
// "application/octet-stream" for anything unknown.
std::string_view mime_for_name(std::string_view file_name);

// The wanted length of a piece: at most `max_piece`, and for a range with an end at most
// end - first + 1 (saturating: an end of 2^64 - 1 asks for everything), 0 when the end lies
// before the first byte.
std::uint64_t wanted_length(std::uint64_t first, std::optional<std::uint64_t> last, std::uint64_t max_piece);

// Whether an answer of the `n` bytes on disk at `first`, of the `wanted`, waits a moment for more
// of a file still being written, when the door answers only once: a short piece would make the
// player ask again at once. Bytes
// that reach the end of the file (`total`) are all there is, so they go at once, as does
// anything of a finished file.
bool short_read_waits(std::uint64_t first, std::uint64_t n, std::uint64_t wanted, std::optional<std::uint64_t> total,
                      bool finished);

}  // namespace zorv_core::play
