/*
 * Drives HttpSource against local test servers and checks what it accepts, how it classifies
 * failures and what it sends. A test fills a RequestData, builds a source from it and calls the
 * helpers open or fetch, which run one coroutine to its end and flatten the result into an
 * Outcome. The requests recorded by the server then show headers, methods and counts. A source
 * keeps state between calls, such as its validator, login and current address, so the order of
 * calls within a test matters. Parsers and the classification of transport errors are checked
 * directly, without a server.
 */
#include "core/http/source.hpp"

#include "core/http/headers.hpp"
#include "tests/support/async.hpp"
#include "tests/support/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace http = zorv_core::http;
namespace src = zorv_core::http_source;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = src::SourceError::Kind;
using zorv::test::HttpServer;
using zorv::test::ReceivedRequest;
using zorv::test::Reply;
using zorv::test::Resource;
using zorv::test::ServeOptions;

namespace {

// Proxy mode none makes requests go straight to the local test servers, whatever proxy the machine
// is set up with. create() has to succeed, as its result is dereferenced at once.
std::shared_ptr<http::Client const> direct_client()
{
    return *http::Client::create({.proxy = {.mode = http::ProxyConfig::Mode::none}});
}

// The least a source needs to make a request. Tests add the size, validator, login, cookies or
// redirected address afterwards, before handing the data to HttpSource.
src::RequestData data_for(std::string url)
{
    src::RequestData data;
    data.url = std::move(url);
    data.headers = http::request_headers("Zorv-Test/1", std::nullopt, {});
    data.client = direct_client();
    return data;
}

// The outcome of one operation, as text, so that a table row can name what it expects.
struct Outcome {
    // Says that the answer was accepted, not that the body arrived whole; a body that breaks
    // midway shows up in text.
    bool ok = false;
    // Has a meaning only when ok is false; on success it keeps its default.
    Kind kind = Kind::Retryable;
    std::string text;  // the error's text, or the body on success
};

// Joins the chunks of a body until an empty one, which marks the end. If a chunk fails, the bytes
// so far are returned with an error marker behind them, so a comparison with the expected body
// fails and shows how far it got.
asio::awaitable<std::string> drain(src::BodyStream& body)
{
    std::string out;
    for (;;) {
        // The limit applies to the wait for one chunk, not to the whole body.
        auto chunk = co_await body.next_chunk(5s);
        if (!chunk) co_return out + "<error: " + chunk.error().text() + ">";
        if (chunk->empty()) co_return out;
        out.append(chunk->data(), chunk->size());
    }
}

// Asks for one range and reads it to the end. The coroutine writes into outcome by reference and
// lives off a temporary lambda, so run_async has to finish it before returning; starting it
// detached would leave both dangling.
Outcome fetch(src::HttpSource& source, src::RangeSpec range)
{
    Outcome outcome;
    zorv::test::run_async([&]() -> asio::awaitable<void> {
        auto body = co_await source.fetch_range(range);
        if (!body) {
            outcome = {false, body.error().kind, body.error().text()};
            co_return;
        }
        outcome.ok = true;
        outcome.text = co_await drain(**body);
    }());
    return outcome;
}

// Does for HttpSource::open what fetch does for a range. When answer_out is given and the open
// succeeds, it also receives the size, range support and final address; on failure it is left
// untouched.
Outcome open(src::HttpSource& source, src::OpenAnswer* answer_out = nullptr)
{
    Outcome outcome;
    zorv::test::run_async([&]() -> asio::awaitable<void> {
        auto answer = co_await source.open();
        if (!answer) {
            outcome = {false, answer.error().kind, answer.error().text()};
            co_return;
        }
        outcome.ok = true;
        // The body must be read before the answer is moved out below, since the stream belongs to
        // that answer.
        outcome.text = co_await drain(*answer->body);
        if (answer_out) {
            *answer_out = std::move(*answer);
            // The stream is already read to its end and belongs to the run that is finishing, so
            // it is dropped here and the caller keeps plain values.
            answer_out->body.reset();
        }
    }());
    return outcome;
}

// Both ends are inclusive: closed(100, 199) means 100 bytes.
src::RangeSpec closed(std::uint64_t start, std::uint64_t end) { return {start, src::RangeSpec::End::closed, end}; }
// The 0 is a filler; with End::open the range runs to the end of the file.
src::RangeSpec open_from(std::uint64_t start) { return {start, src::RangeSpec::End::open, 0}; }

}  // namespace

