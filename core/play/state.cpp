// The player's state (sessions, ready table, run counter) and the parsers both doors share.
//
// The session table's lock is held for one look-up or change and never across a wait. Whatever a
// change lets go of (a replaced run, a feed that keeps a whole download run alive) is released
// after the lock, so that no destructor runs under it.
#include "core/play/state.hpp"

#include "core/base/text.hpp"
#include "core/engine/download_run.hpp"
#include "core/media/remux.hpp"

#include <charconv>

namespace zorv_core::play {

namespace {

// The number of a path segment or a range bound: an optional "+", then decimal digits only, the
// value within 64 bits. "-", a lone "+", an empty text and anything else are refused.
std::optional<std::uint64_t> parse_play_number(std::string_view text)
{
    // Only one "+" is dropped. "+5" gives 5, while "++5" fails because from_chars itself accepts
    // no plus sign.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto const* const end = text.data() + text.size();
    auto const [stop, error] = std::from_chars(text.data(), end, value);
    // Both tests are needed: "18446744073709551616" is one past the largest value and sets the
    // error, while "12a" reads as 12 without an error but stops before the end.
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

// The match is exact and case-sensitive, so "Video" is refused.
std::optional<TrackKind> parse_track_kind(std::string_view text)
{
    if (text == "video") return TrackKind::Video;
    if (text == "audio") return TrackKind::Audio;
    return std::nullopt;
}

// Splits off the text before the next "/"; `rest` keeps what follows it, or none when there was
// no "/" at all.
struct PathStep {
    std::string_view segment;
    std::optional<std::string_view> rest;
};
PathStep next_path_segment(std::string_view text)
{
    // "a/b" gives "a" with rest "b", "a/" gives "a" with an empty rest, and "a" gives no rest.
    // Both parts are views into the caller's text and live only as long as it does.
    auto const slash = text.find('/');
    if (slash == std::string_view::npos) {
        return {text, std::nullopt};
    }
    return {text.substr(0, slash), text.substr(slash + 1)};
}

bool is_range_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_range_text(std::string_view text)
{
    while (!text.empty() && is_range_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_range_space(text.back())) text.remove_suffix(1);
    return text;
}

// Takes what follows "hls/": "master.m3u8", a track's playlist such as "video.m3u8", or a track's
// numbered segment such as "audio/12".
std::optional<PlayRoute> parse_hls_route(std::string_view rest)
{
    auto const [name, after] = next_path_segment(rest);
    // Tested before the general ending, which the master's name also has: there "master" would be
    // looked up as a track and refused.
    if (name == "master.m3u8") {
        return PlayRoute{PlayRoute::HlsMaster{}};
    }
    constexpr std::string_view Playlist = ".m3u8";
    if (name.ends_with(Playlist)) {
        if (auto kind = parse_track_kind(name.substr(0, name.size() - Playlist.size()))) {
            return PlayRoute{PlayRoute::HlsPlaylist{*kind}};
        }
        return std::nullopt;
    }
    auto const kind = parse_track_kind(name);
    // A bare "video" names no segment, so the track needs a further path part.
    if (!kind || !after) {
        return std::nullopt;
    }
    // The segment is digits only: "video/12.ts" is refused, while "video/12/x" still gives 12
    // because later parts are not looked at.
    auto const number = parse_play_number(next_path_segment(*after).segment);
    if (!number) {
        return std::nullopt;
    }
    return PlayRoute{PlayRoute::HlsSegment{*kind, *number}};
}

}  // namespace

// The inverse of parse_track_kind, so a path built from this name parses back to the same kind.
std::string_view track_kind_name(TrackKind kind) { return kind == TrackKind::Video ? "video" : "audio"; }

// Reads the download's number, then a word that picks the route, then what that route needs:
// "/7/file", "/7/track/audio", "/7/hls/video/3" or "/7/remux/2". Anything unknown or incomplete
// gives none. Parts after the needed ones are ignored, so "/7/file/name" is still the file of
// download 7.
std::optional<std::pair<std::uint64_t, PlayRoute>> PlayRoute::parse(std::string_view path)
{
    while (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    auto const [id_text, after_id] = next_path_segment(path);
    if (!after_id) {
        return std::nullopt;
    }
    auto const id = parse_play_number(id_text);
    if (!id) {
        return std::nullopt;
    }
    auto const [word, rest] = next_path_segment(*after_id);
    std::optional<PlayRoute> route;
    if (word == "file") {
        route = PlayRoute{File{}};
    } else if (word == "track") {
        if (rest) {
            if (auto kind = parse_track_kind(next_path_segment(*rest).segment)) {
                route = PlayRoute{Track{*kind}};
            }
        }
    } else if (word == "hls") {
        if (rest) {
            route = parse_hls_route(*rest);
        }
    } else if (word == "remux") {
        if (rest) {
            if (auto run = parse_play_number(next_path_segment(*rest).segment)) {
                route = PlayRoute{Remux{*run}};
            }
        }
    }
    if (!route) {
        return std::nullopt;
    }
    return std::pair{*id, *route};
}

// Accepts one range with a first byte: "bytes=0-499" gives 0 and 499, and "bytes=500-" gives 500
// with no last. "bytes=-500" is refused because the text before the dash is empty, and a list such
// as "bytes=0-1,5-6" because "1,5-6" is no number. Whether last lies before first is not checked,
// so a caller has to compare them.
std::optional<RangeRequest> parse_range_header(std::string_view value)
{
    value = trim_range_text(value);
    constexpr std::string_view Unit = "bytes=";
    if (!value.starts_with(Unit)) {
        return std::nullopt;
    }
    value.remove_prefix(Unit.size());
    auto const dash = value.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    auto const first = parse_play_number(trim_range_text(value.substr(0, dash)));
    if (!first) {
        return std::nullopt;
    }
    auto const last_text = trim_range_text(value.substr(dash + 1));
    if (last_text.empty()) {
        return RangeRequest{.first = *first, .last = std::nullopt};
    }
    auto const last = parse_play_number(last_text);
    if (!last) {
        return std::nullopt;
    }
    return RangeRequest{.first = *first, .last = *last};
}

// Despite the name no body text is set; the reply carries just the status and a content type.
Reply Reply::status_text(std::uint16_t status)
{
    Reply reply;
    reply.size = ReplySize::whole();
    reply.content_type = "text/plain";
    reply.status = status;
    return reply;
}

Reply Reply::with_body(std::string content_type, std::string bytes)
{
    Reply reply;
    reply.size = ReplySize::whole();
    reply.content_type = std::move(content_type);
    reply.body = std::move(bytes);
    reply.status = 200;
    return reply;
}

// The token is drawn once, when the server is constructed, so another server object draws its own.
PlayServer::PlayServer() : token{text::random_hex(24)} {}

bool PlayServer::open_session(std::uint64_t download_id)
{
    std::lock_guard lock{sessions_mutex_};
    // An open session is left as it is, with its run, feed and work; false tells the caller that
    // it was already there.
    if (sessions_.contains(download_id)) {
        return false;
    }
    sessions_.emplace(download_id, PlaySession{});
    return true;
}

bool PlayServer::has_session(std::uint64_t download_id) const
{
    std::lock_guard lock{sessions_mutex_};
    return sessions_.contains(download_id);
}

// Returns the session's cancel token, not the session. Without a session the caller gets a new
// token that end_session does not reach.
rt::CancelToken PlayServer::session(std::uint64_t download_id) const
{
    {
        std::lock_guard lock{sessions_mutex_};
        if (auto const it = sessions_.find(download_id); it != sessions_.end()) {
            return it->second.token;
        }
    }
    return rt::CancelToken{};
}

// Returns the session's remux run, not the session. Null means either no session or a session
// without a run. The shared pointer keeps the run alive after the lock, even if the session ends
// meanwhile.
std::shared_ptr<zorv_core::media::remux::RemuxRun> PlayServer::find_session(std::uint64_t download_id) const
{
    std::lock_guard lock{sessions_mutex_};
    auto const it = sessions_.find(download_id);
    return it == sessions_.end() ? nullptr : it->second.run;
}

std::shared_ptr<engine::LiveFeed> PlayServer::session_feed(std::uint64_t download_id) const
{
    std::lock_guard lock{sessions_mutex_};
    auto const it = sessions_.find(download_id);
    return it == sessions_.end() ? nullptr : it->second.feed;
}

void PlayServer::set_current_run(std::uint64_t download_id, std::shared_ptr<zorv_core::media::remux::RemuxRun> run)
{
    // Declared outside the locked block, so the last reference to a run is dropped after the mutex
    // is free.
    std::shared_ptr<zorv_core::media::remux::RemuxRun> released;
    {
        std::lock_guard lock{sessions_mutex_};
        auto const it = sessions_.find(download_id);
        if (it == sessions_.end()) {
            // The window closed after the run was asked for: nobody will read it.
            if (run) {
                run->token.cancel();
            }
            released = std::move(run);
        } else {
            released = std::exchange(it->second.run, std::move(run));
            // Setting the same run again must not cancel it, hence the comparison. Passing null
            // clears the slot and cancels the run that was there.
            if (released && released != it->second.run) {
                released->token.cancel();
            }
        }
    }
}

void PlayServer::set_feed(std::uint64_t download_id, std::shared_ptr<engine::LiveFeed> feed)
{
    std::shared_ptr<engine::LiveFeed> released;
    {
        std::lock_guard lock{sessions_mutex_};
        auto const it = sessions_.find(download_id);
        if (it == sessions_.end()) {
            // Without a session the feed still moves into `released`, so that it too is let go
            // after the lock.
            released = std::move(feed);
        } else {
            released = std::exchange(it->second.feed, std::move(feed));
        }
    }
}

// Ties a work item to the session, so that ending the session cancels it. If the session has
// already gone, the work is cancelled here instead, since nothing else in the table would do so.
void PlayServer::add_work(std::uint64_t download_id, rt::CancelToken work)
{
    {
        std::lock_guard lock{sessions_mutex_};
        if (auto const it = sessions_.find(download_id); it != sessions_.end()) {
            it->second.work.push_back(std::move(work));
            return;
        }
    }
    work.cancel();
}

void PlayServer::set_opening_probe(std::uint64_t download_id,
                                   rt::JoinHandle<std::optional<zorv::Expected<std::string>>> probe)
{
    {
        std::lock_guard lock{sessions_mutex_};
        if (auto const it = sessions_.find(download_id); it != sessions_.end()) {
            it->second.opening_probe = std::move(probe);
            return;
        }
    }
    // Reached only without a session: no one could take the probe's result any more, so it is
    // stopped.
    probe.cancel();
}

std::optional<rt::JoinHandle<std::optional<zorv::Expected<std::string>>>> PlayServer::take_opening_probe(
    std::uint64_t download_id)
{
    std::lock_guard lock{sessions_mutex_};
    auto const it = sessions_.find(download_id);
    if (it == sessions_.end()) {
        return std::nullopt;
    }
    // The slot is emptied as it is read, so one caller gets the probe and the next gets none, the
    // same answer as for a missing session.
    return std::exchange(it->second.opening_probe, std::nullopt);
}

std::optional<PlaySession> PlayServer::take_session(std::uint64_t download_id)
{
    std::lock_guard lock{sessions_mutex_};
    // Finding and removing happen under one lock, so of two callers ending the same session only
    // one receives it. The session moves out to the caller, whose copy is then destroyed outside
    // the lock.
    auto node = sessions_.extract(download_id);
    if (node.empty()) {
        return std::nullopt;
    }
    return std::move(node.mapped());
}

std::uint64_t PlayServer::next_remux_run()
{
    std::lock_guard lock{runs_mutex_};
    // The counter has its own mutex, apart from the session table's. It is raised before it is
    // returned, so two callers at once get different numbers.
    return ++last_run_;
}

}  // namespace zorv_core::play
