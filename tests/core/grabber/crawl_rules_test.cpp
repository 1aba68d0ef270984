// The crawl's rules as pure functions: site keys and the same-site test over host names as text,
// extensions, names, file types, patterns, sizes, the login rule, and the Crawler's sorting of a
// page's links into pages and files.
#include "core/grabber/crawl.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace crawl = zorv_core::grabber::crawl;
namespace grab_records = zorv_core::grabber::records;
namespace url = zorv_core::url;

namespace {

url::Url rules_url(std::string_view text)
{
    auto parsed = url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : *url::parse("http://invalid.test/");
}

// Keeps the files in the order they are reported and drops progress. It needs no lock, because
// these tests call the Crawler directly on their own thread.
struct RulesReporter : grab_records::CrawlReporter {
    std::vector<grab_records::GrabbedFile> files;
    void file_found(grab_records::GrabbedFile file) override { files.push_back(std::move(file)); }
    void progress(grab_records::CrawlProgress const&) override {}
};

// Copies the addresses from front to back and takes nothing off the queue, so a test can go on
// using the same Crawler afterwards.
std::vector<std::string> queued_addresses(crawl::Crawler& crawler)
{
    std::vector<std::string> out;
    for (auto const& entry : crawler.page_queue()) out.push_back(entry.address.href());
    return out;
}

std::vector<std::string> listed_urls(std::vector<grab_records::GrabbedFile> const& files)
{
    std::vector<std::string> out;
    for (auto const& file : files) out.push_back(file.url);
    return out;
}

}  // namespace

TEST(CrawlRulesTest, siteKeysAndTheSameSiteTest)
{
    // The test is not symmetric: `start` yields the key, and `address` is then judged against it.
    // Swapping the two can change the answer, as the www2 rows show.
    struct SiteRow {
        char const* start;
        char const* address;
        bool same;
    };
    SiteRow const rows[] = {
        {"http://www.example.com/", "https://example.com:8443/x", true},  // scheme and port play no part
        {"http://www.example.com/", "http://WWW.Example.com/", true},
        {"http://example.com/", "http://cdn.files.example.com/a.zip", true},  // any sub-domain
        {"http://example.com/", "http://badexample.com/", false},             // no dot before the key
        {"http://example.com/", "http://example.com.evil.org/", false},       // further labels after it
        {"http://www.example.com/", "http://www2.example.com/", true},        // a sub-domain of example.com
        {"http://www2.example.com/", "http://example.com/", false},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:9/", true},
        {"http://127.0.0.1/", "http://localhost/", false},
        {"http://[::1]:81/", "http://[::1]/", true},
        {"http://www./", "http://www./", false},  // "www." alone leaves an empty key: nothing is same-site
    };
    for (auto const& row : rows) {
        auto const key = crawl::site_key(rules_url(row.start));
        EXPECT_EQ(crawl::same_site(key, rules_url(row.address)), row.same) << row.start << " " << row.address;
    }
    // Keys are lower case and carry no port, and an IPv6 address keeps its brackets. A URL without
    // a host gives the empty key.
    EXPECT_EQ(crawl::site_key(rules_url("http://WWW.Example.COM:81/")), "example.com");
    EXPECT_EQ(crawl::site_key(rules_url("http://[::1]:81/")), "[::1]");
    EXPECT_EQ(crawl::site_key(rules_url("mailto:a@b")), "");
}

TEST(CrawlRulesTest, theLoginGoesOnlyToTheStartSiteAndNeverDownToHttp)
{
    struct LoginRow {
        char const* start;
        char const* address;
        bool login;
    };
    // Two conditions must both hold: the address is on the start site, and a start over https is
    // not followed by a plain http address. Going from http up to https keeps the login, and a
    // different port or sub-domain of the same site does not matter.
    LoginRow const rows[] = {
        {"https://example.com/", "https://files.example.com:8443/a.zip", true},
        {"https://example.com/", "http://example.com/page.html", false},  // a downgrade
        {"http://example.com/", "http://www.example.com/page.html", true},
        {"http://example.com/", "https://example.com/page.html", true},
        {"https://example.com/", "https://example.org/", false},  // another site
        {"http://example.com/", "http://example.org/", false},
    };
    // The start URL is passed besides its key because the key holds only the host, while the
    // downgrade rule needs the scheme of the start.
    for (auto const& row : rows) {
        auto const start = rules_url(row.start);
        EXPECT_EQ(crawl::sends_login(crawl::site_key(start), start, rules_url(row.address)), row.login)
            << row.start << " " << row.address;
    }
}