// Plays the answers a server may give to a range request against what the download already knows.
// A wrong answer has to be refused before any of its bytes are handed out, since they would
// otherwise land at the wrong place in the file.
TEST(HttpSource, checksEveryRangedAnswerBeforeHandingOutBytes)
{
    // The last byte is number 999, which makes closed(0, 999) the whole file and open_from(1000) a
    // range just past its end.
    auto const file = Resource::generated(1000);
    struct Row {
        char const* name;
        ServeOptions serve;
        // The size the download learnt earlier; without it a source cannot tell a finished file
        // from one that shrank, as the two rows with 416 show.
        std::optional<std::uint64_t> expected_size;
        // The validator from an earlier answer, which must go out as If-Range. When it is "a" and
        // the server now has "b", the server sends the whole file with status 200.
        std::optional<std::string> stored_etag;
        src::RangeSpec range;
        bool ok;
        Kind kind;
        std::string text;  // for errors
    };
    // A 200 is acceptable when the range asked for is the whole file, as with closed(0, 999) or
    // open_from(0). For a middle part it is a refusal: NotResumable if the size still matches,
    // Changed if it does not, as with 999 expected and 1000 sent. Whether the server announces
    // range support then decides between the two Changed sentences. In the shifted row the part
    // asked for at 100 arrives labelled 100 + 7 = 107.
    Row const rows[] = {
        {"honest 206", {}, 1000, std::nullopt, closed(100, 199), true, {}, ""},
        {"200 for a range, no validator",
         {.ranges = false},
         1000,
         std::nullopt,
         closed(100, 199),
         false,
         Kind::NotResumable,
         "the server does not support resuming"},
        {"200 for a range, same file",
         {.ranges = false, .etag = "\"a\""},
         1000,
         "\"a\"",
         closed(100, 199),
         false,
         Kind::NotResumable,
         "the server does not support resuming"},
        {"200 for a range, other size, accepts ranges",
         {.etag = "\"b\""},
         999,
         "\"a\"",
         closed(100, 199),
         false,
         Kind::Changed,
         "the file was modified on the server"},
        {"200 for a range, other size",
         {.etag = "\"b\"", .accept_ranges_header = false},
         999,
         "\"a\"",
         closed(100, 199),
         false,
         Kind::Changed,
         "the server sent the whole file instead of the missing part"},
        {"200 for the whole file asked as a range",
         {.ranges = false},
         1000,
         std::nullopt,
         closed(0, 999),
         true,
         {},
         ""},
        {"200 for bytes=0-", {.ranges = false}, std::nullopt, std::nullopt, open_from(0), true, {}, ""},
        {"shifted Content-Range",
         {.shift_range = 7},
         1000,
         std::nullopt,
         closed(100, 199),
         false,
         Kind::Retryable,
         "server sent bytes from 107 instead of 100"},
        {"206 without Content-Range",
         {.omit_content_range = true},
         1000,
         std::nullopt,
         closed(100, 199),
         false,
         Kind::Retryable,
         "206 response without Content-Range"},
        // A Content-Range that names no bytes of any file is not taken as the size.
        {"206 whose total is 0",
         {.total_override = 0},
         std::nullopt,
         std::nullopt,
         closed(100, 199),
         false,
         Kind::Retryable,
         "206 response with an invalid Content-Range"},
        {"Content-Range ending before its start",
         {.content_range = "bytes 100-50/1000"},
         1000,
         std::nullopt,
         closed(100, 199),
         false,
         Kind::Retryable,
         "206 response with an invalid Content-Range"},
        {"size changed",
         {.total_override = 2000},
         1000,
         std::nullopt,
         closed(100, 199),
         false,
         Kind::Changed,
         "the file size changed on the server (1000 → 2000 bytes)"},
        {"416 at the end",
         {},
         1000,
         std::nullopt,
         open_from(1000),
         false,
         Kind::AlreadyComplete,
         "range already complete"},
        {"416 with unknown size",
         {},
         std::nullopt,
         std::nullopt,
         open_from(1000),
         false,
         Kind::Changed,
         "the server says the requested range does not exist (file got smaller?)"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh server for each row, so that the first recorded request belongs to this row.
        HttpServer server;
        server.route("/f", [&](ReceivedRequest const& r) { return zorv::test::serve_resource(r, file, row.serve); });
        auto data = data_for(server.url("/f"));
        data.size = row.expected_size;
        data.etag = row.stored_etag;
        src::HttpSource source{std::move(data)};
        auto outcome = fetch(source, row.range);
        EXPECT_EQ(outcome.ok, row.ok) << outcome.text;
        if (row.ok) {
            // An open range has no end of its own, so the last byte of the file stands in.
            // closed(100, 199) then compares 199 - 100 + 1 = 100 bytes, and open_from(0) all 1000.
            std::uint64_t const end =
                row.range.end_form == src::RangeSpec::End::closed ? row.range.end : file.size() - 1;
            // Compared inside EXPECT_TRUE, so that a failure does not print both bodies.
            EXPECT_TRUE(outcome.text == file.slice(row.range.start, end - row.range.start + 1));
        } else {
            EXPECT_EQ(outcome.kind, row.kind);
            EXPECT_EQ(outcome.text, row.text);
        }
        auto sent = server.requests().at(0);
        EXPECT_TRUE(sent.header("range").has_value());
        // Both sides are optional: a row without a stored tag demands that the header is absent,
        // not empty.
        EXPECT_EQ(sent.header("if-range"), row.stored_etag);
    }
}

// Covers answers to the opening request that carry no file. The status alone decides between
// trying again and giving up, and a Retry-After header turns a temporary refusal into a wait.
TEST(HttpSource, classifiesStatusAnswers)
{
    struct Row {
        Reply reply;
        Kind kind;
        std::string text;
        std::chrono::seconds wait;
    };
    // A wait is never announced as 0: "0" and a date in 2015 both come out as 1 s, which keeps a
    // server from causing an immediate retry. The same 503 without the header is merely Retryable.
    // 522 has no standard phrase, so its sentence ends after the number.
    Row const rows[] = {
        {Reply::retry_after("120"), Kind::RetryAfter, "HTTP 503 Service Unavailable (retry after 120 s)", 120s},
        {Reply::retry_after("0", 429), Kind::RetryAfter, "HTTP 429 Too Many Requests (retry after 1 s)", 1s},
        {Reply::retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), Kind::RetryAfter,
         "HTTP 503 Service Unavailable (retry after 1 s)", 1s},
        {Reply::text(503, ""), Kind::Retryable, "HTTP 503 Service Unavailable", 0s},
        {Reply::text(502, ""), Kind::Retryable, "HTTP 502 Bad Gateway", 0s},
        {Reply::text(522, ""), Kind::Retryable, "HTTP 522", 0s},
        {Reply::text(407, ""), Kind::Permanent,
         "HTTP 407 Proxy Authentication Required: the proxy needs a user name and password", 0s},
        {Reply::text(400, ""), Kind::Permanent, "HTTP 400 Bad Request", 0s},
        {Reply::text(404, ""), Kind::Permanent, "HTTP 404 Not Found", 0s},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        HttpServer server;
        server.route("/f", [&](auto const&) { return row.reply; });
        src::HttpSource source{data_for(server.url("/f"))};
        auto outcome = open(source);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.kind, row.kind);
        EXPECT_EQ(outcome.text, row.text);
    }
}

