// The text readers of the link reader: the link set, decoding of file bytes, plain-text and
// markup scanning. Markup is tokenized and its character references read by the crawl's reader
// (core/html), so that a link reads the same in an imported file as in a crawled page.
//
// Every scan is one left-to-right pass. The address and scheme patterns run through PCRE2 (they
// cannot backtrack further than one address); the tokenizer moves forward only.
#include "core/adds/linkfile_detail.hpp"

#include "core/adds/linkfile.hpp"
#include "core/base/charset.hpp"
#include "core/base/regex.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/html/html.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace zorv_core::linkfile {

// ---------------------------------------------------------------------------------------------
// Shared patterns

namespace detail {

namespace {

struct ContextDeleter {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

// Bounds on one match attempt; none of the patterns needs more than a few steps per byte of
// the address it matches, so these only stop a pattern gone wrong.
constexpr std::uint32_t MatchLimit = 10'000'000;
constexpr std::uint32_t DepthLimit = 10'000;

}  // namespace

struct Pattern::Impl {
    regex::Code code;
    std::unique_ptr<pcre2_match_context, ContextDeleter> context;
};

Pattern::Pattern(char const* source, bool utf) : impl_(std::make_unique<Impl>())
{
    impl_->code = regex::compile(source, utf ? regex::Utf : 0);
    if (impl_->code) {
        // JIT is an optimisation; without it the interpreter gives the same matches.
        (void)pcre2_jit_compile(impl_->code.get(), PCRE2_JIT_COMPLETE);
    }
    impl_->context.reset(pcre2_match_context_create(nullptr));
    if (impl_->context) {
        pcre2_set_match_limit(impl_->context.get(), MatchLimit);
        pcre2_set_depth_limit(impl_->context.get(), DepthLimit);
    }
}

Pattern::~Pattern() = default;

void Pattern::for_each(std::string_view subject, std::function<bool(Match const&)> const& visit) const
{
    if (!impl_->code) {
        return;
    }
    regex::Match const data = regex::match_data(impl_->code.get());
    std::size_t start = 0;
    Match match;
    while (start <= subject.size()) {
        // The subject's UTF-8 was checked by the caller: checking it again on every call would
        // read the whole text once per match.
        int const rc =
            regex::find(impl_->code.get(), data.get(), subject, start, PCRE2_NO_UTF_CHECK, impl_->context.get());
        if (rc < 0) {
            // No more matches, or a limit reached: what was found so far stands.
            return;
        }
        PCRE2_SIZE const* ovector = pcre2_get_ovector_pointer(data.get());
        match.begin = ovector[0];
        match.end = ovector[1];
        match.groups.clear();
        for (int group = 1; group < rc; ++group) {
            match.groups.emplace_back(regex::group(data.get(), subject, static_cast<std::size_t>(group)));
        }
        if (!visit(match)) {
            return;
        }
        if (match.end == match.begin) {
            ++start;  // none of the patterns matches empty text; guard anyway
        } else {
            start = match.end;
        }
    }
}

Pattern const& address_pattern()
{
    static Pattern const pattern{R"((?i)\b(?:https?|ftp)://[^\s"'<>\[\]()\\{}^`\x00-\x1f\x7f\x{FFFD}]+)", true};
    return pattern;
}

Pattern const& scheme_pattern()
{
    static Pattern const pattern{R"((?i)(?:https?|ftp)://)", true};
    return pattern;
}

Pattern const& pdf_link_pattern()
{
    static Pattern const pattern{R"(/URI\s*<([0-9A-Fa-f\s]*)>)", false};
    return pattern;
}

}  // namespace detail

namespace {

using text::decode_utf8;

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view lower)
{
    if (at + lower.size() > text.size()) {
        return false;
    }
    for (std::size_t i = 0; i < lower.size(); ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

bool is_white_space_at(std::string_view text, std::size_t at, std::size_t* length = nullptr)
{
    auto const d = decode_utf8(text, at);
    if (length != nullptr) {
        *length = d.length;
    }
    return text::is_white_space(d.code_point);
}

// Skips white space from `at`.
std::size_t skip_white_space(std::string_view text, std::size_t at)
{
    std::size_t length = 0;
    while (at < text.size() && is_white_space_at(text, at, &length)) {
        at += length;
    }
    return at;
}

// One pass that builds a new text: replacing in place would move the rest of a long text once
// per occurrence.
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    std::size_t at = text.find(from);
    if (at == std::string::npos) {
        return;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    while (at != std::string::npos) {
        out.append(text, done, at - done);
        out += to;
        done = at + from.size();
        at = text.find(from, done);
    }
    out.append(text, done);
    text = std::move(out);
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https" || scheme == "ftp"; }

// ---------------------------------------------------------------------------------------------
// Plain text

// Trailing characters that end a sentence rather than an address.
std::string_view trim_address_end(std::string_view text)
{
    text = text::trim_white_space(text);
    while (!text.empty() && std::string_view(",.!*:;?").find(text.back()) != std::string_view::npos) {
        text.remove_suffix(1);
        text = text::trim_white_space(text);
    }
    return text;
}

bool glues_addresses(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ';' || c == ',';
}

void offer_piece(std::string_view matched, LinkSet& links, bool csv)
{
    if (csv) {
        matched = matched.substr(0, matched.find_first_of(",;"));
    }
    std::string piece(matched);
    replace_all(piece, "&amp;", "&");

    // Two addresses written together ("...file.zip" directly followed by "http://..."): a
    // scheme right after a letter, digit, ';' or ',' starts a new address; after '=' or '/' it
    // is part of a query or path.
    std::size_t start = 0;
    detail::scheme_pattern().for_each(piece, [&](detail::Pattern::Match const& m) {
        if (m.begin > start && glues_addresses(piece[m.begin - 1])) {
            links.add(trim_address_end(std::string_view(piece).substr(start, m.begin - start)), "");
            start = m.begin;
        }
        return true;
    });
    links.add(trim_address_end(std::string_view(piece).substr(start)), "");
}

// ---------------------------------------------------------------------------------------------
// Markup

// Tags that do not end a run of text: text split over them is read as one piece (so an address
// split over two word-processor runs is found whole).
bool is_inline(std::string_view name)
{
    static constexpr std::array<std::string_view, 37> Inline = {
        "a",
        "b",
        "i",
        "q",
        "r",
        "t",
        "u",
        "em",
        "sz",
        "tt",
        "rpr",
        "big",
        "sub",
        "sup",
        "kbd",
        "ins",
        "del",
        "wbr",
        "var",
        "span",
        "font",
        "abbr",
        "code",
        "mark",
        "lang",
        "szcs",
        "nobr",
        "cite",
        "samp",
        "small",
        "color",
        "strong",
        "rfonts",
        "noproof",
        "prooferr",
        "bookmarkend",
        "bookmarkstart",
    };
    return std::find(Inline.begin(), Inline.end(), name) != Inline.end();
}

bool is_link_attribute(std::string_view local)
{
    return local == "src" || local == "href" || local == "poster" || local == "data-src" || local == "data-href";
}

// The words of an anchor's text joined by single blanks, cut to MaxAnchorTextChars characters.
std::string collapse_anchor_text(std::string_view text)
{
    std::string out;
    std::size_t chars = 0;
    bool cut = false;
    std::size_t at = 0;
    bool pending_blank = false;
    while (at < text.size()) {
        std::size_t length = 0;
        if (is_white_space_at(text, at, &length)) {
            pending_blank = !out.empty();
            at += length;
            continue;
        }
        if (pending_blank) {
            if (chars == MaxAnchorTextChars) {
                cut = true;
                break;
            }
            out += ' ';
            ++chars;
            pending_blank = false;
        }
        if (chars == MaxAnchorTextChars) {
            cut = true;
            break;
        }
        out.append(text.substr(at, length));
        ++chars;
        at += length;
    }
    if (cut) {
        out += "\u2026";
    }
    return out;
}

// The anchor text kept while an anchor is open; only its first words are shown, so a page with
// an unclosed anchor does not copy the rest of itself.
constexpr std::size_t MaxAnchorTextBytes = 1 << 20;

// The value of a reference's name between "&" and ";", when it is one the link reader replaces.
std::optional<char32_t> reference_value(std::string_view name)
{
    static constexpr std::array<std::pair<std::string_view, char32_t>, 6> Named{{
        {"lt", U'<'},
        {"gt", U'>'},
        {"amp", U'&'},
        {"quot", U'"'},
        {"apos", U'\''},
        {"nbsp", U' '},
    }};
    for (auto const& [known, value] : Named) {
        if (name == known) {
            return value;
        }
    }
    if (!name.starts_with('#')) {
        return std::nullopt;
    }
    std::string_view digits = name.substr(1);
    bool const hex = digits.starts_with('x') || digits.starts_with('X');
    if (hex) {
        digits.remove_prefix(1);
    }
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    std::uint32_t value = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;  // no digits, a stray character, or a number past 32 bits
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return static_cast<char32_t>(value);
}

// The first base element's address as written in an HTML file, its references replaced as the
// link reader replaces them.
class BaseFinder final : public html::MarkupVisitor {
public:
    std::optional<std::string> href;

    void text(std::string_view) override {}
    void comment(std::string_view) override {}
    void cdata(std::string_view) override {}
    void end_tag(std::string_view) override {}
    void start_tag(html::MarkupTag const& tag) override
    {
        if (tag.name != "base") {
            return;
        }
        for (auto const& attribute : tag.attributes) {
            if (attribute.name == "href") {
                href = decode_entities(attribute.raw);
                return;
            }
        }
    }
    bool done() const override { return href.has_value(); }
};

// The import's reading of markup: core/html's tokenizer gives the tokens, as it does for the
// crawl, so that a saved page gives the links of the elements a crawl of it reads; this adds
// what a file may hold besides: addresses in text, comments and other attribute values, text
// joined across inline elements, and the anchors' texts.
class MarkupScanner final : public html::MarkupVisitor {
public:
    MarkupScanner(std::string_view text, LinkSet& links, bool html) : text_(text), links_(links), html_(html) {}

    void run()
    {
        if (html_) {
            BaseFinder base;
            html::read_markup(text_, html::Markup::html, base);
            if (auto const& href = base.href) {
                if (auto parsed = url::parse(text::trim_white_space(*href))) {
                    base_ = std::move(*parsed);
                }
            }
        }
        html::read_markup(text_, html_ ? html::Markup::html : html::Markup::xml, *this);
        if (links_.truncated()) {
            return;
        }
        flush();
    }

    void text(std::string_view raw) override { add_text(decode_entities(raw)); }

    void comment(std::string_view raw) override
    {
        flush();
        scan_plain(decode_entities(raw), links_, false);
    }

    void cdata(std::string_view raw) override { add_text(raw); }

    void start_tag(html::MarkupTag const& tag) override
    {
        auto const name = local_name(tag.name);
        if (!is_inline(name)) {
            flush();
        }
        if (html_ && name == "base") {
            return;
        }
        bool const relationship = tag.name == "relationship";
        for (auto const& attribute : tag.attributes) {
            this->attribute(name, relationship, attribute);
            if (links_.truncated()) {
                return;
            }
        }
    }

    void end_tag(std::string_view name) override
    {
        auto const local = local_name(name);
        if (!is_inline(local)) {
            flush();
        }
        if (local == "a") {
            close_anchor();
        }
    }

    bool done() const override { return links_.truncated(); }

private:
    // A name without its namespace prefix ("w:p" is "p").
    static std::string_view local_name(std::string_view name)
    {
        auto const colon = name.rfind(':');
        return colon == std::string_view::npos ? name : name.substr(colon + 1);
    }

    void add_text(std::string_view text)
    {
        run_ += text;
        if (anchor_) {
            std::size_t const room = MaxAnchorTextBytes - std::min(MaxAnchorTextBytes, anchor_->text.size());
            anchor_->text += text.substr(0, room);
        }
    }

    void flush()
    {
        if (!run_.empty()) {
            scan_plain(run_, links_, false);
            run_.clear();
        }
    }

    void attribute(std::string_view element, bool relationship, html::MarkupAttribute const& attribute)
    {
        std::string_view const name = attribute.name;
        std::string_view const local = local_name(name);
        // Namespace and schema addresses name no resource, and a relationship's type is a schema.
        if (name == "xmlns" || name.starts_with("xmlns:") || name.ends_with("schemalocation") ||
            (relationship && name == "type")) {
            return;
        }
        std::string const value = decode_entities(attribute.raw);
        if (is_link_attribute(local)) {
            std::string_view const trimmed = text::trim_white_space(value);
            if (trimmed.starts_with('#')) {
                return;
            }
            auto parsed = url::parse(trimmed);
            if (!parsed && base_) {
                parsed = url::parse(trimmed, *base_);
            }
            if (parsed && is_web_scheme(parsed->scheme())) {
                links_.add(parsed->href(), "");
                if (element == "a" && local == "href") {
                    anchor_ = Anchor{parsed->href(), {}};
                }
                return;
            }
        }
        scan_plain(value, links_, false);
    }

    void close_anchor()
    {
        if (!anchor_) {
            return;
        }
        std::string const text = collapse_anchor_text(anchor_->text);
        if (!text.empty()) {
            if (auto parsed = url::parse(anchor_->address)) {
                links_.set_text_if_empty(parsed->href(), text);
            }
        }
        anchor_.reset();
    }

    struct Anchor {
        std::string address;
        std::string text;
    };

    std::string_view text_;
    LinkSet& links_;
    bool html_;
    std::optional<url::Url> base_;
    std::string run_;
    std::optional<Anchor> anchor_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// LinkSet

void LinkSet::add(std::string_view address, std::string_view text)
{
    address = text::trim_white_space(address);
    if (address.empty() || address.size() > MaxAddressBytes) {
        return;
    }
    auto const parsed = url::parse(address);
    if (!parsed || !is_web_scheme(parsed->scheme()) || parsed->hostname().empty()) {
        return;
    }
    std::string const& key = parsed->href();
    if (key.size() > MaxAddressBytes) {
        return;
    }
    if (auto const found = index_.find(key); found != index_.end()) {
        if (!text.empty() && links_[found->second].text.empty()) {
            links_[found->second].text = std::string(text);
        }
        return;
    }
    if (links_.size() >= MaxLinks) {
        truncated_ = true;
        return;
    }
    index_.emplace(key, links_.size());
    links_.push_back({.url = key, .text = std::string(text)});
}

void LinkSet::set_text_if_empty(std::string const& normalised, std::string_view text)
{
    if (auto const found = index_.find(normalised); found != index_.end() && links_[found->second].text.empty()) {
        links_[found->second].text = std::string(text);
    }
}

// ---------------------------------------------------------------------------------------------
// Text

std::string decode_text(std::string_view bytes)
{
    if (charset::byte_order_mark(bytes)) {
        return charset::decode_guessing(bytes);
    }
    if (bytes.size() >= 8) {
        // Without a mark, text of mostly ASCII in UTF-16 has a zero in every other byte.
        std::size_t const window = std::min<std::size_t>(bytes.size(), 4096);
        std::size_t const n = window / 2;
        std::size_t even = 0;
        std::size_t odd = 0;
        for (std::size_t i = 0; i < n * 2; ++i) {
            if (bytes[i] == '\0') {
                (i % 2 == 0 ? even : odd) += 1;
            }
        }
        if (even * 20 <= n && odd * 10 >= n * 7) {
            return charset::utf16_to_utf8(bytes, false);
        }
        if (even * 10 >= n * 7 && odd * 20 <= n) {
            return charset::utf16_to_utf8(bytes, true);
        }
    }
    return charset::decode_guessing(bytes);
}

void extract_text(std::string_view extension, std::string_view text, LinkSet& links)
{
    static constexpr std::array<std::string_view, 8> Html = {"htm",  "php",  "asp",   "jsp",
                                                             "html", "aspx", "xhtml", "shtml"};
    static constexpr std::array<std::string_view, 11> Xml = {"xml",  "rss",  "svg",  "kml",   "gpx",   "atom",
                                                             "opml", "xspf", "fodt", "plist", "webloc"};
    auto const in = [&](auto const& list) { return std::find(list.begin(), list.end(), extension) != list.end(); };

    if (extension == "url") {
        std::size_t at = 0;
        while (at <= text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            std::string_view line = text.substr(at, end - at);
            if (line.ends_with('\r')) {
                line.remove_suffix(1);
            }
            line = text::trim_white_space(line);
            if (starts_with_ci(line, 0, "url=")) {
                links.add(line.substr(4), "");
            }
            at = end + 1;
        }
        if (links.links().empty()) {
            scan_plain(text, links, false);
        }
    } else if (in(Html)) {
        scan_markup(text, links, true);
    } else if (in(Xml)) {
        scan_markup(text, links, false);
    } else if (extension == "csv") {
        scan_plain(text, links, true);
    } else if (extension == "json") {
        std::string unescaped(text);
        replace_all(unescaped, "\\/", "/");
        replace_all(unescaped, "\\u0026", "&");
        scan_plain(unescaped, links, false);
    } else {
        std::string_view rest = text.substr(skip_white_space(text, 0));
        std::size_t end = 0;
        for (std::size_t chars = 0; chars < 1024 && end < rest.size(); ++chars) {
            end += decode_utf8(rest, end).length;
        }
        std::string const head = text::ascii_lower(rest.substr(0, end));
        if (head.starts_with("<!doctype html") || head.find("<html") != std::string::npos) {
            scan_markup(text, links, true);
        } else if (head.starts_with("<?xml")) {
            scan_markup(text, links, false);
        } else {
            scan_plain(text, links, false);
        }
    }
}

std::string decode_entities(std::string_view text)
{
    // A name longer than this is no reference the reader knows, whatever follows.
    constexpr std::size_t LongestName = 11;
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto const amp = text.find('&', at);
        if (amp == std::string_view::npos) {
            break;
        }
        out.append(text.substr(at, amp - at));
        auto const end = text.find_first_of(" \t\n\r\f\v&;", amp + 1);
        if (end != std::string_view::npos && text[end] == ';' && end - amp - 1 <= LongestName) {
            if (auto const value = reference_value(text.substr(amp + 1, end - amp - 1))) {
                text::append_utf8(out, *value);
                at = end + 1;
                continue;
            }
        }
        out += '&';
        at = amp + 1;
    }
    out.append(text.substr(at));
    return out;
}

void scan_plain(std::string_view text, LinkSet& links, bool csv)
{
    if (links.truncated()) {
        return;
    }
    std::string repaired;
    if (!text::is_valid_utf8(text)) {
        repaired = text::utf8_lossy(text);
        text = repaired;
    }
    detail::address_pattern().for_each(text, [&](detail::Pattern::Match const& m) {
        offer_piece(text.substr(m.begin, m.end - m.begin), links, csv);
        return !links.truncated();
    });
}

void scan_markup(std::string_view text, LinkSet& links, bool html)
{
    std::string repaired;
    if (!text::is_valid_utf8(text)) {
        repaired = text::utf8_lossy(text);
        text = repaired;
    }
    MarkupScanner(text, links, html).run();
}

}  // namespace zorv_core::linkfile
