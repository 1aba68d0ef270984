/*
 * Turns one FTP address into byte streams, either the whole file or the rest of it from an offset.
 * The address is parsed once into login, host and path. Each request then runs the same chain: a
 * timed connect and login, the questions whose answers shape the transfer, the retrieval, and a
 * reader that takes over the sockets. Those questions must come before the retrieval, because
 * afterwards the control connection belongs to the reader. Two things are shared between requests
 * running at once: the expected size, behind a mutex, and an atomic flag that remembers a refused
 * EPSV.
 */
#include "core/ftp/source.hpp"
#include "core/base/await.hpp"

#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace zorv_core::ftp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using http_source::BodyStream;
using http_source::OpenAnswer;
using http_source::RangeSpec;
using tcp = asio::ip::tcp;
using zorv::unexpected;

namespace {

using zorv_core::rt::Await;
// One buffer of this size lives in each reader, so a single chunk holds at most 65536 bytes.
constexpr std::size_t ReadBufferBytes = 64 * 1024;

struct Session {
    Control control;
    Passive mode = Passive::pasv;
};

// A peer that cannot be determined counts as not IPv6, which leaves the session on PASV.
bool reached_over_ipv6(Control const& control)
{
    auto peer = control.peer();
    return peer && peer->address().is_v6();
}

// Connect, log in, binary type, passive mode: the steps the time limit covers.
asio::awaitable<zorv::Expected<Session, SourceError>> open_session(std::string host, std::uint16_t port,
                                                                   std::string user, std::string password,
                                                                   bool epsv_allowed)
{
    // The host and login are by-value parameters, so they live in the coroutine's frame and stay
    // valid across every suspension.
    auto control = co_await Control::connect(host, port);
    if (!control)
        co_return unexpected(SourceError::retryable(fmt::format("FTP connect failed: {}", control.error().text)));
    auto login = co_await control->login(user, password);
    if (!login) {
        auto const& error = login.error();
        // The code is optional and empty when no reply came; an empty one does not equal 530, so a
        // lost connection falls through to the retryable error below.
        if (error.code == 530)
            co_return unexpected(SourceError::permanent(fmt::format("FTP login failed: {}", error.text)));
        co_return unexpected(SourceError::retryable(fmt::format("FTP login: {}", error.text)));
    }
    // Binary type has to be set before SIZE and REST, since in text mode sizes and offsets need
    // not match the stored bytes.
    auto type = co_await control->command("TYPE", "I");
    if (!type) co_return unexpected(SourceError::retryable(fmt::format("FTP TYPE I: {}", type.error().text)));
    if (type->code != 200) co_return unexpected(SourceError::retryable(fmt::format("FTP TYPE I: {}", type->display())));
    Session session{std::move(*control)};
    if (epsv_allowed && reached_over_ipv6(session.control)) session.mode = Passive::epsv;
    co_return std::move(session);
}

// Asking for the size is optional: a failed command or any code but 213 gives an unknown size
// instead of an error. A reply of 213 with the text "1048576" gives 1048576.
asio::awaitable<std::optional<std::uint64_t>> query_size(Control& control, std::string const& path)
{
    auto reply = co_await control.command("SIZE", path);
    if (!reply || reply->code != 213) co_return std::nullopt;
    co_return text::parse_digits<std::uint64_t>(reply->text);
}

asio::awaitable<std::optional<std::string>> query_modified(Control& control, std::string const& path)
{
    auto reply = co_await control.command("MDTM", path);
    if (!reply || reply->code != 213) co_return std::nullopt;
    co_return mdtm_to_rfc2822(reply->text);
}

// The body of one retrieval. It owns the data connection and the control connection, so
// destroying it closes both and the server sees the transfer end.
class FtpReader final : public BodyStream {
public:
    // The buffer is built with parentheses to get 65536 elements; braces would select the vector's
    // initializer-list constructor.
    FtpReader(Control control, tcp::socket data, bool size_known, std::chrono::milliseconds final_wait)
        : control_{std::move(control)},
          data_{std::move(data)},
          buffer_(ReadBufferBytes),
          size_known_{size_known},
          final_wait_{final_wait}
    {
    }

