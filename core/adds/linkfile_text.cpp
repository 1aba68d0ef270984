// The text readers of the link reader: the link set, decoding of file bytes, plain-text and
// markup scanning. Character references are read by the crawl's decoder (core/html), so that a
// link reads the same in an imported file as in a crawled page.
//
// Every scan is one left-to-right pass. The address and scheme patterns run through PCRE2 (they
// cannot backtrack further than one address); the markup tokens, attributes and the <base>
// element are matched by hand, because their natural patterns (a lazy ".*?" up to "-->", a name
// run that fails to find "=") rescan the rest of the text from every start position and turn a
// hostile file quadratic.
#include "core/adds/linkfile_detail.hpp"

#include "core/adds/linkfile.hpp"
#include "core/base/charset.hpp"
#include "core/base/regex.hpp"
#include "core/base/url.hpp"
#include "core/base/util.hpp"
#include "core/html/html.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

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

bool is_word_char(char32_t c)
{
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    auto const mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace detail

namespace {

using detail::is_word_char;
using util::decode_utf8;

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
    return util::is_white_space(d.code_point);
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

// Finds a needle, remembering the last answer so that repeated questions from positions before
// it (or after a failed search) cost nothing: many openers without a closer stay linear.
class CachedFind {
public:
    CachedFind(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}

    std::size_t find(std::size_t from)
    {
        if (searched_ && from >= from_ && (found_ == std::string_view::npos || from <= found_)) {
            return found_;
        }
        searched_ = true;
        from_ = from;
        found_ = text_.find(needle_, from);
        return found_;
    }

private:
    std::string_view text_;
    std::string_view needle_;
    bool searched_ = false;
    std::size_t from_ = 0;
    std::size_t found_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Plain text

// Trailing characters that end a sentence rather than an address.
std::string_view trim_address_end(std::string_view text)
{
    text = util::trim_white_space(text);
    while (!text.empty() && std::string_view(",.!*:;?").find(text.back()) != std::string_view::npos) {
        text.remove_suffix(1);
        text = util::trim_white_space(text);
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

enum class TokenKind { comment, cdata, tag };

struct Token {
    std::size_t begin = 0;
    std::size_t end = 0;
    TokenKind kind = TokenKind::tag;
};

// The markup tokens, left to right: "<!--" to the first "-->", "<![CDATA[" to the first "]]>",
// else "<" to a ">" with no "<" between. A "<" that starts none of them is text.
class Tokenizer {
public:
    explicit Tokenizer(std::string_view text) : text_(text), comment_end_(text, "-->"), cdata_end_(text, "]]>") {}

    std::optional<Token> next()
    {
        while (true) {
            std::size_t const open = text_.find('<', at_);
            if (open == std::string_view::npos) {
                return std::nullopt;
            }
            if (text_.substr(open, 4) == "<!--") {
                std::size_t const close = comment_end_.find(open + 4);
                if (close != std::string_view::npos) {
                    return take({open, close + 3, TokenKind::comment});
                }
            }
            if (text_.substr(open, 9) == "<![CDATA[") {
                std::size_t const close = cdata_end_.find(open + 9);
                if (close != std::string_view::npos) {
                    return take({open, close + 3, TokenKind::cdata});
                }
            }
            std::size_t const stop = text_.find_first_of("<>", open + 1);
            if (stop == std::string_view::npos) {
                return std::nullopt;
            }
            if (text_[stop] == '>') {
                return take({open, stop + 1, TokenKind::tag});
            }
            at_ = stop;
        }
    }

private:
    Token take(Token token)
    {
        at_ = token.end;
        return token;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    CachedFind comment_end_;
    CachedFind cdata_end_;
};

struct Attribute {
    std::string_view name;
    std::string_view value;
};

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; }

// The end of a run of name characters ([-\w:.]) from `at`.
std::size_t name_run_end(std::string_view text, std::size_t at)
{
    while (at < text.size()) {
        char const c = text[at];
        if (c == '-' || c == ':' || c == '.') {
            ++at;
            continue;
        }
        auto const d = decode_utf8(text, at);
        if (!is_word_char(d.code_point)) {
            break;
        }
        at += d.length;
    }
    return at;
}

bool ends_unquoted_value(std::string_view text, std::size_t at, std::size_t* length)
{
    char const c = text[at];
    if (c == '"' || c == '\'' || c == '=' || c == '<' || c == '>' || c == '`') {
        *length = 1;
        return true;
    }
    return is_white_space_at(text, at, length);
}

// The attributes `name = "value"`, `name='value'` or `name=value` of a tag's inner text, as the
// leftmost-first search for that pattern finds them. A name that is not followed by '=' and a
// value is passed over whole: a match cannot begin inside it either, since every later start
// in the run ends at the same place.
std::vector<Attribute> attributes(std::string_view text)
{
    std::vector<Attribute> found;
    std::size_t at = 0;
    while (at < text.size()) {
        if (!is_name_start(text[at])) {
            ++at;
            continue;
        }
        std::size_t const name_end = name_run_end(text, at + 1);
        std::size_t value_at = skip_white_space(text, name_end);
        if (value_at >= text.size() || text[value_at] != '=') {
            at = name_end;
            continue;
        }
        value_at = skip_white_space(text, value_at + 1);
        std::optional<std::string_view> value;
        std::size_t value_end = value_at;
        if (value_at < text.size() && (text[value_at] == '"' || text[value_at] == '\'')) {
            std::size_t const close = text.find(text[value_at], value_at + 1);
            if (close != std::string_view::npos) {
                value = text.substr(value_at + 1, close - value_at - 1);
                value_end = close + 1;
            }
        } else {
            std::size_t length = 0;
            while (value_end < text.size() && !ends_unquoted_value(text, value_end, &length)) {
                value_end += decode_utf8(text, value_end).length;
            }
            if (value_end > value_at) {
                value = text.substr(value_at, value_end - value_at);
            }
        }
        if (!value) {
            at = name_end;
            continue;
        }
        found.push_back({text.substr(at, name_end - at), *value});
        at = value_end;
    }
    return found;
}

// The value of the first <base ... href=...> (the first "<base" whose tag holds an "href" with
// a value). A value may run past the tag's '>' when its quotes do.
std::optional<std::string_view> base_href(std::string_view text)
{
    std::size_t at = 0;
    while (true) {
        std::size_t open = text.find('<', at);
        if (open == std::string_view::npos) {
            return std::nullopt;
        }
        at = open + 1;
        if (!starts_with_ci(text, open + 1, "base")) {
            continue;
        }
        std::size_t const name_end = open + 5;
        if (name_end < text.size() && is_word_char(decode_utf8(text, name_end).code_point)) {
            continue;
        }
        std::size_t const region_end = std::min(text.find('>', name_end), text.size());
        for (std::size_t h = name_end; h < region_end; ++h) {
            if (!starts_with_ci(text, h, "href")) {
                continue;
            }
            // A word boundary before "href": the character before it is not a word character.
            std::size_t before = h - 1;
            while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80) {
                --before;
            }
            if (is_word_char(decode_utf8(text, before).code_point)) {
                continue;
            }
            std::size_t v = skip_white_space(text, h + 4);
            if (v >= text.size() || text[v] != '=') {
                continue;
            }
            v = skip_white_space(text, v + 1);
            if (v >= text.size()) {
                continue;
            }
            if (text[v] == '"' || text[v] == '\'') {
                std::size_t const close = text.find(text[v], v + 1);
                if (close != std::string_view::npos) {
                    return text.substr(v + 1, close - v - 1);
                }
            }
            // Unquoted, or a quote that never closes: up to white space or '>'.
            std::size_t end = v;
            std::size_t length = 0;
            while (end < text.size() && text[end] != '>' && !is_white_space_at(text, end, &length)) {
                end += decode_utf8(text, end).length;
            }
            if (end > v) {
                return text.substr(v, end - v);
            }
        }
        // Every later "<base" before region_end searches a part of the same region.
        at = std::max(at, region_end);
    }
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

class MarkupScanner {
public:
    MarkupScanner(std::string_view text, LinkSet& links, bool html) : text_(text), links_(links), html_(html) {}

    void run()
    {
        if (html_) {
            if (auto const href = base_href(text_)) {
                std::string const value = html::decode_references(*href, html::ReferenceIn::attribute);
                if (auto parsed = url::parse(util::trim_white_space(value))) {
                    base_ = std::move(*parsed);
                }
            }
        }
        Tokenizer tokens(text_);
        std::size_t at = 0;
        while (auto const token = tokens.next()) {
            if (links_.truncated()) {
                return;
            }
            add_text(html::decode_references(text_.substr(at, token->begin - at), html::ReferenceIn::text));
            at = token->end;
            std::string_view const raw = text_.substr(token->begin, token->end - token->begin);
            switch (token->kind) {
            case TokenKind::comment:
                flush();
                scan_plain(html::decode_references(raw.substr(4, raw.size() - 7), html::ReferenceIn::text), links_,
                           false);
                break;
            case TokenKind::cdata: add_text(raw.substr(9, raw.size() - 12)); break;
            case TokenKind::tag: tag(raw.substr(1, raw.size() - 2)); break;
            }
        }
        if (links_.truncated()) {
            return;
        }
        add_text(html::decode_references(text_.substr(at), html::ReferenceIn::text));
        flush();
    }

private:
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

    void tag(std::string_view inner)
    {
        bool const closing = !inner.empty() && inner.front() == '/';
        std::size_t const name_begin = std::min(inner.find_first_not_of('/'), inner.size());
        std::size_t name_end = name_begin;
        std::size_t length = 0;
        while (name_end < inner.size() && inner[name_end] != '/' && !is_white_space_at(inner, name_end, &length)) {
            name_end += decode_utf8(inner, name_end).length;
        }
        std::string_view const raw_name = inner.substr(name_begin, name_end - name_begin);
        std::size_t const colon = raw_name.rfind(':');
        std::string const name =
            util::ascii_lower(colon == std::string_view::npos ? raw_name : raw_name.substr(colon + 1));

        if (!is_inline(name)) {
            flush();
        }
        if (closing) {
            if (name == "a") {
                close_anchor();
            }
            return;
        }
        if (!raw_name.empty() && (raw_name.front() == '!' || raw_name.front() == '?')) {
            return;
        }
        if (html_ && name == "base") {
            return;
        }
        bool const relationship = util::ascii_lower(raw_name) == "relationship";
        for (auto const& attribute : attributes(inner.substr(name_end))) {
            this->attribute(name, relationship, attribute);
            if (links_.truncated()) {
                return;
            }
        }
    }

    void attribute(std::string const& element, bool relationship, Attribute const& attribute)
    {
        std::string const name = util::ascii_lower(attribute.name);
        std::size_t const colon = name.rfind(':');
        std::string_view const local =
            colon == std::string::npos ? std::string_view(name) : std::string_view(name).substr(colon + 1);
        if (name == "xmlns" || name.starts_with("xmlns:") || name.ends_with("schemalocation") ||
            (relationship && attribute.name == "Type")) {
            return;
        }
        std::string const value = html::decode_references(attribute.value, html::ReferenceIn::attribute);
        if (is_link_attribute(local)) {
            std::string_view const trimmed = util::trim_white_space(value);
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
    address = util::trim_white_space(address);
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
            line = util::trim_white_space(line);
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
        std::string const head = util::ascii_lower(rest.substr(0, end));
        if (head.starts_with("<!doctype html") || head.find("<html") != std::string::npos) {
            scan_markup(text, links, true);
        } else if (head.starts_with("<?xml")) {
            scan_markup(text, links, false);
        } else {
            scan_plain(text, links, false);
        }
    }
}

void scan_plain(std::string_view text, LinkSet& links, bool csv)
{
    if (links.truncated()) {
        return;
    }
    std::string repaired;
    if (!util::is_valid_utf8(text)) {
        repaired = util::utf8_lossy(text);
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
    if (!util::is_valid_utf8(text)) {
        repaired = util::utf8_lossy(text);
        text = repaired;
    }
    MarkupScanner(text, links, html).run();
}

}  // namespace zorv_core::linkfile
