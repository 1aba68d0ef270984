// What the adding code needs to turn what is known about a link into requests: the request rules
// of stored downloads (the login, headers, client and byte source, which the manager's runs use
// too: core/manager/download_source.hpp), the header lines of a request, the addresses a
// category is chosen by and the sentence of a source's failure.
#pragma once

#include "core/base/rt.hpp"
#include "core/http/source.hpp"
#include "core/manager/download_source.hpp"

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

// The request rules of stored downloads are the manager's, whose runs use them too.
using manager::client_for;
using manager::ftp_source;
using manager::Login;
using manager::login_for;
using manager::proxy_password_lookup;
using manager::request_for_download;
using manager::request_headers;
using manager::SourceContext;

// `login_for` with the credential store, on the blocking pool: the store may wait on D-Bus, which
// must not hold up a runtime worker. The job owns what it reads; the store must outlive it.
rt::Task<Login> find_login(credentials::CredentialStore& credentials, store::DownloadRecord link,
                           settings::Settings settings);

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
