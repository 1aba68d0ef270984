// Link extraction from web pages (html.hpp).
//
// Map of this file:
//   - character references: the named table (html_entities.inc) and the numeric rules, applied to
//     the attribute values that are kept;
//   - `HtmlPageElements`: the few open elements whose nesting changes how the rest of the page reads
//     (svg and math with their integration points, template), with amortised constant work per
//     tag;
//   - `HtmlPageReader`: the tokenizer, one pass over the bytes with the states of the HTML standard
//     that decide where tags start and end (data, RCDATA, RAWTEXT, script data with its escapes,
//     PLAINTEXT, tags and attributes, comments, bogus comments, DOCTYPE, CDATA in foreign
//     content). It keeps only the attribute values that a selector reads;
//   - `extract_links` and `resolve_link`: the base, the list in selector order, de-duplication and
//     the cap.
//
// Bounds: time is linear in the page (every state moves forward; end tags in foreign content find
// their element through a name index, never by a scan), nothing recurses, and memory beyond the
// page is the kept attribute values (at most the page's size), the open svg/math elements (at
// most HtmlMaxTrackedForeign), the open templates (a few bytes each) and the result (MaxLinksPerPage).
#include "core/html/html.hpp"

#include "core/base/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zorv_core::html {

namespace url = zorv_core::url;
namespace text = zorv_core::text;

namespace {

// ---------------------------------------------------------------------------------------------
// Character references

struct HtmlEntity {
    std::string_view name;  // after the "&", with its ";" when it has one
    std::string_view utf8;
};

#include "core/html/html_entities.inc"

HtmlEntity const* find_html_entity(std::string_view name)
{
    auto const* const end = std::end(HtmlEntities);
    auto const* const it = std::lower_bound(std::begin(HtmlEntities), end, name,
                                            [](HtmlEntity const& e, std::string_view n) { return e.name < n; });
    return it != end && it->name == name ? it : nullptr;
}

bool html_is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool html_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool html_is_alnum(unsigned char c) { return html_is_alpha(c) || html_is_digit(c); }
// The tokenizer's white space; a carriage return counts too, since the standard turns it into a
// line feed before tokenizing.
bool html_is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char html_lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c); }

// What a numeric reference to one of the C1 controls stands for: the windows-1252 character that
// pages meant (0 where the control itself stays).
constexpr std::array<char16_t, 32> HtmlNumericC1Replacements = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Reads the character reference whose "&" is at `at` inside text (an attribute value with
// `attribute`) that ends at `end`, appending what it stands for to `out`. Returns the position
// after what was consumed; a "&" that starts no reference is appended as it is and only it is
// consumed.
std::size_t read_html_character_reference(std::string_view text, std::size_t at, std::size_t end, std::string& out,
                                          bool attribute)
{
    auto const byte = [&](std::size_t i) -> int { return i < end ? static_cast<unsigned char>(text[i]) : -1; };
    std::size_t p = at + 1;
    if (byte(p) == '#') {
        ++p;
        bool const hex = byte(p) == 'x' || byte(p) == 'X';
        if (hex) ++p;
        std::size_t const digits_begin = p;
        std::uint32_t value = 0;
        for (;; ++p) {
            int const c = byte(p);
            int digit;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
                digit = (c | 0x20) - 'a' + 10;
            } else {
                break;
            }
            // Saturate: anything past U+10FFFF reads as U+FFFD whatever its length.
            value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit), 0x110000);
        }
        if (p == digits_begin) {  // "&#" or "&#x" without digits is text
            out += '&';
            return at + 1;
        }
        if (byte(p) == ';') ++p;
        char32_t cp = value;
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            cp = 0xFFFD;
        } else if (value >= 0x80 && value <= 0x9F && HtmlNumericC1Replacements[value - 0x80] != 0) {
            cp = HtmlNumericC1Replacements[value - 0x80];
        }
        text::append_utf8(out, cp);
        return p;
    }

    // A named reference: the longest name of the table that the text starts with. Every name is
    // letters and digits with an optional final ";", so the longest candidate with ";" is the
    // whole run of letters and digits followed by ";", and those without ";" are short.
    std::size_t run_end = p;
    while (run_end < end && run_end - p < HtmlEntityLongestName &&
           html_is_alnum(static_cast<unsigned char>(text[run_end]))) {
        ++run_end;
    }
    std::size_t const run = run_end - p;
    if (run == 0) {
        out += '&';
        return at + 1;
    }
    if (byte(run_end) == ';') {
        if (auto const* entity = find_html_entity(text.substr(p, run + 1))) {
            out += entity->utf8;
            return run_end + 1;
        }
    }
    for (std::size_t length = std::min(run, HtmlEntityLongestLegacyName); length >= 2; --length) {
        auto const* entity = find_html_entity(text.substr(p, length));
        if (!entity) continue;
        // In an attribute value a legacy name followed by "=" or a letter or digit stays text, so
        // that query strings such as "?a=1&copy=2" keep their meaning.
        int const next = byte(p + length);
        if (attribute && (next == '=' || (next >= 0 && html_is_alnum(static_cast<unsigned char>(next))))) break;
        out += entity->utf8;
        return p + length;
    }
    out += '&';
    return at + 1;
}

// ---------------------------------------------------------------------------------------------
// The names the selectors read

// Attributes worth keeping, one bit each; the first of two equal names wins, so a set bit means
// "already given".
enum HtmlAttributeBit : std::uint8_t {
    HtmlAttrHref = 1 << 0,
    HtmlAttrSrc = 1 << 1,
    HtmlAttrSrcset = 1 << 2,
    HtmlAttrData = 1 << 3,
    HtmlAttrEncoding = 1 << 4,
    HtmlAttrFontLook = 1 << 5,  // color, face or size: a `font` that leaves svg and math content
};

