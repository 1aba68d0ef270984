// The page fetch and the size probe against loopback servers: content types, the 8 MiB cut,
// failures with their texts, the whole-exchange limit, redirects, and sizes that servers state
// honestly, wrongly or not at all.
#include "core/grabber/crawl.hpp"

#include "core/base/rt.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/raw_http_answer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace crawl = zorv_core::grabber::crawl;
namespace grab_records = zorv_core::grabber::records;
namespace http = zorv_core::http;
namespace rt = zorv_core::rt;
namespace url = zorv_core::url;
using zorv::test::HttpServer;
using zorv::test::ReceivedRequest;
using zorv::test::Reply;
using zorv::test::Resource;

namespace {

// The body stays empty and no header is set here, so a 301 from this helper has no location and a
// 405 or 403 is a bare refusal of a HEAD.
Reply fetch_status_reply(int status)
{
    Reply reply;
    reply.status = status;
    return reply;
}

Reply fetch_body_reply(std::string body)
{
    Reply reply;
    reply.body = std::move(body);
    return reply;
}

// Proxy mode `none` sends the requests straight to the loopback servers, whatever proxy the
// machine running the tests may have set up.
std::shared_ptr<http::Client const> fetch_test_client()
{
    http::ClientOptions options;
    options.verify_tls = false;
    options.proxy.mode = http::ProxyConfig::Mode::none;
    return *http::Client::create(std::move(options));
}

class CrawlFetchTest : public ::testing::Test {
protected:
    // Spawns the fetch on the fixture's runtime and blocks until it ends, so tests read as plain
    // sequential code. The address must parse, because the result is dereferenced at once. The
    // entry names the same URL as its own address and as the page it was found on, and the header
    // set is empty.
    crawl::FetchedPage fetch(std::string const& address, std::chrono::milliseconds limit = crawl::RequestLimit)
    {
        auto const parsed = *url::parse(address);
        crawl::PageEntry entry{.address = parsed, .page_address = parsed};
        return runtime_.spawn(crawl::fetch_page(client_, {}, entry, limit)).wait();
    }
    // Only the URL of the file is filled in, since the probe needs nothing else. The file must
    // come back with that URL untouched, even when it is not an address at all. `nullopt` means
    // the size is unknown, which differs from a size of 0.
    std::optional<std::uint64_t> probe(std::string const& address)
    {
        grab_records::GrabbedFile file;
        file.url = address;
        auto probed = runtime_.spawn(crawl::probe_file(client_, {}, file)).wait();
        EXPECT_EQ(probed.file.url, address);
        return probed.size;
    }
    // A page with any other outcome gives the fixed text, so a test can compare against an
    // expected message, or just against "(not a failure)", without first unpacking the variant.
    static std::string failure_of(crawl::FetchedPage const& page)
    {
        auto const* failure = std::get_if<crawl::PageFailure>(&page.outcome);
        return failure ? failure->error : "(not a failure)";
    }

    // Members are destroyed in reverse order: the server goes first, then the client, and the
    // runtime that ran the fetches goes last.
    rt::Runtime runtime_;
    std::shared_ptr<http::Client const> client_ = fetch_test_client();
    HttpServer server_;
};

// `nullopt` leaves the header out, while an empty string sends it with an empty value. The two
// must stay apart: the page without a type is read as HTML, the one with an empty type is not.
Reply typed_page(std::optional<std::string> type, std::string body)
{
    Reply reply = fetch_body_reply(std::move(body));
    if (type) reply.header("content-type", *type);
    return reply;
}

}  // namespace

TEST_F(CrawlFetchTest, readsPagesByContentTypeAndResolvesAgainstTheFinalAddress)
{
    // The link is relative, so the resolved address shows which base was used. The text is 21
    // bytes long, which is the size expected below for the pages that are not HTML. The handlers
    // hold it by reference, which works because each fetch is waited for before the test body
    // ends.
    std::string const links = "<a href=\"x.zip\">x</a>";
    server_.route("/none", [&](auto const&) { return typed_page(std::nullopt, links); });
    server_.route("/caps", [&](auto const&) { return typed_page("TEXT/HTML; charset=windows-1252", links); });
    server_.route("/xhtml", [&](auto const&) { return typed_page("application/xhtml+xml", links); });
    // The value holds bytes outside ASCII and does not begin with "text/html", yet the page is
    // expected to be read as HTML, just like one without the header.
    server_.route("/odd", [&](auto const&) { return typed_page("text/h\xC3\xA9ml", links); });
    // The blanks around the number must not spoil the size: " 21 " still counts as 21.
    server_.route("/plain",
                  [&](auto const&) { return typed_page("text/plain", links).header("content-length", " 21 "); });
    server_.route("/empty", [&](auto const&) { return typed_page("", links); });
    server_.route("/moved", [&](auto const&) { return Reply::redirect(302, "/dir/landing"); });
    server_.route("/dir/landing", [&](auto const&) { return typed_page("text/html", links); });

    // "x.zip" replaces the last segment of the page's path, so all four pages give "/x.zip".
    for (char const* path : {"/none", "/caps", "/xhtml", "/odd"}) {
        auto const page = fetch(server_.url(path));
        auto const* html = std::get_if<crawl::HtmlPage>(&page.outcome);
        ASSERT_NE(html, nullptr) << path << ": " << failure_of(page);
        EXPECT_EQ(html->links, (std::vector<std::string>{server_.url("/x.zip")})) << path;
    }
    for (char const* path : {"/plain", "/empty"}) {
        auto const page = fetch(server_.url(path));
        auto const* other = std::get_if<crawl::NotHtmlPage>(&page.outcome);
        ASSERT_NE(other, nullptr) << path;
        EXPECT_EQ(other->final_address.href(), server_.url(path));
        EXPECT_EQ(other->size, 21u) << path;
    }

    // After the redirect the base is "/dir/landing", so "x.zip" becomes "/dir/x.zip". Resolving
    // against the address first asked for would give "/x.zip".
    auto const moved = fetch(server_.url("/moved"));
    auto const* html = std::get_if<crawl::HtmlPage>(&moved.outcome);
    ASSERT_NE(html, nullptr) << failure_of(moved);
    EXPECT_EQ(moved.entry.address.href(), server_.url("/moved"));  // the entry comes back unchanged
    EXPECT_EQ(html->final_address.href(), server_.url("/dir/landing"));
    EXPECT_EQ(html->links, (std::vector<std::string>{server_.url("/dir/x.zip")}));
}

