// The link readers of text files (plain text, Internet shortcuts, HTML and XML markup, CSV, JSON
// text, ef2 lists and the JSON export), fed arbitrary bytes under a file name the first byte
// chooses, the way an imported or dropped file reaches them. Whatever the bytes, the links are
// UTF-8, within the link bound, and the addresses found in text are parsed, normalised and kept
// once.
#include "fuzz/fuzz_target.hpp"
#include "fuzz/link_checks.hpp"

#include "core/adds/linkfile.hpp"
#include "core/base/local_names.hpp"
#include "core/base/text.hpp"
#include "core/html/html.hpp"

#include <array>
#include <string_view>

ZORV_FUZZ_TARGET(link_text)
{
    namespace linkfile = zorv_core::linkfile;
    static constexpr std::array<std::string_view, 16> LinkTextNames = {
        "links.txt", "page.html", "page.xhtml", "feed.xml", "map.svg", "list.csv", "data.json", "site.url",
        "list.ef2",  "list.ief",  "note",       "a.webloc", "b.php",   "c.md",     "d.rss",     "e.opml"};
    if (data.empty()) return;
    auto const name = LinkTextNames[data[0] % LinkTextNames.size()];
    auto const bytes = zorv::fuzz::text_of(data.subspan(1));

    {
        auto const decoded = linkfile::decode_text(bytes);
        zorv::fuzz::require(zorv_core::text::is_valid_utf8(decoded), "decoded text is UTF-8");
        for (auto const in : {zorv_core::html::ReferenceIn::text, zorv_core::html::ReferenceIn::attribute}) {
            zorv::fuzz::require(zorv_core::text::is_valid_utf8(zorv_core::html::decode_references(decoded, in)),
                                "references in UTF-8 text decode to UTF-8");
        }
        auto const entities = linkfile::decode_entities(decoded);
        zorv::fuzz::require(zorv_core::text::is_valid_utf8(entities), "the link reader's references decode to UTF-8");
        // Each reference it replaces is at least as long as what it gives ("&#0;" as the shortest).
        zorv::fuzz::require(entities.size() <= decoded.size(), "decoding references never lengthens the text");
    }

    // Content with a container's signature goes to the document readers, whatever the name says.
    for (std::string_view const signature :
         {std::string_view{"PK\x03\x04", 4}, std::string_view{"%PDF-"}, std::string_view{"bplist"},
          std::string_view{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8}}) {
        if (bytes.starts_with(signature)) return;
    }
    auto const file = linkfile::extract_file(name, bytes);
    zorv::fuzz::require(file.has_value(), "text never fails to read");
    // The list formats keep their addresses as written; everything else goes through a LinkSet.
    auto const extension = zorv_core::local_names::file_extension(name);
    bool const list = extension == "ef2" || extension == "ief" || extension == "json" ||
                      zorv_core::text::trim_white_space(linkfile::decode_text(bytes)).starts_with('<');
    zorv::fuzz::check_links(*file, !list);
}