constexpr std::uint8_t html_attribute_bit(std::string_view name)
{
    if (name == "href") return HtmlAttrHref;
    if (name == "src") return HtmlAttrSrc;
    if (name == "srcset") return HtmlAttrSrcset;
    if (name == "data") return HtmlAttrData;
    if (name == "encoding") return HtmlAttrEncoding;
    if (name == "color" || name == "face" || name == "size") return HtmlAttrFontLook;
    return 0;
}

constexpr std::size_t HtmlSrcsetList = link_selectors.size();  // the image sets' list follows the others
constexpr std::size_t HtmlLinkListCount = link_selectors.size() + 1;

// The attribute bits a start tag's element needs, by its (lower-case) name.
constexpr std::uint8_t html_wanted_attributes(std::string_view tag)
{
    std::uint8_t bits = 0;
    for (auto const& selector : link_selectors) {
        if (selector.tag == tag) bits |= html_attribute_bit(selector.attribute);
    }
    for (auto const& selector : srcset_selector) {
        if (selector.tag == tag) bits |= html_attribute_bit(selector.attribute);
    }
    if (tag == base_selector.tag) bits |= html_attribute_bit(base_selector.attribute);
    if (tag == "annotation-xml") bits |= HtmlAttrEncoding;
    if (tag == "font") bits |= HtmlAttrFontLook;
    return bits;
}

template <std::size_t N>
constexpr bool html_names_sorted(std::array<std::string_view, N> const& names)
{
    for (std::size_t i = 1; i < N; ++i) {
        if (!(names[i - 1] < names[i])) return false;
    }
    return true;
}

// Start tags that belong in the page's head; any other begins its body.
constexpr std::array<std::string_view, 13> HtmlHeadContent = {"base",  "basefont", "bgsound",  "head",     "html",
                                                              "link",  "meta",     "noframes", "noscript", "script",
                                                              "style", "template", "title"};
static_assert(html_names_sorted(HtmlHeadContent));

// Start tags after which a frameset no longer replaces the body.
constexpr std::array<std::string_view, 23> HtmlStartsBody = {
    "applet", "area", "body",    "br",      "button", "dd",  "dt",     "embed", "hr",       "iframe", "img", "input",
    "keygen", "li",   "listing", "marquee", "object", "pre", "select", "table", "textarea", "wbr",    "xmp"};
static_assert(html_names_sorted(HtmlStartsBody));

// End tags of HTML elements that hold svg or math content; an unclosed svg or math element does
// not outlive its container.
constexpr std::array<std::string_view, 37> ClosesForeignContainer = {
    "address", "article", "aside",   "blockquote", "body",    "button",   "caption",    "center", "dd",     "details",
    "dialog",  "dir",     "div",     "dl",         "dt",      "fieldset", "figcaption", "figure", "footer", "form",
    "header",  "hgroup",  "html",    "li",         "listing", "main",     "menu",       "nav",    "ol",     "p",
    "pre",     "section", "summary", "table",      "td",      "th",       "ul"};
static_assert(html_names_sorted(ClosesForeignContainer));

// What an HTML start tag does to the reading of what follows it.
enum class HtmlTagKind : std::uint8_t {
    Other,
    RawText,    // text without tags up to its own end tag (RCDATA and RAWTEXT read alike here)
    Script,     // script data, with its escapes
    Plaintext,  // the rest of the page is text
    Template,   // content outside the page
    Svg,
    Math,
    Frameset,
};

struct HtmlTagInfo {
    std::string_view name;
    HtmlTagKind kind;
    std::uint8_t wanted;
    bool head_content;
    bool starts_body;
    std::int8_t container;  // its place in ClosesForeignContainer, or -1
};

