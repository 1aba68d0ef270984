/*
 * Checks URL parsing, percent coding and site patterns, first against a JSON file of web platform
 * cases and then with tables of its own. For the JSON cases, load_test_data rewrites surrogate
 * escapes and parses the file, the test parses an entry's input with or without its base, and
 * mismatch compares the parts that the entry gives. reserialise_form computes the form reading of
 * the query for that comparison. A seeded random run adds the round trip: an href must parse to
 * itself without a base.
 */
#include "core/base/url.hpp"

#include "tests/support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>

namespace {

namespace url = zorv_core::url;

// The data file writes some lone UTF-16 surrogates as \uD800-style escapes. Such text has no
// UTF-8 form; a browser turns each into U+FFFD before parsing, and the expected values assume
// that, so the escapes are rewritten the same way before the JSON reader sees them.
std::string replace_lone_surrogates(std::string const& json)
{
    auto const code_unit_at = [&json](std::size_t i) -> long {
        if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return -1;
        return std::stol(json.substr(i + 2, 4), nullptr, 16);
    };
    std::string out;
    out.reserve(json.size());
    // The loop head has no step: the branches move i on by what they consumed, which is 1, 2, 6 or
    // 12 characters.
    for (std::size_t i = 0; i < json.size();) {
        if (json[i] != '\\') {
            out += json[i++];
            continue;
        }
        long const unit = code_unit_at(i);
        if (unit < 0) {  // another escape: copy it whole so "\\u" is not misread
            out.append(json, i, 2);
            i += 2;
            continue;
        }
        long const next = code_unit_at(i + 6);
        if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            out.append(json, i, 12);
            i += 12;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += "\\uFFFD";
            i += 6;
        } else {
            out.append(json, i, 6);
            i += 6;
        }
    }
    return out;
}

