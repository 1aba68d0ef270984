// Whole crawls of a loopback site: three levels of pages with a <base>, a frame, a srcset, files
// of known sizes, a page that is missing and one on another site (the same server reached as
// "localhost"). Each test drives `crawl::run` with a reporter that records what it hears.
#include "core/grabber/crawl.hpp"

#include "core/base/rt.hpp"
#include "platform/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace crawl = zorv_core::grabber::crawl;
namespace grab_records = zorv_core::grabber::records;
namespace http = zorv_core::http;
namespace rt = zorv_core::rt;
using zorv::test::HttpServer;
using zorv::test::ReceivedRequest;
using zorv::test::Reply;
using zorv::test::Resource;

namespace {

// Without a body this serves to refuse a HEAD, which makes the crawl fall back to asking for one
// byte.
Reply run_status_reply(int status)
{
    Reply reply;
    reply.status = status;
    return reply;
}

Reply run_body_reply(std::string body)
{
    Reply reply;
    reply.body = std::move(body);
    return reply;
}

using CrawlResult = zorv::Expected<crawl::CrawlSummary, crawl::CrawlError>;

// Records the calls of a crawl. They may come from the runtime's threads while the test thread
// reads, so one mutex guards the two lists and the counter.
class CrawlRunReporter : public grab_records::CrawlReporter {
public:
    void file_found(grab_records::GrabbedFile file) override
    {
        std::lock_guard lock{mutex_};
        files_.push_back(std::move(file));
        // Files and progress share this counter, so a single number shows whether anything at all
        // was reported after a given moment.
        ++reports_;
    }
    void progress(grab_records::CrawlProgress const& progress) override
    {
        std::lock_guard lock{mutex_};
        progress_.push_back(progress);
        ++reports_;
    }
    // Returns a copy made under the lock, so the caller can go through it while further files are
    // added.
    std::vector<grab_records::GrabbedFile> files() const
    {
        std::lock_guard lock{mutex_};
        return files_;
    }
    std::vector<grab_records::CrawlProgress> progress() const
    {
        std::lock_guard lock{mutex_};
        return progress_;
    }
    std::size_t reports() const
    {
        std::lock_guard lock{mutex_};
        return reports_;
    }

private:
    // Mutable because the const getters have to lock it too.
    mutable std::mutex mutex_;
    std::vector<grab_records::GrabbedFile> files_;
    std::vector<grab_records::CrawlProgress> progress_;
    std::size_t reports_ = 0;
};

// TLS verification is off so that the local servers that speak TLS can be reached with their test
// certificates.
std::shared_ptr<http::Client const> run_test_client()
{
    http::ClientOptions options;
    options.verify_tls = false;
    options.proxy.mode = http::ProxyConfig::Mode::none;
    return *http::Client::create(std::move(options));
}

Reply run_html_page(std::string body)
{
    Reply reply = run_body_reply(std::move(body));
    reply.header("content-type", "text/html; charset=utf-8");
    return reply;
}

// The site, on one server: "127.0.0.1" is the start site and "localhost" another one.
//
//   /                  a: /l1/ /f/a.zip localhost/other/ /missing.html mailto; iframe /frame.html;
//                      srcset /img/s.png (then /img/t.png, never taken)
//   /l1/               <base href=/based/>: l2.html b.zip
//   /based/l2.html     /l3/ /f/c.zip
//   /l3/               /f/deep.zip
//   /frame.html        /f/framed.zip (HEAD refused: sized through the one-byte range)
//   localhost/other/   /f/other.zip, localhost/other2/, back to 127.0.0.1/l1/
class CrawlSite {
public:
    CrawlSite()
    {
        // The server is a member, so it is already listening and its port is known when the
        // constructor body runs. The crawl compares host names as text, so the same port under the
        // name "localhost" counts as another site.
        auto const other = "http://localhost:" + std::to_string(server.port());
        // Some links are awkward on purpose: the fragment on a.zip has to be dropped before the
        // file is listed, the srcset begins with a blank, and the mailto link must end up neither
        // as a page nor as a file.
        route_page("/", "<title>start</title><a href='/l1/'>1</a> <a href='/f/a.zip#part'>a</a> <a href='" + other +
                            "/other/'>o</a> <a href='/missing.html'>m</a> <a href='mailto:x@y.test'>x</a>"
                            "<iframe src='/frame.html'></iframe><img srcset=' /img/s.png 1x, /img/t.png 2x'>");
        // With the base, "l2.html" becomes "/based/l2.html" and "b.zip" becomes "/based/b.zip".
        // Ignoring it would lead to addresses under "/l1/", for which no route is set.
        route_page("/l1/", "<base href='/based/'><a href='l2.html'>2</a><a href='b.zip'>b</a>");
        route_page("/based/l2.html", "<a href='/l3/'>3</a><a href='/f/c.zip'>c</a>");
        route_page("/l3/", "<a href='/f/deep.zip'>d</a>");
        route_page("/frame.html", "<a href='/f/framed.zip'>f</a>");
        // The first two links are relative and stay on "localhost". The third is absolute, because
        // only a full address can lead back to the start site.
        route_page("/other/", "<a href='/f/other.zip'>o</a><a href='/other2/'>o2</a><a href='http://127.0.0.1:" +
                                  std::to_string(server.port()) + "/l1/'>back</a>");
        route_page("/other2/", "<a href='/f/other2.zip'>o2</a>");
        server.route("/missing.html", [](auto const&) { return Reply::not_found(); });
        // The sizes are picked around the limits of 1000 and 5000 used in the size test: 1000 lies
        // on the lower limit, 4999 just inside the upper one, 5001 just outside, and 10 is too
        // small.
        route_file("/f/a.zip", 1000);
        route_file("/img/s.png", 5001);
        route_file("/img/t.png", 10);
        route_file("/based/b.zip", 4999);
        route_file("/f/c.zip", 10);
        route_file("/f/deep.zip", 2000);
        route_file("/f/other.zip", 3000);
        auto const framed = Resource::generated(3000);
        // The resource is captured by value, so the handler still has it after the constructor has
        // returned.
        server.route("/f/framed.zip", [framed](ReceivedRequest const& r) {
            return r.method == "HEAD" ? run_status_reply(405) : serve_resource(r, framed);
        });
    }