template <std::size_t N>
constexpr bool html_name_in(std::array<std::string_view, N> const& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr HtmlTagInfo html_tag_info(std::string_view name, HtmlTagKind kind = HtmlTagKind::Other)
{
    auto const container = std::find(ClosesForeignContainer.begin(), ClosesForeignContainer.end(), name);
    return {name,
            kind,
            html_wanted_attributes(name),
            html_name_in(HtmlHeadContent, name),
            html_name_in(HtmlStartsBody, name),
            static_cast<std::int8_t>(
                container == ClosesForeignContainer.end() ? -1 : container - ClosesForeignContainer.begin())};
}

// Every tag name the reader treats apart, sorted for binary search.
constexpr std::array<HtmlTagInfo, 76> HtmlTagTable = {
    html_tag_info("a"),
    html_tag_info("address"),
    html_tag_info("annotation-xml"),
    html_tag_info("applet"),
    html_tag_info("area"),
    html_tag_info("article"),
    html_tag_info("aside"),
    html_tag_info("audio"),
    html_tag_info("base"),
    html_tag_info("basefont"),
    html_tag_info("bgsound"),
    html_tag_info("blockquote"),
    html_tag_info("body"),
    html_tag_info("br"),
    html_tag_info("button"),
    html_tag_info("caption"),
    html_tag_info("center"),
    html_tag_info("dd"),
    html_tag_info("details"),
    html_tag_info("dialog"),
    html_tag_info("dir"),
    html_tag_info("div"),
    html_tag_info("dl"),
    html_tag_info("dt"),
    html_tag_info("embed"),
    html_tag_info("fieldset"),
    html_tag_info("figcaption"),
    html_tag_info("figure"),
    html_tag_info("font"),
    html_tag_info("footer"),
    html_tag_info("form"),
    html_tag_info("frame"),
    html_tag_info("frameset", HtmlTagKind::Frameset),
    html_tag_info("head"),
    html_tag_info("header"),
    html_tag_info("hgroup"),
    html_tag_info("hr"),
    html_tag_info("html"),
    html_tag_info("iframe", HtmlTagKind::RawText),
    html_tag_info("img"),
    html_tag_info("input"),
    html_tag_info("keygen"),
    html_tag_info("li"),
    html_tag_info("link"),
    html_tag_info("listing"),
    html_tag_info("main"),
    html_tag_info("marquee"),
    html_tag_info("math", HtmlTagKind::Math),
    html_tag_info("menu"),
    html_tag_info("meta"),
    html_tag_info("nav"),
    html_tag_info("noembed", HtmlTagKind::RawText),
    html_tag_info("noframes", HtmlTagKind::RawText),
    html_tag_info("noscript"),
    html_tag_info("object"),
    html_tag_info("ol"),
    html_tag_info("p"),
    html_tag_info("plaintext", HtmlTagKind::Plaintext),
    html_tag_info("pre"),
    html_tag_info("script", HtmlTagKind::Script),
    html_tag_info("section"),
    html_tag_info("select"),
    html_tag_info("source"),
    html_tag_info("style", HtmlTagKind::RawText),
    html_tag_info("summary"),
    html_tag_info("svg", HtmlTagKind::Svg),
    html_tag_info("table"),
    html_tag_info("td"),
    html_tag_info("template", HtmlTagKind::Template),
    html_tag_info("textarea", HtmlTagKind::RawText),
    html_tag_info("th"),
    html_tag_info("title", HtmlTagKind::RawText),
    html_tag_info("ul"),
    html_tag_info("video"),
    html_tag_info("wbr"),
    html_tag_info("xmp", HtmlTagKind::RawText),
};

constexpr bool html_tag_table_sorted()
{
    for (std::size_t i = 1; i < HtmlTagTable.size(); ++i) {
        if (!(HtmlTagTable[i - 1].name < HtmlTagTable[i].name)) return false;
    }
    return true;
}
static_assert(html_tag_table_sorted());

constexpr bool html_tag_table_has_every_selector()
{
    auto const has = [](std::string_view tag) {
        for (auto const& info : HtmlTagTable) {
            if (info.name == tag) return true;
        }
        return false;
    };
    for (auto const& selector : link_selectors) {
        if (!has(selector.tag)) return false;
    }
    for (auto const& selector : srcset_selector) {
        if (!has(selector.tag)) return false;
    }
    return has(base_selector.tag);
}
static_assert(html_tag_table_has_every_selector());

HtmlTagInfo const& find_html_tag(std::string_view name)
{
    static constexpr HtmlTagInfo Other{"", HtmlTagKind::Other, 0, false, false, -1};
    auto const it = std::lower_bound(HtmlTagTable.begin(), HtmlTagTable.end(), name,
                                     [](HtmlTagInfo const& info, std::string_view n) { return info.name < n; });
    return it != HtmlTagTable.end() && it->name == name ? *it : Other;
}

// A start tag's name and the attribute values kept for it.
struct HtmlStartTag {
    std::string name;
    bool self_closing = false;
    std::uint8_t wanted = 0;
    std::uint8_t given = 0;  // HtmlAttributeBit of the kept attributes present
    std::string href, src, srcset, data, encoding;

    std::string* value_for(std::uint8_t bit) { return const_cast<std::string*>(std::as_const(*this).value_for(bit)); }
    std::string const* value_for(std::uint8_t bit) const
    {
        switch (bit) {
        case HtmlAttrHref: return &href;
        case HtmlAttrSrc: return &src;
        case HtmlAttrSrcset: return &srcset;
        case HtmlAttrData: return &data;
        case HtmlAttrEncoding: return &encoding;
        default: return nullptr;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// The open elements that change how the page reads

// Start tags that end svg and math content and are read as HTML again.
constexpr std::array<std::string_view, 44> LeavesForeignContent = {
    "b",     "big",   "blockquote", "body",   "br",   "center", "code",  "dd", "div",  "dl",   "dt",
    "em",    "embed", "h1",         "h2",     "h3",   "h4",     "h5",    "h6", "head", "hr",   "i",
    "img",   "li",    "listing",    "menu",   "meta", "nobr",   "ol",    "p",  "pre",  "ruby", "s",
    "small", "span",  "strike",     "strong", "sub",  "sup",    "table", "tt", "u",    "ul",   "var"};
static_assert(html_names_sorted(LeavesForeignContent));

bool html_leaves_foreign_content(HtmlStartTag const& tag)
{
    if (tag.name == "font") return (tag.given & HtmlAttrFontLook) != 0;
    return std::binary_search(LeavesForeignContent.begin(), LeavesForeignContent.end(), std::string_view{tag.name});
}

// Foreign elements tracked at once: real pages nest svg a few dozen levels deep; past this, deeper
// elements are read but not tracked, so that a hostile page costs bounded memory.
constexpr std::size_t HtmlMaxTrackedForeign = 4096;

// The stack of open svg and math elements (with their descendants) and HTML templates; every
// other element is left out, since its nesting does not change which tags a page has.
class HtmlPageElements {
public:
    enum class Space : std::uint8_t { Template, Svg, Math };
    enum class Integration : std::uint8_t { None, Html, MathText };

    // True while the adjusted current node is an svg or math element.
    bool foreign() const { return !stack_.empty() && stack_.back().space != Space::Template; }
    // True inside a template's content, which is not part of the page.
    bool in_template() const { return innermost_template_ >= 0; }

    // How a start tag reads here: true when by the rules of svg and math content.
    bool start_tag_is_foreign(std::string_view name) const
    {
        if (!foreign()) return false;
        auto const& top = stack_.back();
        switch (top.integration) {
        case Integration::Html: return false;
        case Integration::MathText: return name == "mglyph" || name == "malignmark";
        case Integration::None:
            return !(top.space == Space::Math && names_[top.name] == "annotation-xml" && name == "svg");
        }
        return true;
    }

    // A start tag read by the svg and math rules; false when it leaves that content (the caller
    // then reads it as HTML).
    bool foreign_start(HtmlStartTag const& tag)
    {
        if (html_leaves_foreign_content(tag)) {
            while (foreign() && stack_.back().integration == Integration::None) pop();
            return false;
        }
        if (tag.self_closing) return true;
        auto const space = stack_.back().space;
        auto integration = Integration::None;
        if (space == Space::Svg && (tag.name == "foreignobject" || tag.name == "desc" || tag.name == "title")) {
            integration = Integration::Html;
        } else if (space == Space::Math && (tag.name == "mi" || tag.name == "mo" || tag.name == "mn" ||
                                            tag.name == "ms" || tag.name == "mtext")) {
            integration = Integration::MathText;
        } else if (space == Space::Math && tag.name == "annotation-xml") {
            auto const encoding = text::ascii_lower(tag.encoding);
            if ((tag.given & HtmlAttrEncoding) && (encoding == "text/html" || encoding == "application/xhtml+xml")) {
                integration = Integration::Html;
            }
        }
        push_foreign(space, integration, tag.name);
        return true;
    }

    // A start tag read as HTML: svg, math and template open here.
    void html_start(HtmlStartTag const& tag, HtmlTagInfo const& info)
    {
        auto const kind = info.kind;
        if (info.container >= 0)
            ++open_containers_[static_cast<std::size_t>(static_cast<std::uint8_t>(info.container))];
        if (kind == HtmlTagKind::Template) {
            stack_.push_back({Space::Template, Integration::None, 0, innermost_template_});
            innermost_template_ = static_cast<std::int32_t>(stack_.size() - 1);
        } else if (!tag.self_closing && (kind == HtmlTagKind::Svg || kind == HtmlTagKind::Math)) {
            push_foreign(kind == HtmlTagKind::Svg ? Space::Svg : Space::Math, Integration::None, tag.name);
        }
    }

    void end_tag(std::string const& name)
    {
        if (foreign()) {
            // The open foreign element of that name above the innermost template, if any.
            auto const it = at_.find(name);
            if (it != at_.end() && static_cast<std::int32_t>(it->second.back()) > innermost_template_) {
                pop_to(it->second.back());
                return;
            }
        }
        if (name == "template" && innermost_template_ >= 0) {
            pop_to(static_cast<std::size_t>(innermost_template_));
        } else if (auto const container = find_html_tag(name).container;
                   container >= 0 &&
                   open_containers_[static_cast<std::size_t>(static_cast<std::uint8_t>(container))] > 0) {
            // Only a container that may be open ends the svg or math content inside it; the count
            // is rough (implied ends are not seen), which errs towards ending it.
            --open_containers_[static_cast<std::size_t>(static_cast<std::uint8_t>(container))];
            while (foreign() && stack_.back().integration == Integration::None) pop();
        }
    }

private:
    struct Entry {
        Space space;
        Integration integration;
        std::uint32_t name;              // index into names_ (foreign elements)
        std::int32_t previous_template;  // templates: the one below, or -1
    };

    void push_foreign(Space space, Integration integration, std::string const& name)
    {
        if (names_.size() >= HtmlMaxTrackedForeign) return;
        auto const index = static_cast<std::uint32_t>(stack_.size());
        stack_.push_back({space, integration, static_cast<std::uint32_t>(names_.size()), -1});
        names_.push_back(name);
        at_[name].push_back(index);
    }

    void pop()
    {
        auto const entry = stack_.back();
        stack_.pop_back();
        if (entry.space == Space::Template) {
            innermost_template_ = entry.previous_template;
            return;
        }
        // Elements leave in the reverse order they came, so this one is the last of its name and
        // the last name stored.
        auto const it = at_.find(names_.back());
        it->second.pop_back();
        if (it->second.empty()) at_.erase(it);
        names_.pop_back();
    }

    void pop_to(std::size_t index)
    {
        while (stack_.size() > index) pop();
    }

    std::vector<Entry> stack_;
    std::vector<std::string> names_;                                  // of the foreign entries, bottom to top
    std::unordered_map<std::string, std::vector<std::uint32_t>> at_;  // name -> stack indexes
    std::int32_t innermost_template_ = -1;
    // HTML start tags of each container minus its end tags.
    std::array<std::uint32_t, ClosesForeignContainer.size()> open_containers_{};
};

// ---------------------------------------------------------------------------------------------
// The tokenizer

// The attribute values the selectors read, in page order per list, kept as one block of text
// with offsets so that a page of many links costs little beyond its own text.
struct HtmlLinkValues {
    std::array<std::string, HtmlLinkListCount> text;
    std::array<std::vector<std::pair<std::uint32_t, std::uint32_t>>, HtmlLinkListCount> spans;
    std::optional<std::string> base;

    // How much each list held at one moment, to drop what came after it.
    struct Marks {
        std::array<std::size_t, HtmlLinkListCount> count{};
        bool base = false;
    };

    Marks marks() const
    {
        Marks marks;
        for (std::size_t list = 0; list < HtmlLinkListCount; ++list) marks.count[list] = spans[list].size();
        marks.base = base.has_value();
        return marks;
    }

    void truncate(Marks const& marks)
    {
        for (std::size_t list = 0; list < HtmlLinkListCount; ++list) {
            if (spans[list].size() <= marks.count[list]) continue;
            text[list].resize(spans[list][marks.count[list]].first);
            spans[list].resize(marks.count[list]);
        }
        if (!marks.base) base.reset();
    }

    void add(std::size_t list, std::string_view value)
    {
        spans[list].emplace_back(static_cast<std::uint32_t>(text[list].size()),
                                 static_cast<std::uint32_t>(value.size()));
        text[list] += value;
    }
};

class HtmlPageReader {
public:
    // With a visitor every token is reported to it as well; `xml` reads the text as XML.
    explicit HtmlPageReader(std::string_view text, MarkupVisitor* visitor = nullptr, bool xml = false)
        : text_(text), visitor_(visitor), xml_(xml)
    {
    }

    HtmlLinkValues read()
    {
        while (pos_ < text_.size()) {
            if (visitor_ && visitor_->done()) break;
            auto const* lt = static_cast<char const*>(std::memchr(text_.data() + pos_, '<', text_.size() - pos_));
            auto const text_end = lt ? static_cast<std::size_t>(lt - text_.data()) : text_.size();
            if (frameset_ok_ && !has_only_spaces(pos_, text_end)) frameset_ok_ = false;
            report_text(pos_, text_end);
            if (!lt) break;
            pos_ = text_end + 1;
            if (!tag_open()) break;
        }
        return std::move(values_);
    }

private:
    int byte(std::size_t i) const { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1; }

    // After a "<" in the data state. False when the page is over for the tokenizer (PLAINTEXT).
    bool tag_open()
    {
        int const c = byte(pos_);
        if (c == '!') {
            markup_declaration();
        } else if (c == '/') {
            int const next = byte(pos_ + 1);
            if (next >= 0 && html_is_alpha(static_cast<unsigned char>(next))) {
                pos_ += 1;
                end_tag();
            } else if (next == '>') {
                pos_ += 2;
            } else if (next >= 0) {
                skip_bogus_comment(pos_ + 1);
            } else {
                report_text(pos_ - 1, pos_);  // "</" at the end is text
            }
        } else if (c >= 0 && html_is_alpha(static_cast<unsigned char>(c))) {
            return start_tag();
        } else if (c == '?') {
            skip_bogus_comment(pos_);
        } else {
            frameset_ok_ = false;  // the "<" is text
            report_text(pos_ - 1, pos_);
        }
        return true;
    }

    void skip_bogus_comment(std::size_t from, bool reported = true)
    {
        auto const close = std::min(text_.find('>', from), text_.size());
        if (reported && visitor_ && !elements_.in_template()) visitor_->comment(text_.substr(from, close - from));
        pos_ = close == text_.size() ? close : close + 1;
    }

    // The text from `begin` to `end` to the visitor, unless it is a template's content.
    void report_text(std::size_t begin, std::size_t end)
    {
        if (visitor_ && end > begin && !elements_.in_template()) visitor_->text(text_.substr(begin, end - begin));
    }

    static bool starts_with_ci(std::string_view text, std::string_view lower_prefix)
    {
        if (text.size() < lower_prefix.size()) return false;
        for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
            if (html_lower(static_cast<unsigned char>(text[i])) != lower_prefix[i]) return false;
        }
        return true;
    }

    void markup_declaration()
    {
        auto const rest = text_.substr(pos_ + 1);
        if (rest.starts_with("--")) {
            skip_comment(pos_ + 3);
        } else if (starts_with_ci(rest, "doctype")) {
            // A quoted identifier does not hide a ">": the declaration ends at the first one.
            skip_bogus_comment(pos_ + 8, false);
        } else if (rest.starts_with("[CDATA[") && (xml_ || elements_.foreign())) {
            auto const close = std::min(text_.find("]]>", pos_ + 8), text_.size());
            if (visitor_ && !elements_.in_template()) visitor_->cdata(text_.substr(pos_ + 8, close - (pos_ + 8)));
            pos_ = close == text_.size() ? close : close + 3;
        } else {
            skip_bogus_comment(pos_ + 1);
        }
    }

    // A comment whose text starts at `from`: "<!-->" and "<!--->" end at once; otherwise it ends
    // at the first "-->" or "--!>".
    void skip_comment(std::size_t from)
    {
        auto const end = comment_end(from);
        if (visitor_ && !elements_.in_template()) visitor_->comment(text_.substr(from, end - from));
    }

    // Moves pos_ past the comment whose text starts at `from`; gives where its text ends.
    std::size_t comment_end(std::size_t from)
    {
        if (byte(from) == '>') {
            pos_ = from + 1;
            return from;
        }
        if (byte(from) == '-' && byte(from + 1) == '>') {
            pos_ = from + 2;
            return from;
        }
        for (auto at = text_.find("--", from); at != std::string_view::npos; at = text_.find("--", at + 1)) {
            if (byte(at + 2) == '>') {
                pos_ = at + 3;
                return at;
            }
            if (byte(at + 2) == '!' && byte(at + 3) == '>') {
                pos_ = at + 4;
                return at;
            }
        }
        pos_ = text_.size();
        return text_.size();
    }

    // Reads a tag name at pos_ (lower case, NUL as U+FFFD).
    std::string tag_name()
    {
        std::size_t end = pos_;
        bool has_nul = false;
        while (end < text_.size()) {
            auto const c = static_cast<unsigned char>(text_[end]);
            if (html_is_space(c) || c == '/' || c == '>') break;
            has_nul = has_nul || c == 0;
            ++end;
        }
        std::string name{text_.substr(pos_, end - pos_)};
        pos_ = end;
        for (auto& c : name) c = html_lower(static_cast<unsigned char>(c));
        if (has_nul) {
            std::string replaced;
            for (char const c : name) {
                if (c == '\0') {
                    replaced += "\xEF\xBF\xBD";
                } else {
                    replaced += c;
                }
            }
            name = std::move(replaced);
        }
        return name;
    }

    // The attributes of a tag from pos_ to its ">". Keeps the values of `tag->wanted` (none for an
    // end tag). False when the page ends inside the tag, which then does not exist.
    bool attributes(HtmlStartTag* tag)
    {
        // An attribute name longer than this is none of the kept ones; the rest is not stored.
        constexpr std::size_t KeptNameBytes = 16;
        std::string name;
        bool const record = visitor_ != nullptr && tag != nullptr;
        if (record) forget_attributes();
        for (;;) {
            // Before an attribute name.
            while (pos_ < text_.size() && html_is_space(static_cast<unsigned char>(text_[pos_]))) ++pos_;
            if (pos_ >= text_.size()) return false;
            char c = text_[pos_];
            if (c == '>') {
                ++pos_;
                return true;
            }
            if (c == '/') {
                ++pos_;
                if (byte(pos_) == '>') {
                    if (tag) tag->self_closing = true;
                    ++pos_;
                    return true;
                }
                continue;
            }
            // The attribute name; an "=" in first place belongs to it.
            name.clear();
            bool long_name = false;
            auto const name_begin = pos_;
            for (bool first = true; pos_ < text_.size(); first = false, ++pos_) {
                auto const b = static_cast<unsigned char>(text_[pos_]);
                if (html_is_space(b) || b == '/' || b == '>' || (b == '=' && !first)) break;
                if (name.size() < KeptNameBytes) {
                    name += html_lower(b);
                } else {
                    long_name = true;
                }
            }
            MarkupAttribute* const reported = record ? add_attribute(name_begin, pos_) : nullptr;
            std::uint8_t bit = 0;
            if (tag && !long_name) {
                bit = html_attribute_bit(name) & tag->wanted;
                if (bit & tag->given) bit = 0;  // the first of two equal names is kept
                tag->given |= bit;
                if (auto* value = tag->value_for(bit)) value->clear();  // present, perhaps without a value
            }
            // After the attribute name.
            while (pos_ < text_.size() && html_is_space(static_cast<unsigned char>(text_[pos_]))) ++pos_;
            if (pos_ >= text_.size()) return false;
            if (text_[pos_] != '=') continue;  // no value: "/", ">" or the next attribute
            ++pos_;
            // Before the attribute value.
            while (pos_ < text_.size() && html_is_space(static_cast<unsigned char>(text_[pos_]))) ++pos_;
            if (pos_ >= text_.size()) return false;
            c = text_[pos_];
            std::string* const out = tag ? tag->value_for(bit) : nullptr;
            if (c == '"' || c == '\'') {
                auto const close = text_.find(c, pos_ + 1);
                if (close == std::string_view::npos) return false;
                if (out) decode_value(pos_ + 1, close, *out);
                if (reported) {
                    decode_value(pos_ + 1, close, reported->value);
                    reported->raw = text_.substr(pos_ + 1, close - pos_ - 1);
                }
                pos_ = close + 1;
                // After a quoted value anything but space, "/" and ">" starts the next attribute.
            } else if (c == '>') {
                ++pos_;
                return true;
            } else {
                std::size_t end = pos_;
                while (end < text_.size() && !html_is_space(static_cast<unsigned char>(text_[end])) &&
                       text_[end] != '>') {
                    ++end;
                }
                if (end >= text_.size()) return false;
                if (out) decode_value(pos_, end, *out);
                if (reported) {
                    decode_value(pos_, end, reported->value);
                    reported->raw = text_.substr(pos_, end - pos_);
                }
                pos_ = end;
            }
        }
    }

    // Starts the attributes of a new tag for the visitor.
    void forget_attributes()
    {
        attribute_count_ = 0;
        if (!attribute_names_.empty()) attribute_names_ = {};
    }

    // Takes the attribute whose name is the text from `begin` to `end` for the visitor; none when
    // the tag has one of that name already. Few attributes are compared one by one; past that a
    // set keeps a hostile tag of many attributes linear.
    MarkupAttribute* add_attribute(std::size_t begin, std::size_t end)
    {
        constexpr std::size_t ComparedAttributes = 16;
        if (attribute_count_ == MaxMarkupAttributes) return nullptr;
        if (attribute_count_ == attributes_.size()) attributes_.emplace_back();
        auto& attribute = attributes_[attribute_count_];
        attribute.name.clear();
        attribute.value.clear();
        attribute.raw = {};
        for (auto at = begin; at < end; ++at) {
            auto const c = static_cast<unsigned char>(text_[at]);
            if (c == 0) {
                attribute.name += "\xEF\xBF\xBD";
            } else {
                attribute.name += html_lower(c);
            }
        }
        if (attribute_count_ < ComparedAttributes) {
            for (std::size_t i = 0; i < attribute_count_; ++i) {
                if (attributes_[i].name == attribute.name) return nullptr;
            }
        } else {
            if (attribute_names_.empty()) {
                for (std::size_t i = 0; i < attribute_count_; ++i) attribute_names_.insert(attributes_[i].name);
            }
            if (!attribute_names_.insert(attribute.name).second) return nullptr;
        }
        ++attribute_count_;
        return &attribute;
    }

    void report_start_tag(HtmlStartTag const& tag)
    {
        if (!visitor_) return;
        visitor_->start_tag(
            MarkupTag{.name = tag.name,
                      .attributes = std::span<MarkupAttribute const>{attributes_.data(), attribute_count_},
                      .self_closing = tag.self_closing});
    }

    // An attribute value's text with its character references and NULs replaced.
    void decode_value(std::size_t begin, std::size_t end, std::string& out) const
    {
        out.clear();
        for (std::size_t at = begin; at < end;) {
            char const c = text_[at];
            if (c == '&') {
                at = read_html_character_reference(text_, at, end, out, true);
            } else if (c == '\0') {
                out += "\xEF\xBF\xBD";
                ++at;
            } else {
                out += c;
                ++at;
            }
        }
    }

    void end_tag()
    {
        auto const name = tag_name();
        if (!attributes(nullptr)) {
            pos_ = text_.size();
            return;
        }
        if (xml_) {
            if (visitor_) visitor_->end_tag(name);
            return;
        }
        if (in_frameset_) {
            if (name == "frameset" && open_framesets_ > 0) --open_framesets_;
        } else {
            elements_.end_tag(name);
        }
        if (visitor_ && !elements_.in_template()) visitor_->end_tag(name);
    }

    // Whether the text between two tags is white space only (a NUL is dropped from the page as
    // well): other text starts the page's body, after which a frameset is ignored.
    bool has_only_spaces(std::size_t begin, std::size_t end) const
    {
        for (auto at = begin; at < end; ++at) {
            auto const c = static_cast<unsigned char>(text_[at]);
            if (!html_is_space(c) && c != 0) return false;
        }
        return true;
    }

    // A frameset replaces the page's body when nothing has started the body yet; from then on only
    // its frames are elements (every other tag is dropped) and `noframes` holds text.
    bool frameset_start_tag(HtmlStartTag& tag)
    {
        tag.wanted = tag.name == "frame" ? find_html_tag(tag.name).wanted : 0;
        if (!attributes(&tag)) {
            pos_ = text_.size();
            return true;
        }
        if (open_framesets_ == 0) {
            // After the outermost frameset only `noframes` means something.
        } else if (tag.name == "frame") {
            collect(tag);
            report_start_tag(tag);
        } else if (tag.name == "frameset") {
            ++open_framesets_;
        }
        if (tag.name == "noframes") raw_text(raw_text_end(pos_, tag.name));
        return true;
    }

    // The content of a raw-text element, up to `end`.
    void raw_text(std::size_t end)
    {
        report_text(pos_, end);
        pos_ = end;
    }

    // After "<" and a letter. False when the rest of the page is PLAINTEXT.
    bool start_tag()
    {
        // One tag object for the whole page, so that its strings keep their room.
        auto& tag = tag_;
        tag.name = tag_name();
        tag.self_closing = false;
        tag.given = 0;
        if (xml_) {
            tag.wanted = 0;
            if (!attributes(&tag)) {
                pos_ = text_.size();
            } else {
                report_start_tag(tag);
            }
            return true;
        }
        if (in_frameset_) return frameset_start_tag(tag);
        bool const foreign = elements_.start_tag_is_foreign(tag.name);
        if (!foreign && tag.name == "image") tag.name = "img";
        auto const& info = find_html_tag(tag.name);
        tag.wanted = info.wanted;
        if (!attributes(&tag)) {
            pos_ = text_.size();
            return true;
        }
        bool const html = !foreign || !elements_.foreign_start(tag);
        if (html && info.kind == HtmlTagKind::Frameset) {
            if (frameset_ok_ && !elements_.in_template()) {
                in_frameset_ = true;
                open_framesets_ = 1;  // a slash does not close a frameset
                elements_ = HtmlPageElements{};
                // The frameset takes the place of a body begun so far, with its elements.
                if (body_started_) values_.truncate(body_marks_);
            }
            return true;
        }
        if (html && frameset_ok_ && info.starts_body) frameset_ok_ = false;
        if (html && frameset_ok_ && !body_started_ && !elements_.in_template() && !info.head_content) {
            body_started_ = true;
            body_marks_ = values_.marks();
        }
        // A template's own tag is part of the page, its content is not.
        bool const outside_template = !elements_.in_template();
        if (html) elements_.html_start(tag, info);
        // A frame outside a frameset is dropped.
        if (!(html && tag.name == "frame")) {
            if (!elements_.in_template()) collect(tag);
            if (outside_template) report_start_tag(tag);
        }
        if (!html) return true;
        switch (info.kind) {
        case HtmlTagKind::RawText: raw_text(raw_text_end(pos_, tag.name)); break;
        case HtmlTagKind::Script: raw_text(script_data_end(pos_)); break;
        case HtmlTagKind::Plaintext: raw_text(text_.size()); return false;
        default: break;
        }
        return true;
    }

    void collect(HtmlStartTag const& tag)
    {
        if (tag.wanted == 0) return;
        for (std::size_t i = 0; i < link_selectors.size(); ++i) {
            auto const& selector = link_selectors[i];
            auto const bit = html_attribute_bit(selector.attribute);
            if (selector.tag == tag.name && (tag.given & bit)) {
                values_.add(i, *tag.value_for(bit));
            }
        }
        if ((tag.given & HtmlAttrSrcset) &&
            (tag.name == srcset_selector[0].tag || tag.name == srcset_selector[1].tag)) {
            values_.add(HtmlSrcsetList, tag.srcset);
        }
        if (tag.name == base_selector.tag && (tag.given & HtmlAttrHref) && !values_.base) values_.base = tag.href;
    }

    // Whether an end tag for `name` ("</" + name, any letter case, then space, "/" or ">") starts at
    // `at`.
    bool end_tag_at(std::size_t at, std::string_view name) const
    {
        if (byte(at) != '<' || byte(at + 1) != '/') return false;
        if (!starts_with_ci(text_.substr(at + 2), name)) return false;
        int const after = byte(at + 2 + name.size());
        return after >= 0 && (html_is_space(static_cast<unsigned char>(after)) || after == '/' || after == '>');
    }

    // Where the RCDATA or RAWTEXT text of element `name` ends: the "<" of its end tag, or the end
    // of the page. The end tag itself is then read as any other.
    std::size_t raw_text_end(std::size_t from, std::string_view name) const
    {
        for (auto at = text_.find("</", from); at != std::string_view::npos; at = text_.find("</", at + 1)) {
            if (end_tag_at(at, name)) return at;
        }
        return text_.size();
    }

    // The script data states: "<!--" starts an escaped part in which "<script" starts a doubly
    // escaped one, where "</script>" only leaves the double escape.
    std::size_t script_data_end(std::size_t from) const
    {
        enum class HtmlScriptState { Data, Escaped, EscapedDash, EscapedDashDash, Double, DoubleDash, DoubleDashDash };
        auto state = HtmlScriptState::Data;
        // Whether "script" (any case) followed by space, "/" or ">" starts at `at`.
        auto const script_word = [&](std::size_t at) {
            if (!starts_with_ci(text_.substr(at), "script")) return false;
            int const after = byte(at + 6);
            return after >= 0 && (html_is_space(static_cast<unsigned char>(after)) || after == '/' || after == '>');
        };
        std::size_t at = from;
        while (at < text_.size()) {
            char const c = text_[at];
            switch (state) {
            case HtmlScriptState::Data:
                if (c != '<') {
                    auto const* lt = static_cast<char const*>(std::memchr(text_.data() + at, '<', text_.size() - at));
                    if (!lt) return text_.size();
                    at = static_cast<std::size_t>(lt - text_.data());
                    continue;
                }
                if (end_tag_at(at, "script")) return at;
                if (text_.substr(at).starts_with("<!--")) {
                    // "<!--" leaves the dashes counted: "<!-->" is escaped and ends at once.
                    state = HtmlScriptState::EscapedDashDash;
                    at += 4;
                    continue;
                }
                ++at;
                continue;
            case HtmlScriptState::Escaped:
            case HtmlScriptState::EscapedDash:
            case HtmlScriptState::EscapedDashDash:
                if (c == '-') {
                    state = state == HtmlScriptState::Escaped ? HtmlScriptState::EscapedDash
                                                              : HtmlScriptState::EscapedDashDash;
                } else if (c == '<') {
                    if (end_tag_at(at, "script")) return at;
                    state = HtmlScriptState::Escaped;
                    if (script_word(at + 1)) {
                        state = HtmlScriptState::Double;
                        at += 7;  // the delimiter after the word is read in the new state
                        continue;
                    }
                } else if (c == '>' && state == HtmlScriptState::EscapedDashDash) {
                    state = HtmlScriptState::Data;
                } else {
                    state = HtmlScriptState::Escaped;
                }
                ++at;
                continue;
            case HtmlScriptState::Double:
            case HtmlScriptState::DoubleDash:
            case HtmlScriptState::DoubleDashDash:
                if (c == '-') {
                    state = state == HtmlScriptState::Double ? HtmlScriptState::DoubleDash
                                                             : HtmlScriptState::DoubleDashDash;
                } else if (c == '<') {
                    state = HtmlScriptState::Double;
                    if (byte(at + 1) == '/' && script_word(at + 2)) {
                        state = HtmlScriptState::Escaped;
                        at += 8;
                        continue;
                    }
                } else if (c == '>' && state == HtmlScriptState::DoubleDashDash) {
                    state = HtmlScriptState::Data;
                } else {
                    state = HtmlScriptState::Double;
                }
                ++at;
                continue;
            }
        }
        return text_.size();
    }

    std::string_view text_;
    MarkupVisitor* visitor_;
    bool xml_;
    // The current start tag's attributes for the visitor: the first attribute_count_ of them.
    std::vector<MarkupAttribute> attributes_;
    std::size_t attribute_count_ = 0;
    std::unordered_set<std::string> attribute_names_;
    std::size_t pos_ = 0;
    HtmlStartTag tag_;
    HtmlPageElements elements_;
    bool frameset_ok_ = true;    // nothing has started the page's body yet
    bool body_started_ = false;  // a tag has begun the body, which a frameset may still replace
    HtmlLinkValues::Marks body_marks_;
    bool in_frameset_ = false;
    std::size_t open_framesets_ = 0;
    HtmlLinkValues values_;
};

// ---------------------------------------------------------------------------------------------
// Links

constexpr std::array<std::string_view, 7> HtmlRefusedLinkPrefixes = {
    "javascript:", "mailto:", "data:", "tel:", "about:", "blob:", "sms:"};

bool html_has_refused_prefix(std::string_view value)
{
    // The longest prefix has 11 characters: lower-casing 16 bytes is enough, whatever the value.
    auto const head = text::ascii_lower(value.substr(0, 16));
    return std::any_of(HtmlRefusedLinkPrefixes.begin(), HtmlRefusedLinkPrefixes.end(),
                       [&](std::string_view prefix) { return std::string_view{head}.starts_with(prefix); });
}

// The first candidate of an image set: the text before the first comma, from its first
// non-White_Space character up to the next White_Space character.
std::string_view html_first_srcset_candidate(std::string_view value)
{
    auto const piece = value.substr(0, value.find(','));
    std::size_t at = 0;
    auto const space_at = [&](std::size_t i, std::size_t& length) {
        auto const ch = text::decode_utf8(piece, i);
        length = ch.length;
        return text::is_white_space(ch.code_point);
    };
    std::size_t length = 0;
    while (at < piece.size() && space_at(at, length)) at += length;
    std::size_t end = at;
    while (end < piece.size() && !space_at(end, length)) end += length;
    return piece.substr(at, end - at);
}

}  // namespace

std::string decode_references(std::string_view text, ReferenceIn in)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto const amp = text.find('&', at);
        if (amp == std::string_view::npos) break;
        out.append(text.substr(at, amp - at));
        at = read_html_character_reference(text, amp, text.size(), out, in == ReferenceIn::attribute);
    }
    out.append(text.substr(at));
    return out;
}

