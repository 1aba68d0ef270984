/*
 * Checks how web addresses are gathered from plain text, markup and raw bytes into a LinkSet, an
 * ordered collection without duplicates. The helpers urls, plain and markup run over a fresh set,
 * so most cases compare a whole ordered list instead of single links. The tests go from the set's
 * own rules through the plain and markup scanners and the entity and byte decoders to
 * extract_text, which picks a reader by extension or content. One table also gives the same pages
 * to the crawl's extract_links, so that the two readers cannot drift apart. The last tests use
 * inputs of megabytes, whose cost would explode if a scanner went back over text it had already
 * read.
 */
#include "core/adds/linkfile.hpp"
#include "core/base/url.hpp"
#include "core/html/html.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace linkfile = zorv_core::linkfile;
using linkfile::FoundLink;
using linkfile::LinkSet;

// Keeps the set's order and drops only the texts, so a comparison of the result also checks the
// order and the absence of duplicates.
std::vector<std::string> urls(LinkSet const& set)
{
    std::vector<std::string> out;
    for (auto const& link : set.links()) {
        out.push_back(link.url);
    }
    return out;
}

// With csv set, a semicolon ends an address, as the two cell cases of ScanPlain show. The set is
// new for each call, so no address carries over.
std::vector<std::string> plain(std::string_view text, bool csv = false)
{
    LinkSet set;
    linkfile::scan_plain(text, set, csv);
    return urls(set);
}

// With html false the text is read in the XML mode that office documents need, in which a base
// element has no effect on relative links. The links are returned by value because the set ends
// with the call.
std::vector<FoundLink> markup(std::string_view text, bool html = true)
{
    LinkSet set;
    linkfile::scan_markup(text, set, html);
    return set.links();
}

using Urls = std::vector<std::string>;

TEST(LinkSet, normalisesAndRefusesWhatIsNoWebAddress)
{
    LinkSet set;
    set.add("  HTTP://EXAMPLE.COM  ", "");
    set.add("http://example.com/", "later text");  // the same address: takes the text
    set.add("http://Example.com", "other");        // the same again: the first text stays
    set.add("mailto:a@example.com", "");
    set.add("file:///etc/passwd", "");
    set.add("http://", "");
    set.add("relative/path", "");
    set.add("https://example.com/" + std::string(1980, 'a'), "");  // 2,000 bytes: kept
    set.add("https://example.com/" + std::string(1981, 'a'), "");  // 2,001 bytes: ignored
    ASSERT_EQ(set.links().size(), 2u);
    EXPECT_EQ(set.links()[0], (FoundLink{"http://example.com/", "later text"}));
    EXPECT_FALSE(set.truncated());
}

TEST(LinkSet, stopsAtTheLinkLimit)
{
    LinkSet set;
    // Each number gives a different address, so the loop fills the set exactly to its limit and
    // nothing has been refused yet.
    for (std::size_t i = 0; i < linkfile::MaxLinks; ++i) {
        set.add("http://example.com/" + std::to_string(i), "");
    }
    set.add("http://example.com/0", "again");  // a known address is not refused
    EXPECT_FALSE(set.truncated());
    // The first new address past the limit is not stored but sets truncated, which is how a caller
    // learns that links are missing.
    set.add("http://example.com/one-more", "");
    EXPECT_TRUE(set.truncated());
    EXPECT_EQ(set.links().size(), linkfile::MaxLinks);
    // Address 0 was added with an empty text, and a full set still let the later call fill it in.
    EXPECT_EQ(set.links().front().text, "again");
}

TEST(ScanPlain, addressesInText)
{
    struct Case {
        char const* name;
        char const* text;
        bool csv;
        Urls expected;
    };
    Case const cases[] = {
        {"sentence end", "Get http://example.com/a.zip.", false, {"http://example.com/a.zip"}},
        {"several trailing signs", "see http://example.com/a?!:,", false, {"http://example.com/a"}},
        {"glued addresses",
         "http://example.com/a.ziphttp://example.com/b.zip",
         false,
         {"http://example.com/a.zip", "http://example.com/b.zip"}},
        {"address in a query",
         "http://example.com/r?u=http://example.org/x",
         false,
         {"http://example.com/r?u=http://example.org/x"}},
        {"csv cell", "name,http://example.com/f;2020,x", true, {"http://example.com/f"}},
        {"same cell as text", "http://example.com/f;2020", false, {"http://example.com/f;2020"}},
        {"escaped ampersand", "http://example.com/a?x=1&amp;y=2", false, {"http://example.com/a?x=1&y=2"}},
        {"scheme and host case", "FTP://FILES.Example.COM", false, {"ftp://files.example.com/"}},
        {"quotes and brackets end it", "(\"https://example.com/q\")", false, {"https://example.com/q"}},
        {"no word boundary", "xhttp://example.com/", false, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plain(c.text, c.csv), c.expected);
    }
}