    std::string url(std::string_view path) const { return server.url(path); }
    std::string other_url(std::string_view path) const
    {
        return "http://localhost:" + std::to_string(server.port()) + std::string{path};
    }

    // "GET /path" for each request, with "localhost" in front for the other site.
    std::vector<std::string> asked() const
    {
        // Both sites share one server and one list of requests, so the Host header is the only
        // thing that tells them apart.
        std::vector<std::string> out;
        for (auto const& r : server.requests()) {
            auto const host = r.header("host").value_or("");
            out.push_back((host.starts_with("localhost") ? "localhost " : "") + r.method + " " + r.target);
        }
        return out;
    }

    HttpServer server;

private:
    void route_page(std::string path, std::string body)
    {
        // The body is moved into the handler, which owns the page from then on; the parameter
        // itself is gone when this function returns.
        server.route(std::move(path), [body = std::move(body)](auto const&) { return run_html_page(body); });
    }
    void route_file(std::string path, std::uint64_t size)
    {
        auto const resource = Resource::generated(size);
        server.route(std::move(path), [resource](ReceivedRequest const& r) { return serve_resource(r, resource); });
    }
};

class CrawlRunTest : public ::testing::Test {
protected:
    // Runs a whole crawl and blocks until it ends. Reports go to the current `reporter_`, so a
    // test that crawls twice replaces it first, or the second result would be mixed with the
    // first. The token passed here is never cancelled.
    CrawlResult crawl_site(crawl::CrawlSettings settings, crawl::HeaderSet headers = {})
    {
        return runtime_
            .spawn(crawl::run(std::move(headers), std::move(settings), client_, reporter_, rt::CancelToken{}))
            .wait();
    }
    // Keeps the order in which the files were reported. Where several fetches run at once, tests
    // pass the result through `sorted`.
    std::vector<std::string> listed() const
    {
        std::vector<std::string> out;
        for (auto const& file : reporter_->files()) out.push_back(file.url);
        return out;
    }
    static std::vector<std::string> sorted(std::vector<std::string> texts)
    {
        std::ranges::sort(texts);
        return texts;
    }

