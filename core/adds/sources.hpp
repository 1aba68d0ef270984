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

// An FTP source: through the FTP proxy of the settings when they name one for this address
// (its password under "proxy:ftp"), else direct. Fails with the FTP address's sentence ("FTP URL
// without host", "only ftp:// URLs are supported (FTPS is not)").
zorv::Expected<std::shared_ptr<RangeSource>> ftp_source(std::string address, std::optional<std::string> user,
                                                        std::optional<std::string> password, std::uint32_t timeout_secs,
                                                        std::optional<std::uint64_t> expected_size,
                                                        settings::Settings const& settings,
                                                        credentials::CredentialStore* credentials);

// The byte source of a stored download. It goes the FTP way when its kind is ftp or its address
// starts with "ftp://" in any letter case; otherwise an HTTP source for the address as stored
// (never its final address), without the login written in it.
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
