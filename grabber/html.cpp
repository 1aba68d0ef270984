// Link extraction from web pages (html.hpp).
#include "grabber/html.hpp"

#include "core/base/util.hpp"

#include <algorithm>
#include <array>

namespace zorv_grabber::crawl {

namespace url = zorv_core::url;
namespace util = zorv_core::util;

namespace {

constexpr std::array<std::string_view, 7> RefusedLinkPrefixes = {
    "javascript:", "mailto:", "data:", "tel:", "about:", "blob:", "sms:"};

bool has_refused_prefix(std::string_view value)
{
    // The longest prefix has 11 characters: lower-casing 16 bytes is enough, whatever the value.
    auto const head = util::ascii_lower(value.substr(0, 16));
    return std::any_of(RefusedLinkPrefixes.begin(), RefusedLinkPrefixes.end(),
                       [&](std::string_view prefix) { return std::string_view{head}.starts_with(prefix); });
}

}  // namespace

std::optional<url::Url> resolve_link(std::string_view raw, url::Url const& base)
{
    auto const value = util::trim_white_space(raw);
    if (value.empty() || has_refused_prefix(value)) return std::nullopt;
    auto joined = url::parse(value, base);
    if (!joined) return std::nullopt;
    if (joined->scheme() != "http" && joined->scheme() != "https") return std::nullopt;
    return std::move(*joined);
}

std::vector<std::string> extract_links(url::Url const& page, std::string_view text)
{
    // The page tokenizer comes in the next change; until then no page yields links.
    (void)page;
    (void)text;
    return {};
}

}  // namespace zorv_grabber::crawl
