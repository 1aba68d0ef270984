// The direct FTP source: the transfer engine's `RangeSource` for one ftp:// address, speaking
// FTP to the server itself.
//
// Every `open` and `fetch_range` opens a session of its own (connect, log in, TYPE I, choose the
// passive mode), asks for what it needs (SIZE, MDTM, REST) and starts RETR; the body reader owns
// both connections, so dropping it closes them. Nothing of a session outlives its reader.
//
// Failure kinds follow the reply codes the client parsed: a 530 login and a 550 retrieval end
// the download, everything else may pass and is retried. EPSV is tried only with a server
// reached over IPv6, and once it refuses EPSV every later session of the source uses PASV.
#pragma once

#include "core/ftp/client.hpp"
#include "core/http/source.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorv_core::ftp {

using http_source::SourceError;

// The login the server gets when the address names no user.
inline constexpr std::string_view AnonymousUser = "anonymous";
inline constexpr std::string_view AnonymousPassword = "zorv@example.com";

// The parts of an ftp:// address that both sources read. `user` and `password` are percent-
// decoded (ill-formed UTF-8 becomes U+FFFD) and already overridden by the caller's login.
struct FtpAddress {
    std::string host;                     // as serialised: an IPv6 host keeps its brackets
    std::optional<std::uint16_t> port{};  // absent when the address names none (or 21)
    std::optional<std::string> user{};    // absent when empty
    std::optional<std::string> password{};
    std::string path{};    // decoded, without query and fragment; "/" at least
    std::string target{};  // the address with the login in its user info, without the fragment
};

// Reads `address` by the rules the two sources share, applying the overrides: a non-empty
// `user` replaces the address's user, a present `password` replaces its password. Errors:
// "invalid FTP URL: {}", "only ftp:// URLs are supported (FTPS is not)", "FTP URL without host".
zorv::Expected<FtpAddress> parse_ftp_address(std::string_view address, std::optional<std::string> const& user,
                                             std::optional<std::string> const& password);

// What both FTP sources are built from.
struct FtpRequest {
    std::string address;  // the ftp:// address, as stored
    std::optional<std::string> user{};
    std::optional<std::string> password{};
    std::chrono::milliseconds time_limit{20000};  // 20 s for probes, the `timeoutSecs` setting for downloads
    std::optional<std::uint64_t> expected_size{};
};

// What the direct source and the proxy source share: the request's address, which every answer
// names as the final one, the time limit of each exchange, and the size the engine expects, which
// `update` changes while other connections of the run are fetching.
class FtpRangeSource : public http_source::RangeSource {
public:
    // Keeps only the size.
    void update(std::optional<std::uint64_t> size, http_source::OpenAnswer const& answer) final;

protected:
    explicit FtpRangeSource(FtpRequest request);

    std::string const& address() const { return address_; }
    std::chrono::milliseconds time_limit() const { return time_limit_; }
    std::optional<std::uint64_t> expected() const;

    // AlreadyComplete when `start` is at or past the expected end: nothing is left to fetch there.
    std::optional<SourceError> past_the_end(std::uint64_t start) const;
    // Changed "the file size changed on the server (<expected> → <actual> bytes)".
    static SourceError size_changed(std::uint64_t expected, std::uint64_t actual);
    // An error of `kind` that needs no text of its own (NotResumable, AlreadyComplete).
    static SourceError only(SourceError::Kind kind) { return SourceError{kind, {}, {}}; }

private:
    std::string const address_;
    std::chrono::milliseconds const time_limit_;
    mutable std::mutex expected_mutex_;
    std::optional<std::uint64_t> expected_;
};

class FtpSource final : public FtpRangeSource {
public:
    // The source for `request`; fails with the address errors above, and with "invalid FTP URL:
    // {}" when the decoded path, user or password holds CR, LF or NUL.
    static zorv::Expected<std::unique_ptr<FtpSource>> create(FtpRequest request);

    boost::asio::awaitable<zorv::Expected<http_source::OpenAnswer, SourceError>> open() override;
    // Ignores the range's end: FTP streams through to EOF, so the reader quits once it has enough.
    boost::asio::awaitable<zorv::Expected<std::unique_ptr<http_source::BodyStream>, SourceError>> fetch_range(
        http_source::RangeSpec range) override;

    std::string const& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    std::string const& user() const { return user_; }
    std::string const& password() const { return password_; }
    std::string const& path() const { return path_; }
    bool epsv_refused() const { return epsv_refused_.load(); }

private:
    explicit FtpSource(FtpRequest request) : FtpRangeSource{std::move(request)} {}

    struct Session;
    // Connects, logs in, sets TYPE I and picks the passive mode, all within the time limit.
    boost::asio::awaitable<zorv::Expected<Session, SourceError>> connect();
    boost::asio::awaitable<zorv::Expected<boost::asio::ip::tcp::socket, SourceError>> retrieve(Session& session);
    std::unique_ptr<http_source::BodyStream> reader(Session session, boost::asio::ip::tcp::socket data,
                                                    bool size_known) const;

    std::string host_;
    std::uint16_t port_ = 21;
    std::string user_;
    std::string password_;
    std::string path_;
    std::atomic<bool> epsv_refused_{false};
};

// How long the reader of a file of unknown size waits for the server's verdict on the
// retrieval once the data has ended.
inline constexpr std::chrono::milliseconds FinalReplyWait{5000};

// The error for a failed retrieval: Permanent "FTP: file not found ({})" for reply 550,
// Retryable "FTP RETR: {}" otherwise.
SourceError retr_failure(Error const& error);

}  // namespace zorv_core::ftp
