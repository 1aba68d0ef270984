// The loopback media server's pieces: the reader of one request head (a pure function over the
// bytes received so far, so that it can be fuzzed), the heads it writes, and the connection tasks.
// One request per connection; the server sets no time limit of its own. Every answer says
// "nosniff" and "sandbox", so a download opened in a browser is neither guessed into a page nor
// able to act as one of this origin.
#pragma once

#include "core/base/proof_gate.hpp"
#include "core/base/rt.hpp"
#include "core/play/respond.hpp"
#include "core/play/state.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::manager {
class PlayerSession;
}

namespace zorv_core::play {

// Bytes asked for per read of a request.
inline constexpr std::size_t HeadReadBytes = 2048;
// More than this without the blank line that ends the head: the connection closes unanswered.
inline constexpr std::size_t HeadLimitBytes = 32'768;
// What the watcher reads and throws away at once.
inline constexpr std::size_t WatchBytes = 256;
// How long the rest of a file answer waits after its first full piece. The web view's network
// process holds each media answer's bytes for 50 ms before it hands them to the page, and can hand
// them over only at a moment when it finds nothing more to read: a file sent at the loopback's pace
// kept it reading, and the first bytes reached the player 100 to 130 ms after the head, at the start
// and at every seek. A pause after the first piece (a second or more of a film) lets them go at the
// 50 ms; the player stops reading soon after anyway, as its queue fills, and asks again later.
inline constexpr std::chrono::milliseconds FirstPiecePause{60};

// The part of a request head the server uses.
struct RequestHead {
    std::string method;
    std::string target;                // as sent, query included
    std::optional<std::string> range;  // the first Range header's value, trimmed
};

// Where reading a head stands after the bytes received so far.
enum class HeadStatus {
    Incomplete,  // read more
    TooLarge,    // close without an answer
    Complete,
};
// `searched`: how many of the bytes an earlier call already looked through (a byte-by-byte
// sender then costs no search over the whole buffer each time).
HeadStatus head_status(std::string_view received, std::size_t searched = 0);

// The method, target and Range value of a complete head (bytes that are not UTF-8 are replaced).
RequestHead parse_request_head(std::string_view received);

// What the path of a target asks for, when it carries `token`: none for a foreign or unparsable
// path (404). The query is dropped; nothing is percent-decoded.
std::optional<std::pair<std::uint64_t, PlayRoute>> route_of_target(std::string_view target, std::string_view token);

// "OK", "No Content", ..., "Error" for any status without a phrase of its own.
std::string_view reason_phrase(std::uint16_t status);

// The head of a status-only answer: no body, no content headers.
std::string status_only_head(std::uint16_t status);

// The head written for the first reply of a request. `had_range`: the request carried a valid
// Range (which is what makes a `Total` answer 206). `page_origin`: the one origin whose pages may
// read the answer (the program's own pages, which fall back to this server); none when empty.
std::string reply_head(Reply const& reply, PlayRoute const& route, bool had_range, std::uint64_t range_first,
                       std::optional<std::uint64_t> range_last, std::string_view page_origin = {});

// Whether the route is answered piece by piece (a file).
bool is_file_route(PlayRoute const& route);

// Accepts connections until an accept fails for good; each connection is its own task. At most
// `MaxUnproven` of them may wait at once before their path has shown the token; further ones are
// closed as they are accepted.
rt::Task<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                           std::weak_ptr<manager::PlayerSession> session, std::weak_ptr<PlayServer> server);

// Reads one request and writes one answer. Peers of another local user are closed unanswered.
// `unproven` is given back once the path has shown the token.
rt::Task<void> serve_connection(boost::asio::ip::tcp::socket stream, std::weak_ptr<manager::PlayerSession> session,
                                std::weak_ptr<PlayServer> server, std::optional<ProofGate::Pass> unproven = {});

// Reads and throws away whatever the client still sends; when its side closes, cancels `token`.
rt::Task<void> watch_client(std::shared_ptr<boost::asio::ip::tcp::socket> stream, rt::CancelToken token);

// Writes a status-only answer; false on a write error.
rt::Task<bool> write_head_only(boost::asio::ip::tcp::socket& stream, std::uint16_t status);

}  // namespace zorv_core::play