void read_markup(std::string_view text, Markup markup, MarkupVisitor& visitor)
{
    (void)HtmlPageReader{text, &visitor, markup == Markup::xml}.read();
}

std::optional<std::string> base_href(std::string_view text) { return HtmlPageReader{text}.read().base; }

std::optional<url::Url> resolve_link(std::string_view raw, url::Url const& base)
{
    auto const value = text::trim_white_space(raw);
    if (value.empty() || html_has_refused_prefix(value)) return std::nullopt;
    auto joined = url::parse(value, base);
    if (!joined) return std::nullopt;
    if (joined->scheme() != "http" && joined->scheme() != "https") return std::nullopt;
    return std::move(*joined);
}

std::vector<std::string> extract_links(url::Url const& page, std::string_view text)
{
    auto const values = HtmlPageReader{text}.read();

    url::Url base = page;
    if (values.base) {
        auto joined = url::parse(text::trim_white_space(*values.base), page);
        if (joined && (joined->scheme() == "http" || joined->scheme() == "https")) base = std::move(*joined);
    }

    std::vector<std::string> links;
    std::unordered_set<std::string> seen;
    // A link bomb repeats one value: each value is resolved once. The set is bounded, since a
    // page of distinct values needs no help; past the bound values are simply resolved again.
    constexpr std::size_t MaxValuesRemembered = 2 * MaxLinksPerPage;
    std::unordered_set<std::string_view> tried;
    auto const add = [&](std::string_view raw) {
        auto const value = text::trim_white_space(raw);
        if (tried.size() < MaxValuesRemembered && !tried.insert(value).second) return;
        auto resolved = resolve_link(value, base);
        if (!resolved) return;
        if (seen.insert(resolved->href()).second) links.push_back(resolved->href());
    };
    for (std::size_t list = 0; list < HtmlLinkListCount && links.size() < MaxLinksPerPage; ++list) {
        for (auto const& [offset, length] : values.spans[list]) {
            if (links.size() >= MaxLinksPerPage) break;
            auto const value = std::string_view{values.text[list]}.substr(offset, length);
            add(list == HtmlSrcsetList ? html_first_srcset_candidate(value) : value);
        }
    }
    return links;
}

}  // namespace zorv_core::html
