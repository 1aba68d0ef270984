// The site grabber's link extraction, fed arbitrary page text (the first byte chooses the page's
// address). Whatever the markup, every link is an absolute http or https address in its
// serialised form, none comes twice, and a page gives at most MaxLinksPerPage of them.
#include "fuzz/fuzz_target.hpp"

#include "core/html/html.hpp"

#include "core/base/url.hpp"

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

ZORV_FUZZ_TARGET(extract_links)
{
    namespace html = zorv_core::html;
    namespace url = zorv_core::url;
    using zorv::fuzz::require;
    static constexpr std::array<std::string_view, 4> ExtractLinksPages = {
        "https://example.com/dir/page.html", "http://example.com:8080/", "https://[::1]/a/b?q=1#f",
        "http://xn--bcher-kva.example/%7Euser/index.htm"};
    if (data.empty()) return;
    auto const page = url::parse(ExtractLinksPages[data[0] % ExtractLinksPages.size()]);
    require(page.has_value(), "the page address parses");
    auto const links = html::extract_links(*page, zorv::fuzz::text_of(data.subspan(1)));
    require(links.size() <= html::MaxLinksPerPage, "at most MaxLinksPerPage links");
    std::unordered_set<std::string_view> seen;
    for (auto const& link : links) {
        auto const parsed = url::parse(link);
        require(parsed.has_value(), "a link parses on its own");
        require(parsed->href() == link, "a link is in its serialised form");
        require(parsed->scheme() == "http" || parsed->scheme() == "https", "a link is http or https");
        require(seen.insert(link).second, "each link comes once");
    }
}
