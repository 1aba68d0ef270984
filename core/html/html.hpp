// The links of a fetched web page, for the site grabber's crawl: every address that the page's
// link-bearing elements point to, resolved to absolute http and https addresses, each once, in
// the order the page names them.
//
//   auto const page = zorv_core::url::parse("https://example.com/dir/index.html");
//   auto const links = zorv_core::html::extract_links(*page, body_text);
//   // {"https://example.com/dir/a.zip", "https://example.com/img/b.png", ...}
//
// The page is read by a tokenizer of our own (docs/grabber.md says why no library does it): one
// pass over the text, no recursion, no tree; memory grows with the page and the links found,
// never with the nesting of its elements. The rules that decide which elements a browser would
// build still apply: `<image>` is an `img`, the content of `<template>` is not part of the page,
// and the text of `script`, `style`, `textarea`, `title`, comments and the other raw-text
// elements holds no tags.
//
// The same tokenizer reads the markup files a user imports (`read_markup`): it reports the page's
// text, comments, tags and their attributes as it meets them, so that an imported page gives the
// links of the same elements the crawl reads, with the same values.
//
// Pure and blocking: no network, no files, no shared state besides constant tables. A page of
// 8 MiB takes a fraction of a second, so the crawl runs it on the blocking pool, never on a
// runtime worker. Any number of calls may run at once.
#pragma once

#include "core/base/url.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::html {

// An element name (lower case) and the attribute whose value is read from each such element
// that has it: the selector `tag[attribute]`, matched ASCII case-insensitively on both names.
struct LinkSelector {
    std::string_view tag;
    std::string_view attribute;
};

// The link sources, in the order their links are listed: every `a` link of the page first, then
// every `area` link, and so on.
inline constexpr std::array<LinkSelector, 11> link_selectors{{
    {"a", "href"},
    {"area", "href"},
    {"img", "src"},
    {"source", "src"},
    {"video", "src"},
    {"audio", "src"},
    {"iframe", "src"},
    {"frame", "src"},
    {"link", "href"},
    {"embed", "src"},
    {"object", "data"},
}};

// The element that may change the base address; only the first one in the page counts.
inline constexpr LinkSelector base_selector{"base", "href"};

// The image sets, read after every other link source; only their first candidate counts.
inline constexpr std::array<LinkSelector, 2> srcset_selector{{
    {"img", "srcset"},
    {"source", "srcset"},
}};

// At most this many links come from one page (a link bomb of 8 MiB holds about 315,000); the
// ones kept are the first in the list's order.
inline constexpr std::size_t MaxLinksPerPage = 50'000;

// The distinct absolute http and https addresses that `text` (the page served from `page`, read
// as UTF-8 with ill-formed bytes as U+FFFD) links to, serialised, in this order: the link
// sources of `link_selectors` one after the other, each in page order, then the first candidates
// of the image sets. An address comes once, at its first place; addresses that differ only in
// their fragment are two. A `base` with an http or https address changes what relative values
// resolve against. Never fails: text that is not HTML gives whatever links it has, usually none.
std::vector<std::string> extract_links(zorv_core::url::Url const& page, std::string_view text);

// How `read_markup` reads the text: as an HTML page (the rules above), or as XML, where every
// element is an ordinary one (no raw text, no templates, no framesets) and CDATA sections are
// text everywhere.
enum class Markup { html, xml };

// One attribute of a start tag: the name in lower case and the value with its character
// references (ReferenceIn::attribute) and NULs decoded; empty when the attribute has no value.
// `raw` is the value as written, a view of the text read, for a reader with references of its own.
struct MarkupAttribute {
    std::string name;
    std::string value;
    std::string_view raw;
};

// At most this many attributes of one tag are reported, the first; the rest are read but not
// kept, so that a tag of millions of attributes costs no more memory than one of this many.
inline constexpr std::size_t MaxMarkupAttributes = 256;

struct MarkupTag {
    std::string_view name;  // lower case, a prefix ("w:p") included
    // In tag order, at most MaxMarkupAttributes; of two equal names the first only.
    std::span<MarkupAttribute const> attributes;
    bool self_closing = false;
};

// What `read_markup` reports, in page order. Text, comments and CDATA are views of the text
// read; a tag's name and attributes are the reader's own and last until start_tag returns.
class MarkupVisitor {
public:
    MarkupVisitor() = default;
    MarkupVisitor(MarkupVisitor const&) = delete;
    MarkupVisitor& operator=(MarkupVisitor const&) = delete;
    virtual ~MarkupVisitor() = default;

    // Character data as written (references not decoded): the text between tags, a "<" that
    // starts no tag, and the content of raw-text elements (script, style, title, ...).
    virtual void text(std::string_view raw) = 0;
    // The inside of a comment, and of a bogus comment ("<?...>", "<!x...>", "</ x>", and in an
    // HTML page "<![CDATA[" outside svg and math) up to its ">". A DOCTYPE is not reported.
    virtual void comment(std::string_view raw) = 0;
    // The inside of a CDATA section (XML, and svg and math content of an HTML page).
    virtual void cdata(std::string_view raw) = 0;
    // A start tag of an element that is part of the page: not inside a template's content, not
    // a frame outside a frameset, not a tag a frameset drops.
    virtual void start_tag(MarkupTag const& tag) = 0;
    virtual void end_tag(std::string_view name) = 0;
    // Asked between tokens: true ends the reading.
    virtual bool done() const { return false; }
};

// Reads `text` (bytes; UTF-8 expected) and reports its tokens to `visitor`. A page that ends
// inside a tag ends before that tag, as it does for the crawl. Once a frameset has replaced an
// HTML page's body, the only start tags reported are its frames; what was reported before stays
// reported. Time is linear in the text; memory beyond the text is the current tag's attributes
// and the bounded element stack that `extract_links` keeps.
void read_markup(std::string_view text, Markup markup, MarkupVisitor& visitor);

// The href value of the HTML page's first `base` element (references decoded, not yet trimmed
// or resolved): the value `extract_links` resolves the page's links against. None when the page
// has no such element.
std::optional<std::string> base_href(std::string_view text);

// Where a text with character references stands: in an attribute value a legacy reference
// without its ";" that is followed by "=" or a letter or digit stays text ("?a=1&copy=2").
enum class ReferenceIn { text, attribute };

// The text with its character references replaced as a browser reads them: the standard's whole
// table of names (with and without ";"), numeric references with the windows-1252 meaning of the
// C1 controls, and U+FFFD for NUL, surrogates and values past U+10FFFF. The one decoder of
// references for the crawl's pages and the import's markup files. Linear in the text.
std::string decode_references(std::string_view text, ReferenceIn in);

// One attribute value as an address: the value trimmed of White_Space, refused when it begins
// (ASCII case-insensitively) with "javascript:", "mailto:", "data:", "tel:", "about:", "blob:" or
// "sms:", joined with `base` by the URL Standard, and kept only when the result is http or https.
// None for everything else; no error.
std::optional<zorv_core::url::Url> resolve_link(std::string_view raw, zorv_core::url::Url const& base);

}  // namespace zorv_core::html
