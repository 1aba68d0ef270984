/*
 * Small conversions from a link's stored facts to what a request or a category choice takes, plus
 * a login lookup that runs as a job on the blocking pool.
 */
#include "core/adds/sources.hpp"

namespace zorv_core::adds {

rt::Task<Login> find_login(credentials::CredentialStore& credentials, store::DownloadRecord link,
                           settings::Settings settings)
{
    auto find = [&credentials, link = std::move(link), settings = std::move(settings)] {
        return login_for(link, settings, &credentials);
    };
    co_return co_await rt::blocking(std::move(find));
}

std::vector<std::pair<std::string, std::string>> headers_from_map(std::map<std::string, std::string> const& headers)
{
    // The map holds each name once, so a header with several lines cannot come out of here.
    return {headers.begin(), headers.end()};
}

std::vector<std::string> category_addresses(std::string const& url, std::optional<std::string> const& page_url,
                                            std::optional<std::string> const& referer)
{
    // The link's own address goes in even when empty, and equal addresses are not merged.
    std::vector<std::string> out{url};
    if (page_url && !page_url->empty()) out.push_back(*page_url);
    if (referer && !referer->empty()) out.push_back(*referer);
    return out;
}

std::string resume_error_text(SourceError const& error)
{
    // The transfer engine sits below this module and words its errors through the same method.
    return error.text();
}

}  // namespace zorv_core::adds
