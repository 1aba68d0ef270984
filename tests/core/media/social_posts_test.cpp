/*
 * Checks how a social post is recognised from its address, how its photo addresses are rewritten
 * to ask for the original size, how photos are collected from the post's JSON, how the request
 * token is derived, and how the JSON is fetched. All but the last are plain calls run over tables
 * of rows, where SCOPED_TRACE names the failing row. The fetch tests share a fixture that holds a
 * loopback server and a client: a test first sets the server's answer, then fetches, then looks at
 * the result or at the recorded request. The pieces meet there, since fetched JSON goes on into
 * post_media and post_token supplies the token expected in the query.
 */
#include "core/media/social_posts.hpp"

#include "core/base/json_value.hpp"
#include "core/http/client.hpp"
#include "tests/support/async.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/programs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace social_posts = zorv_core::media::social_posts;
namespace http = zorv_core::http;
namespace json = zorv_core::json;
namespace asio = boost::asio;
using zorv::test::HttpServer;
using zorv::test::ReceivedRequest;
using zorv::test::Reply;

TEST(PostAddress, namesThePostAndItsPhotoOnTheSiteOnly)
{
    struct Row {
        char const* address;
        // Two levels of absence: an empty optional means the address is no post at all, while a
        // PostRef with an empty second field is a post without a usable photo number. A bad photo
        // number therefore never costs the post its id.
        std::optional<social_posts::PostRef> post;
    };
    Row const rows[] = {
        {"https://x.com/someone/status/1234", social_posts::PostRef{"1234", std::nullopt}},
        {"https://mobile.twitter.com/someone/status/1234", social_posts::PostRef{"1234", std::nullopt}},
        {"https://mobile.x.com/someone/status/1234/photo/2", social_posts::PostRef{"1234", 2}},
        {"https://www.mobile.x.com/a/statuses/77?s=20", social_posts::PostRef{"77", std::nullopt}},
        {"HTTPS://WWW.WWW.X.COM//a//status//9//photo//+3", social_posts::PostRef{"9", 3}},
        {"http://x.com/i/web/status/5", social_posts::PostRef{"5", std::nullopt}},
        // The photo number: 0, a sign other than one "+", a letter or more than 64 bits name none.
        {"https://x.com/a/status/5/photo/0", social_posts::PostRef{"5", std::nullopt}},
        {"https://x.com/a/status/5/photo/-1", social_posts::PostRef{"5", std::nullopt}},
        {"https://x.com/a/status/5/photo/++1", social_posts::PostRef{"5", std::nullopt}},
        {"https://x.com/a/status/5/photo/2a", social_posts::PostRef{"5", std::nullopt}},
        {"https://x.com/a/status/5/photo/18446744073709551616", social_posts::PostRef{"5", std::nullopt}},
        {"https://x.com/a/status/5/photo/18446744073709551615", social_posts::PostRef{"5", 18446744073709551615ULL}},
        {"https://x.com/a/status/5/photo", social_posts::PostRef{"5", std::nullopt}},
        {"https://x.com/a/status/5/video/1", social_posts::PostRef{"5", std::nullopt}},
        // Not a post.
        {"https://x.com/a/status/12a", std::nullopt},
        {"https://x.com/a/status", std::nullopt},
        {"https://x.com/a/Status/12", std::nullopt},
        {"https://x.com/someone", std::nullopt},
        // Only the first "status" segment is tried.
        {"https://x.com/status/name/status/12", std::nullopt},
        {"https://api.x.com/a/status/12", std::nullopt},
        {"https://m.x.com/a/status/12", std::nullopt},
        {"https://mobile.www.x.com/a/status/12", std::nullopt},
        {"https://notx.com/a/status/12", std::nullopt},
        {"https://x.com.evil.test/a/status/12", std::nullopt},
        {"x.com/a/status/12", std::nullopt},
        {"mailto:x.com/status/12", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(social_posts::post_id_from_url(row.address), row.post);
    }

    // The domains are parameters: the built-in ones then count for nothing.
    social_posts::Domains const test_domains{"old.test", "social.test"};
    // The second domain gets the same "mobile." prefix handling as the built-in ones. The
    // parentheses around the PostRef below are needed because the preprocessor would otherwise
    // split the macro's arguments at the comma inside the braces.
    EXPECT_EQ(social_posts::post_id_from_url("https://mobile.social.test/a/status/8", test_domains),
              (social_posts::PostRef{"8", {}}));
    EXPECT_EQ(social_posts::post_id_from_url("https://x.com/a/status/8", test_domains), std::nullopt);
}

// An address is rewritten when its host is exactly the photo host, its path starts with "/media/"
// in that case, and the path holds a dot. The dot may stand in any segment, as in "/media/a.b/c";
// one that would come only from "format=jpg" in the query does not count. The whole query gives
// way to "name=orig", while scheme, port and fragment stay. Everything else, even text that is no
// address, comes back unchanged.
TEST(PostPhotoAddress, asksForTheOriginalSizeOfImagesOnly)
{
    struct Row {
        char const* address;
        char const* written;
    };
    Row const rows[] = {
        {"https://pbs.twimg.com/media/AbC.jpg?format=jpg&name=small", "https://pbs.twimg.com/media/AbC.jpg?name=orig"},
        {"https://pbs.twimg.com/media/AbC.png", "https://pbs.twimg.com/media/AbC.png?name=orig"},
        {"http://pbs.twimg.com:8080/media/a.b/c?x#top", "http://pbs.twimg.com:8080/media/a.b/c?name=orig#top"},
        {"https://pbs.twimg.com/media/AbC?format=jpg&name=small",
         "https://pbs.twimg.com/media/AbC?format=jpg&name=small"},
        {"https://pbs.twimg.com/Media/AbC.jpg", "https://pbs.twimg.com/Media/AbC.jpg"},
        {"https://pbs.twimg.com/profile/AbC.jpg?x=1", "https://pbs.twimg.com/profile/AbC.jpg?x=1"},
        {"https://img.pbs.twimg.com/media/AbC.jpg?x=1", "https://img.pbs.twimg.com/media/AbC.jpg?x=1"},
        {"not an address", "not an address"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(social_posts::original_photo_url(row.address), row.written);
    }
    // The photo host is a parameter compared without the port, so ":9" does not prevent the match
    // and is kept in the result.
    EXPECT_EQ(social_posts::original_photo_url("https://127.0.0.1:9/media/a.jpg?q", "127.0.0.1"),
              "https://127.0.0.1:9/media/a.jpg?name=orig");
}

// Photos keep the order in which the JSON lists them, as the row expecting b before a shows,
// because vectors compare element by element. The "photos" list is a fallback for when the details
// yield no photo; the two lists are not merged.
TEST(PostPhotos, comeFromPhotoDetailsElseFromPhotosOnceEach)
{
    struct Row {
        char const* name;
        char const* data;
        std::vector<std::string> photos;
    };
    // Expected addresses are in rewritten form, since post_media passes what it finds through the
    // original-size rewrite. Duplicates are judged after that step: "b.jpg" and "b.jpg?name=large"
    // both become "b.jpg?name=orig" and count once. An address on another host stays as it was.
    std::string const a = "https://pbs.twimg.com/media/a.jpg?name=orig";
    std::string const b = "https://pbs.twimg.com/media/b.jpg?name=orig";
    Row const rows[] = {
        {"a photo and a video",
         R"({"mediaDetails":[{"type":"photo","media_url_https":"https://pbs.twimg.com/media/a.jpg"},
                             {"type":"video","media_url_https":"https://pbs.twimg.com/media/v.jpg"}]})",
         {a}},
        {"entries that are no photo entries are skipped",
         R"({"mediaDetails":[1,"x",null,{"media_url_https":"https://pbs.twimg.com/media/n.jpg"},
                             {"type":"Photo","media_url_https":"https://pbs.twimg.com/media/n.jpg"},
                             {"type":"photo","media_url_https":7},{"type":"photo"},
                             {"type":"photo","media_url_https":"https://pbs.twimg.com/media/b.jpg?name=small"},
                             {"type":"photo","media_url_https":"https://pbs.twimg.com/media/a.jpg"}]})",
         {b, a}},
        {"photos are read only without photo details",
         R"({"mediaDetails":[{"type":"photo","media_url_https":"https://pbs.twimg.com/media/a.jpg"}],
             "photos":[{"url":"https://pbs.twimg.com/media/b.jpg"}]})",
         {a}},
        {"two equal photos are one",
         R"({"photos":[{"url":"https://pbs.twimg.com/media/b.jpg"},{"url":"https://pbs.twimg.com/media/b.jpg?name=large"}]})",
         {b}},
        {"details without photos leave the photos list",
         R"({"mediaDetails":[{"type":"video","media_url_https":"https://v"}],"photos":[{"url":"https://elsewhere/p"}]})",
         {"https://elsewhere/p"}},
        {"a list that is no array", R"({"mediaDetails":{"type":"photo","media_url_https":"https://a"}})", {}},
        {"no object", R"([{"photos":[{"url":"https://a"}]}])", {}},
        {"nothing", R"({})", {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const data = json::parse(row.data);
        // Stops the test on a typing error in a row's JSON, since the next line dereferences the
        // parsed value.
        ASSERT_TRUE(data.has_value()) << data.error();
        EXPECT_EQ(social_posts::post_media(*data), row.photos);
    }
}

// The token is id / 10^15 * pi written in base 36, with the point and all zeros removed. For
// 18446744073709551615 the scaled value is about 57952.16; its whole part is 1*46656 + 8*1296 +
// 25*36 + 28, which gives the leading "18ps". The id "0" leaves no digits and yields "1", which
// differs from unreadable ids: those are treated as the number 1 and yield "bh".
TEST(PostToken, isTheScaledIdInBase36WithoutZeros)
{
    struct Row {
        char const* id;
        char const* token;
    };
    // The id 10^15 scales to pi, whose base-36 digits begin 3.53i5ab8p5f.
    Row const rows[] = {
        {"1000000000000000", "353i5ab8p5fc"},
        {"1862370473489154048", "4iit4z9gdqyhua"},
        {"18446744073709551615", "18ps5lqos4krf28"},
        {"20", "6dq"},  // every digit before the ninth after the point is a 0
        {"0", "1"},     // nothing but zeros
        {"1", "bh"},
        // What does not read as a number counts as 1.
        {"", "bh"},
        {"12x", "bh"},
        {"-5", "bh"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(social_posts::post_token(row.id), row.token);
    }

    // An id too large for a double is not a number either; one just inside the range gives a
    // long token, still of digits and lower-case letters only.
    EXPECT_EQ(social_posts::post_token(std::string(400, '9')), "bh");
    // The scaled value is about 3.1 * 10^285, which has 184 digits in base 36. Dropped zeros make
    // the token somewhat shorter, so the bound of 150 leaves room for them.
    auto const huge = social_posts::post_token(std::string(300, '9'));
    EXPECT_GT(huge.size(), 150U);
    EXPECT_EQ(huge.find_first_not_of("123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
}

namespace {

// The post-data endpoint played by a loopback TLS server; the client accepts its certificate.
class PostEndpointTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        client_ = *http::Client::create({.verify_tls = false, .proxy = {.mode = http::ProxyConfig::Mode::none}});
    }

    // Runs the coroutine to its end and hands back its result, always for the id "1234". The host
    // may include a port.
    zorv::Expected<json::Value> fetch(std::string host, std::chrono::milliseconds limit = social_posts::PostLimit)
    {
        // Starts as an error, so a run that never reaches the assignment shows up as a failure and
        // not as an empty success.
        zorv::Expected<json::Value> out = zorv::unexpected(std::string{"not run"});
        // The lambda captures by reference, and its captures live in the temporary closure, not in
        // the coroutine's frame. The closure lasts until this statement ends, so run_async must
        // not return before the coroutine has finished.
        zorv::test::run_async([&]() -> asio::awaitable<void> {
            out = co_await social_posts::fetch_post(client_, "1234", host, limit);
        }());
        return out;
    }

    void answer(Reply reply)
    {
        // The handler owns the reply and returns a copy for each request, so the caller's object
        // may go away. The failure test calls this once per row and counts on the newest answer
        // for the path being the one served.
        server_.route("/tweet-result", [reply = std::move(reply)](ReceivedRequest const&) { return reply; });
    }

    // Each test gets its own fixture, so the request count starts from zero. Members are destroyed
    // in reverse order, which releases the fixture's client pointer before the server goes.
    HttpServer server_{{.tls = true}};
    std::shared_ptr<http::Client const> client_;
};

}  // namespace

TEST_F(PostEndpointTest, asksForThePostWithItsTokenAndReadsItsJson)
{
    answer(Reply::text(200, R"({"photos":[{"url":"https://p/1.jpg"}]})"));
    auto const data = fetch(server_.authority());
    ASSERT_TRUE(data.has_value()) << data.error();
    EXPECT_EQ(social_posts::post_media(*data), std::vector<std::string>{"https://p/1.jpg"});

    auto const requests = server_.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    // Compares the whole target, so the order of the parameters matters too. The token's digits
    // are pinned in the token test; here it only matters that the same token is sent.
    EXPECT_EQ(requests[0].target, "/tweet-result?id=1234&lang=en&token=" + social_posts::post_token("1234"));
    EXPECT_EQ(requests[0].header("user-agent"), "Mozilla/5.0 (compatible; Zorv)");
}

// The start of the message tells the kinds of failure apart: "X did not answer" when no answer
// arrives, "X answered 404" for a failing status, and a bare "X: " for an unusable answer or
// address. Mostly just the prefix is fixed, as the remaining text depends on the cause.
TEST_F(PostEndpointTest, failuresNameTheirStep)
{
    // Balanced brackets totalling 400,000 bytes stay well below the size limit, so only the
    // nesting can make this row fail.
    std::string const deep = std::string(200'000, '[') + std::string(200'000, ']');
    // Built by appending: g++ 12 at -O3 warns falsely about `"lit" + std::string`.
    std::string huge_body = "[";
    // An array holding only spaces is valid JSON, and with its two brackets it is two bytes over
    // MaxPostBytes, so size is the sole reason to reject it.
    huge_body.append(social_posts::MaxPostBytes, ' ').append("]");
    Reply huge = Reply::text(200, huge_body);
    Reply cut = Reply::text(200, R"({"photos":[{"url":"https://p/1.jpg"}]})");
    // The same body is read successfully in the test above, so the failure here comes from the cut
    // alone.
    cut.drop_after = 10;
    Reply late = Reply::text(200, "{}");
    late.head_delay = std::chrono::seconds{5};
    struct Row {
        char const* name;
        Reply reply;
        std::string starts_with;
    };
    // No route is set for "/gone", so the redirect row gets its 404 only if the client follows the
    // redirect and the final status is the one reported.
    std::vector<Row> const rows = {
        {"not found", Reply::not_found(), "X answered 404 for this post"},
        {"a redirect to a failure", Reply::redirect(302, "/gone"), "X answered 404 for this post"},
        {"no JSON", Reply::text(200, "<html>"), "X: "},
        {"nested beyond the reader's limit", Reply::text(200, deep), "X: "},
        {"larger than the limit", huge, "X: the answer is larger than 4 MiB"},
        {"a body cut short", cut, "X: "},
        {"no answer in time", late, "X did not answer: no answer within 300 ms"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        answer(row.reply);
        // Only the row that waits on purpose gets a short limit: a loaded machine may be slow.
        bool const waits = row.reply.head_delay.count() > 0;
        auto const data = fetch(server_.authority(), waits ? std::chrono::milliseconds{300} : social_posts::PostLimit);
        ASSERT_FALSE(data.has_value());
        EXPECT_TRUE(data.error().starts_with(row.starts_with)) << data.error();
    }

    // Uses a port that nothing is expected to listen on, so the connection itself fails.
    auto const refused = fetch("127.0.0.1:" + std::to_string(zorv::test::free_port()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("X did not answer: ")) << refused.error();

    // The space makes the host unusable in an address, so this fails with the bare prefix and not
    // as a missing answer.
    auto const unbuildable = fetch("bad host");
    ASSERT_FALSE(unbuildable.has_value());
    EXPECT_TRUE(unbuildable.error().starts_with("X: ")) << unbuildable.error();
}
