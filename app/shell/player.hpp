// The player's desktop side: the media scheme through which the player page fetches a download's
// bytes, tracks, playlists and remux output, and the media player programs installed beside us.
//
// The scheme answers the same routes as the loopback server, without its token: a download is
// served only while its player window is open (it has a play session). Each request is answered
// by a task on the runtime, once, in a single piece of at most `play::SchemePieceBytes`; the page
// asks again for the rest.
//
//   desktop::register_media_scheme(std::string{player::Scheme},
//                                  player::media_scheme_handler(session, play_server, runtime));
#pragma once

#include "core/base/cancel.hpp"
#include "core/base/rt.hpp"
#include "core/play/respond.hpp"
#include "core/play/state.hpp"
#include "platform/desktop/web_window.hpp"
#include "platform/expected.hpp"
#include "platform/opener.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::manager {
class PlayerSession;
}

namespace zorv_lib::player {

// The media scheme's name. Its origin as the pages see it ("zazidode://localhost") is the one the
// playback preparation writes into every address list.
inline constexpr std::string_view Scheme = "zazidode";

// Answers one request of the media service, waiting for bytes that have not arrived until
// `token` ends (`play::respond` in the program).
using RouteAnswer = std::function<zorv_core::rt::Task<zorv_core::play::Reply>(zorv_core::play::PlayRequest request,
                                                                              zorv_core::rt::CancelToken token)>;

// What the scheme's requests are answered with.
struct SchemeService {
    std::shared_ptr<zorv_core::play::PlayServer> server;  // the play sessions and their tokens
    RouteAnswer answer;                                   // the route answers
    zorv_core::rt::RuntimeHandle runtime;                 // where each request's task runs
};

// Answers one request of the scheme (main thread; the answer comes later from the runtime):
// OPTIONS is answered 204 at once for any path; a path that is no route, or a download without a
// play session, 404; anything else, whatever its method, gets the route's reply for the request's
// range (a Range value with bytes outside visible ASCII and tab counts as none) under the
// session's own token. HEAD gets the body as GET does.
void handle_scheme_request(SchemeService const& service, zorv_platform::desktop::MediaRequest request,
                           zorv_platform::desktop::MediaResponder respond);

// A response of `status` with the four headers every scheme answer carries (any origin, the
// Range request header allowed, the range headers exposed, no caching) and no body.
zorv_platform::desktop::MediaResponse cors_headers(int status);

// The response for a route's reply: its status and body unchanged, the common headers, its
// content type, the range headers of a file piece and its length. A reply whose header values
// cannot be sent (control characters) becomes `cors_headers(500)`.
zorv_platform::desktop::MediaResponse scheme_response(zorv_core::play::Reply reply);

// The range a request asks for: its first Range header, when made of visible ASCII and tabs only
// and of the one form the routes understand.
std::optional<zorv_core::play::RangeRequest> scheme_range(zorv_platform::desktop::HeaderList const& headers);

// The scheme's handler in the program: the route answers of the media service for the session's
// downloads and the server's play sessions, each request a task on `runtime`.
zorv_platform::desktop::MediaSchemeHandler media_scheme_handler(
    std::shared_ptr<zorv_core::manager::PlayerSession> session, std::shared_ptr<zorv_core::play::PlayServer> server,
    zorv_core::rt::RuntimeHandle runtime);

// ---- Media player programs -------------------------------------------------------------------

// A media player program found on this computer.
struct MediaPlayer {
    std::string name;  // "VLC", "mpv"
    std::string path;  // its program file
};

// Where the players are looked for: each entry of `path_variable` (a PATH value, split at ":",
// empty entries skipped), then `folders`; a folder named twice is searched once.
struct PlayerSearch {
    std::string path_variable;
    std::vector<std::filesystem::path> folders;
};

// The build's folders searched after PATH.
std::vector<std::filesystem::path> default_player_folders();
// This process's PATH with the build's folders.
PlayerSearch system_player_search();

// The known players whose program is a regular file in a searched folder, folder by folder in
// search order and, within a folder, VLC before mpv. A player in two folders is listed twice.
std::vector<MediaPlayer> media_players(PlayerSearch const& where);

// Starts the player program at `player_path` on a download's addresses for outside players: the
// video (or whole file) address `external` and, when the sound is a track of its own,
// `external_audio`, which only VLC, IINA and mpv are told of (by the program file's name, without
// its extension, in any case). The program is not waited for. Fails with
// "this download cannot be played yet" without `external`, with the separate-sound sentence for
// another player, and with "cannot start {path}: {reason}" when the program does not start.
zorv::Expected<void> launch_external(zorv_platform::Opener& opener, std::string const& player_path,
                                     std::optional<std::string> const& external,
                                     std::optional<std::string> const& external_audio);

}  // namespace zorv_lib::player