// The rewrite has to come before the parse, because the JSON reader throws on a lone surrogate. A
// file that can't be opened leaves the text empty, and parsing that throws too, so a missing file
// fails the test instead of passing with no cases.
nlohmann::json load_test_data()
{
    std::ifstream file{zorv::test::data_path("url/urltestdata.json"), std::ios::binary};
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

// Entries this parser cannot pass, keyed by input and base, each with its reason. None at
// present: ICU 72 agrees with the IDNA cases of this copy of the data.
std::map<std::pair<std::string, std::string>, std::string> const KnownFailures = {};

// The application/x-www-form-urlencoded reading of a query, written back out: what the data
// file's `searchParams` holds.
std::string reserialise_form(std::string_view query)
{
    std::string out;
    while (!query.empty()) {
        auto const amp = query.find('&');
        std::string pair{query.substr(0, amp)};
        // Without the npos case, npos + 1 would wrap to 0, the query would never shrink and the
        // loop wouldn't end.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        // Plus signs turn into spaces before the decoding, so a '+' written as %2B survives:
        // "a+b%2Bc" reads as "a b+c" and goes back out as "a+b%2Bc".
        for (auto& ch : pair) {
            if (ch == '+') ch = ' ';
        }
        auto const eq = pair.find('=');
        // Without '=', eq is npos and the whole pair is the name, so "a" comes out as "a=". The
        // split is at the first '=', so "a=b=c" comes out as "a=b%3Dc".
        std::string const name = url::percent_decode(std::string_view{pair}.substr(0, eq));
        std::string const value =
            eq == std::string::npos ? "" : url::percent_decode(std::string_view{pair}.substr(eq + 1));
        if (!out.empty()) out += '&';
        out += url::percent_encode(name, url::EncodeSet::form_urlencoded) + '=' +
               url::percent_encode(value, url::EncodeSet::form_urlencoded);
    }
    return out;
}

// Compares one parse result with one data entry; returns the first mismatch, or "".
std::string mismatch(nlohmann::json const& entry, zorv::Expected<url::Url> const& result)
{
    if (entry.value("failure", false)) return result ? "parsed as " + result->href() + ", expected failure" : "";
    if (!result) return "failed: " + result.error();
    url::Url const& u = *result;
    std::pair<char const*, std::string> const actual[] = {
        {"href", u.href()},
        {"protocol", std::string{u.protocol()}},
        {"username", std::string{u.username()}},
        {"password", std::string{u.password()}},
        {"host", std::string{u.host()}},
        {"hostname", std::string{u.hostname()}},
        {"port", std::string{u.port()}},
        {"pathname", std::string{u.pathname()}},
        {"search", std::string{u.search()}},
        {"hash", std::string{u.hash()}},
        {"origin", u.origin()},
        {"searchParams", reserialise_form(u.query().value_or(""))},
    };
    for (auto const& [key, value] : actual) {
        // Parts that the entry leaves out are not compared.
        if (entry.contains(key) && entry[key].get<std::string>() != value) {
            return std::string{key} + " is \"" + value + "\", expected \"" + entry[key].get<std::string>() + "\"";
        }
    }
    return {};
}

TEST(UrlTest, passesTheWebPlatformTestData)
{
    auto const data = load_test_data();
    int checked = 0;
    for (auto const& entry : data) {
        if (!entry.is_object()) continue;  // comments
        std::string const input = entry["input"].get<std::string>();
        std::string const base = entry["base"].is_null() ? "" : entry["base"].get<std::string>();
        SCOPED_TRACE("input \"" + input + "\" base \"" + base + "\"");

        zorv::Expected<url::Url> result = zorv::unexpected(std::string{});
        if (entry["base"].is_null()) {
            result = url::parse(input);
        } else {
            auto const base_url = url::parse(base);
            // A base that doesn't parse stops the whole test, even for an entry marked as a
            // failure, so a broken base can't pass for an expected error.
            ASSERT_TRUE(base_url) << base_url.error();
            result = url::parse(input, *base_url);
        }
        std::string const problem = mismatch(entry, result);
        // For a listed entry the check is turned round: it must still mismatch, so one that starts
        // to pass has to leave the list.
        if (auto const known = KnownFailures.find({input, base}); known != KnownFailures.end()) {
            EXPECT_NE(problem, "") << "passes now; remove it from KnownFailures (" << known->second << ")";
        } else {
            EXPECT_EQ(problem, "");
        }
        ++checked;
    }
    // The count catches a data file that lost entries or a loop that skips them; it has to change
    // along with the file.
    EXPECT_EQ(checked, 601);
}

// The data file has no file: cases, and file URLs have the most special rules (drive letters,
// "localhost", hosts taken from the base), so they get their own table.
TEST(UrlTest, fileUrlsKeepDriveLettersAndDropLocalhost)
{
    struct Case {
        std::string_view input;
        std::string_view base;  // empty: no base
        std::string_view href;
    };
    Case const cases[] = {
        {"file:c:\\foo\\bar.html", "file:///tmp/mock/path", "file:///c:/foo/bar.html"},
        {"  File:c|////foo\\bar.html", "file:///tmp/mock/path", "file:///c:////foo/bar.html"},
        {"C|/foo/bar", "file:///tmp/mock/path", "file:///C:/foo/bar"},
        {"/C|\\foo\\bar", "file:///tmp/mock/path", "file:///C:/foo/bar"},
        {"//C|/foo/bar", "file:///tmp/mock/path", "file:///C:/foo/bar"},
        {"\\\\server\\file", "file:///tmp/mock/path", "file://server/file"},
        {"/\\server/file", "file:///tmp/mock/path", "file://server/file"},
        {"//", "file:///tmp/mock/path", "file:///"},
        {"test", "file:///tmp/mock/path", "file:///tmp/mock/test"},
        {"file:test", "file:///tmp/mock/path", "file:///tmp/mock/test"},
        {"file:..", "http://www.example.com/test", "file:///"},
        {"file:...", "http://www.example.com/test", "file:///..."},
        {"file://test", "", "file://test/"},
        {"file://localhost/test", "", "file:///test"},
        {"file://LOCALHOST/x", "", "file:///x"},
        {"file://%6Cocalhost/x", "", "file:///x"},
        {"file://C|/", "", "file:///C:/"},
        {"file://[1::8]/C:/", "", "file://[1::8]/C:/"},
        {"/c|/foo/bar", "file:///c:/baz/qux", "file:///c:/foo/bar"},
        {"/c:/foo/bar", "file://host/path", "file://host/c:/foo/bar"},
        {"C|#", "file://host/dir/file", "file://host/C:#"},
        {"file:?q=v", "file:///test?test#test", "file:///test?q=v"},
        {"file:#frag", "file:///test?test#test", "file:///test?test#frag"},
        // ".." never climbs above a drive letter.
        {"file:///C:/a/b/../../..", "", "file:///C:/"},
        {"../../a", "file:///C:/x/y", "file:///C:/a"},
        {"file://localhost//a//../..//", "", "file://///"},
        {"file:/.//p", "", "file:////p"},
        {"/..//localhost//pig", "file://lion/", "file://lion//localhost//pig"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.input} + " against " + std::string{c.base});
        auto const u = c.base.empty() ? url::parse(c.input) : url::parse(c.input, c.base);
        ASSERT_TRUE(u) << u.error();
        EXPECT_EQ(u->href(), c.href);
        // A file URL's origin is opaque and is written as "null".
        EXPECT_EQ(u->origin(), "null");
    }
}

