/*
 * Checks link parsing against a table of addresses with no network involved, then checks resolving
 * by driving the real client against canned replies. In the network tests a link is parsed with
 * "localhost" as the service's domain, and its apiBase steers the client to the local server's
 * port. The route handlers return whatever pair of replies was last set, shared under a mutex. A
 * test therefore sets the replies before it resolves, and one that resolves several times clears
 * the recorded requests in between so that each count belongs to one call.
 */
#include "core/http/wetransfer.hpp"

#include "core/http/auth.hpp"
#include "tests/support/async.hpp"
#include "tests/support/http_server.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace wt = zorv_core::wetransfer;
namespace http = zorv_core::http;
namespace json = zorv_core::json;
namespace asio = boost::asio;
using zorv::test::HttpServer;
using zorv::test::ReceivedRequest;
using zorv::test::Reply;

namespace {

// URL-safe base64 without padding, as the service's pages write the `id` parameter.
std::string url_safe_base64(std::string_view bytes)
{
    // Padding depends on the length: one byte left over after groups of three gives two '=' and
    // two bytes give one, while "[1]" is exactly three bytes and becomes "WzFd" with none.
    auto text = http::base64(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    // A bare '+' in a query can be decoded as a space, which would corrupt the parameter.
    for (auto& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

}  // namespace

TEST(TransferLink, recognisesTheServiceLinksOnly)
{
    // Only the length can fail this identifier, since the accepted "abc123" also contains the
    // letter.
    std::string const long_id(129, 'a');
    struct Row {
        char const* name;
        std::string address;
        std::optional<wt::TransferLink> link;
    };
    wt::TransferLink three{.api_base = "https://wetransfer.com/api/v4", .transfer_id = "abc123", .secret = "f00d"};
    // Any other sub-domain stays in api_base, and the extra path piece between the identifier and
    // the secret becomes the recipient.
    auto four = three;
    four.api_base = "https://eu.wetransfer.com/api/v4";
    four.recipient_id = "r_1";
    // Expected from the JSON object below: blanks around the identifier are trimmed, both slashes
    // ending apiBase go, the number 5 among the file ids is skipped, an e2eeKey sets the encrypted
    // flag, and a blank password counts as not given.
    auto bartender = three;
    bartender.api_base = "https://api.wetransfer.com/v9";
    bartender.file_ids = {"one", "two"};
    bartender.intent = "single_file";
    bartender.access_token = "tok";
    bartender.encrypted = true;
    // An apiBase that is only a path is joined to the link's own host. The last of two secrets
    // wins, so "f00d" replaces "old", and "x,%20,y,," yields just x and y because blank items are
    // dropped.
    auto by_path = three;
    by_path.api_base = "https://wetransfer.com/custom/api";
    by_path.file_ids = {"x", "y"};

    auto const object = json::dump(json::Value{{"transferId", " abc123 "},
                                               {"secret", "f00d"},
                                               {"apiBase", "https://api.wetransfer.com/v9//"},
                                               {"fileIds", json::Value::array({"one", 5, "two"})},
                                               {"intent", "single_file"},
                                               {"accessToken", "tok"},
                                               {"e2eeKey", "k"},
                                               {"password", "  "}});
    // An empty optional means the address is not recognised at all. A bad part refuses the whole
    // link: an apiBase on a foreign host does not fall back to the default one, since the secret
    // would be sent there.
    Row const rows[] = {
        {"three pieces", "https://www.wetransfer.com/downloads/abc123/f00d", three},
        {"trailing and doubled slashes", " https://wetransfer.com//downloads/abc123/f00d/ ", three},
        {"four pieces on a sub-domain", "https://eu.wetransfer.com/downloads/abc123/r_1/f00d", four},
        {"http is not the service", "http://wetransfer.com/downloads/abc123/f00d", std::nullopt},
        {"a host that only ends like the domain", "https://notwetransfer.com/downloads/abc123/f00d", std::nullopt},
        {"five pieces", "https://wetransfer.com/downloads/abc123/r/f00d/x", std::nullopt},
        {"pieces compare with their case", "https://wetransfer.com/Downloads/abc123/f00d", std::nullopt},
        {"identifier of 129 characters", "https://wetransfer.com/downloads/" + long_id + "/f00d", std::nullopt},
        {"identifier with a dot", "https://wetransfer.com/downloads/abc.123/f00d", std::nullopt},
        {"parameters in base64 JSON", "https://wetransfer.com/download/local-bartender?id=" + url_safe_base64(object),
         bartender},
        {"base64 of an array", "https://wetransfer.com/download/local-bartender?id=" + url_safe_base64("[1]"),
         std::nullopt},
        {"parameters in the query, a path as apiBase, a comma list with blanks",
         "https://wetransfer.com/download/local-bartender?transferId=abc123&secret=old&secret=f00d"
         "&apiBase=/custom/api&fileIds=x,%20,y,,",
         by_path},
        {"apiBase on another host",
         "https://wetransfer.com/download/local-bartender?transferId=abc123&secret=f00d&apiBase=https://evil.test/",
         std::nullopt},
        {"no secret", "https://wetransfer.com/download/local-bartender?transferId=abc123", std::nullopt},
    };
    for (auto const& row : rows) {
        // Names the row in a failure message; the check below does not stop the loop, so one run
        // reports every failing row.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(wt::parse_link(row.address), row.link);
    }
}

// The service's interface played by a loopback TLS server on "localhost"; the link carries the
// server's port in its apiBase.
class TransferServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (char const* endpoint : {"waybill", "download"}) {
            // The endpoint pointer is captured by value because the loop variable is gone when a
            // request arrives; it points at a string literal, which outlives the handler.
            server_.route(std::string{"/api/v4/transfers/T1/"} + endpoint, [this, endpoint](ReceivedRequest const&) {
                std::lock_guard lock{mutex_};
                // The return copies the reply before the lock is released, so a later change of
                // the members cannot touch a reply already being sent.
                return std::string_view{endpoint} == "waybill" ? waybill_ : download_;
            });
        }
        // The local server's certificate is not verified, and proxy mode none makes the client
        // connect to loopback directly.
        client_ = *http::Client::create({.verify_tls = false, .proxy = {.mode = http::ProxyConfig::Mode::none}});
    }

    // The address already has a query, so extra must start with '&'.
    wt::TransferLink link(std::string extra = "")
    {
        auto address = "https://localhost/download/local-bartender?transferId=T1&secret=S1&apiBase=https://localhost:" +
                       std::to_string(server_.port()) + "/api/v4" + extra;
        auto parsed = wt::parse_link(address, "localhost");
        // A helper that returns a value cannot use ASSERT, so a failed parse is recorded here and
        // an empty link is returned.
        EXPECT_TRUE(parsed) << address;
        return parsed.value_or(wt::TransferLink{});
    }

    zorv::Expected<wt::ResolvedTransfer> resolve(wt::TransferLink const& link)
    {
        // Starts as an error, so a coroutine that never assigns a result shows up as a failure.
        zorv::Expected<wt::ResolvedTransfer> out = zorv::unexpected(std::string{"not run"});
        // The captures live in the lambda object, not in the coroutine's frame. That temporary
        // lasts until the end of this statement, so the coroutine has to finish inside run_async.
        zorv::test::run_async([&]() -> asio::awaitable<void> { out = co_await wt::resolve(client_, link); }());
        return out;
    }

    // Both replies change under one lock. With the default second reply, a test that expects the
    // waybill to suffice fails if the result depends on the download endpoint.
    void answer(Reply waybill, Reply download = Reply::not_found())
    {
        std::lock_guard lock{mutex_};
        waybill_ = std::move(waybill);
        download_ = std::move(download);
    }

    HttpServer server_{{.tls = true}};
    std::shared_ptr<http::Client const> client_;
    std::mutex mutex_;
    Reply waybill_;
    Reply download_;
};

TEST_F(TransferServiceTest, resolvesFromTheWaybillOrTheDownloadEndpoint)
{
    auto json_reply = [](int status, std::string body) {
        return Reply::text(status, std::move(body)).header("content-type", "application/json");
    };
    // A row gives either resolved or error; the error text is compared only when resolved is
    // empty.
    struct Row {
        char const* name;
        Reply waybill;
        Reply download;
        std::optional<wt::ResolvedTransfer> resolved;
        std::string error;
        // One request means the waybill settled the matter, as a link or as a refusal; two mean
        // the download endpoint was asked as well.
        std::size_t requests;
    };
    // A size of -1 or 1.5 is dropped while the link is kept, and a missing file name becomes
    // "WeTransfer". When the waybill has no single usable web address, the second endpoint
    // supplies the link but the name still comes from the waybill. A refusal ends the attempt at
    // once, quoting a string error member if there is one and the HTTP status otherwise.
    Row const rows[] = {
        {"one segment with its size",
         json_reply(200, R"({"filename":"  pics.zip ","segments":[{"url":"https://dl/x","size":5}]})"),
         Reply::not_found(), wt::ResolvedTransfer{"https://dl/x", "pics.zip", 5}, "", 1},
        {"negative size", json_reply(200, R"({"segments":[{"url":"https://dl/x","size":-1}]})"), Reply::not_found(),
         wt::ResolvedTransfer{"https://dl/x", "WeTransfer", std::nullopt}, "", 1},
        {"fractional size", json_reply(200, R"({"segments":[{"url":"https://dl/x","size":1.5}]})"), Reply::not_found(),
         wt::ResolvedTransfer{"https://dl/x", "WeTransfer", std::nullopt}, "", 1},
        {"two segments ask the download endpoint",
         json_reply(200, R"({"filename":"a.bin","segments":[{"url":"https://dl/1"},{"url":"https://dl/2"}]})"),
         json_reply(200, R"({"direct_link":"https://dl/direct"})"),
         wt::ResolvedTransfer{"https://dl/direct", "a.bin", std::nullopt}, "", 2},
        {"no link anywhere", json_reply(200, "{}"), json_reply(200, R"({"direct_link":7})"), std::nullopt,
         "WeTransfer did not give a download link", 2},
        {"addresses other than web ones are no links",
         json_reply(200, R"({"filename":"a.bin","segments":[{"url":"file:///etc/passwd"}]})"),
         json_reply(200, R"({"direct_link":"https://dl/direct"})"),
         wt::ResolvedTransfer{"https://dl/direct", "a.bin", std::nullopt}, "", 2},
        {"an empty or relative direct link", json_reply(200, R"({"segments":[{"url":""}]})"),
         json_reply(200, R"({"direct_link":"/relative"})"), std::nullopt, "WeTransfer did not give a download link", 2},
        {"gone", Reply::not_found(), Reply::not_found(), std::nullopt,
         "This transfer is no longer on WeTransfer (it expired or was deleted)", 1},
        {"refusal with an error member", json_reply(403, R"({"error":"password required","message":3})"),
         Reply::not_found(), std::nullopt, "WeTransfer refused the download: password required", 1},
        {"refusal without JSON", Reply::text(500, "<html>"), Reply::not_found(), std::nullopt,
         "WeTransfer refused the download: HTTP 500 Internal Server Error", 1},
        {"status without a phrase", Reply::text(599, ""), Reply::not_found(), std::nullopt,
         "WeTransfer refused the download: HTTP 599 <unknown status code>", 1},
    };
    auto const plain = link();
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this the count would add up over the rows.
        server_.clear_requests();
        answer(row.waybill, row.download);
        auto resolved = resolve(plain);
        if (row.resolved) {
            // Stops before an error is dereferenced as a value, which also skips the remaining
            // rows.
            ASSERT_TRUE(resolved) << resolved.error();
            EXPECT_EQ(*resolved, *row.resolved);
        } else {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error(), row.error);
        }
        EXPECT_EQ(server_.request_count(), row.requests);
    }
}

TEST_F(TransferServiceTest, sendsTheLinksFieldsOnlyToTheService)
{
    answer(Reply::text(200, R"({"segments":[{"url":"https://dl/x"}]})"));
    // The "%20f1" item decodes to a leading blank, which must be gone from the body.
    auto const full = link(
        "&recipientId=R9&fileIds=%20f1,f2&password=pw&accessToken=tok&orderAccessToken=ord"
        "&localStorageId=ls&currentTeamId=team&domainUserId=du");
    ASSERT_TRUE(resolve(full));
    auto const requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    // Compared as text, so the alphabetical key order matters too. The link's secret travels as
    // security_hash, and intent is "entire_transfer" because the link names none.
    EXPECT_EQ(request.body,
              R"({"domain_user_id":"du","file_ids":["f1","f2"],"intent":"entire_transfer","password":"pw",)"
              R"("recipient_id":"R9","security_hash":"S1"})");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("user-agent"), "Mozilla/5.0 (compatible; Zorv)");
    EXPECT_EQ(request.header("authorization"), "Bearer tok");
    EXPECT_EQ(request.header("x-order-auth"), "ord");
    EXPECT_EQ(request.header("x-local-storage-id"), "ls");
    EXPECT_EQ(request.header("x-current-team"), "team");

    server_.clear_requests();
    // The one-segment reply is still set, so a request would succeed; the zero count shows that
    // the refusal comes before anything is sent.
    auto encrypted = link("&e2eeKey=secret");
    EXPECT_TRUE(encrypted.encrypted);
    auto refused = resolve(encrypted);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("This transfer is end-to-end encrypted")) << refused.error();
    EXPECT_EQ(server_.request_count(), 0u);

    server_.clear_requests();
    // The status is 200, yet a body cut short is reported as no answer, apart from the refusal and
    // missing-link messages.
    auto broken = Reply::text(200, R"({"segments":[]})");
    broken.drop_after = 3;  // the body ends before its length
    answer(broken);
    auto dropped = resolve(link());
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().starts_with("WeTransfer did not answer: ")) << dropped.error();
}
