// The player's shared state: the play sessions, the ready table and the loopback server's cell,
// with the parsers of request paths and byte ranges and the record every answer is handed back in.
// Both doors of the media service (the loopback server and the page's media scheme) turn a request
// into a download id, a route and a range the same way, and write the same `Reply`.
#pragma once

#include "core/base/cancel.hpp"
#include "core/base/rt.hpp"
#include "platform/expected.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorv_core::engine {
class LiveFeed;
}
namespace zorv_core::manager {
class PlayerSession;
}
namespace zorv_core::media::remux {
class RemuxRun;
}

namespace zorv_core::play {

// "video" or "audio" in a route.
enum class TrackKind { Video, Audio };
std::string_view track_kind_name(TrackKind kind);

// What a request asks for, after "<download id>/".
struct PlayRoute {
    struct File {};  // "file", optionally "/<name>" (never read back)
    struct Track {   // "track/<kind>"
        TrackKind kind;
    };
    struct HlsMaster {};  // "hls/master.m3u8"
    struct HlsPlaylist {  // "hls/<kind>.m3u8"
        TrackKind kind;
    };
    struct HlsSegment {  // "hls/<kind>/<n>"
        TrackKind kind;
        std::uint64_t number;
    };
    struct Remux {  // "remux/<run>"
        std::uint64_t run;
    };
    std::variant<File, Track, HlsMaster, HlsPlaylist, HlsSegment, Remux> value;

    // The download id and the route of a request path (without the loopback server's token).
    static std::optional<std::pair<std::uint64_t, PlayRoute>> parse(std::string_view path);
};

// One byte range of a Range header; `last` is inclusive, absent for an open range.
struct RangeRequest {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};

// A single "bytes=first-[last]" range; anything else (suffixes, lists, other units) is none, and
// such a request gets the whole resource, as though it named no range.
std::optional<RangeRequest> parse_range_header(std::string_view value);

// How the body of a `Reply` relates to the whole resource.
struct ReplySize {
    enum class Kind {
        Open,   // a piece of a file that is still growing to an unknown size
        Total,  // a piece of a file of `total` bytes
        Whole,  // the body is the complete answer
    };
    Kind kind = Kind::Whole;
    std::uint64_t total = 0;  // with Total

    static ReplySize open() { return {Kind::Open, 0}; }
    static ReplySize of_total(std::uint64_t n) { return {Kind::Total, n}; }
    static ReplySize whole() { return {Kind::Whole, 0}; }
};

// A body that stays in its file: the doors stream `length` bytes from `offset` instead of holding
// them (a segment file may be a whole video).
struct FileSpan {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// One answer of a route, for either door to write out.
struct Reply {
    std::uint64_t first = 0;  // offset of the body's first byte within the resource
    std::uint64_t last = 0;   // offset of its last byte
    ReplySize size;
    std::string content_type;
    std::string body;              // the bytes, unless `file` is set
    std::optional<FileSpan> file;  // the bytes, left in their file
    std::uint16_t status = 200;

    // `status`, "text/plain", no body.
    static Reply status_text(std::uint16_t status);
    // 200 with the given bytes.
    static Reply with_body(std::string content_type, std::string bytes);
};

// One download's play session: the player window is open.
struct PlaySession {
    rt::CancelToken token;                                   // requests work under its children
    std::shared_ptr<engine::LiveFeed> feed;                  // a finished run's media, handed over
    std::shared_ptr<zorv_core::media::remux::RemuxRun> run;  // the current remux run
    std::vector<rt::CancelToken> work;                       // other work to cancel with the session
    // The probe started as the window opened, for the page's first probe request: the answer's
    // JSON or the failure's text; nullopt when the download was no file to probe then.
    std::optional<rt::JoinHandle<std::optional<zorv::Expected<std::string>>>> opening_probe;
};

// The ready check's memory of one download.
enum class TailState { NotNeeded, Needed, Unknown };
struct ReadyState {
    std::optional<double> duration;  // found by ffprobe
    TailState tail = TailState::Unknown;
    std::uint64_t tail_offset = 0;  // where the media data ends and the index begins
    std::uint64_t probed_at = 0;    // contiguous bytes when last probed; 0: never
    bool announced = false;         // announced, or the player was opened
    bool probing = false;           // a probe runs
};

// The player's state, one per program, made beside the manager and living as long as it.
class PlayServer : public std::enable_shared_from_this<PlayServer> {
public:
    PlayServer();
    ~PlayServer();
    PlayServer(PlayServer const&) = delete;
    PlayServer& operator=(PlayServer const&) = delete;