// A stored href must read back as itself: downloads keep their address as text. Inputs are
// made from the pieces that steer the parser, with a fixed seed.
TEST(UrlTest, hrefReparsesToItself)
{
    std::string_view const pieces[] = {
        "/", "\\", ":",    "@",  "?",    "#",    "[",         "]",   ".",     "..",    "%2e",
        "%", "a",  "0",    "0x", "255",  "::",   "file:",     "sc:", "http:", "blob:", "C|",
        " ", "\t", "\x01", "ß",  "\xFF", "xn--", "localhost", "//",  "-",     "|",
    };
    std::string_view const bases[] = {"", "http://h/a/b?q#f", "file:///C:/x/y", "sc:opaque", "sc://h/p"};
    std::mt19937 random{20240521};
    for (int round = 0; round < 20000; ++round) {
        std::string input;
        for (auto n = random() % 10; n > 0; --n) input += pieces[random() % std::size(pieces)];
        auto const base = bases[random() % std::size(bases)];
        auto const first = base.empty() ? url::parse(input) : url::parse(input, base);
        if (!first) continue;
        auto const again = url::parse(first->href());
        SCOPED_TRACE("input \"" + input + "\" base \"" + std::string{base} + "\"");
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->href(), first->href());
    }
}

TEST(UrlTest, percentDecodingLeavesBrokenEscapesAlone)
{
    struct Case {
        std::string_view encoded;
        std::string_view decoded;
    };
    // In "%%41" the first '%' lacks two hex digits after it and is copied, then %41 gives A. The
    // view for %00 has an explicit length, because one made from the bare literal would stop at
    // the NUL and be empty.
    Case const cases[] = {
        {"a%20b", "a b"}, {"%41%6a%4A", "AjJ"}, {"%C3%A9", "\xC3\xA9"}, {"%00", std::string_view{"\0", 1}},
        {"%FF", "\xFF"},  // bytes, not necessarily UTF-8
        {"%", "%"},       {"%4", "%4"},         {"%4g", "%4g"},         {"%%41", "%A"},
        {"100%", "100%"}, {"%2541", "%41"},  // decoded once only
        {"+", "+"},                          // '+' means space only in forms
    };
    for (auto const& [encoded, decoded] : cases) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(url::percent_decode(encoded), decoded);
    }
}