// Follows what open() learns from servers of different manners, then what a source sends once it
// has learnt it. The requests on this one server are numbered across the whole test, so a request
// inserted early on shifts the indexes used below.
TEST(HttpSource, opensTheFileAndLearnsItsSize)
{
    auto const file = Resource::generated(5000);
    HttpServer server;
    server.route("/ranges", [&](ReceivedRequest const& r) {
        return zorv::test::serve_resource(r, file,
                                          {.etag = "W/\"weak\"", .last_modified = "Wed, 21 Oct 2015 07:28:00 GMT"});
    });
    server.route("/plain",
                 [&](ReceivedRequest const& r) { return zorv::test::serve_resource(r, file, {.ranges = false}); });
    // Counts in the handler and is read by the test, hence atomic.
    std::atomic<int> asked{0};
    server.route("/empty", [&](ReceivedRequest const& r) {
        ++asked;
        return zorv::test::serve_resource(r, Resource::text(""), {});  // 416 for bytes=0-, then 200
    });
    server.route("/shifted",
                 [&](ReceivedRequest const& r) { return zorv::test::serve_resource(r, file, {.shift_range = 10}); });
    server.route("/zero-total",
                 [&](ReceivedRequest const& r) { return zorv::test::serve_resource(r, file, {.total_override = 0}); });

    src::HttpSource ranged{data_for(server.url("/ranges"))};
    src::OpenAnswer answer;
    // This answer is used again for update() below and is then overwritten by the later opens.
    auto outcome = open(ranged, &answer);
    EXPECT_TRUE(outcome.ok);
    EXPECT_TRUE(outcome.text == file.bytes());
    EXPECT_EQ(answer.size, 5000u);
    EXPECT_TRUE(answer.ranges);
    EXPECT_EQ(answer.final_url, server.url("/ranges"));
    // Opening asks for the whole file as a range, so that the status reveals whether the server
    // can resume.
    EXPECT_EQ(server.requests().at(0).header("range"), "bytes=0-");
    // Nothing has been learnt yet, so there is no validator to send.
    EXPECT_FALSE(server.requests().at(0).header("if-range"));

    // After update the weak tag is never sent; the date is.
    ranged.update(answer.size, answer);
    // This has to be the second request the server sees, because the next line looks it up by
    // index.
    EXPECT_TRUE(fetch(ranged, closed(10, 19)).ok);
    // If-Range needs a strong validator, and the weak tag W/"weak" is not one, so the
    // Last-Modified date takes its place.
    EXPECT_EQ(server.requests().at(1).header("if-range"), "Wed, 21 Oct 2015 07:28:00 GMT");

    src::HttpSource plain{data_for(server.url("/plain"))};
    EXPECT_TRUE(open(plain, &answer).ok);
    EXPECT_EQ(answer.size, 5000u);
    // A 200 in reply to the range still gives the size but shows that the download cannot be
    // resumed.
    EXPECT_FALSE(answer.ranges);

    src::HttpSource empty{data_for(server.url("/empty"))};
    EXPECT_TRUE(open(empty, &answer).ok);
    // An empty file has no byte 0, so the ranged request ends in 416 and open() must ask again
    // without a range.
    EXPECT_EQ(asked.load(), 2);
    // A known size of 0, which is not the same as an unknown size.
    EXPECT_EQ(answer.size, 0u);

    // A probe learns the same and leaves the body unread: its connection is closed.
    src::HttpSource probed{data_for(server.url("/ranges"))};
    zorv::test::run_async([&]() -> asio::awaitable<void> {
        auto probe = co_await src::send_probe_request(probed);
        // EXPECT with a check of its own, because the plain return inside ASSERT does not compile
        // in a coroutine.
        EXPECT_TRUE(probe.has_value());
        if (probe) {
            EXPECT_EQ(probe->size, 5000u);
            EXPECT_FALSE(probe->body);
        }
    }());

    src::HttpSource shifted{data_for(server.url("/shifted"))};
    // The opening request starts at 0, so an answer labelled as starting at 10 is refused, in
    // other words than fetch_range uses for the same trouble.
    auto refused = open(shifted);
    EXPECT_EQ(refused.kind, Kind::Retryable);
    EXPECT_EQ(refused.text, "server answered with a range starting at 10");

    // A 206 that calls the file empty while sending its bytes gives no size to plan with.
    src::HttpSource zero_total{data_for(server.url("/zero-total"))};
    auto nonsense = open(zero_total);
    EXPECT_FALSE(nonsense.ok);
    EXPECT_EQ(nonsense.kind, Kind::Retryable);
    EXPECT_EQ(nonsense.text, "206 response with an invalid Content-Range");
}