    // 48 lower-case hexadecimal digits: every loopback request path begins "/<token>/".
    std::string const token;

    // ---- Sessions (one lock, one look-up per call, never held across a wait) --------------

    // Inserts a session with a new token unless the download has one; true when inserted.
    bool open_session(std::uint64_t download_id);
    bool has_session(std::uint64_t download_id) const;
    // The session's token, else a fresh token that belongs to nothing (nothing is inserted).
    rt::CancelToken session(std::uint64_t download_id) const;
    // The session's current remux run, if any.
    std::shared_ptr<zorv_core::media::remux::RemuxRun> find_session(std::uint64_t download_id) const;
    // The session's handed-over feed, if any.
    std::shared_ptr<engine::LiveFeed> session_feed(std::uint64_t download_id) const;
    // Makes `run` the session's current run and cancels the one it replaces; without a session
    // the new run is cancelled at once.
    void set_current_run(std::uint64_t download_id, std::shared_ptr<zorv_core::media::remux::RemuxRun> run);
    // A finished run's feed goes to an open session; without one it is let go.
    void set_feed(std::uint64_t download_id, std::shared_ptr<engine::LiveFeed> feed);
    // Adds work that ends with the session; cancelled at once without a session.
    void add_work(std::uint64_t download_id, rt::CancelToken work);
    // The probe started as the window opened; without a session it is cancelled at once.
    void set_opening_probe(std::uint64_t download_id, rt::JoinHandle<std::optional<zorv::Expected<std::string>>> probe);
    // Takes that probe, once.
    std::optional<rt::JoinHandle<std::optional<zorv::Expected<std::string>>>> take_opening_probe(
        std::uint64_t download_id);
    // Removes the session and gives it (its tokens not yet cancelled).
    std::optional<PlaySession> take_session(std::uint64_t download_id);

    // ---- Ready table -------------------------------------------------------------------------

    // Runs `change` on the download's entry (made when missing) under the table's lock.
    template <class F>
    decltype(auto) with_ready(std::uint64_t download_id, F&& change)
    {
        std::lock_guard lock{ready_mutex_};
        return std::forward<F>(change)(ready_[download_id]);
    }

    // ---- Remux runs --------------------------------------------------------------------------

    // 1, 2, 3, ...
    std::uint64_t next_remux_run();

    // ---- Loopback server ---------------------------------------------------------------------

    // The running server's address, starting it first (one starter at a time); none when it
    // cannot start.
    rt::Task<std::optional<boost::asio::ip::tcp::endpoint>> ensure_started();
    // The address once started, without starting it.
    std::optional<boost::asio::ip::tcp::endpoint> address() const;
    // The manager whose downloads the server answers for, given once it has opened (the server
    // is made before it); until then every request is answered 404.
    void set_manager(std::weak_ptr<manager::PlayerSession> session);
    // The origin of the program's own pages, the only one allowed to read the server's answers
    // from a script (the player page falls back to this server when its scheme fails); until it
    // is given, no origin is.
    void set_page_origin(std::string origin);
    std::string page_origin() const;

    struct Listener;  // the server's own state (server.cpp)

private:
    mutable std::mutex sessions_mutex_;
    std::map<std::uint64_t, PlaySession> sessions_;  // guarded by sessions_mutex_

    std::mutex ready_mutex_;
    std::map<std::uint64_t, ReadyState> ready_;  // guarded by ready_mutex_

    std::mutex runs_mutex_;
    std::uint64_t last_run_ = 0;  // guarded by runs_mutex_

    static std::shared_ptr<Listener> make_listener();
    std::shared_ptr<Listener> listener_ = make_listener();
};

}  // namespace zorv_core::play