TEST(UrlTest, encodeSetsGrowFromEachOther)
{
    // Every printable ASCII character that any set encodes, plus a control, DEL and é.
    std::string_view const text = " \"#$%&'()*+,/:;<=>?@[\\]^`{|}!~\x01\x7F\xC3\xA9-._aZ0";
    struct Case {
        url::EncodeSet set;
        std::string_view expected;
    };
    // The sets don't form one chain. query adds '#' to fragment but lets the backtick through;
    // special_query adds the apostrophe to query; path builds on query instead, with '?', the
    // backtick and both braces. From userinfo on, a row adds to the one before it. The control,
    // DEL and the bytes of é are encoded in every row.
    Case const cases[] = {
        {url::EncodeSet::c0_control, " \"#$%&'()*+,/:;<=>?@[\\]^`{|}!~%01%7F%C3%A9-._aZ0"},
        {url::EncodeSet::fragment, "%20%22#$%&'()*+,/:;%3C=%3E?@[\\]^%60{|}!~%01%7F%C3%A9-._aZ0"},
        {url::EncodeSet::query, "%20%22%23$%&'()*+,/:;%3C=%3E?@[\\]^`{|}!~%01%7F%C3%A9-._aZ0"},
        {url::EncodeSet::special_query, "%20%22%23$%&%27()*+,/:;%3C=%3E?@[\\]^`{|}!~%01%7F%C3%A9-._aZ0"},
        {url::EncodeSet::path, "%20%22%23$%&'()*+,/:;%3C=%3E%3F@[\\]^%60%7B|%7D!~%01%7F%C3%A9-._aZ0"},
        {url::EncodeSet::userinfo,
         "%20%22%23$%&'()*+,%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D!~%01%7F%C3%A9-._aZ0"},
        {url::EncodeSet::component,
         "%20%22%23%24%25%26'()*%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D!~%01%7F%C3%A9-._aZ0"},
        {url::EncodeSet::form_urlencoded,
         "+%22%23%24%25%26%27%28%29*%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%21%7E%01%7F%C3%A9-._aZ0"},
    };
    for (auto const& [set, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(set));
        EXPECT_EQ(url::percent_encode(text, set), expected);
        // Sets up to userinfo leave '%' bare, and decoding still restores the text because the '&'
        // after it is no hex digit. The form set writes the leading space as '+', which
        // percent_decode doesn't undo; the real plus sign travels as %2B and comes back.
        EXPECT_EQ(url::percent_decode(url::percent_encode(text, set)),
                  set == url::EncodeSet::form_urlencoded ? std::string{"+"} + std::string{text.substr(1)}
                                                         : std::string{text});
    }
}

TEST(UrlTest, schemesKnowTheirDefaultPorts)
{
    struct Case {
        std::string_view scheme;
        bool special;
        std::optional<std::uint16_t> port;
    };
    // Schemes must be passed in lower case, so "HTTP" is unknown here; file is special yet has no
    // port.
    Case const cases[] = {
        {"http", true, 80}, {"https", true, 443}, {"ws", true, 80},    {"wss", true, 443},
        {"ftp", true, 21},  {"file", true, {}},   {"sftp", false, {}}, {"HTTP", false, {}},
    };
    for (auto const& [scheme, special, port] : cases) {
        SCOPED_TRACE(scheme);
        EXPECT_EQ(url::is_special(scheme), special);
        EXPECT_EQ(url::default_port(scheme), port);
    }
}

TEST(UrlTest, partsTellAbsentFromEmpty)
{
    struct Case {
        std::string_view input;
        std::optional<std::string_view> query;
        std::optional<std::string_view> fragment;
        std::optional<std::uint16_t> port_number;
        std::optional<std::uint16_t> port_or_default;
        url::HostKind host_kind;
    };
    Case const cases[] = {
        {"http://example.com/a", {}, {}, {}, 80, url::HostKind::domain},
        {"http://example.com/a?#", "", "", {}, 80, url::HostKind::domain},
        {"https://h:443/?q=1#f", "q=1", "f", {}, 443, url::HostKind::domain},
        {"https://h:8443/", {}, {}, 8443, 8443, url::HostKind::domain},
        {"ftp://0x7f.1:21/", {}, {}, {}, 21, url::HostKind::ipv4},
        {"http://[::1]:8080/", {}, {}, 8080, 8080, url::HostKind::ipv6},
        {"sc://h%20x/", {}, {}, {}, {}, url::HostKind::opaque},
        {"file:///tmp/x", {}, {}, {}, {}, url::HostKind::empty},
        {"mailto:a@b?subject=x", "subject=x", {}, {}, {}, url::HostKind::none},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto const u = url::parse(c.input);
        ASSERT_TRUE(u) << u.error();
        EXPECT_EQ(u->query(), c.query);
        EXPECT_EQ(u->fragment(), c.fragment);
        EXPECT_EQ(u->port_number(), c.port_number);
        EXPECT_EQ(u->port_or_default(), c.port_or_default);
        EXPECT_EQ(u->host_kind(), c.host_kind);
    }
}

