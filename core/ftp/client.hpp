// A small FTP client on Asio: one control connection, passive data connections, and only the
// commands a download needs (USER, PASS, TYPE I, SIZE, MDTM, REST, EPSV, PASV, RETR).
//
//   auto control = co_await ftp::Control::connect("ftp.example.com", 21);
//   co_await control->login("anonymous", "guest@example.com");
//   co_await control->command("TYPE", "I");               // a Reply, or an Error with its code
//   auto data = co_await control->retrieve("/pub/file", ftp::Passive::pasv);
//
// Every failure is an `Error` whose text names what went wrong and, when the server answered,
// starts with the server's three-digit code; `Error::code` keeps that code so callers judge by
// it and never by searching the text. Data connections always go to the address the control
// connection is connected to: the host a PASV reply names is ignored, so a server cannot point
// us at a third machine. Command arguments holding CR, LF or NUL are refused before anything is
// sent, so an argument cannot smuggle in a command of its own.
#pragma once

#include "platform/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorv_core::ftp {

// One complete reply: its code and its lines without the "nnn-"/"nnn " prefixes, joined by
// blanks.
struct Reply {
    int code = 0;
    std::string text{};

    // "530 Login incorrect."
    std::string display() const;
    bool operator==(Reply const&) const = default;
};

struct Error {
    std::optional<int> code{};  // the server's reply code, when a reply caused the failure
    std::string text{};

    static Error from_reply(Reply const& reply) { return {reply.code, reply.display()}; }
    bool operator==(Error const&) const = default;
};

// Reads the reply at the front of `buffer`. Lines end in LF (a CR before it is dropped). A reply
// whose first line is "nnn-" goes on until a line that starts with the same code and a blank.
// Gives the reply and the bytes it took; nothing while the reply is incomplete; an error when
// the first line is not a reply.
zorv::Expected<std::optional<std::pair<Reply, std::size_t>>> parse_reply(std::string_view buffer);

// The replies of a control connection taken from its bytes as they arrive, in pieces of any
// size. Holds at most one reply's worth of unread bytes (64 KiB) beyond the last piece fed.
class ReplyReader {
public:
    // Bytes as they were received.
    void feed(std::string_view bytes) { pending_.append(bytes); }
    // The next whole reply; nothing while it is incomplete; an error when the bytes are not a
    // reply, or a reply grows past the limit. After an error the connection is of no more use.
    zorv::Expected<std::optional<Reply>> next();
    // Bytes received but not taken by a reply yet.
    std::size_t pending() const { return pending_.size() - begin_; }

private:
    std::string pending_{};
    std::size_t begin_ = 0;    // where the reply being read starts; the bytes before are spent
    std::size_t scanned_ = 0;  // the lines before this offset are read into `reply_`
    bool started_ = false;     // the reply's first line is read
    Reply reply_{};
};

// Whether `text` holds CR, LF or NUL, which may never reach a command line.
bool has_line_break(std::string_view text);

// The port of an EPSV reply ("229 Entering Extended Passive Mode (|||6446|)").
std::optional<std::uint16_t> parse_epsv(std::string_view text);
// The port of a PASV reply ("227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)"); the host is read
// only to check the form.
std::optional<std::uint16_t> parse_pasv(std::string_view text);
// A modification time of an MDTM reply ("20030701105237", optionally with ".sss") as an RFC 2822
// text in UTC: "Tue, 1 Jul 2003 10:52:37 +0000"; nothing for an impossible date or time.
std::optional<std::string> mdtm_to_rfc2822(std::string_view text);

// A time limit a timer can wait for: one that is not positive, or longer than a day, waits a
// day, which no transfer step takes.
std::chrono::milliseconds timer_limit(std::chrono::milliseconds limit);

// Why a TCP connection could not be made: the name did not resolve (with the resolver's
// message), or no address accepted (with the last attempt's message, or "could not resolve to
// any address" when the name gave none).
struct ConnectFailure {
    bool resolving = false;
    std::string reason{};
};

// Connects to `host`: an IP literal (brackets around an IPv6 one are dropped) is used as it is,
// a name is resolved and its addresses are tried in the resolver's order.
boost::asio::awaitable<zorv::Expected<boost::asio::ip::tcp::socket, ConnectFailure>> connect_socket(std::string host,
                                                                                                    std::uint16_t port);

enum class Passive { pasv, epsv };

// The control connection. Move-only; destroying it closes the connection at once (no QUIT).
class Control {
public:
    // Resolves `host` (an IPv6 literal in brackets needs no look-up), tries the addresses in the
    // resolver's order, and reads the greeting, which must be 220.
    static boost::asio::awaitable<zorv::Expected<Control, Error>> connect(std::string host, std::uint16_t port);

    // Sends "VERB arg" (or "VERB" when `arg` is empty) and reads the next reply, whatever its
    // code. Fails without a code when the connection fails, and before sending anything when
    // `arg` holds a line break or NUL.
    boost::asio::awaitable<zorv::Expected<Reply, Error>> command(std::string_view verb, std::string_view arg = {});
    // The next reply from the server.
    boost::asio::awaitable<zorv::Expected<Reply, Error>> read_reply();

    // USER, then PASS when the server asks for it with 331. Any other answer is the failure.
    boost::asio::awaitable<zorv::Expected<void, Error>> login(std::string user, std::string password);

    // Opens a data connection with EPSV or PASV to the control connection's peer address and
    // starts RETR of `path`; the server must answer 125 or 150.
    boost::asio::awaitable<zorv::Expected<boost::asio::ip::tcp::socket, Error>> retrieve(std::string path,
                                                                                         Passive mode);

    // Where the control connection goes; none once it is closed.
    std::optional<boost::asio::ip::tcp::endpoint> peer() const;

    Control(Control&&) = default;
    Control& operator=(Control&&) = default;

private:
    explicit Control(boost::asio::ip::tcp::socket socket) : socket_{std::move(socket)} {}
    boost::asio::ip::tcp::socket socket_;
    ReplyReader replies_{};
};

}  // namespace zorv_core::ftp
