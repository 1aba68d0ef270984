/*
 * Checks how HTML text is turned into the links of a page, from the smallest step to the whole:
 * character references, the resolving of one link, the stream of markup tokens, the base address
 * and finally the extracted list. Most tests walk a table of rows, with the row's name or input
 * attached to a failure. The extraction rows hold links relative to one fixed page address, which
 * a helper expands to absolute ones before the comparison. The last test feeds large generated
 * pages to the same extraction and bounds its CPU time and memory, using one of two ways to
 * measure memory, picked when the code is built.
 */
#include "core/html/html.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a predefined macro, while Clang answers through
// __has_feature. Both roads set the one macro that later picks the way memory is measured.
#define ZORV_HTML_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature could
// not parse the call, even behind a defined() check on the same line.
#define ZORV_HTML_TEST_ASAN 1
#endif
#endif

#if defined(ZORV_HTML_TEST_ASAN)
// The sanitizer runtime's allocator interface (GCC ships the functions but not their header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(void const volatile*, std::size_t),
                                                         void (*on_free)(void const volatile*));
// Needed because the release hook is handed only the block's address, not its size.
extern "C" std::size_t __sanitizer_get_allocated_size(void const volatile* block);
#endif

#include <atomic>
#include <ctime>

namespace {

namespace html = zorv_core::html;
namespace url = zorv_core::url;

constexpr std::string_view HtmlPageAddress = "https://example.com/dir/page.html";

std::vector<std::string> html_links(std::string_view page_text, std::string_view address = HtmlPageAddress)
{
    auto const page = url::parse(address);
    // An EXPECT and not an ASSERT, since the ASSERT macros leave the function with a plain return
    // and this one returns a value.
    EXPECT_TRUE(page);
    return html::extract_links(*page, page_text);
}

struct HtmlResolveRow {
    std::string_view raw;
    // Empty means the link must be refused. A link that resolves is compared by its full
    // serialized address.
    std::optional<std::string_view> expected;
};

TEST(HtmlReferences, decodeAsABrowserDoesInTextAndInAttributes)
{
    using html::ReferenceIn;
    struct Row {
        char const* in;
        char const* text;       // as text
        // A null pointer means the attribute reading equals the text reading. "&copy2" needs both
        // columns: text gives the sign followed by 2, while an attribute keeps the six characters
        // as they are.
        char const* attribute;  // as an attribute value, where it differs
    };
    // Only the first element names Row. That fixes the element type of the list, which lets the
    // rows after it be plain braces.
    for (auto const& row : {
             Row{"a&amp;b&lt;&gt;&quot;&apos;", "a&b<>\"'", nullptr},
             {"&nbsp;&eacute;&notin;&CounterClockwiseContourIntegral;", "\u00A0\u00E9\u2209\u2233", nullptr},
             {"&#38;&#x26;&#X26;&#233", "&&&\u00E9", nullptr},
             {"&#x80;&#150;&#0;&#xD800;&#x110000;&#99999999999;", "\u20AC\u2013\uFFFD\uFFFD\uFFFD\uFFFD", nullptr},
             {"&#+38; &#x; &; & &unknown;", "&#+38; &#x; &; & &unknown;", nullptr},
             {"&&amp;", "&&", nullptr},
             // Legacy names without ";": read in text, kept in an attribute before "=" or a letter.
             {"?a=1&copy=2", "?a=1\u00A9=2", "?a=1&copy=2"},
             {"&notit; &copy2", "\u00ACit; \u00A92", "&notit; &copy2"},
             {"&amp &copy.", "& \u00A9.", nullptr},
         }) {
        EXPECT_EQ(html::decode_references(row.in, ReferenceIn::text), row.text) << row.in;
        EXPECT_EQ(html::decode_references(row.in, ReferenceIn::attribute), row.attribute ? row.attribute : row.text)
            << row.in;
    }
}

TEST(HtmlResolveLink, trimsRefusesAndJoinsByTheUrlRules)
{
    // The base carries a query and a fragment so that the rows can tell them apart: "#part" keeps
    // "?x" and replaces "#top", "?q=1" replaces the query and loses the fragment, and "a.zip"
    // loses both. The capital in the host shows that resolved links carry it in lower case.
    auto const base = url::parse("https://Example.com/dir/page.html?x#top");
    ASSERT_TRUE(base);
    constexpr HtmlResolveRow rows[] = {
        {"a.zip", "https://example.com/dir/a.zip"},
        {" \t\n a.zip \r\n", "https://example.com/dir/a.zip"},
        {"\u3000a.zip\u00a0", "https://example.com/dir/a.zip"},  // Unicode White_Space, not only ASCII
        {"", std::nullopt},
        {" \t\u2003 ", std::nullopt},
        {"#part", "https://example.com/dir/page.html?x#part"},
        {"?q=1", "https://example.com/dir/page.html?q=1"},
        {"//cdn.example.net/f.bin", "https://cdn.example.net/f.bin"},
        {"/root/F.ZIP", "https://example.com/root/F.ZIP"},
        {"HTTP://OTHER.example/A", "http://other.example/A"},
        {"http://host:80/x", "http://host/x"},
        {"a\tb\nc.zip", "https://example.com/dir/abc.zip"},  // the URL parser drops tabs and line breaks
        {"javascript:void(0)", std::nullopt},
        {"  JavaScript:alert(1)", std::nullopt},
        {"MAILTO:me@example.com", std::nullopt},
        {"data:text/plain,x", std::nullopt},
        {"tel:+123", std::nullopt},
        {"about:blank", std::nullopt},
        {"blob:https://example.com/1", std::nullopt},
        {"sMs:123", std::nullopt},
        {"docs/javascript:x", "https://example.com/dir/docs/javascript:x"},  // only the start counts
        {"ftp://example.com/f", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"ws://example.com/", std::nullopt},
        {"http://[::1", std::nullopt},  // does not parse
        {"https://", std::nullopt},
    };
    for (auto const& [raw, expected] : rows) {
        SCOPED_TRACE(std::string{raw});
        auto const resolved = html::resolve_link(raw, *base);
        // This has to stop the test on a mismatch: if a link resolved where none was expected, the
        // comparison below would read an empty optional. The rows after a mismatch are therefore
        // not run.
        ASSERT_EQ(resolved.has_value(), expected.has_value());
        if (resolved) {
            EXPECT_EQ(resolved->href(), *expected);
        }
    }
}

struct HtmlExtractRow {
    char const* what;
    // A view rather than a C string, because a page may hold a NUL byte. The row for that case
    // passes its length, 14, by hand, as a view built from the bare literal would end at the NUL.
    std::string_view page;
    // The order counts as well as the content, since the whole vector is compared. Addresses stand
    // here as they are after serializing, so a space in a link is written %20 and a quote %22.
    std::vector<std::string> links;
};

// Links are given relative to https://example.com/dir/ unless they start with a scheme.
std::vector<std::string> html_absolute_links(std::initializer_list<char const*> relative)
{
    std::vector<std::string> out;
    for (auto const* r : relative) {
        std::string_view const link{r};
        out.push_back(link.starts_with("http") ? std::string{link} : "https://example.com/dir/" + std::string{link});
    }
    return out;
}

// The tokens as one line each; adjacent pieces of text are joined, since where the reader
// splits text is not part of what it promises.
class MarkupRecorder final : public html::MarkupVisitor {
public:
    std::vector<std::string> events;