TEST_F(CrawlFetchTest, failuresCarryTheStatusOrTheClientsText)
{
    server_.route("/gone", [](auto const&) { return Reply::not_found(); });
    server_.route("/stuck", [](auto const&) { return fetch_status_reply(301); });  // no location to follow
    // The redirect leads back to itself, so it can end only when the client gives up. Just the
    // word "redirects" is looked for, as the rest of the message is the client's own.
    server_.route("/loop", [](auto const&) { return Reply::redirect(302, "/loop"); });
    // The scheme check has to apply to the target of a redirect too, not just to the address the
    // fetch began with.
    server_.route("/ftp", [](auto const&) { return Reply::redirect(302, "ftp://127.0.0.1/file"); });

    EXPECT_EQ(failure_of(fetch(server_.url("/gone"))), "HTTP 404");
    EXPECT_EQ(failure_of(fetch(server_.url("/stuck"))), "HTTP 301");
    EXPECT_NE(failure_of(fetch(server_.url("/loop"))).find("redirects"), std::string::npos);
    EXPECT_NE(failure_of(fetch(server_.url("/ftp"))).find("URL scheme is not allowed"), std::string::npos);

    // Nothing listens on a port that was just given back.
    std::string closed_url;
    {
        // The URL is copied out while the server lives. The end of the block destroys the server
        // and with it the listener, before the fetch below begins.
        HttpServer gone;
        closed_url = gone.url("/");
    }
    // The wording of a refused connection is left open here; it is enough that the outcome is a
    // failure.
    EXPECT_NE(failure_of(fetch(closed_url)), "(not a failure)");
}

TEST_F(CrawlFetchTest, aBodyIsCutAtEightMebibytes)
{
    std::string const tag = "<a href=/end.zip>";
    // Pads with blanks so that the tag ends exactly at byte `size`. The tag has 17 characters, so
    // a size of 100 gives 83 blanks and then the tag. A size below 17 would wrap the unsigned
    // subtraction.
    auto body_of = [&](std::size_t size) { return std::string(size - tag.size(), ' ') + tag; };
    auto const whole = body_of(crawl::MaxPageBytes);
    server_.route("/exact", [&](auto const&) { return typed_page("text/html", whole); });
    // The body is one byte over the limit, but the byte lost is the extra "<", so the link before
    // it survives. A body that is too long is shortened and still counts as a page, not as a
    // failure.
    server_.route("/one-more", [&](auto const&) { return typed_page("text/html", whole + "<"); });
    // One byte longer, the tag's closing ">" falls behind the cut and the tag is never finished.
    auto const cut = body_of(crawl::MaxPageBytes + 1);
    server_.route("/cut", [&](auto const&) { return typed_page("text/html", cut); });

    for (char const* path : {"/exact", "/one-more"}) {
        auto const page = fetch(server_.url(path));
        auto const* html = std::get_if<crawl::HtmlPage>(&page.outcome);
        ASSERT_NE(html, nullptr) << path << ": " << failure_of(page);
        EXPECT_EQ(html->links, (std::vector<std::string>{server_.url("/end.zip")})) << path;
    }
    // The cut page is still an HTML page; it merely has no links, as its one tag lost its end.
    auto const page = fetch(server_.url("/cut"));
    auto const* html = std::get_if<crawl::HtmlPage>(&page.outcome);
    ASSERT_NE(html, nullptr) << failure_of(page);
    EXPECT_TRUE(html->links.empty());
}

