// From what is known about a download to what the network code needs: the request headers, the
// login, the HTTP client, and for a stored download its ready byte source (HTTP, or FTP direct or
// through the FTP proxy). Nothing here sends a request; the functions that take a client from
// the cache may block while it is made, so tasks call them on the blocking pool.
//
//   manager::SourceContext context{.clients = &cache, .credentials = &store};
//   auto source = manager::request_for_download(context, record, settings_snapshot);
//   if (!source) return fail(*source.error());   // the client's or the FTP address's sentence
//
// Which login a download uses, first rule that applies: the record's own user (its password
// under "download:<id>"), the first site login whose pattern covers the address (its password
// under "login:<id>"), then the user name and password written in the address, which is then
// requested without them. The settings come in as a snapshot and the credential store is asked
// with no lock held (the system's store may wait on D-Bus).
//
// The manager's runs build their sources here; the probe and the adding code above it use the
// same rules through core/adds/sources.hpp.
#pragma once

#include "core/http/clients.hpp"
#include "core/http/source.hpp"
#include "core/settings/credentials.hpp"
#include "core/settings/settings.hpp"
#include "core/store/download_record.hpp"
#include "platform/expected.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zorv_core::manager {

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
zorv::Expected<std::shared_ptr<http_source::RangeSource>> ftp_source(
    std::string address, std::optional<std::string> user, std::optional<std::string> password,
    std::uint32_t timeout_secs, std::optional<std::uint64_t> expected_size, settings::Settings const& settings,
    credentials::CredentialStore* credentials);

// Builds the byte source for a saved download. FTP is used if the record's kind says ftp or the
// address begins with a case-insensitive "ftp://"; anything else gets an HTTP source on the
// originally stored address (not the redirect target), with embedded credentials stripped.
zorv::Expected<std::shared_ptr<http_source::RangeSource>> request_for_download(SourceContext const& context,
                                                                               store::DownloadRecord const& record,
                                                                               settings::Settings const& settings);

// FTP is spoken for the kind that says so and for any address that names it, whatever kind an
// older record was stored with.
bool goes_ftp_way(store::DownloadRecord const& record);

}  // namespace zorv_core::manager
