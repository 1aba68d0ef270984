/*
 * Answers a player page's media requests on the custom scheme, and finds and starts outside media
 * players. A request enters through the handler built by media_scheme_handler;
 * handle_scheme_request checks method, path and play session on the calling thread, then a task on
 * the runtime awaits the route's reply and scheme_response turns it into headers and body.
 * Refusals and failures on this way become cors_headers answers. The other half stands apart:
 * media_players lists the programs found in a PlayerSearch's folders, and launch_external starts
 * one with the download's addresses as arguments.
 */
#include "app/shell/player.hpp"

#include "zorv/build_config.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <set>
#include <utility>

namespace zorv_lib::player {
namespace desktop = zorv_platform::desktop;
namespace play = zorv_core::play;
namespace rt = zorv_core::rt;

namespace {

// Changes A to Z only. std::tolower would follow the locale and is undefined for a negative char.
char player_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Ignores ASCII case, so "range" matches "Range". Sizes are compared first because this form of
// std::equal reads as many characters of b as a has.
bool same_header_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return player_ascii_lower(x) == player_ascii_lower(y);
           });
}

// The path of a scheme address ("zazidode://localhost/7/file/x?t" -> "/7/file/x"), "/" without one.
std::string_view scheme_uri_path(std::string_view uri)
{
    if (auto const scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
        uri.remove_prefix(scheme_end + 3);
        auto const slash = uri.find('/');
        uri = slash == std::string_view::npos ? std::string_view{} : uri.substr(slash);
    }
    uri = uri.substr(0, uri.find_first_of("?#"));
    return uri.empty() ? std::string_view{"/"} : uri;
}

// A header value that can be sent as it stands: no control characters but tab.
bool sendable_header_value(std::string_view value)
{
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below
        // 0x20; the cast lets it pass.
        auto const byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

// Appends without looking for existing entries, so it is called once per response, on a fresh
// list.
void add_scheme_headers(desktop::HeaderList& headers)
{
    headers.emplace_back("Access-Control-Allow-Origin", "*");
    headers.emplace_back("Access-Control-Allow-Headers", "Range");
    headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
    headers.emplace_back("Cache-Control", "no-store");
}

// A player's program name: its file name without the extension, in lower case ("VLC.EXE" -> "vlc").
std::string player_program_name(std::string_view path)
{
    if (auto const slash = path.find_last_of("/\\"); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    // Only the last extension goes, and a leading dot is no extension: ".mpv" stays whole instead
    // of becoming empty.
    if (auto const dot = path.rfind('.'); dot != std::string_view::npos && dot > 0) path = path.substr(0, dot);
    std::string name{path};
    std::transform(name.begin(), name.end(), name.begin(), player_ascii_lower);
    return name;
}

// `name` is what the caller gets to show, `program` the exact file name looked for in each folder.
struct KnownPlayerRow {
    char const* name;
    char const* program;
};
// The players offered by name, in the order they are listed within a folder.
constexpr std::array<KnownPlayerRow, 2> KnownPlayerRows{{{"VLC", "vlc"}, {"mpv", "mpv"}}};

// `program` is compared with the result of player_program_name, so it must be written in lower
// case without an extension.
struct SeparateAudioRow {
    char const* program;
    char const* argument;  // followed by the audio address
};
// The players told of a separate sound track, and how.
constexpr std::array<SeparateAudioRow, 3> SeparateAudioRows{{
    {"vlc", "--input-slave="},
    {"iina", "--mpv-audio-file="},
    {"mpv", "--audio-file="},
}};

}  // namespace

// Serves for the preflight (204), refusals (404) and failures (500): even an error carries the
// cross-origin headers, without which the page could not read its status.
desktop::MediaResponse cors_headers(int status)
{
    desktop::MediaResponse response;
    response.status = status;
    add_scheme_headers(response.headers);
    response.body = std::string{};
    return response;
}

// A missing header, an unprintable value and a form parse_range_header does not accept all give
// nullopt, which the caller treats as a request from byte 0 with an open end.
std::optional<play::RangeRequest> scheme_range(desktop::HeaderList const& headers)
{
    auto const found = std::find_if(headers.begin(), headers.end(),
                                    [](auto const& header) { return same_header_name(header.first, "Range"); });
    if (found == headers.end()) return std::nullopt;
    auto const& value = found->second;
    bool const visible = std::all_of(value.begin(), value.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return (byte >= 32 && byte <= 126) || byte == '\t';
    });
    if (!visible) return std::nullopt;
    return play::parse_range_header(value);
}