// Counts the requests a login costs. The first goes out without credentials; a 401 is answered
// once with the login, and a second refusal is final unless the server merely changed its nonce.
TEST(HttpSource, answersBasicAndDigestChallenges)
{
    auto const file = Resource::text("secret file");
    HttpServer server;
    server.route("/basic", [&](ReceivedRequest const& r) {
        if (!zorv::test::basic_authorized(r, "user", "pass")) return Reply::basic_challenge("files");
        return zorv::test::serve_resource(r, file);
    });
    server.route("/digest", [&](ReceivedRequest const& r) {
        if (!zorv::test::digest_authorized(r, "user", "pass", "files", "n1"))
            return Reply::digest_challenge("files", "n1", "SHA-256");
        return zorv::test::serve_resource(r, file);
    });
    // Each challenge carries a new nonce, so the answer to the last one is always out of date.
    // This checks that the source stops after a bounded number of tries.
    std::atomic<int> nonce{0};
    server.route("/always-new-nonce",
                 [&](auto const&) { return Reply::digest_challenge("files", "n" + std::to_string(++nonce)); });

    struct Row {
        char const* path;
        std::optional<std::string> user;
        std::string password;
        bool ok;
        std::string error;
        // Requests made by open() alone: 1 if there is no login to answer with, 2 for a challenge
        // and its answer, 3 where the new nonce earns one more try.
        std::size_t requests;
    };
    Row const rows[] = {
        {"/basic", "user", "pass", true, "", 2},
        {"/digest", "user", "pass", true, "", 2},
        {"/basic", "user", "wrong", false, "HTTP 401: the server rejected the user name or password", 2},
        {"/digest", "user", "wrong", false, "HTTP 401: the server rejected the user name or password", 2},
        {"/always-new-nonce", "user", "pass", false, "HTTP 401: the server rejected the user name or password", 3},
        {"/basic", std::nullopt, "", false,
         "HTTP 401: this download needs a login (add one in Properties or Options → Site Logins)", 1},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string{row.path} + " " + row.password);
        // The server is shared by all rows, so the record must be emptied for the counts and for
        // at(0) to refer to this row.
        server.clear_requests();
        auto data = data_for(server.url(row.path));
        data.user = row.user;
        data.password = row.password;
        src::HttpSource source{std::move(data)};
        auto outcome = open(source);
        EXPECT_EQ(outcome.ok, row.ok);
        if (row.ok) {
            // Only the opening body is compared; the range below, bytes 7 to 10, would be the word
            // "file".
            EXPECT_EQ(outcome.text, "secret file");
            // Later requests of the download carry the login from the start.
            EXPECT_TRUE(fetch(source, closed(7, 10)).ok);
            EXPECT_EQ(server.requests().back().header("authorization").has_value(), true);
            // The ranged request adds exactly one, for example 2 + 1 = 3. Another 401 round would
            // add two.
            EXPECT_EQ(server.request_count(), row.requests + 1);
        } else {
            EXPECT_EQ(outcome.text, row.error);
            EXPECT_EQ(server.request_count(), row.requests);
        }
        EXPECT_FALSE(server.requests().at(0).header("authorization"));  // nothing before the server asks
    }
}

