/*
 * Checks how a free-form error text is reduced to one category name, and that the fixed list of
 * names fits what the classifier returns. One test runs a table of texts through classify_error,
 * with a flag for errors that come from a site, and asks is_error_category about each result. The
 * other looks at the list itself: its order and its exact spelling.
 */
#include "core/stats/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zorv_core::stats {
namespace {

TEST(ErrorCategoryTest, textsAreSortedIntoTheirCategory)
{
    struct Case {
        std::string text;
        // The flag is a fallback, not an override: a site error that matches a file or ffmpeg rule
        // keeps that category, and the rest, even an empty text, become site_video. It does win
        // over the status rules, so 403 gives site_video here but http_403 without the flag.
        bool site;
        std::string_view category;
    };
    // Some statuses have a name of their own, such as 404 and 429; others fall back to their
    // class, so 402 gives http_4xx and 503 gives http_5xx.
    Case const cases[] = {
        {"HTTP 404 Not Found", false, "http_404"},
        {"HTTP 402", false, "http_4xx"},
        {"http error: 503", false, "http_5xx"},
        {"HTTP: 429 Too Many Requests", false, "http_429"},
        {"HTTP error 416", false, "http_416"},
        // Only the first status counts, even when a later one would.
        {"HTTP 302, then later HTTP 404", false, "other"},
        // Words inside an address or a path do not count.
        {"see https://example.org/ffmpeg/http 404", false, "other"},
        {"/opt/tools/ffmpeg exited with code 1", false, "other"},
        {"C:\\tools\\ffmpeg.exe exited with code 1", false, "other"},
        {"program=/usr/bin/ffmpeg failed", false, "other"},
        {"ffmpeg exited with code 1", false, "ffmpeg"},
        {"ERROR: Postprocessing: ffprobe not found", true, "ffmpeg"},
        // The file rules come before the site rule.
        {"Text file busy (os error 26)", true, "file_in_use"},
        {"cannot write: (os error 16)", false, "file_in_use"},
        {"No space left on device (os error 28)", false, "disk_full"},
        {"write failed (os error 28)", false, "disk_full"},
        {"Permission denied (os error 13)", false, "permission_denied"},
        {"rename failed (os error 1)", false, "permission_denied"},
        {"HTTP Error 403: Forbidden", true, "site_video"},
        {"", true, "site_video"},
        {"", false, "other"},
        // The status rules come before the certificate rule.
        {"HTTP 403 certificate expired", false, "http_403"},
        {"invalid peer certificate: UnknownIssuer", false, "tls"},
        {"TLS handshake eof", false, "tls"},
        {"SSL connect error", false, "tls"},
        {"error trying to connect: dns error: Could not resolve host", false, "dns"},
        {"Operation timed out after 30000 ms", false, "timeout"},
        {"recv failure (os error 110)", false, "timeout"},
        {"Connection reset by peer (os error 104)", false, "connection_reset"},
        {"send failure (os error 32)", false, "connection_reset"},
        {"Connection refused (os error 111)", false, "connect"},
        {"only (os error 113)", false, "connect"},
        {"Couldn't connect: No route to host", false, "connect"},
        {"unknown code (os error 9999)", false, "other"},
        // Too large for a 32-bit number: no code, the phrases still count.
        {"(os error 99999999999) connection refused", false, "connect"},
        // Upper case in the text does not matter.
        {"CONNECTION RESET", false, "connection_reset"},
        {"Ünïcode NO SPACE LEFT", false, "disk_full"},
    };
    for (auto const& c : cases) {
        // Both empty texts would look alike in a failure message without the suffix.
        SCOPED_TRACE(c.text + (c.site ? " (site)" : ""));
        auto const category = classify_error(c.text, c.site);
        EXPECT_EQ(category, c.category);
        // A category returned by the classifier but absent from the list fails here, even if the
        // table spells it the same way.
        EXPECT_TRUE(is_error_category(category));
    }
}

TEST(ErrorCategoryTest, theListIsSortedAndComplete)
{
    // A new name has to go in at its sorted place: http_404 stands before http_4xx because '0'
    // sorts before 'x'.
    EXPECT_TRUE(std::is_sorted(ErrorCategories.begin(), ErrorCategories.end()));
    EXPECT_TRUE(is_error_category("http_4xx"));
    // Names are matched exactly, so "DNS" is refused although upper case is accepted in the error
    // texts.
    EXPECT_FALSE(is_error_category("legacy_error"));
    EXPECT_FALSE(is_error_category("DNS"));
}

}  // namespace
}  // namespace zorv_core::stats