    void text(std::string_view raw) override
    {
        // Only the last event is looked at, so text on the two sides of a tag or comment stays
        // apart. If "d < e" arrives as "d " and "< e", the second piece is appended and the row
        // still sees one "text:d < e".
        if (!events.empty() && events.back().starts_with("text:")) {
            events.back() += raw;
        } else {
            events.push_back("text:" + std::string{raw});
        }
    }
    void comment(std::string_view raw) override { events.push_back("comment:" + std::string{raw}); }
    void cdata(std::string_view raw) override { events.push_back("cdata:" + std::string{raw}); }
    void start_tag(html::MarkupTag const& tag) override
    {
        std::string line = "<" + std::string{tag.name};
        // Attributes keep the order in which the reader gives them, and a name without a value
        // still gets its "=". So `<A HREF=x&amp;y Href=z data-SRC='w' checked/>` is recorded as
        // "<a href=x&y data-src=w checked=/>", where the second href is gone because the first of
        // a name wins.
        for (auto const& attribute : tag.attributes) line += " " + attribute.name + "=" + attribute.value;
        events.push_back(line + (tag.self_closing ? "/>" : ">"));
    }
    void end_tag(std::string_view name) override { events.push_back("</" + std::string{name} + ">"); }
};

TEST(HtmlReadMarkup, reportsTheTokensThePageIsMadeOf)
{
    using Events = std::vector<std::string>;
    struct Row {
        char const* what;
        html::Markup markup;
        std::string_view text;
        Events expected;
    };
    // Short names for the two kinds of markup, to keep the table readable. The kind matters to the
    // outcome: a script's content is text in HTML, while in XML the same `<script><b/></script>`
    // reports the inner tag.
    auto const h = html::Markup::html;
    auto const x = html::Markup::xml;
    Row const rows[] = {
        {"text, tags and a comment",
         h,
         "a<b>&amp;</b><!--c-->d < e",
         {"text:a", "<b>", "text:&amp;", "</b>", "comment:c", "text:d < e"}},
        {"attributes: lower case, decoded, the first of a name",
         h,
         "<A HREF=x&amp;y Href=z data-SRC='w' checked/>",
         {"<a href=x&y data-src=w checked=/>"}},
        {"raw text and script data hold no tags",
         h,
         "<script><a href=x></script><title><b></title>",
         {"<script>", "text:<a href=x>", "</script>", "<title>", "text:<b>", "</title>"}},
        {"template content is left out",
         h,
         "<template><i>x</i><!--y--></template>z",
         {"<template>", "</template>", "text:z"}},
        {"CDATA is a bogus comment outside svg and math",
         h,
         "<![CDATA[x]]><svg><![CDATA[y]]></svg>",
         {"comment:[CDATA[x]]", "<svg>", "cdata:y", "</svg>"}},
        {"a DOCTYPE is not reported, a processing instruction is a comment",
         h,
         "<!DOCTYPE html><?pi?>",
         {"comment:?pi?"}},
        {"a tag cut off by the end is none", h, "x<a href=\"y", {"text:x"}},
        {"plaintext is the rest of the page", h, "<plaintext><a>", {"<plaintext>", "text:<a>"}},
        {"XML: prefixes kept, CDATA text, no raw text",
         x,
         "<w:t W:a='1'>x</w:t><![CDATA[<a>]]><script><b/></script>",
         {"<w:t w:a=1>", "text:x", "</w:t>", "cdata:<a>", "<script>", "<b/>", "</script>"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh recorder for each row, or the events of earlier rows would lead the list being
        // compared.
        MarkupRecorder recorder;
        html::read_markup(row.text, row.markup, recorder);
        EXPECT_EQ(recorder.events, row.expected);
    }
}

TEST(HtmlReadMarkup, baseHrefIsTheOneTheCrawlResolvesAgainst)
{
    // The first two base elements must be passed over, one inside a comment and one inside a
    // template. The value comes back with its reference decoded but neither trimmed nor resolved,
    // hence the leading space in the result.
    EXPECT_EQ(
        html::base_href(R"(<!-- <base href="a/"> --><template><base href="b/"></template><base href=" c/&amp;">)"),
        " c/&");
    // A page without a base gives no value at all, which a caller can tell from a base whose href
    // is empty.
    EXPECT_EQ(html::base_href("<p>no base</p>"), std::nullopt);
}

TEST(HtmlExtractLinks, followsTheSelectorTableTheBaseAndTheImageSets)
{
    // Links come out grouped by kind of element, not by place on the page: a, area, img, source,
    // video, audio, iframe, frame, link, embed, object, and the srcset images last. Duplicates
    // keep their first place in that order, so `<img src=x.png><a href=x.png><a href=y.png>` gives
    // x.png, then y.png. Many rows place a link where markup must not be read, such as in script
    // text, followed by a link that must be found, which shows both that the text was skipped and
    // that reading resumed.
    std::vector<HtmlExtractRow> const rows = {
        {"empty page", "", {}},
        {"plain text", "see https://example.com/x.zip and a < b > c", {}},
        {"no matching elements", "<p href=a.zip><div src=b.zip></div><script src=c.js></script>", {}},
        {"table order, not page order",
         "<object data=o.swf></object><embed src=e.swf><link href=l.css><svg><frame src=f.html></svg><iframe "
         "src=i.html>"
         "</iframe><audio src=au.ogg><video src=v.mp4><source src=s.webm><img src=im.png srcset='ss.png 2x'>"
         "<area href=ar.html><a href=a.html>",
         html_absolute_links({"a.html", "ar.html", "im.png", "s.webm", "v.mp4", "au.ogg", "i.html", "f.html", "l.css",
                              "e.swf", "o.swf", "ss.png"})},
        {"frames of a frameset, and nothing else after it",
         "<head><link href=s.css><base href=/b/></head><frameset><frame src=f1.html><frameset><frame src=f2.html>"
         "</frameset><a href=a.html><img src=i.png><script><a href=s></script><noframes><frame src=n></noframes>"
         "</frameset><frame src=after.html>",
         {"https://example.com/b/f1.html", "https://example.com/b/f2.html", "https://example.com/b/s.css"}},
        {"a frameset replaces a body begun without text, with its links",
         "<link href=s.css><a href=x></a><base href=/b/><frameset><frame src=f.html>",
         html_absolute_links({"f.html", "s.css"})},
        {"a frame outside a frameset is dropped", "<frame src=f.html><a href=ok>", html_absolute_links({"ok"})},
        {"a frameset after the body started is dropped",
         "<p>text</p><frameset><frame src=f.html></frameset><a href=ok>", html_absolute_links({"ok"})},
        {"a frameset after a lone < is dropped", "a < b<frameset><frame src=f.html>", {}},
        {"a frameset after an image is dropped", "<img src=i.png><frameset><frame src=f.html>",
         html_absolute_links({"i.png"})},
        {"once, at the first place", "<img src=x.png><a href=x.png><a href=y.png>",
         html_absolute_links({"x.png", "y.png"})},
        {"elements without the attribute", "<a name=top><img alt=x><a href=ok.html>", html_absolute_links({"ok.html"})},
        {"empty and blank values", "<a href><a href=''><a href=' \t\n'><img src=\"&#32;&#x3000;\">", {}},
        {"trimmed values", "<a href='\n\t a.html \r\n'>", html_absolute_links({"a.html"})},
        {"refused prefixes",
         "<a href='javascript:x'><a href=' MAILTO:a@b'><a href=Data:x><a href=tel:1><a href=about:blank>"
         "<a href=blob:x><a href=SMS:1><a href=docs/mailto:me.html>",
         html_absolute_links({"docs/mailto:me.html"})},
        {"fragments are their own entries", "<a href=#top><a href=page.html><a href='#top'>",
         html_absolute_links({"page.html#top", "page.html"})},
        {"scheme-relative", "<a href=//cdn.example.net/f.zip>", {"https://cdn.example.net/f.zip"}},
        {"other schemes and unparsable",
         "<a href=ftp://h/f><a href=file:///x><a href='http://[::1'><a href=ws://h/>",
         {}},
        {"host case collapses, path case stays",
         "<a href=http://EXAMPLE.com/A><a href=http://example.COM/A><a href=http://example.com/a>",
         {"http://example.com/A", "http://example.com/a"}},
        {"relative base", "<base href=../sub/><a href=x.zip>", {"https://example.com/sub/x.zip"}},
        {"base with another scheme", "<base href=ftp://h/><a href=x.zip>", html_absolute_links({"x.zip"})},
        {"only the first base counts", "<base target=_top><base href=ftp://h/><base href=/other/><a href=x.zip>",
         html_absolute_links({"x.zip"})},
        {"base after the links still counts",
         "<a href=x.zip><base href=https://b.example/>",
         {"https://b.example/x.zip"}},
        {"srcset: first candidate only", "<img srcset='a.png 1x, b.png 2x, c.png 3x'>", html_absolute_links({"a.png"})},
        {"srcset: leading comma", "<img srcset=', a.png 1x'>", {}},
        {"srcset: no descriptor", "<source srcset='  a.png  '>", html_absolute_links({"a.png"})},
        {"srcset: cut at the first comma", "<img srcset='a,b.png 1x'>", html_absolute_links({"a"})},
        {"srcset of other elements", "<video srcset=v.png><picture srcset=p.png>", {}},
        {"names in any case", "<A HREF=a.html><IMG Src=b.png><ObJeCt DATA=c.swf>",
         html_absolute_links({"a.html", "b.png", "c.swf"})},
        {"image is img", "<image src=i.png><image srcset=j.png>", html_absolute_links({"i.png", "j.png"})},
        {"template content is not the page",
         "<template><a href=t.html><base href=/t/><template></template><a href=t2.html></template><a href=in.html>",
         html_absolute_links({"in.html"})},
        {"tags inside script text", "<script>document.write('<a href=s.html>')</script><a href=after.html>",
         html_absolute_links({"after.html"})},
        {"escaped script text", "<script><!-- <script> </script> <a href=s1.html> --></script><a href=after.html>",
         html_absolute_links({"after.html"})},
        {"script end tag needs a delimiter", "<script>x</scripty><a href=s.html></SCRIPT ><a href=ok.html>",
         html_absolute_links({"ok.html"})},
        {"textarea and title are text", "<textarea><a href=t.html></textarea><title><img src=t.png></title><a href=ok>",
         html_absolute_links({"ok"})},
        {"raw text elements",
         "<style><a href=1></style><xmp><a href=2></xmp><iframe src=f.html><a href=3></iframe>"
         "<noembed><a href=4></noembed><noframes><a href=5></noframes><a href=ok>",
         html_absolute_links({"ok", "f.html"})},
        {"end tag with a quoted >", "<title>x</title a='>'><a href=ok>", html_absolute_links({"ok"})},
        {"comments",
         "<!-- <a href=c1> --><!--><a href=ok1><!---><a href=ok2><!-- --!><a href=ok3><!-- -- > <a href=c2> -->"
         "<a href=ok4>",
         html_absolute_links({"ok1", "ok2", "ok3", "ok4"})},
        {"bogus comments and doctype",
         "<!DOCTYPE html \"<a href=d>\"><a href=ok1><? <a href=b ><a href=ok2></ <a href=b2><a href=ok3>",
         html_absolute_links({"ok1", "ok2", "ok3"})},
        {"a comment left open", "<a href=ok><!-- <a href=c>", html_absolute_links({"ok"})},
        {"plaintext ends the markup", "<a href=ok><plaintext><a href=p></plaintext><a href=p2>",
         html_absolute_links({"ok"})},
        {"a tag cut by the end of the page", "<a href=ok><a href=cut", html_absolute_links({"ok"})},
        {"named references", "<a href='a.html?x=1&amp;y=2&lt;&quot;'>", html_absolute_links({"a.html?x=1&y=2%3C%22"})},
        {"references without semicolon", "<a href='q?a&ampb=1&amp b&copy'>",
         html_absolute_links({"q?a&ampb=1&%20b%C2%A9"})},
        {"legacy name followed by = or a letter stays", "<a href='q?x&not=1&notit;&not;'>",
         html_absolute_links({"q?x&not=1&notit;%C2%AC"})},
        {"longest name wins", "<a href='&notin;&NotNestedGreaterGreater;x'>",
         html_absolute_links({"%E2%88%89%E2%AA%A2%CC%B8x"})},
        {"numeric references", "<a href='&#x41;&#66&#x80;&#0;&#x110000;&#xD800;&#;&#x;z'>",
         html_absolute_links({"AB%E2%82%AC%EF%BF%BD%EF%BF%BD%EF%BF%BD&#;&#x;z"})},
        {"the longest name, legacy names and the last of the table",
         "<a href='&CounterClockwiseContourIntegral;&AElig&zwnj;'>", html_absolute_links({"%E2%88%B3%C3%86%E2%80%8C"})},
        {"unknown names stay", "<a href='x&bogus;&;&'>", html_absolute_links({"x&bogus;&;&"})},
        {"duplicate attributes: the first wins", "<a href=first href=second><img SRC=one src=two>",
         html_absolute_links({"first", "one"})},
        {"attribute syntax",
         "<a\nhref\n=\n\"q1\"/><a/href=q2><a =x href=q3><a href=q4/><a title=\"x\"href=q5><a href=\"q6\"title=y>",
         html_absolute_links({"q1", "q2", "q3", "q4/", "q5", "q6"})},
        {"attributes without values are present", "<a href>x</a><a href=ok>", html_absolute_links({"ok"})},
        {"svg links", "<svg><a href=s.html><a xlink:href=x.html></a><image href=i.png></image></svg>",
         html_absolute_links({"s.html"})},
        {"svg: style and script hold tags, CDATA hides them",
         "<svg><style><a href=s1></style><script><a href=s2></script><![CDATA[<a href=c>]]><a href=s3></svg>"
         "<style><a href=h></style>",
         html_absolute_links({"s1", "s2", "s3"})},
        {"CDATA outside svg is a bogus comment", "<![CDATA[<a href=x]]><a href=ok>", html_absolute_links({"ok"})},
        {"img leaves svg content", "<svg><img src=i.png><style><a href=x></style>", html_absolute_links({"i.png"})},
        {"html inside foreignObject", "<svg><foreignObject><style><a href=x></style><a href=ok>",
         html_absolute_links({"ok"})},
        {"svg closed by its end tag", "<svg><g><path></svg><style><a href=x></style><a href=ok>",
         html_absolute_links({"ok"})},
        {"svg closed by its container", "<div><svg><g></div><style><a href=x></style><a href=ok>",
         html_absolute_links({"ok"})},
        {"svg outlives the end tag of a container that is not open",
         "<svg></div><style><a href=s></style></svg><style><a href=h></style>", html_absolute_links({"s"})},
        {"math text integration point", "<math><mi><style><a href=x></style></mi><style><a href=m></style></math>",
         html_absolute_links({"m"})},
        {"annotation-xml as html", "<math><annotation-xml encoding=TEXT/HTML><style><a href=x></style>", {}},
        {"template ends svg inside it", "<template><svg><g></template><style><a href=x></style><a href=ok>",
         html_absolute_links({"ok"})},
        {"template inside svg is svg's", "<svg><template><a href=in.html></template></svg>",
         html_absolute_links({"in.html"})},
        {"NUL in values", std::string_view{"<a href='a\0b'>", 14}, html_absolute_links({"a%EF%BF%BDb"})},
        {"invalid UTF-8 is read as U+FFFD", "<a href='\xff.html'>", html_absolute_links({"%EF%BF%BD.html"})},
        {"unquoted value ends at space or >", "<a href=a.html?x=\"1\"'>t</a><a href=b.html title=x>",
         html_absolute_links({"a.html?x=%221%22%27", "b.html"})},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        // An EXPECT, so one wrong row does not hide the results of those after it.
        EXPECT_EQ(html_links(row.page), row.links);
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile pages

// The peak of memory in use while `work` runs, beyond what was in use before. Under the address
// sanitizer its allocator reports every allocation and release (the resident size would count its
// quarantine of released blocks); elsewhere the resident set's peak after resetting it.
#if defined(ZORV_HTML_TEST_ASAN)
std::atomic<bool> html_test_counting{false};
// Signed, because a release during the work may concern a block allocated before counting began.
// Its size is then subtracted without ever having been added, and the sum can drop below zero.
std::atomic<long long> html_test_live{0};
std::atomic<long long> html_test_peak{0};

void html_test_on_malloc(void const volatile*, std::size_t size)
{
    if (!html_test_counting.load(std::memory_order_relaxed)) return;
    // fetch_add returns the sum from before the addition, so the size is added once more to get
    // the bytes in use after this allocation.
    auto const now = html_test_live.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
    auto peak = html_test_peak.load();
    // A failed exchange loads the current peak into `peak`, so the loop either stores the new
    // maximum or stops once another thread has stored one at least as large. The empty body is
    // intended.
    while (now > peak && !html_test_peak.compare_exchange_weak(peak, now)) {
    }
}

void html_test_on_free(void const volatile* block)
{
    if (!html_test_counting.load(std::memory_order_relaxed) || !block) return;
    html_test_live.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(block)));
}

long long html_peak_bytes_during(std::function<void()> const& work)
{
    // A function-local static, so the hooks are installed by the first call only. Installing them
    // again for each row would count every allocation once per installed pair.
    static bool const installed =
        __sanitizer_install_malloc_and_free_hooks(html_test_on_malloc, html_test_on_free) != 0;
    EXPECT_TRUE(installed);
    // The sums are cleared before counting is switched on, and counting is switched off right
    // after the work. The result is thus relative to the start of this call, and what the test
    // allocates between rows does not enter it.
    html_test_live = 0;
    html_test_peak = 0;
    html_test_counting = true;
    work();
    html_test_counting = false;
    return html_test_peak.load();
}
#else
// Reads one figure from the process status, where a line looks like "VmRSS:     1234 kB". The key
// must include the colon, because the number is parsed from right behind it: atoll skips the
// blanks and stops at the unit, giving 1234. A key that is not found gives -1.
long long html_status_kib(std::string_view key)
{
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key)) return std::atoll(line.c_str() + key.size());
    }
    return -1;
}