    // Destruction runs backwards, so the site's server goes first and the runtime last.
    rt::Runtime runtime_;
    std::shared_ptr<http::Client const> client_ = run_test_client();
    std::shared_ptr<CrawlRunReporter> reporter_ = std::make_shared<CrawlRunReporter>();
    CrawlSite site_;
};

}  // namespace

TEST_F(CrawlRunTest, depthDecidesHowFarTheSiteIsExploredBreadthFirst)
{
    struct DepthRow {
        std::uint32_t depth;
        std::vector<std::string> pages;  // in the order fetched
        std::vector<std::string> files;  // in the order listed
    };
    // Depth 0 fetches just the start page but still lists the files it links. Each further level
    // adds pages: "/based/l2.html" is two links away and "/l3/" three, so deep.zip appears at
    // depth 3 only. The pages on "localhost" are missing from all rows, because no depth for other
    // sites is set.
    std::vector<DepthRow> const rows = {
        {0, {"GET /"}, {"/f/a.zip", "/img/s.png"}},
        {1,
         {"GET /", "GET /l1/", "GET /missing.html", "GET /frame.html"},
         {"/f/a.zip", "/img/s.png", "/based/b.zip", "/f/framed.zip"}},
        {3,
         {"GET /", "GET /l1/", "GET /missing.html", "GET /frame.html", "GET /based/l2.html", "GET /l3/"},
         {"/f/a.zip", "/img/s.png", "/based/b.zip", "/f/framed.zip", "/f/c.zip", "/f/deep.zip"}},
    };
    // A failed page is told at debug level only.
    auto const logger = zorv::log::target("zorv_core::grabber::crawl");
    auto const level = logger->level();
    // The message checked below is written at debug level and a higher level would suppress it.
    // The old level is put back after the loop.
    logger->set_level(spdlog::level::debug);
    zorv::test::LogCapture log{"zorv_core::grabber::crawl"};
    for (auto const& row : rows) {
        // The requests and the reporter start afresh for each row, since both would otherwise keep
        // what the previous crawl left.
        site_.server.clear_requests();
        reporter_ = std::make_shared<CrawlRunReporter>();
        // The address is given with blanks around it and a fragment. Both have to be removed, or
        // the start page would not show up as plain "/" in the requests and as the `page_url` of
        // its files.
        auto const result = crawl_site({.start_url = "  " + site_.url("/#top") + " ", .depth = row.depth});
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(site_.asked(), row.pages) << "depth " << row.depth;
        std::vector<std::string> expected;
        for (auto const& path : row.files) expected.push_back(site_.url(path));
        EXPECT_EQ(listed(), expected) << "depth " << row.depth;
        // "/missing.html" is fetched but counts as a failure, not as explored. At depth 1 four
        // pages are asked for, which makes three explored and one failed. At depth 0 that page is
        // not reached.
        EXPECT_EQ(result->pages_explored, row.pages.size() - (row.depth > 0 ? 1 : 0));
        EXPECT_EQ(result->failures, row.depth > 0 ? 1u : 0u);
        EXPECT_EQ(result->files_found, row.files.size());

        // The last report has to agree with the summary, with no current page and nothing left in
        // the queue.
        auto const last = reporter_->progress().back();
        EXPECT_EQ(last, (grab_records::CrawlProgress{.current_url = std::nullopt,
                                                     .pages_explored = result->pages_explored,
                                                     .pages_queued = 0,
                                                     .files_found = static_cast<std::uint32_t>(row.files.size()),
                                                     .errors = result->failures}));
    }
    logger->set_level(level);
    EXPECT_TRUE(
        log.has(spdlog::level::debug, "grabber page failed url=" + site_.url("/missing.html") + " error=HTTP 404"))
        << log.dump();
    // These are the files of the last row, depth 3. File 2 is b.zip: its `page_url` is "/l1/",
    // where the link stood, although the base put the file itself under "/based/".
    auto const files = reporter_->files();
    ASSERT_EQ(files.size(), 6u);
    EXPECT_EQ(files[0].page_url, site_.url("/"));
    EXPECT_EQ(files[2].page_url, site_.url("/l1/"));
    EXPECT_EQ(files[2].file_name, "b.zip");
    EXPECT_EQ(files[2].size, std::nullopt);  // nothing is probed without size limits
}

