/*
 * Runs pac::fetch_url against a local HTTP server and pac::decode_script_text on byte strings. A
 * network case registers routes on an HttpServer, builds the address with server.url and passes it
 * to the local fetch helper, which parses it and hands on the redirect allowance and options.
 * error_of then flattens the result to one string, so successes and failures are compared alike. A
 * route must be registered before the fetch that asks for it; the server's own record of requests
 * and connections is read afterwards.
 */
#include "core/pac/fetch.hpp"

#include "tests/support/http_server.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace pac = zorv_core::pac;
namespace url = zorv_core::url;
using namespace std::chrono_literals;
using zorv::test::HttpServer;
using zorv::test::ReceivedRequest;
using zorv::test::Reply;

namespace {

zorv::Expected<std::string> fetch(std::string const& address, std::uint8_t redirects = pac::MaxScriptRedirects,
                                  pac::FetchOptions const& options = {})
{
    auto parsed = url::parse(address);
    EXPECT_TRUE(parsed.has_value()) << address;
    return pac::fetch_url(*parsed, redirects, options);
}

// A body gets the prefix "ok: ", so an empty script reads as "ok: " and cannot be confused with an
// error text.
std::string error_of(zorv::Expected<std::string> const& result) { return result ? "ok: " + *result : result.error(); }

}  // namespace

TEST(PacFetch, sendsExactlyTheRequestLinesItPromises)
{
    HttpServer server;
    server.route("/dir/p.pac", [](auto const&) { return Reply::text(200, "script"); });
    EXPECT_EQ(error_of(fetch(server.url("/dir/p.pac?x=1#frag"))), "ok: script");
    auto requests = server.requests();
    // Stops the test on a wrong count, because requests[0] would not exist if nothing had arrived.
    ASSERT_EQ(requests.size(), 1u);
    auto const& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    // The query is sent but the fragment stays with the client. The route was registered without
    // the query, so the server matches on the path alone.
    EXPECT_EQ(r.target, "/dir/p.pac?x=1");
    EXPECT_EQ(r.version, "HTTP/1.1");
    // The whole list is compared, so an added header fails the test just as a missing one does.
    EXPECT_EQ(r.headers, (zorv::test::HeaderLines{{"host", server.authority()},
                                                  {"user-agent", "Zorv"},
                                                  {"accept", "*/*"},
                                                  {"accept-encoding", "identity"},
                                                  {"connection", "close"}}));
}

TEST(PacFetch, followsFiveRedirectsOnNewConnectionsAndRefusesTheSixth)
{
    HttpServer server;
    for (int i = 0; i < 6; ++i) {
        // i is captured by value because the handler runs after the loop has ended. Even steps
        // answer 302 and odd ones 303: /r0 sends 302 to /r1, /r1 sends 303 to /r2.
        server.route("/r" + std::to_string(i), [i](auto const&) {
            // Relative and absolute targets, in any header-name case.
            Reply reply = Reply::text(302 + (i % 2), "");
            reply.headers.clear();
            reply.header(i % 2 == 0 ? "LOCATION" : "location", "/r" + std::to_string(i + 1));
            return reply;
        });
    }
    server.route("/r6", [](auto const&) { return Reply::text(200, "end"); });
    // Starting at /r1, the routes /r1 to /r5 redirect five times and /r6 answers, which makes six
    // requests.
    EXPECT_EQ(error_of(fetch(server.url("/r1"))), "ok: end");
    // Checked before the next fetch, which opens connections of its own. Six requests on six
    // connections show that none was reused.
    EXPECT_EQ(server.connections_accepted(), 6u);
    // One step earlier there are six redirects to follow, one more than the default allowance.
    EXPECT_EQ(error_of(fetch(server.url("/r0"))), "too many redirects");
}

