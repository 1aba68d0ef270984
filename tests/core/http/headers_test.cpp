/*
 * Checks the header rules a download relies on: which request headers are built, which of a
 * download's own lines may change them, and which names, values and addresses are accepted.
 * request_headers drops what cannot be sent, whereas header_value repairs it by substitution, so
 * the two are tested apart. Expected sets are compared whole, which makes a stray extra header a
 * failure too.
 */
#include "core/http/headers.hpp"

#include <gtest/gtest.h>

namespace http = zorv_core::http;

TEST(HttpHeaders, buildsTheDownloadHeaderSet)
{
    auto set = http::request_headers("Agent/1", "https://ref.example/", {});
    EXPECT_EQ(set, (http::Headers{{"user-agent", "Agent/1"},
                                  {"accept", "*/*"},
                                  {"accept-encoding", "identity"},
                                  {"accept-language", "en-US,en;q=0.9"},
                                  {"referer", "https://ref.example/"}}));
}

TEST(HttpHeaders, downloadLinesReplaceButNeverAddReservedHeaders)
{
    // Names match without regard to case, and a later line wins: "x-twice" ends as "2".
    // "User-Agent" replaces the default, while "Accept-Encoding" leaves "identity" in place.
    // Cookie, Range, Host, Sec-Fetch-Mode and ":authority" vanish, as do the line with a space in
    // its name and the one with a line break in its value.
    std::vector<std::pair<std::string, std::string>> lines = {
        {"Cookie", "a=b"},
        {"RANGE", "bytes=0-"},
        {"Sec-Fetch-Mode", "cors"},
        {":authority", "x"},
        {"Accept-Encoding", "gzip"},
        {"X-Requested-With", "XMLHttpRequest"},
        {"User-Agent", "Stored/2"},
        {"bad name", "v"},
        {"X-Bad-Value", "a\r\nb"},
        {"x-twice", "1"},
        {"X-Twice", "2"},
        {"Host", "evil"},
    };
    auto set = http::request_headers("Agent/1", std::nullopt, lines);
    EXPECT_EQ(set, (http::Headers{{"user-agent", "Stored/2"},
                                  {"accept", "*/*"},
                                  {"accept-encoding", "identity"},
                                  {"accept-language", "en-US,en;q=0.9"},
                                  {"x-requested-with", "XMLHttpRequest"},
                                  {"x-twice", "2"}}));
}

TEST(HttpHeaders, leavesOutValuesThatCannotBeSent)
{
    // The line break in the agent would start a header of its own, so the whole user-agent entry
    // is left out and not shortened. An empty referrer is left out in the same way as a missing
    // one.
    auto set = http::request_headers("Agent\nInjected: 1", "", {});
    EXPECT_EQ(set, (http::Headers{
                       {"accept", "*/*"}, {"accept-encoding", "identity"}, {"accept-language", "en-US,en;q=0.9"}}));
    // The space after \x80 ends the hex escape; a hex digit there would become part of it.
    EXPECT_TRUE(http::valid_header_value("tab\tand \x80 high bytes"));
    EXPECT_FALSE(http::valid_header_value("del\x7f"));
    EXPECT_FALSE(http::valid_header_name(""));
    EXPECT_TRUE(http::valid_header_name("X-Custom_1.~"));
}

TEST(HttpHeaders, parsesDownloadableAddresses)
{
    struct Row {
        char const* text;
        // A null here selects the failure branch in the loop, so a row sets either this or error.
        char const* href;   // on success
        char const* error;  // on failure
    };
    // Surrounding spaces are trimmed, scheme and host are lowered, a space in the path becomes %20
    // and a bare host gains "/". The refusal of an invalid address quotes the text untrimmed.
    Row const rows[] = {
        {"  https://Example.org/a b  ", "https://example.org/a%20b", nullptr},
        {"HTTP://example.org", "http://example.org/", nullptr},
        {"ftp://files.example.org/x.zip", "ftp://files.example.org/x.zip", nullptr},
        {"mailto:someone@example.org", nullptr, "mailto:// addresses cannot be downloaded"},
        {"file:///etc/passwd", nullptr, "file:// addresses cannot be downloaded"},
        {" not a url ", nullptr, "\" not a url \" is not a valid address"},
    };
    for (auto const& [text, href, error] : rows) {
        SCOPED_TRACE(text);
        auto parsed = http::parse_address(text);
        if (href) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(parsed->href(), href);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), error);
        }
    }
}

TEST(HttpHeaders, headerValueReplacesWhatCannotBeSentAndTrims)
{
    // The tab shows that replacing comes before trimming: it turns into "_" and stays, while the
    // outer spaces go. CR and LF give one "_" each.
    std::pair<std::string_view, std::string_view> const cases[] = {
        {"a=1; b=2", "a=1; b=2"},
        {"a=1\r\nb=2", "a=1__b=2"},
        {"  caf\xC3\xA9\t", "caf__"},   // one "_" for a character of two bytes, one for the tab
        {"\xF0\x9F\x8D\xAA=x", "_=x"},  // and of four
        {"\xFF\xFEz", "__z"},           // each ill-formed byte on its own
        {"\x7F", "_"},
        {"   ", ""},
        {"", ""},
    };
    for (auto const& [text, value] : cases) EXPECT_EQ(zorv_core::http::header_value(text), value) << text;
}