// Two servers stand for two origins. The first download is redirected at once and then challenged
// by the other server; the second logs in at its own server first and is redirected afterwards,
// when the source already holds an accepted login.
TEST(HttpSource, loginAndCookiesNeverFollowARedirectToAnotherOrigin)
{
    HttpServer own;
    HttpServer other;
    own.route("/file", [&](auto const&) { return Reply::redirect(302, other.url("/file")); });
    other.route("/file", [](auto const&) { return Reply::basic_challenge("elsewhere"); });
    own.route("/local", [&](ReceivedRequest const& r) {
        if (!zorv::test::basic_authorized(r, "user", "pass")) return Reply::basic_challenge("here");
        return Reply::redirect(302, other.url("/plain"));
    });
    other.route("/plain", [](auto const&) { return Reply::text(200, "public"); });

    auto data = data_for(own.url("/file"));
    data.user = "user";
    data.password = "pass";
    data.cookies = "sid=secret";
    // Built from a copy, since data gets another address below and serves for a second source.
    src::HttpSource source{data};
    auto outcome = open(source);
    // The sentence is the one for a missing login, not for a rejected one: at the other origin the
    // source behaves as if it had none.
    EXPECT_EQ(outcome.text, "HTTP 401: this download needs a login (add one in Properties or Options → Site Logins)");

    data.url = own.url("/local");
    src::HttpSource local{data};
    // The login is used at its own server, since the redirect to this text comes only after a
    // correct answer there.
    EXPECT_EQ(open(local).text, "public");

    EXPECT_EQ(own.requests().at(0).header("cookie"), "sid=secret");
    for (auto const& request : other.requests()) {
        SCOPED_TRACE(request.target);
        EXPECT_FALSE(request.header("cookie"));
        EXPECT_FALSE(request.header("authorization"));
    }
    EXPECT_EQ(other.request_count(), 2u);  // the 401 there was not answered with the login
}

