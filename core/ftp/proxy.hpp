// FTP through an HTTP proxy, and the choice of that proxy.
//
// `ftp_proxy_for` names the FTP proxy of the settings only in manual mode and only when the
// bypass list does not exempt the address; any doubt means a direct connection.
// `FtpProxySource` sends "GET ftp://host/path HTTP/1.1" to that proxy over a connection of its
// own per request (a small HTTP/1.1 client on Asio), resumes with a Range header and checks the
// answer the way the HTTP source checks its own: a wrong start, a changed size or a 200 to a
// ranged request each become their own `SourceError`.
#pragma once

#include "core/ftp/source.hpp"
#include "core/http/clients.hpp"
#include "core/settings/settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::ftp::proxy {

// The `ftp` entry of `proxy` when ftp:// `address` should go through it, else nothing.
std::optional<settings::ProxyServer> ftp_proxy_for(std::string_view address, settings::ProxySettings const& proxy);

// Connections of a download through the FTP proxy unless the user chose a number for it. A proxy
// can answer a ranged request with bytes from another offset under a correct Content-Range
// (docs/ftp.md), which no check of the answer catches; one connection never asks for a range
// but to resume.
inline constexpr std::uint32_t ProxyConnections = 1;

// Whether `host` (as serialised, IPv6 in brackets) is exempt by one of the plain no-proxy
// pieces: "*" exempts all; an IP address or an address block ("10.0.0.0/8") exempts the IP
// hosts inside it; a domain exempts itself and its sub-domains, and ".example.com" also covers
// "example.com". Letter case does not matter.
bool no_proxy_matches(std::vector<std::string> const& pieces, std::string_view host);

// What a proxy answer says, read from its head.
struct AnswerFacts {
    int status = 0;
    std::optional<std::uint64_t> content_length{};
    std::optional<http_source::ContentRange> content_range{};
    bool accepts_ranges = false;
    std::optional<std::string> content_type{};  // the media type, lower case
    std::optional<std::string> last_modified{};
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // names in lower case

AnswerFacts answer_facts(int status, HeaderList const& headers);

// The error for a status that is neither 200 nor 206 (nor an expected 416).
http_source::SourceError status_failure(int status);

class FtpProxySource final : public FtpRangeSource {
public:
    // `server`'s host, port and user are used; `proxy_password` goes with a non-empty user only.
    static zorv::Expected<std::unique_ptr<FtpProxySource>> create(FtpRequest request,
                                                                  settings::ProxyServer const& server,
                                                                  std::string proxy_password, std::string user_agent);

    boost::asio::awaitable<zorv::Expected<http_source::OpenAnswer, SourceError>> open() override;
    // Asks for everything from the range's start; the end is not sent.
    boost::asio::awaitable<zorv::Expected<std::unique_ptr<http_source::BodyStream>, SourceError>> fetch_range(
        http_source::RangeSpec range) override;

    // The request `send_request` writes, for tests and logs.
    std::string request_text(std::optional<std::uint64_t> offset) const;
    std::string const& target() const { return target_; }
    std::string const& proxy_host() const { return proxy_host_; }

    struct Answer;
    // Connects, sends the request and reads the answer head, all within the time limit.
    boost::asio::awaitable<zorv::Expected<Answer, SourceError>> send_request(std::optional<std::uint64_t> offset);

private:
    explicit FtpProxySource(FtpRequest request) : FtpRangeSource{std::move(request)} {}
    boost::asio::awaitable<zorv::Expected<Answer, SourceError>> exchange(std::string request);

    std::string proxy_host_;
    std::uint16_t proxy_port_ = 0;
    std::string host_value_;
    std::string target_;
    std::optional<std::string> proxy_authorization_;
    std::optional<std::string> user_agent_;
};

}  // namespace zorv_core::ftp::proxy

namespace zorv_core::ftp {

// The source for an ftp:// download or probe: through the FTP proxy that `ftp_proxy_for`
// names in `settings` (its password from `lookup` under "proxy:ftp", bound to the proxy's host,
// port and user), else direct. Fails with the constructors' address errors.
zorv::Expected<std::shared_ptr<http_source::RangeSource>> make_source(FtpRequest request,
                                                                      settings::Settings const& settings,
                                                                      http::PasswordLookup const& lookup);

}  // namespace zorv_core::ftp