TEST_F(CrawlRunTest, otherSitesAreVisitedOnlyWithinTheirOwnDepth)
{
    // "/other/" is one hop off the site and is allowed in spite of depth 0. Its link to "/other2/"
    // would be a second hop, and its link back to "/l1/" is stopped by the depth of the start
    // site.
    auto const result = crawl_site({.start_url = site_.url("/"), .depth = 0, .other_sites_depth = 1});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(site_.asked(), (std::vector<std::string>{"GET /", "localhost GET /other/"}));
    EXPECT_EQ(listed(), (std::vector<std::string>{site_.url("/f/a.zip"), site_.url("/img/s.png"),
                                                  site_.other_url("/f/other.zip")}));

    // Staying on the site skips the other site's pages, whatever its depth says.
    site_.server.clear_requests();
    reporter_ = std::make_shared<CrawlRunReporter>();
    auto const stay =
        crawl_site({.start_url = site_.url("/"), .depth = 0, .other_sites_depth = 5, .same_site_only = true});
    ASSERT_TRUE(stay) << stay.error().text();
    EXPECT_EQ(site_.asked(), (std::vector<std::string>{"GET /"}));
}

TEST_F(CrawlRunTest, theBudgetBoundsFetchesAndPagesQueuedCountsWhatIsLeft)
{
    // The start page counts towards the three pages, so two are left for its links, and
    // "/frame.html" is never asked for although the depth would allow it. With one fetch at a time
    // the order of requests and reports is fixed.
    auto const result = crawl_site({.start_url = site_.url("/"), .depth = 5, .max_pages = 3, .concurrency = 1});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(site_.asked(), (std::vector<std::string>{"GET /", "GET /l1/", "GET /missing.html"}));
    std::vector<std::uint32_t> queued;
    std::vector<std::string> current;
    for (auto const& p : reporter_->progress()) {
        queued.push_back(p.pages_queued);
        current.push_back(p.current_url.value_or("-"));
    }
    // Start page in flight; then /l1/ in flight with /missing.html waiting; then the last page of
    // the budget in flight (the links of /l1/ found no room); then nothing.
    EXPECT_EQ(queued, (std::vector<std::uint32_t>{1, 2, 1, 0, 0}));
    EXPECT_EQ(current, (std::vector<std::string>{site_.url("/"), site_.url("/l1/"), site_.url("/missing.html"),
                                                 site_.url("/missing.html"), "-"}));
    // b.zip is listed although the page links of "/l1/" found no room: the budget limits pages,
    // not the files found on them.
    EXPECT_EQ(listed(),
              (std::vector<std::string>{site_.url("/f/a.zip"), site_.url("/img/s.png"), site_.url("/based/b.zip")}));
}

TEST_F(CrawlRunTest, patternsFilterFilesAndKeepTheCrawlOutOfExcludedFolders)
{
    // The include pattern matches without regard to case and leaves out the image. The exclude
    // pattern drops b.zip and also the page "/based/l2.html", and with that page the way to c.zip
    // and deep.zip is lost.
    auto const result = crawl_site({.start_url = site_.url("/"),
                                    .include_patterns = {"*.ZIP"},
                                    .exclude_patterns = {"*/based/*"},
                                    .depth = 3,
                                    .concurrency = 4});
    ASSERT_TRUE(result) << result.error().text();
    // With four fetches at a time the order of the files is not fixed, so both sides are sorted.
    EXPECT_EQ(sorted(listed()), sorted({site_.url("/f/a.zip"), site_.url("/f/framed.zip")}));
    auto const asked = site_.asked();
    EXPECT_EQ(std::ranges::count(asked, "GET /based/l2.html"), 0);
    EXPECT_EQ(std::ranges::count(asked, "GET /frame.html"), 1);  // include patterns never stop pages
}