TEST_F(CrawlFetchTest, theLimitCoversTheWholeExchange)
{
    // Each piece of a trickling body comes well within any per-read limit; only the limit on the
    // whole exchange ends it.
    server_.route("/trickle", [](auto const&) {
        // 100,000 bytes at 2,000 a second would take 50 seconds, so at 400 ms the body is still on
        // its way.
        Reply reply = typed_page("text/html", std::string(100'000, ' '));
        reply.bytes_per_second = 2000;
        return reply;
    });
    server_.route("/slow-head", [](auto const&) {
        Reply reply = typed_page("text/html", "<a href=/x>");
        // Here not even the head arrives in time, so the limit has to run from before the first
        // byte of the answer.
        reply.head_delay = std::chrono::seconds{60};
        return reply;
    });
    auto const limit = std::chrono::milliseconds{400};
    EXPECT_EQ(failure_of(fetch(server_.url("/trickle"), limit)), "timed out after 400 ms");
    EXPECT_EQ(failure_of(fetch(server_.url("/slow-head"), limit)), "timed out after 400 ms");
    EXPECT_TRUE(server_.wait_for_no_connections());  // the transfers were ended, not left running
}

TEST_F(CrawlFetchTest, probesAskHeadThenOneByte)
{
    auto const file = Resource::generated(12345);
    server_.route("/honest.zip", [&](ReceivedRequest const& r) { return serve_resource(r, file); });
    // The refused HEAD forces the second step, a GET for bytes 0-0, whose Content-Range names the
    // total of 12345.
    server_.route("/no-head.zip", [&](ReceivedRequest const& r) {
        return r.method == "HEAD" ? fetch_status_reply(405) : serve_resource(r, file);
    });
    // With ranges off, the GET brings no range total, so the size has to come from the length
    // declared for the whole file.
    server_.route("/no-ranges.zip", [&](ReceivedRequest const& r) {
        return r.method == "HEAD" ? fetch_status_reply(403) : serve_resource(r, file, {.ranges = false});
    });
    // A "*" in place of the total says that the server does not know it. The length of the
    // one-byte part must not be taken for the size of the file.
    server_.route("/unknown.zip", [&](ReceivedRequest const& r) {
        return r.method == "HEAD" ? fetch_status_reply(405)
                                  : serve_resource(r, file, {.content_range = std::string{"bytes 0-0/*"}});
    });
    // A length of 0 is a real answer: the probe gives 0, and the list of requests below shows no
    // GET after the HEAD.
    server_.route("/empty.zip", [&](ReceivedRequest const& r) { return serve_resource(r, Resource::text("")); });
    server_.route("/missing.zip", [](auto const&) { return Reply::not_found(); });

    EXPECT_EQ(probe(server_.url("/honest.zip")), 12345u);
    EXPECT_EQ(probe(server_.url("/empty.zip")), 0u);
    EXPECT_EQ(probe(server_.url("/no-head.zip")), 12345u);
    EXPECT_EQ(probe(server_.url("/no-ranges.zip")), 12345u);
    EXPECT_EQ(probe(server_.url("/unknown.zip")), std::nullopt);
    EXPECT_EQ(probe(server_.url("/missing.zip")), std::nullopt);
    EXPECT_EQ(probe("not an address"), std::nullopt);

    // Each probe is waited for, so the requests appear in the order of the calls above, not of the
    // routes. "-" stands for a request without a Range header. "not an address" leaves no trace,
    // since it never reaches the network.
    std::vector<std::string> asked;
    for (auto const& r : server_.requests()) {
        asked.push_back(r.method + " " + r.path() + " " + r.header("range").value_or("-"));
    }
    EXPECT_EQ(asked, (std::vector<std::string>{
                         "HEAD /honest.zip -",
                         "HEAD /empty.zip -",
                         "HEAD /no-head.zip -",
                         "GET /no-head.zip bytes=0-0",
                         "HEAD /no-ranges.zip -",
                         "GET /no-ranges.zip bytes=0-0",
                         "HEAD /unknown.zip -",
                         "GET /unknown.zip bytes=0-0",
                         "HEAD /missing.zip -",
                         "GET /missing.zip bytes=0-0",
                     }));
}

TEST_F(CrawlFetchTest, sizesThatCannotBeTrustedGiveNone)
{
    struct RawSizeRow {
        std::string head;
        std::optional<std::uint64_t> size;
    };
    // 18446744073709551615 is the largest 64-bit value and is kept; one more overflows and gives
    // none instead of wrapping to 0. For the 206 answers, the number after the slash in
    // Content-Range is the size, under the same rules.
    RawSizeRow const rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: +77\r\n", 77},
        {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n", 18446744073709551615u},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/500\r\n", 500},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/-500\r\n", std::nullopt},
        // A length the transfer library would refuse does not hide the range's total.
        {"HTTP/1.1 206 Partial Content\r\nContent-Length: -1\r\nContent-Range: bytes 0-0/600\r\n", 600},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/99999999999999999999\r\n", std::nullopt},
    };
    for (auto const& row : rows) {
        // The rows leave out the blank line that ends a head, and it is added here. A raw answer
        // is needed because the rows carry malformed lengths that have to reach the client exactly
        // as written.
        zorv::test::RawHttpAnswer raw{row.head + "Connection: close\r\n\r\n"};
        EXPECT_EQ(probe("http://127.0.0.1:" + std::to_string(raw.port()) + "/f.zip"), row.size) << row.head;
    }
}
