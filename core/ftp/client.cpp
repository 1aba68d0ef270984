/*
 * Speaks the client side of FTP in Asio coroutines, from connecting to opening the data connection
 * of a file. Bytes from the control socket go into a `ReplyReader`, which hands back one whole
 * reply at a time. A command writes one line and then takes the next reply as its answer, so
 * commands on one `Control` must not overlap. The order is connect, which uses up the greeting,
 * then login, then retrieve. Failures come back as values: an `Error` made from the server's
 * reply, or one without a code when the connection itself failed.
 */
#include "core/ftp/client.hpp"
#include "core/base/await.hpp"
#include "core/base/tcp.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <tuple>
#include <utility>
#include <vector>

namespace zorv_core::ftp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using zorv::unexpected;

namespace {

// A reply longer than this is not an FTP server talking.
constexpr std::size_t MaxReplyBytes = 64 * 1024;

using zorv_core::rt::Await;

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The code of a line that starts like a reply ("nnn", "nnn text", "nnn-text"), else none.
std::optional<int> code_of(std::string_view line)
{
    if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) return std::nullopt;
    // Text that merely begins with digits has no code: "220-Hello" gives 220, but "2269 files"
    // gives none.
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return std::nullopt;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Joins the lines of a reply with one space between them; a blank piece adds no separator.
void append_text(std::string& text, std::string_view piece)
{
    piece = trim(piece);
    if (piece.empty()) return;
    if (!text.empty()) text += ' ';
    text += piece;
}

std::optional<unsigned> number(std::string_view digits) { return text::parse_digits<unsigned>(digits); }

// An IPv6 literal as a resolver takes it.
std::string_view without_brackets(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

Error connection_error(boost::system::error_code const& error)
{
    if (error == asio::error::eof) return {std::nullopt, "the server closed the connection"};
    return {std::nullopt, fmt::format("connection failed: {}", error.message())};
}

}  // namespace

std::string Reply::display() const { return text.empty() ? std::to_string(code) : fmt::format("{} {}", code, text); }

// Reads one reply from the start of `buffer` with a fresh reader. The number returned with it is
// the bytes it took: with replies of 10 and 8 bytes in the buffer, 8 stay pending and the result
// is 10. A success without a value means that the reply is not complete yet.
zorv::Expected<std::optional<std::pair<Reply, std::size_t>>> parse_reply(std::string_view buffer)
{
    ReplyReader reader;
    reader.feed(buffer);
    auto reply = reader.next();
    if (!reply) return unexpected(std::move(reply).error());
    if (!*reply) return std::nullopt;
    return std::pair{std::move(**reply), buffer.size() - reader.pending()};
}

// Each line is looked at once, however the reply is cut into pieces: a server that sends a
// long reply a byte at a time costs no more than one that sends it whole.
zorv::Expected<std::optional<Reply>> ReplyReader::next()
{
    while (true) {
        auto const newline = pending_.find('\n', scanned_);
        if (newline == std::string::npos) {
            // Without this limit a reply that never ends would be buffered forever.
            if (pending() > MaxReplyBytes) return unexpected(std::string{"the server's reply is too long"});
            return std::nullopt;
        }
        // A view into `pending_`: it must not be used after the erase below.
        auto line = std::string_view{pending_}.substr(scanned_, newline - scanned_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // `scanned_`, `started_` and `reply_` outlive the call, so a reply that arrives in parts
        // goes on at its next unread line.
        scanned_ = newline + 1;
        auto const code = code_of(line);
        bool done = false;
        if (!started_) {
            if (!code || *code < 100 || *code > 599)
                return unexpected(fmt::format("not an FTP reply: \"{}\"", line.substr(0, 80)));
            reply_.code = *code;
            started_ = true;
            // The `min` keeps `substr` from throwing on a bare "220", which has only three
            // characters.
            append_text(reply_.text, line.substr(std::min<std::size_t>(4, line.size())));
            // A hyphen after the code opens a reply of several lines, which ends at the same code
            // followed by a space or nothing. The lines "211-Features", " SIZE" and "211 End" give
            // code 211 with the text "Features SIZE End".
            done = line.size() <= 3 || line[3] == ' ';
        } else if (code == reply_.code && (line.size() == 3 || line[3] == ' ')) {
            append_text(reply_.text, line.substr(std::min<std::size_t>(4, line.size())));
            done = true;
        } else {
            // An inner line, with or without the "nnn-" prefix.
            append_text(reply_.text, code == reply_.code ? line.substr(4) : line);
        }
        if (done) {
            begin_ = scanned_;
            // Spent bytes go once they are half of what is held, so that many replies arriving
            // together are not each moved down once per reply before them.
            if (begin_ * 2 >= pending_.size()) {
                pending_.erase(0, begin_);
                // Both offsets count from the start of `pending_`, so they move with the erased
                // bytes; being equal here, both become 0.
                scanned_ -= begin_;
                begin_ = 0;
            }
            started_ = false;
            // Leaves an empty `reply_` behind, or the next reply's text would be added to this
            // one's.
            return std::optional<Reply>{std::exchange(reply_, Reply{})};
        }
    }
}

// The explicit length keeps the NUL in the set; a plain literal would end before it and match only
// CR and LF.
bool has_line_break(std::string_view text) { return text.find_first_of(std::string_view{"\r\n\0", 3}) != text.npos; }

std::optional<std::uint16_t> parse_epsv(std::string_view text)
{
    auto const open = text.find('(');
    // Searching from the opening parenthesis passes over a closing one that stands before it.
    auto const close = text.find(')', open == text.npos ? 0 : open);
    if (open == text.npos || close == text.npos) return std::nullopt;
    auto inner = text.substr(open + 1, close - open - 1);
    // The shortest form has three delimiters, one digit and a last delimiter.
    if (inner.size() < 5) return std::nullopt;
    char const d = inner[0];
    if (inner[1] != d || inner[2] != d || inner.back() != d) return std::nullopt;
    // Leaves out the three leading delimiters and the last one: "|||6446|" has 8 characters, so 4
    // are read from offset 3. The delimiter may be any character, as long as all four are the
    // same.
    auto port = number(inner.substr(3, inner.size() - 4));
    if (!port || *port == 0 || *port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

// Reads six numbers separated by commas from the first digit on, with or without parentheses
// around them. `text` must not include the reply's code, whose digits would be taken for the first
// number. The first four, the address, are checked for range but not returned.
std::optional<std::uint16_t> parse_pasv(std::string_view text)
{
    auto start = text.find_first_of("0123456789");
    if (start == text.npos) return std::nullopt;
    std::array<unsigned, 6> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto end = start;
        while (end < text.size() && is_digit(text[end])) ++end;
        auto value = number(text.substr(start, end - start));
        if (!value || *value > 255) return std::nullopt;
        parts[i] = *value;
        if (i + 1 < parts.size()) {
            if (end >= text.size() || text[end] != ',') return std::nullopt;
            start = end + 1;
        }
    }
    // The port comes as its high and low byte: 19 and 136 give 19 * 256 + 136 = 5000.
    unsigned const port = parts[4] * 256 + parts[5];
    if (port == 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// Turns "20240229120000" into "Thu, 29 Feb 2024 12:00:00 +0000". A fraction of a second must be
// digits and is then dropped. The zone is fixed because MDTM gives its time in UTC.
std::optional<std::string> mdtm_to_rfc2822(std::string_view text)
{
    text = trim(text);
    if (auto dot = text.find('.'); dot != text.npos) {
        auto fraction = text.substr(dot + 1);
        if (fraction.empty() || fraction.find_first_not_of("0123456789") != fraction.npos) return std::nullopt;
        text = text.substr(0, dot);
    }
    if (text.size() != 14 || text.find_first_not_of("0123456789") != text.npos) return std::nullopt;
    // The dereference relies on the check above: the text is 14 digits, and at most four of them
    // are read at once.
    auto field = [&](std::size_t at, std::size_t count) { return *number(text.substr(at, count)); };
    using namespace std::chrono;
    // Holds impossible dates without complaint, such as month 13 or 30 February; `ok()` must
    // refuse them before the month indexes a table.
    year_month_day const date{year{static_cast<int>(field(0, 4))}, month{field(4, 2)}, day{field(6, 2)}};
    unsigned const hours = field(8, 2), minutes = field(10, 2), seconds = field(12, 2);
    // Year 0 would be a valid date to the calendar, but no date reader takes it back.
    if (!date.ok() || date.year() < year{1} || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
    static constexpr std::array<char const*, 7> WeekDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<char const*, 12> Months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    weekday const day_of_week{sys_days{date}};
    // `c_encoding` counts from Sunday as 0, the order of `WeekDays`, while months count from 1 and
    // need the subtraction.
    return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02} +0000", WeekDays[day_of_week.c_encoding()],
                       static_cast<unsigned>(date.day()), Months[static_cast<unsigned>(date.month()) - 1],
                       static_cast<int>(date.year()), hours, minutes, seconds);
}

// ---------------------------------------------------------------------------------------------
// The control connection

std::chrono::milliseconds timer_limit(std::chrono::milliseconds limit)
{
    constexpr std::chrono::milliseconds Day{std::chrono::hours{24}};
    // Zero and negative limits also become a day rather than expiring at once; a huge one could
    // overflow the timer's clock arithmetic.
    return limit.count() <= 0 || limit > Day ? Day : limit;
}

// Tries the addresses in order and gives the first socket that connects, or else the last
// attempt's error. The flag in `ConnectFailure` tells a failed name lookup from a failed
// connection, which `Control::connect` words differently. `host` is taken by value so that it
// lives in the coroutine's frame across each wait.
asio::awaitable<zorv::Expected<tcp::socket, ConnectFailure>> connect_socket(std::string host, std::uint16_t port)
{
    auto executor = co_await asio::this_coro::executor;
    std::string const name{without_brackets(host)};

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code literal_error;
    // A literal address needs no lookup and makes the only endpoint.
    auto const literal = asio::ip::make_address(name, literal_error);
    if (!literal_error) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver{executor};
        auto [error, results] = co_await resolver.async_resolve(name, std::to_string(port), Await);
        if (error) co_return unexpected(ConnectFailure{true, error.message()});
        for (auto const& entry : results) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) co_return unexpected(ConnectFailure{false, "could not resolve to any address"});

    tcp::socket socket{executor};
    boost::system::error_code last;
    for (auto const& endpoint : endpoints) {
        // Each address gets a fresh socket; the assignment closes the one whose attempt failed.
        socket = tcp::socket{executor};
        last = tcp_open(socket, endpoint.protocol());
        // One address family may be unavailable while another works, so a failure here moves on to
        // the next address.
        if (last) continue;
        auto [error] = co_await socket.async_connect(endpoint, Await);
        last = error;
        if (!error) break;
    }
    // Success leaves the loop with `last` clear. An empty list would look the same, which is why
    // it was refused before the loop.
    if (last) co_return unexpected(ConnectFailure{false, last.message()});
    co_return std::move(socket);
}

// Returns only after the greeting is read; otherwise the first command would take the greeting for
// its own answer.
asio::awaitable<zorv::Expected<Control, Error>> Control::connect(std::string host, std::uint16_t port)
{
    auto socket = co_await connect_socket(host, port);
    if (!socket) {
        auto const& failure = socket.error();
        if (failure.resolving) {
            co_return unexpected(
                Error{std::nullopt, fmt::format("cannot resolve {}: {}", without_brackets(host), failure.reason)});
        }
        co_return unexpected(Error{std::nullopt, fmt::format("cannot connect to {}: {}", host, failure.reason)});
    }

    Control control{std::move(*socket)};
    while (true) {
        auto greeting = co_await control.read_reply();
        if (!greeting) co_return unexpected(std::move(greeting).error());
        if (greeting->code / 100 == 1) continue;  // "120 ready in a moment": the 220 follows
        if (greeting->code != 220) co_return unexpected(Error::from_reply(*greeting));
        break;
    }
    co_return std::move(control);
}

// Asks the reader before the socket, because one read may bring several replies: the later ones
// wait in `replies_`, and reading the socket first could wait for bytes that never come.
asio::awaitable<zorv::Expected<Reply, Error>> Control::read_reply()
{
    std::array<char, 4096> chunk;
    while (true) {
        auto reply = replies_.next();
        if (!reply) co_return unexpected(Error{std::nullopt, std::move(reply).error()});
        if (*reply) co_return std::move(**reply);
        auto [error, count] = co_await socket_.async_read_some(asio::buffer(chunk), Await);
        if (error) co_return unexpected(connection_error(error));
        replies_.feed({chunk.data(), count});
    }
}

// `verb` and `arg` are views, so their text must live until the coroutine has finished.
asio::awaitable<zorv::Expected<Reply, Error>> Control::command(std::string_view verb, std::string_view arg)
{
    // A line break inside an argument would end the command early, and the server would take the
    // rest for another one. Nothing has been sent when this fails.
    if (has_line_break(verb) || has_line_break(arg))
        co_return unexpected(Error{std::nullopt, fmt::format("refusing to send {} with a line break or NUL", verb)});
    std::string line{verb};
    if (!arg.empty()) {
        line += ' ';
        line += arg;
    }
    line += "\r\n";
    // `async_write` completes once the whole line is sent, and `line` stays in the coroutine's
    // frame until then, as the buffer requires.
    auto [error, written] = co_await asio::async_write(socket_, asio::buffer(line), Await);
    if (error) co_return unexpected(connection_error(error));
    co_return co_await read_reply();
}

// A 230 to USER means the server wants no password, so PASS is sent only after a 331. A 202 to
// PASS, which calls the command superfluous, counts as logged in too. A server that asks for an
// account with 332 is reported as a failure.
asio::awaitable<zorv::Expected<void, Error>> Control::login(std::string user, std::string password)
{
    auto answer = co_await command("USER", user);
    if (!answer) co_return unexpected(std::move(answer).error());
    if (answer->code == 230) co_return zorv::Expected<void, Error>{};
    if (answer->code != 331) co_return unexpected(Error::from_reply(*answer));
    answer = co_await command("PASS", password);
    if (!answer) co_return unexpected(std::move(answer).error());
    if (answer->code != 230 && answer->code != 202) co_return unexpected(Error::from_reply(*answer));
    co_return zorv::Expected<void, Error>{};
}

// Starts the transfer of `path` and gives the socket its bytes arrive on. On success the server's
// closing reply, such as 226, is still to come on the control connection; it has to be read before
// the next command, which would otherwise take it for its answer.
asio::awaitable<zorv::Expected<tcp::socket, Error>> Control::retrieve(std::string path, Passive mode)
{
    auto const server = peer();
    if (!server) co_return unexpected(Error{std::nullopt, "the control connection is closed"});
    // `command` checks this as well, but only after a passive port would have been requested for
    // nothing.
    if (has_line_break(path))
        co_return unexpected(Error{std::nullopt, "refusing to send RETR with a line break or NUL"});

    bool const extended = mode == Passive::epsv;
    auto answer = co_await command(extended ? "EPSV" : "PASV");
    if (!answer) co_return unexpected(std::move(answer).error());
    if (answer->code != (extended ? 229 : 227)) co_return unexpected(Error::from_reply(*answer));
    auto const port = extended ? parse_epsv(answer->text) : parse_pasv(answer->text);
    if (!port)
        co_return unexpected(Error{answer->code, fmt::format("unreadable passive reply: {}", answer->display())});

    tcp::socket data{co_await asio::this_coro::executor};
    // Goes to the control connection's own address. EPSV names only a port, and the address in a
    // PASV reply may be a private one that cannot be reached from outside the server's network.
    tcp::endpoint const target{server->address(), *port};
    auto error = tcp_open(data, target.protocol());
    // Skipped when the socket did not open, so that `error` keeps the first cause.
    if (!error) std::tie(error) = co_await data.async_connect(target, Await);
    if (error)
        co_return unexpected(Error{std::nullopt, fmt::format("cannot open the data connection: {}", error.message())});

    // Sent only once the data connection stands, so the server has somewhere to write when it
    // accepts.
    answer = co_await command("RETR", path);
    if (!answer) co_return unexpected(std::move(answer).error());
    // Both codes announce that the file follows. On another code `data` closes as it goes out of
    // scope.
    if (answer->code != 125 && answer->code != 150) co_return unexpected(Error::from_reply(*answer));
    co_return std::move(data);
}

// None when the socket is closed or no longer connected; the overload with an error code reports
// that instead of throwing.
std::optional<tcp::endpoint> Control::peer() const
{
    boost::system::error_code error;
    auto endpoint = socket_.remote_endpoint(error);
    if (error) return std::nullopt;
    return endpoint;
}

}  // namespace zorv_core::ftp