TEST_F(CrawlRunTest, sizeLimitsProbeFilesAndKeepThoseWithin)
{
    // Of the files reached, s.png with 5001 bytes is too large and c.zip with 10 is too small. The
    // limits themselves are allowed, which keeps a.zip with exactly 1000.
    auto const result = crawl_site({.start_url = site_.url("/"),
                                    .min_size = 1000,
                                    .max_size = 5000,
                                    .depth = 3,
                                    .concurrency = 10,
                                    .has_size_limit = true});
    ASSERT_TRUE(result) << result.error().text();
    std::vector<std::string> sized;
    for (auto const& file : reporter_->files()) {
        // Cuts off the address of the server but keeps the slash that begins the path. A file
        // whose size stayed unknown would show up as 0 and fail the comparison.
        sized.push_back(file.url.substr(site_.url("/").size() - 1) + " " + std::to_string(file.size.value_or(0)));
    }
    EXPECT_EQ(sorted(sized), sorted({"/f/a.zip 1000", "/based/b.zip 4999", "/f/framed.zip 3000", "/f/deep.zip 2000"}));
    auto const asked = site_.asked();
    EXPECT_EQ(std::ranges::count(asked, "GET /f/framed.zip"), 1);  // the range after the refused HEAD
    EXPECT_EQ(std::ranges::count(asked, "HEAD /img/s.png"), 1);
}

TEST_F(CrawlRunTest, aPageLinkThatTurnsOutAFileIsListedUnderItsFinalAddress)
{
    // Neither link has an extension, so both are queued as pages and it takes the answer to show
    // that they are files.
    site_.server.route("/", [](auto const&) { return run_html_page("<a href='/get?id=1'>x</a><a href='/pdf'>p</a>"); });
    site_.server.route("/get", [](auto const&) { return Reply::redirect(302, "/files/report.zip"); });
    // The size of 777 comes from this answer itself, so the file is listed with a size although no
    // limits are set and nothing is probed.
    site_.server.route("/files/report.zip", [](auto const&) {
        return run_body_reply(std::string(777, 'z')).header("content-type", "application/zip");
    });
    site_.server.route("/pdf",
                       [](auto const&) { return run_body_reply("%PDF").header("content-type", "application/pdf"); });
    auto const result = crawl_site({.start_url = site_.url("/"), .depth = 1});
    ASSERT_TRUE(result) << result.error().text();
    auto const files = reporter_->files();
    ASSERT_EQ(files.size(), 2u);
    // The file is listed under the address at the end of the redirect, but its `page_url` stays
    // the page that held the link.
    EXPECT_EQ(files[0].url, site_.url("/files/report.zip"));
    EXPECT_EQ(files[0].size, 777u);
    EXPECT_EQ(files[0].page_url, site_.url("/"));
    EXPECT_EQ(files[1].url, site_.url("/pdf"));  // no extension is not a page extension

    // With file types set, such an answer lists nothing.
    reporter_ = std::make_shared<CrawlRunReporter>();
    // The final address ends in ".zip", which is one of the types asked for, and still it is not
    // listed. The run itself succeeds.
    ASSERT_TRUE(crawl_site({.start_url = site_.url("/"), .file_types = {"zip"}, .depth = 1}));
    EXPECT_TRUE(reporter_->files().empty());
}

TEST_F(CrawlRunTest, aStartPageThatFailsOrIsNoPageEndsTheRun)
{
    struct StartRow {
        std::string start;
        crawl::CrawlError error;
        // 1 is expected when the start page could not be fetched, and 0 when it was fetched but
        // turned out not to be HTML.
        std::optional<std::uint32_t> last_errors;  // none: nothing reported at all
    };
    using Kind = crawl::CrawlError::Kind;
    site_.server.route("/doc.pdf",
                       [](auto const&) { return run_body_reply("%PDF").header("content-type", "application/pdf"); });
    // The detail of a refused start address is the text as it was given, including the leading
    // blank before "mailto:". An address with a scheme that cannot be crawled ends the run before
    // any progress is reported.
    std::vector<StartRow> const rows = {
        {site_.url("/missing.html"), {Kind::http, site_.url("/missing.html") + ": HTTP 404"}, 1},
        {site_.url("/doc.pdf"), {Kind::http, "the start URL is not an HTML page"}, 0},
        {"ftp://127.0.0.1/", {Kind::invalid_start_url, "ftp://127.0.0.1/"}, std::nullopt},
        {" mailto:a@b", {Kind::invalid_start_url, " mailto:a@b"}, std::nullopt},
    };
    for (auto const& row : rows) {
        reporter_ = std::make_shared<CrawlRunReporter>();
        auto const result = crawl_site({.start_url = row.start});
        ASSERT_FALSE(result) << row.start;
        EXPECT_EQ(result.error(), row.error);
        // The failed start page counts as a failed page; the run's own failure is its owner's.
        auto const progress = reporter_->progress();
        // Progress must be empty exactly when the row expects no report, so this checks both
        // directions at once.
        ASSERT_EQ(progress.empty(), !row.last_errors) << row.start;
        if (row.last_errors) {
            EXPECT_EQ(progress.back().errors, *row.last_errors) << row.start;
            EXPECT_EQ(progress.back().pages_queued, 0u) << row.start;
        }
    }
    // Here the detail goes on with the parser's own message, so only the part in front of it is
    // compared.
    auto const unparsable = crawl_site({.start_url = "no address"});
    ASSERT_FALSE(unparsable);
    EXPECT_EQ(unparsable.error().kind, Kind::invalid_start_url);
    EXPECT_TRUE(unparsable.error().detail.starts_with("no address: ")) << unparsable.error().detail;
}