TEST(ScanMarkup, baseElementResolvesRelativeLinksAndAnchorsGiveTexts)
{
    // The base element is in upper case and has another attribute before its href, so names must
    // match in any case and in any position. Against ".../dir/", "/get/it.zip" replaces the whole
    // path while "sub/b.zip" is added behind "dir/".
    std::string const page = R"(<!DOCTYPE html><html><head>
        <BASE target="_top" HREF="https://files.example.com/dir/">
        </head><body>
        <p>first http://example.com/plain.zip then</p>
        <a href="/get/it.zip">Get <b>it</b></a>
        <a href="sub/b.zip">  spaced
           text  </a>
        <a href="http://example.com/plain.zip">Plain</a>
        <a href="#top">top</a><a href="mailto:x@example.com">mail</a>
        <img src="img.png" alt="see https://example.com/alt">
        <!-- https://example.com/in-comment -->
        </body></html>)";
    auto const links = markup(page);
    // The order is that of first appearance: plain.zip is found in the paragraph and only later
    // takes "Plain" from its anchor. Inline tags vanish from an anchor's text, and blanks and line
    // breaks shrink to one space. "#top" and the mailto link give nothing, whereas addresses in an
    // alt value or a comment count.
    std::vector<FoundLink> const expected = {
        {"http://example.com/plain.zip", "Plain"},
        {"https://files.example.com/get/it.zip", "Get it"},
        {"https://files.example.com/dir/sub/b.zip", "spaced text"},
        {"https://files.example.com/dir/img.png", ""},
        {"https://example.com/alt", ""},
        {"https://example.com/in-comment", ""},
    };
    EXPECT_EQ(links, expected);

    // Without a base element a relative link gives nothing.
    auto const bare = markup(R"(<html><a href="/get/it.zip">Get <b>it</b></a></html>)");
    EXPECT_TRUE(bare.empty());
}

TEST(ScanMarkup, anchorTextIsCutAfter300Characters)
{
    // The limit leaves out the ellipsis: 300 characters stay whole, and 301 become 300 plus the
    // sign that marks the cut.
    for (std::size_t length : {300u, 301u}) {
        SCOPED_TRACE(length);
        auto const links = markup("<a href=\"http://example.com/\">" + std::string(length, 'x') + "</a>");
        ASSERT_EQ(links.size(), 1u);
        std::string const expected = length == 300 ? std::string(300, 'x') : std::string(300, 'x') + "\u2026";
        EXPECT_EQ(links[0].text, expected);
    }
}

TEST(ScanMarkup, officeRunsJoinAndParagraphsSplit)
{
    // A word-processor document keeps text in runs; inline run tags do not break an address.
    std::string const runs = R"(<w:document xmlns:w="http://schemas.example.com/w"><w:body>
        <w:p><w:r><w:t>http://example.com/do</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>c.zip</w:t></w:r></w:p>
        <w:p><w:r><w:t>http://example.org/fi</w:t></w:r></w:p><w:p><w:r><w:t>rst.zip</w:t></w:r></w:p>
        </w:body></w:document>)";
    std::vector<std::string> found;
    for (auto const& l : markup(runs, false)) {
        found.push_back(l.url);
    }
    EXPECT_EQ(found, (Urls{"http://example.com/doc.zip", "http://example.org/fi"}));

    // The addresses in xmlns, Type and schemaLocation only name schemas and must be left out. The
    // Target value is the one link of this text.
    std::string const relationships = R"(<?xml version="1.0"?>
        <Relationships xmlns="http://schemas.example.com/package/relationships">
        <Relationship Id="rId1" Type="http://schemas.example.com/hyperlink"
            Target="https://example.com/linked.pdf" TargetMode="External"/>
        <x:y xsi:schemaLocation="http://schemas.example.com/s http://schemas.example.com/s.xsd"/>
        </Relationships>)";
    found.clear();
    for (auto const& l : markup(relationships, false)) {
        found.push_back(l.url);
    }
    EXPECT_EQ(found, (Urls{"https://example.com/linked.pdf"}));
}

