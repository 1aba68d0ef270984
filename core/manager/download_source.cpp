/*
 * Turns a stored record and a settings snapshot into a byte source ready to be read. The address
 * is parsed and the login settled first, since both roads need the login; then the FTP road hands
 * the stored address on, while the HTTP road obtains a client and fills in the request data. The
 * smaller functions answer single parts of that (login, headers, proxy passwords, client) and can
 * be called alone. Failures come back as error values, and no state is kept between calls.
 */
#include "core/manager/download_source.hpp"

#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/ftp/proxy.hpp"
#include "core/http/headers.hpp"

namespace zorv_core::manager {

namespace {

// No store and no entry under `target` give the same answer, none, so a login goes on with its
// user name alone instead of failing.
std::optional<std::string> stored_password(credentials::CredentialStore* credentials, std::string const& target)
{
    if (!credentials) return std::nullopt;
    auto secret = credentials->get(target);
    if (!secret) return std::nullopt;
    return std::move(secret->password);
}

// The address without the user name and password written in it (`parsed` is the address parsed);
// unchanged when it does not parse or carries no user name (a password alone is left where it
// is).
std::string address_without_login(std::string const& address, zorv::Expected<url::Url> const& parsed)
{
    if (!parsed || parsed->username().empty()) return address;
    auto const& href = parsed->href();
    auto const scheme_end = parsed->protocol().size() + 2;  // "scheme://"
    auto const at = href.find('@', scheme_end);
    if (at == std::string::npos) return address;
    return href.substr(0, scheme_end) + href.substr(at + 1);
}

// The login of a download whose address, parsed, is `address` (none when it does not parse).
Login login_from(store::DownloadRecord const& record, url::Url const* address, settings::Settings const& settings,
                 credentials::CredentialStore* credentials)
{
    // An empty user counts as none and falls through to the site logins. A user that is set ends
    // the search even when no password is stored for it, so a site login's password is never
    // paired with it.
    if (record.user && !record.user->empty()) {
        return {record.user, stored_password(credentials, credentials::download_target(record.id))};
    }
    // Both remaining rules need the parsed address, so without one the download has no login.
    if (address == nullptr) return {};
    // The snapshot is a copy, so the store is asked with no settings lock held.
    for (auto const& login : settings.site_logins) {
        // The order of the list decides: a broad pattern placed before a narrower one hides it.
        if (url::site_matches(login.pattern, *address)) {
            return {login.user, stored_password(credentials, credentials::login_target(login.id))};
        }
    }
    // A password without a user name is not used as a login, in step with `address_without_login`,
    // which leaves such an address as it is.
    if (address->username().empty()) return {};
    // The address holds the name escaped: "a%40b" becomes "a@b". Decoding can yield bytes that are
    // not UTF-8, hence the lossy conversion.
    Login written{text::utf8_lossy(url::percent_decode(address->username())), std::nullopt};
    if (!address->password().empty()) written.password = text::utf8_lossy(url::percent_decode(address->password()));
    return written;
}

}  // namespace

bool goes_ftp_way(store::DownloadRecord const& record)
{
    // `substr` from 0 accepts an address shorter than six characters, even an empty one, which
    // then simply does not match.
    return record.kind == store::DownloadKind::ftp || text::ascii_lower(record.url.substr(0, 6)) == "ftp://";
}

Login login_for(store::DownloadRecord const& record, settings::Settings const& settings,
                credentials::CredentialStore* credentials)
{
    // The record's own user is decided without the address, so the parse is spared and the null is
    // never looked at.
    if (record.user && !record.user->empty()) return login_from(record, nullptr, settings, credentials);
    auto const address = url::parse(record.url);
    return login_from(record, address ? &*address : nullptr, settings, credentials);
}

http::Headers request_headers(store::DownloadRecord const& record, settings::Settings const& settings)
{
    std::string const agent =
        record.user_agent && !record.user_agent->empty() ? *record.user_agent : settings.effective_user_agent();
    // A view into the record's own string, not a copy; the record outlives the call.
    std::optional<std::string_view> referrer;
    if (record.referer) referrer = *record.referer;
    return http::request_headers(agent, referrer, record.headers);
}

http::PasswordLookup proxy_password_lookup(credentials::CredentialStore* credentials)
{
    if (!credentials) return {};
    return http::password_lookup(*credentials);
}

zorv::Expected<std::shared_ptr<http::Client const>> client_for(SourceContext const& context,
                                                               settings::Settings const& settings)
{
    if (!context.clients) return zorv::unexpected(std::string{"no HTTP client cache"});
    return http::client_for_url(*context.clients, settings, proxy_password_lookup(context.credentials), context.pac);
}

zorv::Expected<std::shared_ptr<http_source::RangeSource>> ftp_source(
    std::string address, std::optional<std::string> user, std::optional<std::string> password,
    std::uint32_t timeout_secs, std::optional<std::uint64_t> expected_size, settings::Settings const& settings,
    credentials::CredentialStore* credentials)
{
    ftp::FtpRequest request{.address = std::move(address),
                            .user = std::move(user),
                            .password = std::move(password),
                            .time_limit = std::chrono::seconds{timeout_secs},
                            .expected_size = expected_size};
    return ftp::make_source(std::move(request), settings, proxy_password_lookup(credentials));
}

zorv::Expected<std::shared_ptr<http_source::RangeSource>> request_for_download(SourceContext const& context,
                                                                               store::DownloadRecord const& record,
                                                                               settings::Settings const& settings)
{
    // Parsed once for the login, the address sent and the source's own requests.
    auto parsed = url::parse(record.url);
    auto login = login_from(record, parsed ? &*parsed : nullptr, settings, context.credentials);
    if (goes_ftp_way(record)) {
        // A size is trusted only once bytes of this file are on disk: it then guards the resume.
        std::optional<std::uint64_t> expected;
        // With size 1000 and nothing downloaded no size is expected; with 400 bytes downloaded,
        // 1000 is.
        if (record.size && record.downloaded > 0) expected = record.size;
        return ftp_source(record.url, std::move(login.user), std::move(login.password), settings.timeout_secs, expected,
                          settings, context.credentials);
    }
    auto client = client_for(context, settings);
    if (!client) return zorv::unexpected(std::move(client).error());
    http_source::RequestData data;
    data.size = record.size;
    data.url = address_without_login(record.url, parsed);
    // The parsed form goes along only when the address sent is the stored text unchanged;
    // otherwise it would still carry the login just removed. This is the last use of `parsed`, so
    // it may be moved from.
    if (parsed && data.url == record.url) data.parsed_url = std::move(*parsed);
    data.final_url = record.final_url;
    data.post_data = record.post_data;
    data.cookies = record.cookies;
    data.user = std::move(login.user);
    data.password = std::move(login.password);
    // For a restarted attempt `sources_for` passes a copy of the record with size, etag and
    // last-modified cleared, so this code needs no case of its own for it.
    data.etag = record.etag;
    data.last_modified = record.last_modified;
    data.headers = request_headers(record, settings);
    data.client = std::move(*client);
    return std::shared_ptr<http_source::RangeSource>{std::make_shared<http_source::HttpSource>(std::move(data))};
}

}  // namespace zorv_core::manager