long long html_peak_bytes_during(std::function<void()> const& work)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream could still hold the "5" in its buffer while the work runs, and the peak would not be
    // reset in time.
    std::ofstream{"/proc/self/clear_refs"} << "5";  // resets the peak to the present size
    auto const before = html_status_kib("VmRSS:");
    work();
    // The status counts in KiB and the bound is in bytes. A resident size of 50,000 before and a
    // peak of 60,000 give 10,000 * 1024 = 10,240,000 bytes. Memory the process already held
    // resident and reuses does not show up in this figure.
    return (html_status_kib("VmHWM:") - before) * 1024;
}
#endif

// CPU time of the calling thread, so waiting for a busy machine does not count towards the bound,
// and neither would work handed to other threads. The two fields are joined into seconds: 2 s and
// 500,000,000 ns give 2.5.
double html_thread_cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A quarter of what a page fetch reads: a quadratic reading of a page this large still takes
// minutes, while the sixteen rows at the full 8 MiB took two minutes of CPU under the sanitizers,
// one row up to 16 s of its 20 s bound on a busy machine.
constexpr std::size_t HtmlHostilePageBytes = 2u << 20;

// Fills a page with as many whole units as fit between head and tail. With an 11-byte head, the
// 5-byte "<div>" and no tail, 419,428 units fit and the page is 2,097,151 bytes, one short of the
// limit. The room for the tail is part of the loop's condition, so the tail is never cut. The unit
// must not be empty, or the loop would not end, and head and tail must fit the limit by
// themselves.
std::string html_repeated(std::string_view head, std::string_view unit, std::string_view tail)
{
    std::string page{head};
    page.reserve(HtmlHostilePageBytes);
    while (page.size() + unit.size() + tail.size() <= HtmlHostilePageBytes) page += unit;
    page += tail;
    return page;
}