TEST(ScanMarkup, textFoundFirstKeepsItsPlaceAndTakesTheAnchorText)
{
    // The paragraphs put a and b in the set first, with empty texts. The first anchor then fills
    // a's text, the second comes too late to change it, and the address within CDATA is read like
    // other text.
    auto const links = markup(R"(<p>http://example.com/a</p><p>http://example.com/b</p>
        <a href="http://example.com/a">First</a><a href="http://example.com/a">Second</a>
        <![CDATA[ and http://example.com/c ]]>)");
    std::vector<FoundLink> const expected = {
        {"http://example.com/a", "First"},
        {"http://example.com/b", ""},
        {"http://example.com/c", ""},
    };
    EXPECT_EQ(links, expected);
}

// The reader replaces the references a link list needs and nothing more, so that an address
// written in a file keeps a query such as "?x=&copy;" as it stands.
TEST(DecodeEntities, replacesTheSixNamesAndNumericReferencesOnly)
{
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // Decoding is a single pass: "&amp;amp;" becomes "&amp;" and is not decoded again. A number
    // may have a plus sign but no minus, and &nbsp; turns into an ordinary space. What cannot be
    // decoded stays byte for byte as it was. The name between "&" and ";" may have eleven bytes,
    // "#" and ten digits in the last row that decodes. Keep the array size in step with the rows,
    // since missing rows would become empty cases.
    constexpr std::array<Case, 16> Cases{{
        {"a&lt;b&gt;c", "a<b>c"},
        {"&quot;&apos;&nbsp;", "\"' "},
        {"&amp;amp;", "&amp;"},
        {"&&amp;", "&&"},
        {"&copy;&eacute;&notin;", "&copy;&eacute;&notin;"},  // a browser's table would take these
        {"&amp &lt", "&amp &lt"},                            // no ";"
        {"& amp;", "& amp;"},
        {"&#38;&#x26;&#X26;&#+38;&#x+26;", "&&&&&"},
        {"&#233;&#xE9;", "\xC3\xA9\xC3\xA9"},
        {"&#-38;&#x;&#;&#x2G;", "&#-38;&#x;&#;&#x2G;"},
        {"&#xD800;", "&#xD800;"},              // a surrogate
        {"&#x110000;", "&#x110000;"},          // past the last code point
        {"&#4294967296;", "&#4294967296;"},    // past 32 bits
        {"&#0000000038;", "&"},                // eleven bytes of name
        {"&#00000000038;", "&#00000000038;"},  // twelve
        {"tail&", "tail&"},
    }};
    for (auto const& [text, expected] : Cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(zorv_core::linkfile::decode_entities(text), expected);
    }
}

TEST(ScanMarkup, referencesInTextAndAttributesAreTheLinkReadersOwn)
{
    struct Case {
        char const* text;
        char const* expected;
    };
    // In the first row &copy; is left alone, and the address then loses its ";" as a trailing
    // sentence sign. In the fourth, &#233; becomes a character whose two UTF-8 bytes are
    // percent-encoded as %C3%A9, while &eacute; stays as written. The last row shows that a base
    // address is decoded before links are resolved against it.
    constexpr std::array<Case, 5> Cases{{
        {"<p>http://h.example/n?x=&copy;</p>", "http://h.example/n?x=&copy"},
        {"<p>http://h.example/a?x=1&amp;y=2</p>", "http://h.example/a?x=1&y=2"},
        {R"(<a href="http://h.example/a?x=1&amp;y=2">f</a>)", "http://h.example/a?x=1&y=2"},
        {R"(<a href="http://h.example/&eacute;t&#233;.zip">f</a>)", "http://h.example/&eacute;t%C3%A9.zip"},
        {R"(<base href="http://h.example/d&amp;e/"><a href="f.zip">f</a>)", "http://h.example/d&e/f.zip"},
    }};
    for (auto const& [text, expected] : Cases) {
        SCOPED_TRACE(text);
        auto const links = markup(text);
        ASSERT_EQ(links.size(), 1u);
        EXPECT_EQ(links[0].url, expected);
    }
}

// Markup that a tag tokenizer of the import's own read otherwise than a browser does: the saved
// page must give the links of the elements a crawl of it reads, each with the crawl's value.
// The links are relative, so that only the element road can find them.
TEST(MarkupLinks, elementsAreTheOnesTheCrawlReads)
{
    struct Case {
        char const* what;
        std::string page;
        Urls expected;
    };
    std::string const base = R"(<base href="http://example.com/d/">)";
    // Most rows put a decoy beside the real link, so a reader that ends an element in the wrong
    // place shows an extra entry or loses the expected one. "<!-->" closes itself at once, which
    // makes the anchor behind it real and the later "-->" mere text.
    Case const cases[] = {
        {"a tag in a script is text",
         base + R"(<script>s = '<a href="in-script.zip">';</script><a href="after.zip">x</a>)",
         {"http://example.com/d/after.zip"}},
        {"a tag in a title is text",
         base + R"(<title><a href="in-title.zip"></title><a href="after.zip">x</a>)",
         {"http://example.com/d/after.zip"}},
        {"template content is not part of the page",
         base + R"(<template><a href="in-template.zip">t</a></template><a href="page.zip">p</a>)",
         {"http://example.com/d/page.zip"}},
        {"a quoted value holds a >",
         base + R"(<a title="a>b" href="quoted.zip">q</a>)",
         {"http://example.com/d/quoted.zip"}},
        {"an unquoted value holds a quote", base + "<a href=it's.zip>i</a>", {"http://example.com/d/it's.zip"}},
        {"of two equal attributes the first counts",
         base + R"(<a href="first.zip" href="second.zip">f</a>)",
         {"http://example.com/d/first.zip"}},
        {"<!--> is a whole comment",
         base + R"(<!--><a href="after-comment.zip">x</a>-->)",
         {"http://example.com/d/after-comment.zip"}},
        {"a base in a comment is none",
         R"(<!-- <base href="http:old.example/"> -->)" + base + R"(<a href="f.zip">f</a>)",
         {"http://example.com/d/f.zip"}},
    };
    // The page lies in /dir/ but the base element says /d/, so a crawl that ignored the base would
    // give other addresses and fail.
    auto const page = zorv_core::url::parse("http://example.com/dir/page.html");
    ASSERT_TRUE(page);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Urls imported;
        for (auto const& link : markup(c.page)) {
            imported.push_back(link.url);
        }
        // Both readers are held to the same expected list, so a change to one alone shows up here.
        EXPECT_EQ(zorv_core::html::extract_links(*page, c.page), c.expected);
        EXPECT_EQ(imported, c.expected);
    }
}

TEST(DecodeText, encodingsAreRecognised)
{
    using namespace std::string_literals;
    // The bytes are a std::string because zero bytes inside UTF-16 text would end a plain C string
    // early.
    struct Case {
        char const* name;
        std::string bytes;
        std::string text;
    };
    // Without a mark, the places of the zero bytes tell the byte order, but only from eight bytes
    // on; the seven-byte text comes back unchanged, zeros included. A single E9 is not valid
    // UTF-8, so that whole text is read as windows-1252, where 80 is the euro sign. The surrogate
    // D800 has no partner and becomes the replacement character U+FFFD.
    Case const cases[] = {
        {"utf-8 mark", "\xEF\xBB\xBFh\xC3\xA9", "h\xC3\xA9"},
        {"utf-16le mark", "\xFF\xFEh\0i\0"s, "hi"},
        {"utf-16be mark", "\xFE\xFF\0h\0i"s, "hi"},
        {"utf-16le without mark", "h\0t\0t\0p\0:\0/\0/\0x\0"s, "http://x"},
        {"utf-16be without mark", "\0h\0t\0t\0p\0:\0/\0/\0x"s, "http://x"},
        {"seven bytes are never utf-16", "h\0t\0t\0p"s, "h\0t\0t\0p"s},
        {"invalid utf-8 is windows-1252", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"lone surrogate", "\xFF\xFE\x00\xD8"s, "\xEF\xBF\xBD"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linkfile::decode_text(c.bytes), c.text);
    }
}

TEST(ExtractText, readerChosenByExtensionOrSniffed)
{
    struct Case {
        char const* extension;
        char const* text;
        Urls expected;
    };
    Case const cases[] = {
        {"url", "[InternetShortcut]\r\nURL=http://example.com/short\r\n", {"http://example.com/short"}},
        {"url", "no line, but http://example.com/text", {"http://example.com/text"}},
        {"json", R"({"u":"http:\/\/example.com\/a?x=1\u0026y=2"})", {"http://example.com/a?x=1&y=2"}},
        {"csv", "http://example.com/c;1999", {"http://example.com/c"}},
        // Sniffed as HTML: the relative link resolves against the base.
        {"", "  <!doctype HTML><base href='http://example.com/d/'><a href=f.zip>f</a>", {"http://example.com/d/f.zip"}},
        // XML mode never has a base.
        {"xml", "<base href='http://example.com/d/'/><a href='f.zip'>f</a>", {"http://example.com/d/"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + ": " + c.text);
        LinkSet set;
        linkfile::extract_text(c.extension, c.text, set);
        EXPECT_EQ(urls(set), c.expected);
    }
}

// Inputs built to make a backtracking matcher rescan the rest of the text from every position:
// each must finish in one pass (the test's own time limit catches a quadratic scan).
TEST(ScanMarkup, hostileMarkupStaysLinear)
{
    // About four million bytes, so a scan that started again at each position would need around
    // 10^13 steps and could not go unnoticed.
    std::size_t const n = 4 << 20;
    std::vector<std::string> inputs;
    std::string unclosed(n / 4, 'x');  // a tag that never closes
    unclosed.front() = '<';
    inputs.push_back(std::move(unclosed));
    std::string comments;
    while (comments.size() < n) {
        comments += "<!--<![CDATA[";  // openers without closers
    }
    inputs.push_back(comments);
    inputs.push_back("<p " + std::string(n, 'a') + ">");  // a name run without '='
    std::string bases;
    // No ">" comes before the end, so the HTML rules read some half a million repeats as the
    // attributes of a single tag.
    while (bases.size() < n) {
        bases += "<base x ";
    }
    inputs.push_back(bases + "href=http://example.com/b/ <a href=z>z</a>");
    std::string quotes = "<p";
    while (quotes.size() < n) {
        // Double and single quotes overlap, so where a value ends depends on where it began. A
        // matcher that tried each quote anew would look far ahead every time.
        quotes += " a=\"x b='y c=";
    }
    inputs.push_back(quotes + ">");
    for (auto const& input : inputs) {
        LinkSet set;
        linkfile::scan_markup(input, set, true);
        // What matters is that the scan finishes and the link limit is not reached; which links it
        // finds is left open.
        EXPECT_FALSE(set.truncated());
    }
}

// One address-like run of escapes, as a hostile JSON or text file may hold: unescaping must not
// move the rest of the text once per escape.
TEST(ExtractText, longRunsOfEscapesStayLinear)
{
    std::string escapes = "http://example.com/";
    std::string slashes = "{\"u\":\"http://example.com/";
    // Each "&amp;" shrinks from five bytes to one, which still leaves over a million signs, far
    // above the 2,000 bytes allowed. The JSON text grows by two bytes a step and is left without
    // its closing quote and brace.
    while (escapes.size() < (8 << 20)) {
        escapes += "&amp;";
        slashes += "\\/";
    }
    LinkSet text;
    linkfile::extract_text("txt", escapes, text);
    EXPECT_TRUE(text.links().empty());  // far longer than an address may be
    LinkSet json;
    linkfile::extract_text("json", slashes, json);
    EXPECT_TRUE(json.links().empty());
}

// An address-like run far longer than any address must not end the scan of what follows it.
TEST(ScanPlain, aHugeRunDoesNotHideLaterAddresses)
{
    // The blank after the run of about 42 million bytes ends it, so the scan can drop the run and
    // go on to the next address.
    std::string text = "http://example.com/" + std::string(40 << 20, 'a') + " http://example.com/after";
    EXPECT_EQ(plain(text), (Urls{"http://example.com/after"}));
}

}  // namespace