TEST(CrawlRulesTest, extensionsNamesAndFragments)
{
    struct NameRow {
        char const* address;
        char const* extension;
        char const* name;
    };
    // The extension is what follows the last dot in the last path segment, in lower case, if it is
    // 1 to 10 letters or digits and the dot does not open the name. So "archive.tar.gz" gives
    // "gz", and "a.b-c" gives none for its hyphen. The name keeps its case and is percent-decoded.
    // A byte that is not valid UTF-8, such as %FF, becomes U+FFFD. A path ending in a slash has no
    // file name, so the host without its port is used.
    NameRow const rows[] = {
        {"http://h/report.PDF", "pdf", "report.PDF"},
        {"http://h/archive.tar.gz?x=1.zip", "gz", "archive.tar.gz"},  // the query is not the path
        {"http://h/.htaccess", "", ".htaccess"},
        {"http://h/file.abcdefghijk", "", "file.abcdefghijk"},  // 11 characters
        {"http://h/file.abcdefghij", "abcdefghij", "file.abcdefghij"},
        {"http://h/a.b-c", "", "a.b-c"},
        {"http://h/x.7z", "7z", "x.7z"},
        {"http://h/name.", "", "name."},
        {"http://h/a%20b.zip", "zip", "a b.zip"},
        {"http://h/%FF.bin", "bin", "\xEF\xBF\xBD.bin"},
        {"http://h/dir/", "", "h"},
        {"http://h:8080/", "", "h"},
        {"http://h/d.zip/", "", "h"},
    };
    for (auto const& row : rows) {
        auto const address = rules_url(row.address);
        EXPECT_EQ(crawl::url_extension(address), row.extension) << row.address;
        EXPECT_EQ(crawl::file_name_for(address), row.name) << row.address;
    }
    // With neither a path segment nor a host to take a name from, a fixed name is used.
    EXPECT_EQ(crawl::file_name_for(rules_url("mailto:x")), "download");

    EXPECT_EQ(crawl::without_fragment(rules_url("http://h/a.pdf#page=2")).href(), "http://h/a.pdf");
    // An empty fragment goes too, including its "#", while the query before it stays. Otherwise
    // "a?q#" and "a?q" would count as two addresses.
    EXPECT_EQ(crawl::without_fragment(rules_url("http://h/a?q#")).href(), "http://h/a?q");
    EXPECT_EQ(crawl::without_fragment(rules_url("http://h/a")).href(), "http://h/a");

    for (char const* page : {"htm", "php", "asp", "jsp", "cfm", "cgi", "html", "aspx", "jspx", "shtml", "xhtml"}) {
        EXPECT_TRUE(crawl::is_page_extension(page)) << page;
    }
    // The comparison is exact and in lower case. "HTML" fails because callers are expected to pass
    // what `url_extension` returns, which is already lower-cased. "phtml" and "htmlx" show that
    // containing a listed extension is not enough.
    for (char const* other : {"HTML", "pdf", "", "phtml", "htmlx"}) {
        EXPECT_FALSE(crawl::is_page_extension(other)) << other;
    }
}