    // The returned span points into the reader's own buffer, so it holds good until the next call
    // overwrites it. An empty span means the end of the data. The limit starts afresh on each
    // call, so it bounds a silence and not the whole transfer.
    asio::awaitable<zorv::Expected<std::span<char const>, SourceError>> next_chunk(
        std::chrono::milliseconds limit) override
    {
        if (ended_) co_return std::span<char const>{};
        asio::steady_timer timer{co_await asio::this_coro::executor, timer_limit(limit)};
        auto read = data_.async_read_some(asio::buffer(buffer_), Await);
        // Whichever side finishes first cancels the other. Read errors arrive as values in the
        // tuple, so a failed read wins the race too; a thrown one would leave the operator waiting
        // for the timer.
        auto result = co_await (std::move(read) || timer.async_wait(asio::use_awaitable));
        if (result.index() == 1)
            co_return unexpected(SourceError::retryable("connection timed out (no data received)"));
        auto [error, count] = std::get<0>(result);
        if (!error) co_return std::span<char const>{buffer_.data(), count};
        // FTP's stream mode marks the end of a file by closing the data connection, so end-of-file
        // is the normal finish and other errors mean a broken transfer.
        if (error != asio::error::eof)
            co_return unexpected(SourceError::retryable(fmt::format("FTP read: {}", error.message())));
        ended_ = true;
        boost::system::error_code ignored;
        data_.close(ignored);
        if (!size_known_) {
            // Without a size, only the server's final reply tells an aborted transfer from the end.
            if (auto failure = co_await final_reply_failure()) co_return unexpected(std::move(*failure));
        }
        co_return std::span<char const>{};
    }

private:
    // Only a reply of 400 or above counts as a failure: 426 gives a retryable error, 226 gives
    // none. Silence until the wait runs out, or a control connection that breaks, also counts as a
    // normal end.
    asio::awaitable<std::optional<SourceError>> final_reply_failure()
    {
        asio::steady_timer timer{co_await asio::this_coro::executor, final_wait_};
        auto reply = control_.read_reply();
        auto result = co_await (std::move(reply) || timer.async_wait(asio::use_awaitable));
        if (result.index() != 0) co_return std::nullopt;
        auto const& answer = std::get<0>(result);
        if (!answer || answer->code < 400) co_return std::nullopt;
        co_return SourceError::retryable(fmt::format("FTP RETR: {}", answer->display()));
    }

    // Members are destroyed in reverse order, so the data socket closes before the control
    // connection.
    Control control_;
    tcp::socket data_;
    std::vector<char> buffer_;
    bool const size_known_;
    std::chrono::milliseconds const final_wait_;
    bool ended_ = false;
};

}  // namespace

// Completes the nested type the header declares. It adds nothing to its base, so a session from
// the free function can be moved straight into it.
struct FtpSource::Session : ftp::Session {};

FtpRangeSource::FtpRangeSource(FtpRequest request)
    : address_{std::move(request.address)},
      time_limit_{timer_limit(request.time_limit)},
      expected_{request.expected_size}
{
}

// Hands out a copy taken under the lock, so a caller should keep it for one decision and not ask
// twice, as `update` may come in between.
std::optional<std::uint64_t> FtpRangeSource::expected() const
{
    std::lock_guard lock{expected_mutex_};
    return expected_;
}

// An absent size clears the expectation, which switches off both the end check and the
// changed-size check that rely on it.
void FtpRangeSource::update(std::optional<std::uint64_t> size, OpenAnswer const&)
{
    std::lock_guard lock{expected_mutex_};
    expected_ = size;
}

// With 1000 bytes expected, a start of 999 still fetches and 1000 is complete. An expected size of
// 0 makes even start 0 complete, and an unknown size lets every start through.
std::optional<SourceError> FtpRangeSource::past_the_end(std::uint64_t start) const
{
    if (auto const known = expected(); known && start >= *known) return only(SourceError::Kind::AlreadyComplete);
    return std::nullopt;
}

SourceError FtpRangeSource::size_changed(std::uint64_t expected, std::uint64_t actual)
{
    return SourceError::changed(
        fmt::format("the file size changed on the server ({} \u2192 {} bytes)", expected, actual));
}