// Takes the reply by value because its path or body is moved into the response. The content type
// is checked before anything is built: it is the one header value copied as text from the reply,
// the rest being fixed words and numbers.
desktop::MediaResponse scheme_response(play::Reply reply)
{
    using Kind = play::ReplySize::Kind;
    if (!sendable_header_value(reply.content_type)) return cors_headers(500);
    desktop::MediaResponse response;
    response.status = reply.status;
    add_scheme_headers(response.headers);
    response.headers.emplace_back("Content-Type", reply.content_type);
    bool const piece = reply.size.kind == Kind::Open || reply.size.kind == Kind::Total;
    if (reply.status == 416 && reply.size.kind == Kind::Total) {
        response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(reply.size.total));
    } else if (piece) {
        auto const total = reply.size.kind == Kind::Total ? std::to_string(reply.size.total) : std::string{"*"};
        response.headers.emplace_back("Accept-Ranges", "bytes");
        response.headers.emplace_back(
            "Content-Range", "bytes " + std::to_string(reply.first) + "-" + std::to_string(reply.last) + "/" + total);
    }
    std::uint64_t length = 0;
    if (reply.file) {
        length = reply.file->length;
        response.body = desktop::FileRange{std::move(reply.file->path), reply.file->offset, reply.file->length};
    } else {
        // The size is taken before the move, after which the string's content is unspecified.
        length = reply.body.size();
        response.body = std::move(reply.body);
    }
    response.headers.emplace_back("Content-Length", std::to_string(length));
    return response;
}

void handle_scheme_request(SchemeService const& service, desktop::MediaRequest request, desktop::MediaResponder respond)
{
    if (request.method == "OPTIONS") {
        respond(cors_headers(204));
        return;
    }
    auto const parsed = play::PlayRoute::parse(scheme_uri_path(request.uri));
    // The server is null once the handler's weak pointer has expired, so it is tested before
    // has_session is called on it.
    if (!parsed || !service.server || !service.server->has_session(parsed->first)) {
        respond(cors_headers(404));
        return;
    }
    auto const range = scheme_range(request.headers);
    play::PlayRequest asked;
    asked.download_id = parsed->first;
    asked.route = parsed->second;
    asked.first = range ? range->first : 0;
    asked.last = range ? range->last : std::nullopt;
    asked.max_piece = play::SchemePieceBytes;
    // The session's own token: closing the player ends whatever still waits for bytes.
    auto token = service.server->session(asked.download_id);
    // Everything is captured by value, since the task may run after this function has returned and
    // the caller's service is gone.
    auto answer_one = [answer = service.answer, asked, token, respond]() -> rt::Task<> {
        // The 500 is in place before the try block: if the route or the conversion throws, the
        // assignment never happens and this answer is sent.
        auto response = cors_headers(500);
        try {
            auto reply = co_await answer(asked, token);
            response = scheme_response(std::move(reply));
        } catch (...) {
            rt::report_failure("media scheme request", std::current_exception());
        }
        // Outside the try block, so an exception thrown by the responder cannot lead to a second
        // answer.
        respond(std::move(response));
    };
    // A stopped runtime drops the task, and with it the responder: the request then fails.
    auto runtime = service.runtime;
    // The closure is handed over, not the task it returns: a lambda coroutine reads its captures
    // through the closure, which must therefore live as long as the coroutine runs.
    runtime.spawn(std::move(answer_one));
}