TEST_F(CrawlRunTest, aCancelledRunAbandonsItsWorkAndReportsNothingMore)
{
    // Every page but the start page hangs after its head until the client goes away. No more
    // than ten fetches are in flight, whatever the settings ask for. The run ends the same way
    // whether its own token is cancelled or the task that awaits it is.
    std::string links;
    // Twenty links are more than the ten fetches allowed at once, so half of them must still be
    // waiting when the run is cancelled.
    for (int i = 0; i < 20; ++i) links += "<a href='/hang/" + std::to_string(i) + "'>h</a>";
    site_.server.route("/", [&](auto const&) { return run_html_page(links); });
    // The "/hang/" pages have no route of their own and fall through to this handler. It stops
    // after 10 of 1000 bytes, which leaves each fetch in the middle of its body.
    site_.server.fallback([](auto const&) {
        Reply reply = run_html_page(std::string(1000, ' '));
        reply.stall_after = 10;
        return reply;
    });
    for (bool const cancel_the_task : {false, true}) {
        SCOPED_TRACE(cancel_the_task ? "the awaiting task's token" : "the run's token");
        auto reporter = std::make_shared<CrawlRunReporter>();
        rt::CancelToken run_token;
        rt::CancelToken task_token;
        // The server counts on through both rounds, so each round is measured from its own
        // beginning.
        auto const before = site_.server.request_count();
        // The two tokens take different paths: one is given to the spawned task, the other to the
        // crawl itself. The settings ask for 50 fetches at once to show that ten is the ceiling.
        auto handle = runtime_.spawn(
            task_token,
            crawl::run({}, {.start_url = site_.url("/"), .depth = 1, .concurrency = 50}, client_, reporter, run_token));
        // Cancelling before the ten fetches have arrived would test a crawl that is still
        // starting, not one with its hands full.
        ASSERT_TRUE(site_.server.wait_for_requests(before + 11));  // the start page and ten hanging pages
        (cancel_the_task ? task_token : run_token).cancel();
        // The wait returns a normal result with the error kind `cancelled` in both rounds, so the
        // owner handles them the same way.
        auto const result = handle.wait();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, crawl::CrawlError::Kind::cancelled);
        // The count is taken as soon as the run has ended and compared again once the connections
        // are closed, so a report from a fetch that ended late would be noticed.
        auto const reports = reporter->reports();
        EXPECT_TRUE(site_.server.wait_for_no_connections());  // the fetches in flight were ended
        EXPECT_EQ(reporter->reports(), reports);
        // One start page and ten fetches make 11: the places that came free must not be filled
        // with the remaining links.
        EXPECT_EQ(site_.server.request_count(), before + 11);
    }
}

TEST_F(CrawlRunTest, theFileAfterFiftyThousandEndsTheRunAndTheFirstOnesStay)
{
    // The files are spread over two pages, so the limit has to count across the whole run. The
    // numbers 0 to 29,999 are on the first page and 30,000 to 50,000 on the second, 50,001 files
    // in all, one too many.
    std::string first = "<a href='/more.html'>more</a>";
    for (int i = 0; i < 30'000; ++i) first += "<a href=/f/" + std::to_string(i) + ".zip>x</a>";
    std::string more;
    for (int i = 30'000; i < 50'001; ++i) more += "<a href=/f/" + std::to_string(i) + ".zip>x</a>";
    site_.server.route("/", [&](auto const&) { return run_html_page(first); });
    site_.server.route("/more.html", [&](auto const&) { return run_html_page(more); });
    auto const result = crawl_site({.start_url = site_.url("/"), .depth = 1});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, crawl::CrawlError::Kind::too_many_files);
    auto const files = reporter_->files();
    ASSERT_EQ(files.size(), crawl::MaxFiles);
    // Files are numbered from 0, so the last one kept is 49999 and the one refused is 50000.
    EXPECT_EQ(files.back().url, site_.url("/f/49999.zip"));
}