SourceError retr_failure(Error const& error)
{
    if (error.code == 550) return SourceError::permanent(fmt::format("FTP: file not found ({})", error.text));
    return SourceError::retryable(fmt::format("FTP RETR: {}", error.text));
}

// Produces two forms of the same address: decoded parts for FTP commands and an encoded target. A
// password written "p%40ss" is stored as "p@ss" but appears as "p%40ss" in the target.
zorv::Expected<FtpAddress> parse_ftp_address(std::string_view address, std::optional<std::string> const& user,
                                             std::optional<std::string> const& password)
{
    auto parsed = url::parse(address);
    if (!parsed) return unexpected(fmt::format("invalid FTP URL: {}", parsed.error()));
    if (parsed->scheme() != "ftp") return unexpected(std::string{"only ftp:// URLs are supported (FTPS is not)"});
    if (parsed->hostname().empty()) return unexpected(std::string{"FTP URL without host"});

    FtpAddress result;
    result.host = std::string{parsed->hostname()};
    result.port = parsed->port_number();
    // Port 21 is treated as unnamed, so the target omits it; `FtpSource::create` puts it back.
    if (result.port == 21) result.port.reset();
    if (user && !user->empty()) {
        result.user = *user;
    } else if (auto decoded = text::utf8_lossy(url::percent_decode(parsed->username())); !decoded.empty()) {
        result.user = std::move(decoded);
    }
    // Unlike an empty user, an empty password that is present does override the address's own.
    if (password) {
        result.password = *password;
    } else if (!parsed->password().empty()) {
        result.password = text::utf8_lossy(url::percent_decode(parsed->password()));
    }
    // Decoding comes after the query was split off, so "/a%3Fb" becomes the path "/a?b" and is not
    // cut at the question mark.
    result.path = text::utf8_lossy(url::percent_decode(parsed->pathname()));
    if (result.path.empty()) result.path = "/";

    std::string target = "ftp://";
    if (result.user) {
        // The decoded user must be encoded again: a raw "@" or ":" in it would move the borders
        // between user, password and host.
        target += url::percent_encode(*result.user, url::EncodeSet::userinfo);
        if (result.password && !result.password->empty())
            target += ":" + url::percent_encode(*result.password, url::EncodeSet::userinfo);
        target += "@";
    }
    target += result.host;
    if (result.port) target += fmt::format(":{}", *result.port);
    target += parsed->pathname();
    if (auto query = parsed->query()) target += fmt::format("?{}", *query);
    auto rebuilt = url::parse(target);
    if (!rebuilt) return unexpected(fmt::format("invalid FTP URL: {}", rebuilt.error()));
    result.target = rebuilt->href();
    return result;
}

zorv::Expected<std::unique_ptr<FtpSource>> FtpSource::create(FtpRequest request)
{
    // Parsing has to precede the move of the request into the source below.
    auto address = parse_ftp_address(request.address, request.user, request.password);
    if (!address) return unexpected(std::move(address).error());
    std::unique_ptr<FtpSource> source{new FtpSource{std::move(request)}};
    source->host_ = address->host;
    source->port_ = address->port.value_or(21);
    // Without a user, a password in the address is ignored and the anonymous pair is used whole.
    if (address->user) {
        source->user_ = *address->user;
        source->password_ = address->password.value_or("");
    } else {
        source->user_ = AnonymousUser;
        source->password_ = AnonymousPassword;
    }
    source->path_ = address->path;
    // The check runs on decoded values, because "%0D%0A" is harmless text until decoding turns it
    // into a line end, which would cut an FTP command in two.
    for (auto [name, value] : {std::pair{"path", &source->path_}, std::pair{"user name", &source->user_},
                               std::pair{"password", &source->password_}}) {
        if (has_line_break(*value))
            return unexpected(fmt::format("invalid FTP URL: line break or NUL in the {}", name));
    }
    return source;
}

asio::awaitable<zorv::Expected<FtpSource::Session, SourceError>> FtpSource::connect()
{
    auto steps = open_session(host_, port_, user_, password_, !epsv_refused_.load());
    asio::steady_timer timer{co_await asio::this_coro::executor, time_limit()};
    // One timer spans connect, login and type together. If it wins, the unfinished steps are
    // cancelled and their connection goes with them.
    auto result = co_await (std::move(steps) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) co_return unexpected(SourceError::retryable("FTP connection timed out"));
    auto& opened = std::get<0>(result);
    if (!opened) co_return unexpected(std::move(opened).error());
    co_return Session{std::move(*opened)};
}