struct HtmlHostileRow {
    char const* what;
    // A function and not a finished string, so a page is built when its row runs and only one of
    // these large texts is in memory at a time.
    std::function<std::string()> make_page;
    std::function<void(std::vector<std::string> const&)> check;
};

void expect_html_links(std::vector<std::string> const& links, std::initializer_list<char const*> expected)
{
    EXPECT_EQ(links, html_absolute_links(expected));
}

// The reader must stay linear in time and keep its memory near the page's size, however the markup
// nests or repeats. The time bound is CPU time and only stops a reading gone quadratic, which takes
// minutes here; a row takes a few seconds under the sanitizers.
TEST(HtmlExtractLinks, readsHostilePagesInLinearTimeAndBoundedMemory)
{
    constexpr double CpuSecondsBound = 20;
    // Eight times the page limit, here 16 MiB, and the same for every row even if its page is
    // shorter. The cast keeps the product in the signed type of the measured peak.
    constexpr long long MemoryBound = 8 * static_cast<long long>(HtmlHostilePageBytes);
    std::vector<HtmlHostileRow> const rows = {
        {"nested div", [] { return html_repeated("<a href=ok>", "<div>", ""); },
         [](auto const& links) { expect_html_links(links, {"ok"}); }},
        {"nested tables", [] { return html_repeated("", "<table><tr><td>", "<a href=ok>"); },
         [](auto const& links) { expect_html_links(links, {"ok"}); }},
        {"nested formatting and links", [] { return html_repeated("", "<b><i><a href=x>", ""); },
         [](auto const& links) { expect_html_links(links, {"x"}); }},
        {"one tag with 200,000 attributes",
         [] {
             // Every attribute name differs, so comparing each new one with all before it would
             // take about 20 billion comparisons. The page comes to 1,888,916 bytes, which stays
             // under the limit checked below. The href at either end shows that the first still
             // wins across that distance.
             std::string page = "<a href=first";
             for (int i = 0; i < 200'000; ++i) page += " a" + std::to_string(i) + "=x";
             return page + " href=second>";
         },
         [](auto const& links) { expect_html_links(links, {"first"}); }},
        {"script text", [] { return html_repeated("<script>", "<a href=s>", "</script><a href=ok>"); },
         [](auto const& links) { expect_html_links(links, {"ok"}); }},
        {"escaped script text", [] { return html_repeated("<script><!--", "<script>-<!-", "</script><a href=ok>"); },
         [](auto const& links) { expect_html_links(links, {}); }},
        {"comment", [] { return html_repeated("<!--", "<a href=c>-", "--><a href=ok>"); },
         [](auto const& links) { expect_html_links(links, {"ok"}); }},
        {"link bomb",
         [] {
             std::string page;
             page.reserve(HtmlHostilePageBytes);
             // The links all differ, so removing duplicates cannot shrink the list and only the
             // cap can. Over 80,000 of them fit on the page, well beyond the 50,000 that are kept.
             for (int n = 0;; ++n) {
                 auto const link = "<a href=/f/" + std::to_string(n) + ".zip>x</a>";
                 if (page.size() + link.size() > HtmlHostilePageBytes) break;
                 page += link;
             }
             return page;
         },
         [](auto const& links) {
             // The ASSERT leaves only this lambda, before front() and back() could touch an empty
             // list. The numbers start at 0, so a last link of 49999 means the first 50,000 were
             // kept; that literal has to follow any change of the cap.
             ASSERT_EQ(links.size(), html::MaxLinksPerPage);
             EXPECT_EQ(links.front(), "https://example.com/f/0.zip");
             EXPECT_EQ(links.back(), "https://example.com/f/49999.zip");
         }},
        {"one link repeated", [] { return html_repeated("", "<a href=x>", ""); },
         [](auto const& links) { expect_html_links(links, {"x"}); }},
        {"references in a value",
         [] { return html_repeated("<a href='", "&amp;&notit;&CounterClockwiseContourIntegral&#x1F600", "'>"); },
         [](auto const& links) { EXPECT_EQ(links.size(), 1u); }},
        {"nested svg elements", [] { return html_repeated("<svg>", "<g>", "<a href=ok>"); },
         [](auto const& links) { expect_html_links(links, {"ok"}); }},
        {"svg end tags that match nothing",
         [] {
             // The first half of the page opens 349,525 nested g elements, and the second half
             // holds 262,140 end tags for a name that is not open. Searching all open elements for
             // each end tag would take about 92 billion steps. Cutting at the half leaves a lone
             // "<" behind the last g, which counts as text.
             return html_repeated("<svg>" + html_repeated("", "<g>", "").substr(0, HtmlHostilePageBytes / 2), "</q>",
                                  "<a href=ok>");
         },
         [](auto const& links) { expect_html_links(links, {"ok"}); }},
        {"nested templates", [] { return html_repeated("", "<template>", "<a href=t>"); },
         [](auto const& links) { expect_html_links(links, {}); }},
        {"integration points in turn", [] { return html_repeated("", "<svg><foreignObject>", "<a href=ok>"); },
         [](auto const& links) { expect_html_links(links, {"ok"}); }},
        {"unclosed quotes and tags", [] { return html_repeated("<a href=ok><a href='", "<a href=x ", ""); },
         [](auto const& links) { expect_html_links(links, {"ok"}); }},
        {"bare less-than signs", [] { return html_repeated("<a href=ok>", "<</<!<?", ""); },
         [](auto const& links) { expect_html_links(links, {"ok"}); }},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        // Built before the clock and the memory count start, so neither includes the cost of
        // making the page.
        auto const page_text = row.make_page();
        ASSERT_LE(page_text.size(), HtmlHostilePageBytes);
        auto const page = url::parse(HtmlPageAddress);
        std::vector<std::string> links;
        auto const started = html_thread_cpu_seconds();
        // The list is declared outside the lambda so that it outlives the measurement and can be
        // checked afterwards. Its storage is allocated inside, so the links returned count towards
        // the peak along with the reader's own working memory.
        auto const peak = html_peak_bytes_during([&] { links = html::extract_links(*page, page_text); });
        auto const seconds = html_thread_cpu_seconds() - started;
        // Printed for passing rows too, so a slow drift towards a bound can be seen before a row
        // fails.
        std::printf("  %-36s %6.2f s CPU, %6.1f MiB at most\n", row.what, seconds,
                    static_cast<double>(peak) / (1 << 20));
        EXPECT_LT(seconds, CpuSecondsBound);
        EXPECT_LT(peak, MemoryBound);
        // Comes last and after EXPECTs that do not stop the test, so a row that is too slow or too
        // large still has its links checked.
        row.check(links);
    }
}

}  // namespace