desktop::MediaSchemeHandler media_scheme_handler(std::shared_ptr<zorv_core::manager::PlayerSession> session,
                                                 std::shared_ptr<play::PlayServer> server, rt::RuntimeHandle runtime)
{
    // The scheme outlives the application's objects: it holds them weakly and answers 404 once
    // the manager is gone.
    std::weak_ptr<zorv_core::manager::PlayerSession> weak_session = session;
    RouteAnswer answer = [weak_session, weak_server = std::weak_ptr<play::PlayServer>{server}](
                             play::PlayRequest request, rt::CancelToken token) -> rt::Task<play::Reply> {
        // Locked when the task runs, which may be later than the handler's own lock. Both strong
        // pointers are then moved into play::respond.
        auto held_session = weak_session.lock();
        auto held_server = weak_server.lock();
        if (!held_session || !held_server) co_return play::Reply::status_text(404);
        co_return co_await play::respond(std::move(held_session), std::move(held_server), request, std::move(token));
    };
    return [weak_server = std::weak_ptr<play::PlayServer>{server}, answer = std::move(answer), runtime](
               desktop::MediaRequest request, desktop::MediaResponder respond) {
        // Built anew for each request, so no strong reference to the server stays in the handler
        // between requests.
        SchemeService const service{weak_server.lock(), answer, runtime};
        handle_scheme_request(service, std::move(request), std::move(respond));
    };
}

std::vector<std::filesystem::path> default_player_folders()
{
    return {std::begin(zorv::build::PlayerFolders), std::end(zorv::build::PlayerFolders)};
}

PlayerSearch system_player_search()
{
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    char const* path = std::getenv("PATH");
    return {path != nullptr ? path : "", default_player_folders()};
}

std::vector<MediaPlayer> media_players(PlayerSearch const& where)
{
    std::vector<std::filesystem::path> folders;
    // "/usr/bin::tools:/opt/bin" yields /usr/bin and /opt/bin. Without a colon substr(0, npos)
    // takes the whole rest, and the empty rest ends the loop.
    for (std::string_view rest = where.path_variable; !rest.empty();) {
        auto const colon = rest.find(':');
        auto const entry = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        // An empty or relative entry names the working folder, which is nobody's program folder.
        if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
    }
    folders.insert(folders.end(), where.folders.begin(), where.folders.end());

    std::vector<MediaPlayer> found;
    // A folder reached under two names (/bin and /usr/bin on a merged system) is searched once.
    std::set<std::filesystem::path> searched;
    for (auto const& folder : folders) {
        std::error_code error;
        auto const real = std::filesystem::canonical(folder, error);
        // canonical fails for a folder that does not exist, which is skipped quietly. The insert
        // stands last so that only real directories are remembered as searched.
        if (error || !std::filesystem::is_directory(real, error) || !searched.insert(real).second) continue;
        for (auto const& player : KnownPlayerRows) {
            // Built from the folder as it was named, not from its resolved form, so the path
            // returned keeps the user's spelling.
            auto const candidate = folder / player.program;
            if (std::filesystem::is_regular_file(candidate, error)) found.push_back({player.name, candidate.string()});
        }
    }
    return found;
}

zorv::Expected<void> launch_external(zorv_platform::Opener& opener, std::string const& player_path,
                                     std::optional<std::string> const& external,
                                     std::optional<std::string> const& external_audio)
{
    if (!external) return zorv::unexpected(std::string{"this download cannot be played yet"});
    std::vector<std::string> arguments{*external};
    if (external_audio) {
        auto const name = player_program_name(player_path);
        auto const known = std::find_if(SeparateAudioRows.begin(), SeparateAudioRows.end(),
                                        [&](SeparateAudioRow const& row) { return name == row.program; });
        // Refused before the start, so that no player opens with a picture and no sound. Without a
        // separate track this test is skipped and any program is accepted.
        if (known == SeparateAudioRows.end()) {
            return zorv::unexpected(
                std::string{"this player cannot play a video whose sound is separate until the download has finished"});
        }
        // Option and address form one argument: for mpv the list is the video address, then
        // "--audio-file=" joined to the audio address.
        arguments.push_back(known->argument + *external_audio);
    }
    if (auto started = opener.start_with(player_path, arguments); !started) {
        return zorv::unexpected("cannot start " + player_path + ": " + started.error());
    }
    return {};
}

}  // namespace zorv_lib::player