TEST(CrawlRulesTest, fileTypesPatternsAndSizes)
{
    // Blanks are trimmed first, then leading dots are removed, and the result is not trimmed
    // again: " .PDF" becomes "pdf", but ". jpg" keeps its inner blank as " jpg". Entries that end
    // up empty are dropped, duplicates stay, and the order is kept.
    EXPECT_EQ(crawl::normalize_file_types({" .PDF", "..png", "", "  ", "tar.gz", ". jpg", "pdf"}),
              (std::vector<std::string>{"pdf", "png", "tar.gz", " jpg", "pdf"}));

    // The pattern is trimmed before it is matched, so blanks typed around it do no harm.
    EXPECT_TRUE(crawl::excluded({"  */private/*  "}, "http://h/private/a.zip"));
    EXPECT_FALSE(crawl::excluded({"   ", ""}, "http://h/private/a.zip"));  // blank patterns are ignored
    EXPECT_FALSE(crawl::excluded({"h"}, "http://h/a.zip"));                // a pattern covers the whole address
    EXPECT_TRUE(crawl::excluded({"*h*"}, "http://h/a.zip"));
    // Case is ignored on both sides: the pattern is in upper case here and the address is mixed.
    EXPECT_TRUE(crawl::included({"*.PDF"}, "http://h/A.pdf"));
    EXPECT_TRUE(crawl::included({" ", ""}, "http://h/a.zip"));  // all blank: no include test
    // The blank pattern is dropped, but a real one remains and has to match. A blank entry must
    // not turn the include test off by itself.
    EXPECT_FALSE(crawl::included({"", "*.pdf"}, "http://h/a.zip"));

    // A maximum of 0 means no upper limit, so even the largest 64-bit size passes. The minimum is
    // inclusive: 102400 passes and 102399 does not. An unknown size passes as well, so a file is
    // not lost just because its server does not state a length.
    crawl::CrawlSettings limits{.min_size = 102400, .max_size = 0, .has_size_limit = true};
    EXPECT_TRUE(crawl::within_size_limits(limits, 102400));
    EXPECT_FALSE(crawl::within_size_limits(limits, 102399));
    EXPECT_TRUE(crawl::within_size_limits(limits, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_TRUE(crawl::within_size_limits(limits, std::nullopt));
    // Once it is above 0 the maximum applies, and it is inclusive too.
    limits.max_size = 200000;
    EXPECT_TRUE(crawl::within_size_limits(limits, 200000));
    EXPECT_FALSE(crawl::within_size_limits(limits, 200001));
}

TEST(CrawlRulesTest, sizeHeadersAndContentTypes)
{
    struct SizeRow {
        char const* value;
        std::optional<std::uint64_t> size;
    };
    // Blanks around the number and one leading "+" are accepted, then digits only, up to the
    // largest 64-bit value. A bad character anywhere voids the whole value, so "12a" is not read
    // as 12.
    SizeRow const lengths[] = {
        {"123", 123},
        {" 123 ", 123},
        {"+123", 123},
        {"0", 0},
        {"-5", std::nullopt},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"12\xC3\xA9", std::nullopt},
    };
    for (auto const& row : lengths) {
        EXPECT_EQ(crawl::declared_size(row.value), row.size) << row.value;
    }
    EXPECT_EQ(crawl::declared_size(std::nullopt), std::nullopt);

    // The total is the text after the slash, read by the same rules as a length, so " 500 " is 500
    // and "-1" is none. Without a slash there is no total, and "*" is not a number.
    SizeRow const ranges[] = {
        {"bytes 0-0/500", 500},      {"bytes 0-0/ 500 ", 500},       {"bytes 0-0/*", std::nullopt},
        {"bytes 0-0", std::nullopt}, {"bytes 0-0/-1", std::nullopt},
    };
    for (auto const& row : ranges) {
        EXPECT_EQ(crawl::content_range_total(row.value), row.size) << row.value;
    }

    struct TypeRow {
        std::optional<std::string_view> value;
        bool html;
    };
    // A missing header counts as HTML, but an empty one does not. Case is ignored and the value
    // need only begin with "text/html" or "application/xhtml"; "application/xhtm" is one letter
    // short of that.
    TypeRow const types[] = {
        {std::nullopt, true},
        {"TEXT/HTML; charset=ISO-8859-1", true},
        {"application/xhtml+xml", true},
        {"application/xhtml", true},
        {"application/xhtm", false},
        {"text/plain", false},
        {"application/pdf", false},
        {"", false},
        {"text/htmlx", true},  // only the prefix counts
    };
    for (auto const& row : types) {
        EXPECT_EQ(crawl::is_html_content_type(row.value), row.html) << row.value.value_or("(none)");
    }
}

TEST(CrawlRulesTest, errorTexts)
{
    using Kind = crawl::CrawlError::Kind;
    // The kind chooses the fixed words in front and the detail follows them. A detail may contain
    // a colon itself, and it is passed on as it is.
    EXPECT_EQ((crawl::CrawlError{Kind::invalid_start_url, "x: y"}.text()), "invalid start URL: x: y");
    EXPECT_EQ((crawl::CrawlError{Kind::http, "the start URL is not an HTML page"}.text()),
              "HTTP error: the start URL is not an HTML page");
    EXPECT_EQ((crawl::CrawlError{Kind::cancelled, {}}.text()), "cancelled");
    // The number in this text has to agree with `MaxFiles`, so changing the limit means changing
    // the message and this line too.
    EXPECT_EQ((crawl::CrawlError{Kind::too_many_files, {}}.text()),
              "the site links more than 50000 files; the first 50000 are kept");
}

// ---------------------------------------------------------------------------------------------
// The Crawler

namespace {

// Holds a Crawler together with the reporter it writes to. Members are built in the order they are
// declared, so `reporter` and `start` must stay above `crawler`, whose initialiser uses both.
struct CrawlerBench {
    std::shared_ptr<RulesReporter> reporter = std::make_shared<RulesReporter>();
    url::Url start = rules_url("http://www.site.test/");
    crawl::Crawler crawler;

    // Building a Crawler puts the start page in its queue. Removing it means that a test sees just
    // the pages its own links added.
    explicit CrawlerBench(crawl::CrawlSettings settings) : crawler{std::move(settings), start, reporter}
    {
        crawler.page_queue().clear();  // the start entry, as if its fetch had begun
    }
    // Stands for a page already reached: `depth` is its distance from the start, `other` the
    // number of hops it lies off the start site. Its address is the start page, whatever the
    // depth.
    crawl::PageEntry entry(std::uint32_t depth, std::uint32_t other = 0) const
    {
        return crawl::PageEntry{.address = start, .page_address = start, .depth = depth, .other_sites_depth = other};
    }
};

}  // namespace

TEST(CrawlerTest, sortsLinksIntoPagesAndFilesByType)
{
    // The links are expected to be absolute, so "not a link" does not parse and lands in neither
    // list. The two links to a.pdf differ only in their fragment and must count as one file.
    std::vector<std::string> const links = {
        "http://site.test/report.PDF",
        "http://site.test/index.php",
        "http://site.test/folder/",
        "http://site.test/image.png",
        "http://site.test/page.aspx",
        "http://site.test/download.php",
        "not a link",
        "http://site.test/a.pdf#page=2",
        "http://site.test/a.pdf#page=3",
    };
    CrawlerBench any{crawl::CrawlSettings{.depth = 5}};
    any.crawler.handle_links(any.entry(0), any.start, links, 100);
    EXPECT_EQ(listed_urls(any.reporter->files),
              (std::vector<std::string>{"http://site.test/report.PDF", "http://site.test/image.png",
                                        "http://site.test/a.pdf"}));
    EXPECT_EQ(queued_addresses(any.crawler),
              (std::vector<std::string>{"http://site.test/index.php", "http://site.test/folder/",
                                        "http://site.test/page.aspx", "http://site.test/download.php"}));
    // `ext` is lower-cased although the URL keeps ".PDF" as the page wrote it.
    EXPECT_EQ(any.reporter->files[0].ext, "pdf");
    EXPECT_EQ(any.reporter->files[0].page_url, "http://www.site.test/");

    // With file types set, just the extensions named make a file. What counts as a page stays the
    // same, so both queues must be equal.
    CrawlerBench typed{crawl::CrawlSettings{.file_types = {"pdf", "zip", "tar.gz"}, .depth = 5}};
    typed.crawler.handle_links(typed.entry(0), typed.start, links, 100);
    EXPECT_EQ(listed_urls(typed.reporter->files),
              (std::vector<std::string>{"http://site.test/report.PDF", "http://site.test/a.pdf"}));
    EXPECT_EQ(queued_addresses(typed.crawler), queued_addresses(any.crawler));  // image.png is nothing
}

TEST(CrawlerTest, pagesObeyDepthOtherSitesBudgetAndPatterns)
{
    std::vector<std::string> const links = {"http://site.test/a/", "http://other.test/b/", "http://cdn.site.test/c/",
                                            "http://site.test/private/d/"};
    // The pattern has blanks around it and is in upper case, yet it has to keep the crawl out of
    // "/private/d/".
    crawl::CrawlSettings settings{.exclude_patterns = {" */PRIVATE/* "}, .depth = 2, .other_sites_depth = 1};

    CrawlerBench shallow{settings};
    // From depth 1 the links are at depth 2, which is still allowed. cdn.site.test is a sub-domain
    // and so belongs to the site, while other.test uses up its single permitted hop.
    shallow.crawler.handle_links(shallow.entry(1), shallow.start, links, 100);
    EXPECT_EQ(queued_addresses(shallow.crawler),
              (std::vector<std::string>{"http://site.test/a/", "http://other.test/b/", "http://cdn.site.test/c/"}));
    // Entry 1 is the page on other.test: it gets the next depth like any other link, and in
    // addition one hop off the site. Entry 0 stayed on the site, so its hop count is 0.
    EXPECT_EQ(shallow.crawler.page_queue()[1].depth, 2u);
    EXPECT_EQ(shallow.crawler.page_queue()[1].other_sites_depth, 1u);
    EXPECT_EQ(shallow.crawler.page_queue()[0].other_sites_depth, 0u);

    // At the largest depth only the other site is still visited; from a page one hop off the
    // site, nothing off the site is.
    CrawlerBench deep{settings};
    // Pages of the site would be at depth 3, over the limit of 2. The page on other.test is judged
    // by its hop count alone, which is 1 of 1.
    deep.crawler.handle_links(deep.entry(2), deep.start, links, 100);
    EXPECT_EQ(queued_addresses(deep.crawler), (std::vector<std::string>{"http://other.test/b/"}));
    CrawlerBench off{settings};
    // A second hop would make 2, over the limit of 1, so other.test is left out. The way back to
    // the start site stays open and is bound by `depth` only.
    off.crawler.handle_links(off.entry(0, 1), off.start, links, 100);
    EXPECT_EQ(queued_addresses(off.crawler),
              (std::vector<std::string>{"http://site.test/a/", "http://cdn.site.test/c/"}));

    // The flag restricts pages, not files: the page on other.test is dropped, but the file there
    // is still listed.
    settings.same_site_only = true;
    CrawlerBench stay{settings};
    stay.crawler.handle_links(stay.entry(0), stay.start, {"http://other.test/b/", "http://other.test/f.zip"}, 100);
    EXPECT_TRUE(stay.crawler.page_queue().empty());
    EXPECT_EQ(listed_urls(stay.reporter->files), (std::vector<std::string>{"http://other.test/f.zip"}));

    // A link skipped for the budget stays unvisited: a later page may queue it.
    CrawlerBench budget{crawl::CrawlSettings{.depth = 5}};
    // The last argument is the room left for pages. With room for one, "/1" is queued and marked
    // visited, while "/2" must stay unmarked, or it could never be reached later.
    budget.crawler.handle_links(budget.entry(0), budget.start, {"http://site.test/1", "http://site.test/2"}, 1);
    EXPECT_EQ(queued_addresses(budget.crawler), (std::vector<std::string>{"http://site.test/1"}));
    EXPECT_FALSE(budget.crawler.visited("http://site.test/2"));
    budget.crawler.page_queue().clear();
    // "/1" is already visited and takes no room, so the single place goes to "/2".
    budget.crawler.handle_links(budget.entry(0), budget.start, {"http://site.test/1", "http://site.test/2"}, 1);
    EXPECT_EQ(queued_addresses(budget.crawler), (std::vector<std::string>{"http://site.test/2"}));
}

TEST(CrawlerTest, filesAreListedOnceAndProbedOnlyUnderSizeLimits)
{
    crawl::CrawlSettings settings{.include_patterns = {"*.zip"},
                                  .exclude_patterns = {"*/private/*"},
                                  .min_size = 100,
                                  .max_size = 1000,
                                  .has_size_limit = true};
    CrawlerBench bench{settings};
    auto const page = rules_url("http://site.test/p");
    // With size limits set and no known size, the file goes to the probe queue and is not reported
    // yet.
    bench.crawler.consider_file(rules_url("http://site.test/a.zip"), page, std::nullopt);
    bench.crawler.consider_file(rules_url("http://site.test/a.zip"), page, std::nullopt);  // seen
    bench.crawler.consider_file(rules_url("http://site.test/b.pdf"), page, std::nullopt);  // not included
    bench.crawler.consider_file(rules_url("http://site.test/private/c.zip"), page, std::nullopt);
    // The size is exactly the minimum of 100, so the file is within the limits; the next but one
    // line of the listing check relies on it being the first file reported. At 1001, the file
    // after it is just over the maximum of 1000.
    bench.crawler.consider_file(rules_url("http://site.test/d.zip"), page, 100);   // known: listed at once
    bench.crawler.consider_file(rules_url("http://site.test/e.zip"), page, 1001);  // known: dropped
    // a.zip waits once although it was offered twice, so a file has to be marked as seen when it
    // is queued, not when it is listed.
    ASSERT_EQ(bench.crawler.probe_queue().size(), 1u);
    EXPECT_EQ(bench.crawler.probe_queue().front().url, "http://site.test/a.zip");
    EXPECT_EQ(listed_urls(bench.reporter->files), (std::vector<std::string>{"http://site.test/d.zip"}));

    // Works on a copy of the queued file, in place of what a finished probe would hand back. It is
    // reported after d.zip, because listing follows the order in which sizes become known.
    auto probed = bench.crawler.probe_queue().front();
    probed.size = std::nullopt;  // a probe that found nothing still lists the file
    bench.crawler.add_file(probed);
    EXPECT_EQ(listed_urls(bench.reporter->files),
              (std::vector<std::string>{"http://site.test/d.zip", "http://site.test/a.zip"}));

    // Without limits no size is needed, so the file is listed at once with its size unknown and no
    // request is spent on it.
    CrawlerBench unlimited{crawl::CrawlSettings{}};
    unlimited.crawler.consider_file(rules_url("http://site.test/a.zip"), page, std::nullopt);
    EXPECT_TRUE(unlimited.crawler.probe_queue().empty());
    ASSERT_EQ(unlimited.reporter->files.size(), 1u);
    EXPECT_EQ(unlimited.reporter->files[0].size, std::nullopt);
}

TEST(CrawlerTest, theFileAfterTheLastAllowedEndsTheListing)
{
    CrawlerBench bench{crawl::CrawlSettings{}};
    auto const page = rules_url("http://site.test/p");
    // Every address is different, as a repeated one would be dropped as seen and the count would
    // fall short. Reaching the limit exactly is still allowed, so the flag must be off after the
    // loop.
    for (std::size_t i = 0; i < crawl::MaxFiles; ++i) {
        bench.crawler.consider_file(rules_url("http://site.test/f/" + std::to_string(i) + ".zip"), page, std::nullopt);
    }
    EXPECT_FALSE(bench.crawler.too_many_files());
    // The first link already goes over the limit. Neither file may be reported, and the counter
    // must stay at the limit rather than count files that were refused.
    bench.crawler.handle_links(bench.entry(0), bench.start, {"http://site.test/more.zip", "http://site.test/x.zip"},
                               10);
    EXPECT_TRUE(bench.crawler.too_many_files());
    EXPECT_EQ(bench.reporter->files.size(), crawl::MaxFiles);
    EXPECT_EQ(bench.crawler.files_found(), crawl::MaxFiles);
}
