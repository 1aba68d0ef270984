// From what is known about a link to what the network code needs: the request headers, the
// login, the HTTP client, and for a stored download its ready byte source (HTTP, or FTP direct or
// through the FTP proxy). Nothing here sends a request; the functions that take a client from
// the cache may block while it is made, so tasks call them on the blocking pool.
//
//   adds::SourceContext context{.clients = &cache, .credentials = &store};
//   auto source = adds::request_for_download(context, record, settings_snapshot);
//   if (!source) return fail(*source.error());   // the client's or the FTP address's sentence
//
// Which login a download uses, first rule that applies: the record's own user (its password
// under "download:<id>"), the first site login whose pattern covers the address (its password
// under "login:<id>"), then the user name and password written in the address, which is then
// requested without them. The settings come in as a snapshot and the credential store is asked
// with no lock held (the system's store may wait on D-Bus).
#pragma once

#include "core/http/clients.hpp"
#include "core/http/source.hpp"
#include "core/settings/credentials.hpp"
#include "core/settings/settings.hpp"
#include "core/store/download_record.hpp"
#include "platform/expected.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core::adds {

using http_source::RangeSource;
using http_source::SourceError;

// What the owner of the downloads lends to the functions that build requests. Both pointers
// must outlive the call; without a credential store no password is found.
struct SourceContext {
    http::ClientCache* clients = nullptr;
    credentials::CredentialStore* credentials = nullptr;
    http::PacLoader pac{};  // how a proxy auto-config script is fetched; empty: PAC unavailable
};

// A user may come without a password and a password without a user.
struct Login {
    std::optional<std::string> user;
    std::optional<std::string> password;

    bool operator==(Login const&) const = default;
};

// The login of a stored download (rules above).
Login login_for(store::DownloadRecord const& record, settings::Settings const& settings,
                credentials::CredentialStore* credentials);

// The headers of every request of a download: the record's user agent when it is not empty
// (used as it is, blanks included), else the settings' one; then its referrer and its own
// header lines (`http::request_headers` keeps out Cookie, Range, Host and the like).
http::Headers request_headers(store::DownloadRecord const& record, settings::Settings const& settings);

// The shared client for the snapshot's proxy, certificate and time-limit settings. Blocks.
zorv::Expected<std::shared_ptr<http::Client const>> client_for(SourceContext const& context,
                                                               settings::Settings const& settings);

// The proxy passwords of the credential store, for clients and FTP proxies.
http::PasswordLookup proxy_password_lookup(credentials::CredentialStore* credentials);

// Opens an FTP source, going via the configured FTP proxy if the settings assign one to this
// address (password stored as "proxy:ftp"), otherwise connecting directly. A bad address fails
// with the error text produced by the FTP address parser (missing host, non-ftp:// scheme).
zorv::Expected<std::shared_ptr<RangeSource>> ftp_source(std::string address, std::optional<std::string> user,
                                                        std::optional<std::string> password, std::uint32_t timeout_secs,
                                                        std::optional<std::uint64_t> expected_size,
                                                        settings::Settings const& settings,
                                                        credentials::CredentialStore* credentials);

// Builds the byte source for a saved download. FTP is used if the record's kind says ftp or the
// address begins with a case-insensitive "ftp://"; anything else gets an HTTP source on the
// originally stored address (not the redirect target), with embedded credentials stripped.
zorv::Expected<std::shared_ptr<RangeSource>> request_for_download(SourceContext const& context,
                                                                  store::DownloadRecord const& record,
                                                                  settings::Settings const& settings);

// A request's header object as the record's list of lines (in the map's order, by name).
std::vector<std::pair<std::string, std::string>> headers_from_map(std::map<std::string, std::string> const& headers);

// The addresses a new link's category is chosen by: its own, then its page's and its
// referrer's when present and not empty.
std::vector<std::string> category_addresses(std::string const& url, std::optional<std::string> const& page_url,
                                            std::optional<std::string> const& referer);

// The one sentence shown or stored for a failed operation of a byte source: the message of a
// connection failure, a refused status or a wrong range answer as it is; a refusal with a wait
// as "<message> (retry after <n> s)"; "the server does not support resuming"; "range already
// complete".
std::string resume_error_text(SourceError const& error);

}  // namespace zorv_core::adds