// The credentials among the download's own lines (a browser hands over its Authorization and
// the like) go only to the download's origin, as the login and the cookies do: another host that
// a redirect leads to, or that a resumed download goes to at once, gets none of them, and still
// gets every other line.
TEST(HttpSource, credentialLinesOfTheDownloadStayWithItsOrigin)
{
    auto const file = Resource::generated(100);
    HttpServer own;
    // Another loopback address, so that the host itself is different and not just the port.
    HttpServer other{{.host = "127.0.0.2"}};
    own.route("/file", [&](auto const&) { return Reply::redirect(302, other.url("/file")); });
    other.route("/file", [&](ReceivedRequest const& r) { return zorv::test::serve_resource(r, file); });

    struct Case {
        char const* name;
        bool resumed;  // the request goes to the redirected address at once
    };
    for (auto const& c : {Case{"redirected", false}, Case{"resumed at the redirected address", true}}) {
        SCOPED_TRACE(c.name);
        own.clear_requests();
        other.clear_requests();
        auto data = data_for(own.url("/file"));
        // Replaces the headers that data_for filled in. Cookies are set apart on the next
        // statement, because request_headers drops a Cookie line.
        data.headers = http::request_headers(
            "Zorv-Test/1", "https://page.example/",
            {{"Authorization", "Bearer TOKEN"}, {"Proxy-Authorization", "Basic PROXY"}, {"X-Kept", "1"}});
        data.cookies = "sid=secret";
        // Puts the source in the state of a download continued later: the redirected address is
        // known, so the first server is not asked again.
        if (c.resumed) {
            data.final_url = other.url("/file");
            data.size = 100;
        }
        src::HttpSource source{data};
        auto const outcome = c.resumed ? fetch(source, closed(0, 99)) : open(source);
        ASSERT_TRUE(outcome.ok) << outcome.text;
        EXPECT_EQ(outcome.text, file.bytes());

        // In the resumed case the first server receives nothing, so at(0) would throw there.
        if (!c.resumed) {
            auto const first = own.requests().at(0);
            EXPECT_EQ(first.header("authorization"), "Bearer TOKEN");
            EXPECT_EQ(first.header("proxy-authorization"), "Basic PROXY");
            EXPECT_EQ(first.header("cookie"), "sid=secret");
        }
        // ASSERT guards the lookup below, and the count shows that the other server was asked
        // once, with no repeat that carried credentials.
        ASSERT_EQ(other.request_count(), 1u);
        auto const elsewhere = other.requests().at(0);
        EXPECT_FALSE(elsewhere.header("authorization"));
        EXPECT_FALSE(elsewhere.header("proxy-authorization"));
        EXPECT_FALSE(elsewhere.header("cookie"));
        EXPECT_EQ(elsewhere.header("x-kept"), "1");
        // The referrer and the agent are not credentials, so they must survive the change of host.
        EXPECT_EQ(elsewhere.header("referer"), "https://page.example/");
        EXPECT_EQ(elsewhere.header("user-agent"), "Zorv-Test/1");
    }
}

// A redirected address may expire while the original still works. A 404 there is therefore
// Retryable, unlike the Permanent 404 of an ordinary address, and the source itself moves back to
// the original address.
TEST(HttpSource, fallsBackOnceFromARedirectedAddressThatDisappeared)
{
    auto const file = Resource::generated(100);
    HttpServer origin;
    HttpServer mirror;
    origin.route("/f", [&](ReceivedRequest const& r) { return zorv::test::serve_resource(r, file); });
    mirror.route("/gone", [](auto const&) { return Reply::not_found(); });
    auto data = data_for(origin.url("/f"));
    data.final_url = mirror.url("/gone");
    data.size = 100;
    src::HttpSource source{data};
    // This call fails on purpose. It does not try the original address itself but prepares the
    // source for the next call.
    auto first = fetch(source, closed(0, 49));
    EXPECT_EQ(first.kind, Kind::Retryable);
    EXPECT_EQ(first.text, "HTTP 404 Not Found on the redirected address, trying the original one");
    // Proves that the switch has already happened when the error is returned, so a caller only
    // needs to repeat the request.
    EXPECT_EQ(source.current_url(), origin.url("/f"));
    EXPECT_TRUE(fetch(source, closed(50, 99)).ok);
    // Replaces the handler while the source lives on. Now the original address fails too, and with
    // nothing left to fall back to the sentence is the plain 404.
    origin.route("/f", [](auto const&) { return Reply::not_found(); });
    EXPECT_EQ(fetch(source, closed(50, 99)).text, "HTTP 404 Not Found");
}

// The form data belong to the address the user gave. After the 303 the redirect target must be
// fetched with GET, which the server shows by sending the method back as the body.
TEST(HttpSource, postsOnlyToTheDownloadsOwnAddress)
{
    HttpServer server;
    // The target is a path without a host, so it also has to be resolved against the address of
    // the form.
    server.route("/form", [&](auto const&) { return Reply::redirect(303, "/result"); });
    server.route("/result", [](ReceivedRequest const& r) { return Reply::text(200, r.method); });
    auto data = data_for(server.url("/form"));
    data.post_data = "a=1";
    src::HttpSource source{data};
    EXPECT_EQ(open(source).text, "GET");
    auto requests = server.requests();
    EXPECT_EQ(requests.at(0).method, "POST");
    EXPECT_EQ(requests.at(0).body, "a=1");
    EXPECT_EQ(requests.at(0).header("content-type"), "application/x-www-form-urlencoded");
}