asio::awaitable<zorv::Expected<tcp::socket, SourceError>> FtpSource::retrieve(Session& session)
{
    // The refusal flag is not reset anywhere, so a false flag here means it was false at connect
    // too, and an IPv6 session is then in EPSV mode.
    bool const armed = !epsv_refused_.load() && reached_over_ipv6(session.control);
    auto data = co_await session.control.retrieve(path_, session.mode);
    if (!data && armed) {
        auto const code = data.error().code.value_or(0);
        // These codes switch the source to PASV and repeat the retrieval on the same control
        // connection. A 522 gets that second try, while a 550, or no reply at all (0 here), goes
        // straight to the error below.
        if (code == 500 || code == 501 || code == 502 || code == 504 || code == 522) {
            epsv_refused_.store(true);
            session.mode = Passive::pasv;
            data = co_await session.control.retrieve(path_, session.mode);
        }
    }
    if (!data) co_return unexpected(retr_failure(data.error()));
    co_return std::move(*data);
}

std::unique_ptr<BodyStream> FtpSource::reader(Session session, tcp::socket data, bool size_known) const
{
    // The wait cannot exceed the request's own limit: 20000 ms gives 5000 ms, 3000 ms gives 3000
    // ms.
    return std::make_unique<FtpReader>(std::move(session.control), std::move(data), size_known,
                                       std::min(FinalReplyWait, time_limit()));
}

asio::awaitable<zorv::Expected<OpenAnswer, SourceError>> FtpSource::open()
{
    auto session = co_await connect();
    if (!session) co_return unexpected(std::move(session).error());
    auto size = co_await query_size(session->control, path_);
    auto modified = co_await query_modified(session->control, path_);
    auto data = co_await retrieve(*session);
    if (!data) co_return unexpected(std::move(data).error());
    OpenAnswer answer;
    answer.size = size;
    answer.final_url = address();
    answer.last_modified = std::move(modified);
    // Resuming is offered whenever the size is known, without a trial REST; `fetch_range` finds
    // out whether the server accepts one.
    answer.ranges = size.has_value();
    answer.body = reader(std::move(*session), std::move(*data), size.has_value());
    co_return std::move(answer);
}

asio::awaitable<zorv::Expected<std::unique_ptr<BodyStream>, SourceError>> FtpSource::fetch_range(RangeSpec range)
{
    auto const start = range.start;
    auto session = co_await connect();
    if (!session) co_return unexpected(std::move(session).error());
    if (auto done = past_the_end(start)) co_return unexpected(std::move(*done));

    auto size = co_await query_size(session->control, path_);
    auto const known = expected();
    // Compared before any data is requested, so bytes of a replaced file are not joined to the old
    // ones. Both sizes must be known: a server that does not answer SIZE passes.
    if (size && known && *size != *known) co_return unexpected(size_changed(*known, *size));

    // A start of 0 sends no REST, so a server that cannot resume can still deliver the file from
    // its beginning.
    if (start > 0) {
        auto rest = co_await session->control.command("REST", std::to_string(start));
        // No reply at all, or a server going away, says nothing about resuming: try again.
        if (!rest) co_return unexpected(SourceError::retryable(fmt::format("FTP REST: {}", rest.error().text)));
        if (rest->code == 421)
            co_return unexpected(SourceError::retryable(fmt::format("FTP REST: {}", rest->display())));
        // 350 is the server's go-ahead for the offset; another answer, such as 502, reports the
        // file as not resumable.
        if (rest->code != 350) co_return unexpected(only(SourceError::Kind::NotResumable));
    }
    auto data = co_await retrieve(*session);
    if (!data) co_return unexpected(std::move(data).error());
    // An expected size is enough to count as known even when SIZE went unanswered, and the reader
    // then does not wait for the final reply.
    co_return reader(std::move(*session), std::move(*data), size.has_value() || known.has_value());
}

}  // namespace zorv_core::ftp