TEST(PacFetch, answersThatAreNotAScript)
{
    HttpServer server;
    server.route("/304", [](auto const&) { return Reply::text(304, ""); });
    server.route("/204", [](auto const&) { return Reply::text(204, ""); });
    server.route("/201", [](auto const&) { return Reply::text(201, "x"); });
    server.route("/ftp", [](auto const&) { return Reply::redirect(302, "ftp://h/p.pac"); });
    server.route("/bad", [](auto const&) { return Reply::redirect(302, "http://[x/"); });
    // The chunk size line carries an extension and the coding name is capitalised; only the four
    // data bytes may end up in the script.
    server.route("/chunks", [](auto const&) {
        Reply reply = Reply::text(200, "4;name=v\r\nabcd\r\n0\r\n\r\n");
        reply.header("Transfer-Encoding", "Chunked");
        reply.omit_content_length = true;
        return reply;
    });
    // The body has six bytes but the header announces three, so reading has to stop after "abc".
    server.route("/short", [](auto const&) {
        Reply reply = Reply::text(200, "abcdef");
        reply.header("content-length", "3");
        return reply;
    });
    struct Case {
        char const* path;
        char const* expected;
    };
    static constexpr std::array cases{
        Case{"/304", "redirect without Location"},
        Case{"/204", "PAC server answered HTTP 204"},
        Case{"/201", "PAC server answered HTTP 201"},
        Case{"/missing", "PAC server answered HTTP 404"},
        Case{"/ftp", "unsupported PAC URL scheme ftp"},
        Case{"/chunks", "ok: abcd"},
        Case{"/short", "ok: abc"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(error_of(fetch(server.url(c.path))), c.expected);
    }
    // Only the prefix is compared; what follows it describes why the target did not parse.
    EXPECT_TRUE(error_of(fetch(server.url("/bad"))).starts_with("bad redirect: "));
    // The .invalid domain is reserved and never resolves, so this reaches the name lookup failure
    // without a server. The resolver's wording differs between systems, hence the check for the
    // prefix and the host name only.
    auto const unknown = error_of(fetch("http://no-such-host.invalid/p.pac"));
    EXPECT_TRUE(unknown.starts_with("PAC download failed: ")) << unknown;
    EXPECT_NE(unknown.find("no-such-host.invalid"), std::string::npos) << unknown;
}

TEST(PacFetch, refusesScriptsOverEightMebibytes)
{
    HttpServer server;
    auto const limit = pac::MaxScriptBytes;
    // The limit is inclusive: exactly MaxScriptBytes is accepted, one byte more is refused.
    server.route("/exact", [&](auto const&) { return Reply::text(200, std::string(limit, 'a')); });
    server.route("/over", [&](auto const&) { return Reply::text(200, std::string(limit + 1, 'a')); });
    server.route("/endless", [](auto const&) {
        // 9 MiB without a length, then the connection stays open: reading stops at the cap.
        Reply reply;
        reply.body_resource = zorv::test::Resource::generated(9u << 20);
        reply.body_length = 9u << 20;
        reply.omit_content_length = true;
        // The stall begins after the last of the 9,437,184 bytes. A client that waited for the end
        // of the body would run into the silence limit and report that instead of the size.
        reply.stall_after = 9u << 20;
        return reply;
    });
    auto exact = fetch(server.url("/exact"));
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->size(), limit);
    EXPECT_EQ(error_of(fetch(server.url("/over"))), "PAC file is too large");
    EXPECT_EQ(error_of(fetch(server.url("/endless"))), "PAC file is too large");
}

TEST(PacFetch, aSilentServerTimesOut)
{
    HttpServer server;
    server.route("/slow", [](auto const&) {
        Reply reply = Reply::text(200, "late");
        reply.head_delay = 20s;
        return reply;
    });
    auto const began = std::chrono::steady_clock::now();
    auto result = fetch(server.url("/slow"), pac::MaxScriptRedirects, {.silence_limit = 200ms});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "PAC download failed: no data received for 200 ms");
    // Only the lower bound is checked, since a busy machine may take longer, while an earlier
    // return would mean the limit was not waited out.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
}

TEST(PacFetch, httpsChecksCertificatesAgainstTheTrustedAuthority)
{
    HttpServer server{{.tls = true}};
    server.route("/p.pac", [](auto const&) { return Reply::text(200, "secure"); });
    server.route("/empty", [](auto const&) { return Reply::text(204, ""); });
    // The relative target stays on https, so the second request needs the extra authority as well.
    server.route("/hop", [&](auto const&) { return Reply::redirect(301, "/p.pac"); });
    pac::FetchOptions const trusted{.extra_ca_pem = server.certificate_pem()};
    EXPECT_EQ(error_of(fetch(server.url("/p.pac"), 5, trusted)), "ok: secure");
    EXPECT_EQ(error_of(fetch(server.url("/hop"), 5, trusted)), "ok: secure");
    // Unlike plain http, a 204 over https is an empty script.
    EXPECT_EQ(error_of(fetch(server.url("/empty"), 5, trusted)), "ok: ");
    EXPECT_EQ(error_of(fetch(server.url("/missing"), 5, trusted)), "PAC server answered HTTP 404");
    // The default options lack the server's certificate, so the same address that worked above
    // must now fail.
    auto untrusted = fetch(server.url("/p.pac"));
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_TRUE(untrusted.error().starts_with("PAC download failed: ")) << untrusted.error();
}

TEST(PacFetch, decodesScriptTextByItsByteOrderMark)
{
    using namespace std::string_view_literals;
    struct Case {
        // A string_view with its length is needed because the UTF-16 cases contain zero bytes, at
        // which a plain C string would end.
        std::string_view bytes;
        std::string_view text;
    };
    // Some literals are split after a hex escape because a following "a" or "c" would be read as
    // another hex digit. In the big-endian case the units D83D and DE00 form one pair: 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8. Without a mark, the bytes E9 and 80
    // come out as in Windows-1252.
    static constexpr std::array cases{
        Case{"\xEF\xBB\xBF"
             "caf\xC3\xA9"sv,
             "caf\xC3\xA9"sv},
        Case{"plain"sv, "plain"sv},
        Case{"\xFF\xFE"
             "a\0\xE9\0"sv,
             "a\xC3\xA9"sv},
        Case{"\xFE\xFF\0a\xD8\x3D\xDE\x00"sv, "a\xF0\x9F\x98\x80"sv},
        Case{"\xFF\xFE\x00\xD8"
             "a\0"sv,
             "\xEF\xBF\xBD"
             "a"sv},  // a lone surrogate
        Case{"\xE9"sv, "\xC3\xA9"sv},
        Case{"\x80\x81"sv, "\xE2\x82\xAC\xC2\x81"sv},
        Case{"\xEF\xBB\xBF\xEF\xBB\xBF\xFF"sv, "\xEF\xBF\xBD"sv},  // a second mark, then bad UTF-8
    };
    for (auto const& c : cases) {
        EXPECT_EQ(pac::decode_script_text(c.bytes), c.text);
    }
}