TEST(UrlTest, resolvesAgainstABaseGivenAsText)
{
    // From /a/d/e the last segment drops away, ".." removes d, b is added, "." adds nothing and c
    // ends the path: /a/b/c. Credentials, host and port come from the base, the query and fragment
    // from the input.
    auto const u = url::parse("../b/./c?x#y", "https://user:pw@example.com:8443/a/d/e");
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->href(), "https://user:pw@example.com:8443/a/b/c?x#y");
    EXPECT_TRUE(u->has_credentials());

    auto const bad_base = url::parse("x", "not a url");
    ASSERT_FALSE(bad_base);
    EXPECT_EQ(bad_base.error(), "base URL: URL has no scheme and no base URL");
}

TEST(UrlTest, illFormedUtf8ReadsAsReplacementCharacter)
{
    // A stray continuation byte, a truncated sequence and an encoded surrogate.
    auto const u = url::parse("http://h/\x80?\xE2\x82#\xED\xA0\x80");
    ASSERT_TRUE(u) << u.error();
    // U+FFFD is written %EF%BF%BD. The stray byte gives one, the truncated pair one, and the
    // surrogate three, one for each of its bytes.
    EXPECT_EQ(u->href(), "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
    // In a host it makes the domain invalid rather than slipping through.
    EXPECT_FALSE(
        url::parse("http://ex\xFF"
                   "ample.com/"));
}

// ---------------------------------------------------------------------------------------------
// Site patterns

TEST(SiteMatchesTest, coversTheSiteItsSubDomainsAndPathPrefixes)
{
    struct Case {
        std::string_view pattern;
        std::string_view address;
        bool matches;
    };
    // Without a '/' or wildcard, the pattern must equal the host or a tail of it that follows a
    // dot, so xa.example fails. With a '/', it is a prefix of host and path, which lets in /dlx
    // but no sub-domain. Lower-case schemes are stripped repeatedly from the front; an upper-case
    // one leaves its slashes, so the pattern is tried as host and path. Blank patterns match
    // nothing, though an empty prefix would fit every address.
    Case const cases[] = {
        {"a.example", "https://a.example/x.zip", true},
        {"a.example", "https://dl.a.example/x.zip", true},
        {"a.example", "https://xa.example/x.zip", false},
        {"  a.example\t", "https://a.example/", true},
        {"https://a.example", "http://a.example/", true},
        {"http://https://ftp://a.example", "http://a.example/", true},
        {"A.Example", "https://DL.A.EXAMPLE/", true},
        {"HTTPS://a.example", "https://a.example/", false},  // upper case scheme: a '/' remains
        {"*.a.example", "https://dl.a.example/", true},
        {"*.a.example", "https://a.example/", false},
        {"a.example/dl", "https://a.example/dl/x.zip", true},
        {"a.example/dl", "https://a.example/dlx", true},
        {"a.example/dl", "https://a.example/other/dl", false},
        {"a.example/dl", "https://dl.a.example/dl/x.zip", false},
        {"a.example/dl", "https://a.example/DL/x.zip", true},  // matching ignores case
        {"localhost:*", "http://localhost:8080/", false},      // the port never takes part
        {"a.example", "https://a.example:8443/", true},
        {"a.example/x", "https://a.example/?x", false},  // nor the query
        {"", "https://a.example/", false},
        {"   ", "https://a.example/", false},
    };
    for (auto const& [pattern, address, matches] : cases) {
        SCOPED_TRACE(std::string(pattern) + " ~ " + std::string(address));
        // This variable doesn't hide the namespace alias: before ::, a name is looked up among
        // namespaces and types, not variables.
        auto const url = url::parse(address);
        ASSERT_TRUE(url);
        EXPECT_EQ(url::site_matches(pattern, *url), matches);
    }
}

TEST(ParseUrlsTest, keepsTheTrimmedAddressesThatParseInOrder)
{
    // There is no base to resolve against, so "/relative/path" is dropped along with the empty
    // string and the text that is no address.
    auto const urls =
        url::parse_urls({" https://a.example/1 ", "not an address", "", "ftp://b.example/2", "/relative/path"});
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0].href(), "https://a.example/1");
    EXPECT_EQ(urls[1].href(), "ftp://b.example/2");
}

}  // namespace