// Calls the header parsers directly with odd spellings and hostile numbers. A refused value must
// come back empty instead of as a guess, since sizes and waits are planned from it.
TEST(HttpSource, readsHeaderValues)
{
    struct RangeRow {
        char const* text;
        std::optional<src::ContentRange> expected;
    };
    // The unit, the equals sign and plus signs are read leniently, but the numbers must make sense
    // together. Positions are inclusive and start at 0, so within a size of 10 the last valid one
    // is 9: 9-9/10 passes and 0-10/10 does not. A star leaves the size unknown, and then only the
    // order of start and end can be checked.
    RangeRow const ranges[] = {
        {"bytes 0-99/100", src::ContentRange{0, 99, 100}},
        {"bytes=5-9/*", src::ContentRange{5, 9, std::nullopt}},
        {"  bytes =  +1-+2/+3 ", src::ContentRange{1, 2, 3}},
        {"1-2/3", src::ContentRange{1, 2, 3}},
        {"=1-2/3", src::ContentRange{1, 2, 3}},
        {"bytes", std::nullopt},
        {"bytes */100", std::nullopt},
        {"bytes 1-2", std::nullopt},
        {"bytes a-2/3", std::nullopt},
        {"bytes 0-0/0", std::nullopt},    // nothing lies within an empty file
        {"bytes 5-4/10", std::nullopt},   // ends before it starts
        {"bytes 0-10/10", std::nullopt},  // reaches past the size it names
        {"bytes 9-9/10", src::ContentRange{9, 9, 10}},
        {"bytes 9-3/*", std::nullopt},
    };
    for (auto const& [text, expected] : ranges) {
        SCOPED_TRACE(text);
        EXPECT_EQ(src::parse_content_range(text), expected);
    }

    // A fixed clock, from which the waits of the date rows are counted.
    auto const now =
        std::chrono::system_clock::time_point{std::chrono::seconds{1445412480}};  // Wed, 21 Oct 2015 07:28:00 GMT
    struct WaitRow {
        char const* text;
        std::optional<std::uint32_t> expected;
    };
    // Waits are capped at an hour: 99999 gives 3600, and 09:28 lies 7200 seconds ahead but gives
    // 3600 as well. Zones count: 09:29:00 +0200 is 07:29:00 GMT, 60 seconds after now. A past date
    // gives 0 here; the minimum of 1 s seen in the status sentences is not part of this parser.
    WaitRow const waits[] = {
        {"120", 120u},
        {" +5 ", 5u},
        {"99999", 3600u},
        {"Wed, 21 Oct 2015 08:28:00 GMT", 3600u},
        {"Wed, 21 Oct 2015 09:28:00 GMT", 3600u},
        {"21 Oct 2015 07:30:00 +0000", 120u},
        {"Wed, 21 Oct 2015 09:29:00 +0200", 60u},
        {"Tue, 20 Oct 2015 07:28:00 GMT", 0u},
        {"soon", std::nullopt},
        {"-5", std::nullopt},
        {"Mon, 29 Feb 2016 07:28:00 GMT", 3600u},  // a leap day is a date
        // Hostile dates: each field out of its range makes the text no date at all.
        {"Wed, 21 Oct 99999999999999999 07:28:00 GMT", std::nullopt},  // overflowed the day count
        {"Wed, 21 Oct 10000 07:28:00 GMT", std::nullopt},
        {"Wed, 21 Oct 0000 07:28:00 GMT", std::nullopt},
        {"Wed, 99 Oct 2015 07:28:00 GMT", std::nullopt},
        {"Thu, 31 Apr 2015 07:28:00 GMT", std::nullopt},
        {"Sun, 29 Feb 2015 07:28:00 GMT", std::nullopt},
        {"Wed, 21 13 2015 07:28:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 07:60:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:61 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 +0260", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 +99999", std::nullopt},
    };
    for (auto const& [text, expected] : waits) {
        SCOPED_TRACE(text);
        EXPECT_EQ(src::parse_retry_after(text, now), expected);
    }

    EXPECT_EQ(src::status_error(503), "HTTP 503 Service Unavailable");
    EXPECT_EQ(src::status_error(299), "HTTP 299");
    EXPECT_EQ(src::status_error(42), "HTTP 42");
    // A strong tag is preferred, a weak one gives way to the date, and with neither there is no
    // header to send.
    EXPECT_EQ(src::if_range_value("W/\"x\"", "date"), "date");
    EXPECT_EQ(src::if_range_value("\"x\"", "date"), "\"x\"");
    EXPECT_EQ(src::if_range_value("", std::nullopt), std::nullopt);
}

// Maps the failures of the client, where no usable answer arrived, to the kinds a download acts
// on. Certificate, redirect and address problems would recur on a retry and are Permanent;
// connection failures, timeouts and aborted transfers are Retryable.
TEST(HttpSource, classifiesTransportErrors)
{
    // Plain rows (the error is made in the loop): g++ 12 at -O3 wrongly warns that the strings of
    // an array of aggregates holding std::string may be used uninitialized.
    struct Row {
        http::ErrorKind error_kind;
        char const* message;
        Kind kind;
        char const* text;
    };
    // Two kinds get words of their own around the message: the certificate problem gains a hint at
    // the option, and the redirect limit a prefix. The others pass the message through unchanged.
    Row const rows[] = {
        {http::ErrorKind::tls_certificate, "SSL peer certificate or SSH remote key was not OK", Kind::Permanent,
         "TLS certificate problem: SSL peer certificate or SSH remote key was not OK. (Options → Downloads → \"Ignore "
         "certificate errors\" skips this check.)"},
        {http::ErrorKind::too_many_redirects, "Maximum (15) redirects followed", Kind::Permanent,
         "too many redirects: Maximum (15) redirects followed"},
        {http::ErrorKind::bad_redirect, "redirect to \"ftp://x/\" refused: URL scheme is not allowed", Kind::Permanent,
         "redirect to \"ftp://x/\" refused: URL scheme is not allowed"},
        {http::ErrorKind::build_request, "invalid URL: x", Kind::Permanent, "invalid URL: x"},
        {http::ErrorKind::transport, "Couldn't connect to server", Kind::Retryable, "Couldn't connect to server"},
        {http::ErrorKind::timed_out, "Timeout was reached", Kind::Retryable, "Timeout was reached"},
        // The kind decides, never the words: a host name is not a certificate problem, and a
        // redirect that cannot be read is not a long chain.
        {http::ErrorKind::transport, "Could not resolve host: certificates.example.org", Kind::Retryable,
         "Could not resolve host: certificates.example.org"},
        {http::ErrorKind::bad_redirect, "cannot follow the redirect to \"::\"", Kind::Permanent,
         "cannot follow the redirect to \"::\""},
        {http::ErrorKind::cancelled, "the transfer was aborted", Kind::Retryable, "the transfer was aborted"},
    };
    for (auto const& [error_kind, message, kind, text] : rows) {
        SCOPED_TRACE(text);
        auto classified = src::classify_error(http::Error{error_kind, message});
        EXPECT_EQ(classified.kind, kind);
        EXPECT_EQ(classified.text(), text);
    }
}

// A body can fail in two ways after a good start: the server falls silent, or the connection ends
// early. Both must surface as a Retryable error, never as a normal end, or a cut file would pass
// for a complete one.
TEST(HttpSource, aStalledBodyIsRetryableAndADroppedOneToo)
{
    // Much larger than the 1000 bytes sent before the fault, so the body cannot be complete by
    // then.
    auto const file = Resource::generated(50000);
    HttpServer server;
    server.route("/stall", [&](ReceivedRequest const& r) {
        Reply reply = zorv::test::serve_resource(r, file);
        reply.stall_after = 1000;
        return reply;
    });
    server.route("/drop", [&](ReceivedRequest const& r) {
        Reply reply = zorv::test::serve_resource(r, file);
        reply.drop_after = 1000;
        return reply;
    });
    for (char const* path : {"/stall", "/drop"}) {
        SCOPED_TRACE(path);
        src::HttpSource source{data_for(server.url(path))};
        zorv::test::run_async([&]() -> asio::awaitable<void> {
            auto body = co_await source.fetch_range(open_from(0));
            EXPECT_TRUE(body.has_value());
            if (!body) co_return;
            std::size_t received = 0;
            for (;;) {
                // Short, because the stalled case has to wait this time out in full before it can
                // fail.
                auto chunk = co_await (*body)->next_chunk(300ms);
                if (!chunk) {
                    EXPECT_EQ(chunk.error().kind, Kind::Retryable);
                    // The wording is fixed only for the stall, which the source detects through
                    // its own time limit; for the dropped connection the kind is what counts.
                    if (std::string{path} == "/stall") {
                        EXPECT_EQ(chunk.error().text(), "connection timed out (no data received)");
                    }
                    break;
                }
                // An empty chunk would announce a complete body, which is wrong for both paths.
                // The break below then keeps the loop from asking on after the end.
                EXPECT_FALSE(chunk->empty());
                if (chunk->empty()) break;
                received += chunk->size();
            }
            // The bytes before the fault must all have been handed out, so that a retry can go on
            // from 1000 instead of starting over.
            EXPECT_EQ(received, 1000u);
        }());
    }
}