TEST(CrawlLoginTest, theLoginGoesOnlyWithHttpsRequestsToTheStartOrigin)
{
    rt::Runtime runtime;
    HttpServer secure{{.tls = true}};
    HttpServer elsewhere{{.tls = true}};  // the same host on another port
    HttpServer plain;
    auto const plain_root = "http://127.0.0.1:" + std::to_string(plain.port());
    // The page links a page and a file over plain http, a file on its own origin, and a page that
    // redirects to the other TLS server. Together these cover the cases where the login may be
    // sent and where it must not.
    secure.route("/", [&](auto const&) {
        return run_html_page("<a href='" + plain_root + "/page.html'>p</a><a href='" + plain_root +
                             "/f/plain.zip'>f</a><a href='/f/secure.zip'>s</a><a href='/hop'>h</a>");
    });
    auto const file = Resource::generated(2048);
    auto serve_file = [file](ReceivedRequest const& r) { return serve_resource(r, file); };
    secure.route("/f/secure.zip", serve_file);
    // "/hop" itself belongs to the start origin and gets the login. The target has the same host
    // and also uses https, but its port differs, so the login has to be dropped when the redirect
    // is followed.
    secure.route("/hop", [&](auto const&) { return Reply::redirect(302, elsewhere.url("/landing.html")); });
    elsewhere.route("/landing.html", [](auto const&) { return run_html_page("<p>landed</p>"); });
    plain.route("/page.html", [](auto const&) { return run_html_page("<a href='/f/inner.zip'>i</a>"); });
    plain.route("/f/plain.zip", serve_file);
    plain.route("/f/inner.zip", serve_file);

    auto reporter = std::make_shared<CrawlRunReporter>();
    // The base headers belong to every request, the login ones just to those allowed to carry
    // them. Both kinds of login, the authorization header and the cookie, must be held back
    // together.
    crawl::HeaderSet headers{.base = {{"user-agent", "crawl-test"}},
                             .login = {{"authorization", "Basic YW5uYTo="}, {"cookie", "session=1"}}};
    // The minimum of 1 excludes nothing here, as the files have 2048 bytes. It is set so that each
    // file is probed and the headers of the probes can be checked as well.
    crawl::CrawlSettings settings{
        .start_url = secure.url("/"), .min_size = 1, .depth = 2, .concurrency = 3, .has_size_limit = true};
    auto const result =
        runtime.spawn(crawl::run(headers, settings, run_test_client(), reporter, rt::CancelToken{})).wait();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(reporter->files().size(), 3u);

    auto const carries_login = [](ReceivedRequest const& r) {
        return r.header("authorization") == "Basic YW5uYTo=" && r.header("cookie") == "session=1";
    };
    // The user agent has to be present, so this tells a request that was stripped of the login
    // alone from one that lost all its headers.
    auto const carries_none = [](ReceivedRequest const& r) {
        return !r.header("authorization") && !r.header("cookie") && r.header("user-agent") == "crawl-test";
    };
    // The counts are asserted before the loops, because a loop over no requests would pass without
    // checking anything.
    ASSERT_EQ(secure.request_count(), 3u);  // /, /hop and HEAD /f/secure.zip
    for (auto const& r : secure.requests()) EXPECT_TRUE(carries_login(r)) << r.method << " " << r.target;
    ASSERT_EQ(plain.request_count(), 3u);  // the page and two HEADs
    for (auto const& r : plain.requests()) EXPECT_TRUE(carries_none(r)) << r.method << " " << r.target;
    ASSERT_EQ(elsewhere.request_count(), 1u);  // the end of the redirect
    for (auto const& r : elsewhere.requests()) EXPECT_TRUE(carries_none(r)) << r.method << " " << r.target;
}
