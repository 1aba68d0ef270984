// What every link reader's answer must satisfy, shared by the link targets.
#pragma once

#include "fuzz/fuzz_target.hpp"

#include "core/adds/linkfile.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <set>
#include <string>

namespace zorv::fuzz {

// `from_set`: the links went through a LinkSet (each address parsed, normalised and kept once);
// list formats hand their addresses over as the list wrote them.
inline void check_links(zorv_core::linkfile::FileLinks const& file, bool from_set)
{
    namespace linkfile = zorv_core::linkfile;
    require(file.links.size() <= linkfile::MaxLinks, "no more than MaxLinks links");
    std::set<std::string> seen;
    for (auto const& link : file.links) {
        require(zorv_core::text::is_valid_utf8(link.url), "an address is UTF-8");
        require(zorv_core::text::is_valid_utf8(link.text), "a link's text is UTF-8");
        if (!from_set) continue;
        require(!link.url.empty() && link.url.size() <= linkfile::MaxAddressBytes, "an address fits its bound");
        auto const parsed = zorv_core::url::parse(link.url);
        require(parsed.has_value(), "a kept address parses");
        require(parsed->href() == link.url, "a kept address is in its serialised form");
        require(parsed->scheme() == "http" || parsed->scheme() == "https" || parsed->scheme() == "ftp",
                "a kept address is http, https or ftp");
        require(!parsed->hostname().empty(), "a kept address has a host");
        require(seen.insert(link.url).second, "each address is kept once");
    }
    if (file.truncated) {
        require(from_set ? file.links.size() == linkfile::MaxLinks : true, "a cut list is full");
    }
}

}  // namespace zorv::fuzz
