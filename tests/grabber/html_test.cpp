/*
 * Holds the link resolver to a table of raw link texts, all resolved against one parsed base URL.
 * Each row gives either the exact absolute address or a refusal, and the loop passes the rows
 * through the same call, tracing the raw text so that a failure names its row. The rows cover
 * trimming, joining and the schemes that are turned away.
 */
#include "grabber/html.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

namespace crawl = zorv_grabber::crawl;
namespace url = zorv_core::url;

struct ResolveLinkRow {
    std::string_view raw;
    // Compared with href() as text, so scheme and host stand here in lowercase; nullopt means
    // refused.
    std::optional<std::string_view> expected;
};

TEST(HtmlResolveLink, trimsRefusesAndJoinsByTheUrlRules)
{
    // The query and fragment show what a join keeps: `a.zip` loses both, while `#part` keeps `?x`
    // and replaces only `top`.
    auto const base = url::parse("https://Example.com/dir/page.html?x#top");
    ASSERT_TRUE(base);
    constexpr ResolveLinkRow rows[] = {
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
        auto const resolved = crawl::resolve_link(raw, *base);
        // Fatal, because the check below dereferences `expected` after testing only `resolved`.
        ASSERT_EQ(resolved.has_value(), expected.has_value());
        if (resolved) {
            EXPECT_EQ(resolved->href(), *expected);
        }
    }
}

}  // namespace
