/*
 * Pins down how request_headers combines an agent, an optional referer and extra header lines with
 * a set of fixed defaults, and which names and values the two validators accept.
 */
#include "core/http_headers.hpp"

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
    // Names match without regard to case and a later line wins, so "x-twice" ends as "2" and the
    // stored agent replaces "Agent/1". The gzip line leaves "identity" in place, while the cookie,
    // range, host, "Sec-" and colon lines vanish along with the malformed ones.
    std::vector<std::pair<std::string, std::string>> lines = {
        {"Cookie", "a=b"},          {"RANGE", "bytes=0-"},      {"Sec-Fetch-Mode", "cors"},
        {":authority", "x"},        {"Accept-Encoding", "gzip"}, {"X-Requested-With", "XMLHttpRequest"},
        {"User-Agent", "Stored/2"}, {"bad name", "v"},           {"X-Bad-Value", "a\r\nb"},
        {"x-twice", "1"},           {"X-Twice", "2"},            {"Host", "evil"},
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
    // A line break could start a second header, so the agent is left out whole; an empty referer
    // counts as none.
    auto set = http::request_headers("Agent\nInjected: 1", "", {});
    EXPECT_EQ(set, (http::Headers{{"accept", "*/*"}, {"accept-encoding", "identity"}, {"accept-language", "en-US,en;q=0.9"}}));
    // Bytes from 0x80 up pass, so a value need not be ASCII.
    EXPECT_TRUE(http::valid_header_value("tab\tand \x80 high bytes"));
    EXPECT_FALSE(http::valid_header_value("del\x7f"));
    EXPECT_FALSE(http::valid_header_name(""));
    EXPECT_TRUE(http::valid_header_name("X-Custom_1.~"));
}
