/*
 * Checks how the probe of a social post's address finds the post's photos, and how that search
 * takes turns with the video-site tool. The fixture's loopback server answers for the post data
 * and the images, and a fake tool returns whatever outcome the test has set. A test sets both
 * answers, probes an address and compares the result with the recorded order of calls. Handlers
 * may run while the test waits, so the answers and the event list they share are kept behind one
 * mutex. The first two tests need no server and check the choice of a photo and the request made
 * for it.
 */
#include "core/adds/post_photos.hpp"

#include "core/base/json_value.hpp"
#include "core/base/rt.hpp"
#include "core/manager/faces.hpp"
#include "core/manager/manager_core.hpp"
#include "core/store/store.hpp"
#include "tests/core/adds/probe_support.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace adds = zorv_core::adds;
namespace json = zorv_core::json;
namespace manager = zorv_core::manager;
namespace rt = zorv_core::rt;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using zorv::test::HttpServer;
using zorv::test::ReceivedRequest;
using zorv::test::Reply;
using zorv::test::Resource;
using zorv_core::store::DownloadKind;

TEST(PostPhotos, choosesTheNamedPhotoOrTheLast)
{
    // The number counts from 1 as in the address, the index from 0; an empty number means that the
    // address names no photo.
    struct Row {
        std::optional<std::uint64_t> number;
        std::size_t count;
        std::size_t index;
    };
    // Photo 2 of 3 is index 1, and without a number the first is taken. A number past the end
    // gives the last photo, so 5 of 2 is index 1, and even the largest 64-bit number gives index 3
    // of 4.
    Row const rows[] = {
        {std::nullopt, 3, 0}, {2, 3, 1}, {5, 2, 1}, {1, 1, 0}, {~0ull, 4, 3},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::Message() << row.number.value_or(0) << " of " << row.count);
        EXPECT_EQ(adds::chosen_photo(row.number, row.count), row.index);
    }
}

TEST(PostPhotos, photoRequestKeepsNothingOfThePostButItsUserAgent)
{
    // Each field is given a value, so that anything carried over by mistake shows in the
    // comparison.
    adds::ProbeRequest post;
    post.url = "https://social.test/user/status/123/photo/2";
    post.kind = adds::DownloadKind::site;
    post.referer = "https://social.test/home";
    post.cookies = "session=secret";
    post.user_agent = "Browser/1";
    post.headers = std::map<std::string, std::string>{{"Authorization", "Bearer t"}};
    post.post_data = "a=1";
    post.user = "me";
    post.password = "pw";

    // Built from the defaults, so kind, cookies, headers, post data, user and password must all be
    // back at theirs. Comparing whole requests makes sure that nothing meant for the post's site
    // reaches the image host.
    adds::ProbeRequest expected;
    expected.url = "https://images.test/media/b.jpg?name=orig";
    // The referrer is the site's home page and not the one the post's request came with.
    expected.referer = "https://social.test/";
    expected.user_agent = "Browser/1";
    EXPECT_EQ(adds::photo_probe_request(post, "https://images.test/media/b.jpg?name=orig", "https://social.test/"),
              expected);
}

namespace {

// A post's data and its photos served by one loopback TLS server, which plays both the site's
// post-data endpoint and its image host; the video-site tool is a fake that records its calls in
// the same list as the endpoint, so that a test sees which was asked first.
class PostPhotoProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mgr = zorv::test::manager_for_probes(temp, settings_);
        // The server is reached over TLS on the loopback address, so certificate errors are
        // ignored to let the probes through.
        settings_.ignore_cert_errors = true;

        // The event is noted before the reply is sent, so a request that is refused or answered
        // late is recorded too.
        server.route("/tweet-result", [this](ReceivedRequest const&) {
            std::lock_guard lock{mutex_};
            events_.push_back("post");
            return post_reply_;
        });
        for (char const* name : {"a", "b", "c"}) {
            // The name is captured by value because the handler runs long after the loop variable
            // is gone. The body is "image " and the letter, seven bytes, which is the size a test
            // expects.
            server.route(std::string{"/media/"} + name + ".jpg", [this, name](ReceivedRequest const& request) {
                std::lock_guard lock{mutex_};
                if (refuse_images_) return Reply::text(403, "no");
                auto reply = serve_resource(request, Resource::text(std::string{"image "} + name));
                reply.header("content-type", "image/jpeg");
                return reply;
            });
        }
    }

    // Gives a fresh environment for each probe, so a test can alter one part without touching the
    // next. Settings, downloads and clients are missing here; the probe helpers add them from the
    // manager.
    adds::ProbeEnv env()
    {
        adds::ProbeEnv env;
        env.social.domains = {"old.test", "social.test"};
        env.social.home_page = "https://social.test/";
        env.social.post_data_host = server.authority();
        env.social.image_host = "127.0.0.1";
        // A coroutine lambda reads its captures through the closure, so the environment that holds
        // it has to live as long as the task. The lock is safe to hold here only as long as no
        // co_await is put below it.
        env.media.site = [this](std::string, adds::ProbeRequest) -> rt::Task<adds::SiteOutcome> {
            std::lock_guard lock{mutex_};
            events_.push_back("site");
            co_return site_outcome_;
        };
        return env;
    }

    // Adds the manager's parts and blocks until the probe ends. The clients and credentials are
    // passed as plain pointers, so mgr has to outlive the wait. The Expected is returned as it is,
    // so the test decides about an error.
    zorv::Expected<adds::ProbeResult> probe(adds::ProbeRequest request, adds::ProbeEnv with)
    {
        with.settings_in_force = zorv_core::manager::faces_of(mgr).settings_in_force;
        with.downloads = zorv_core::manager::shared_reads(mgr);
        with.sources = {.clients = &mgr->clients(), .credentials = &mgr->credentials()};
        return runtime.spawn(adds::probe(std::move(with), std::move(request))).wait();
    }

    adds::ProbeResult probe_ok(std::string url) { return probe_ok(std::move(url), env()); }
    // The same wiring for tests that have only an address and count on success; changes to the
    // environment above have to be made here too.
    adds::ProbeResult probe_ok(std::string url, adds::ProbeEnv with)
    {
        with.settings_in_force = zorv_core::manager::faces_of(mgr).settings_in_force;
        with.downloads = zorv_core::manager::shared_reads(mgr);
        with.sources = {.clients = &mgr->clients(), .credentials = &mgr->credentials()};
        return zorv::test::probe_ok(runtime, std::move(with), std::move(url));
    }

    // Post data whose photo details name the given images of the server ("a" for /media/a.jpg).
    void post_with(std::vector<std::string> const& images)
    {
        json::Value details = json::Value::array();
        // Each post starts with a video entry, whose picture must not be listed among the photos
        // nor shift their numbers.
        details.push_back({{"type", "video"}, {"media_url_https", server.url("/media/v.jpg")}});
        for (auto const& image : images) {
            // The post names the small size, while photo() expects "name=orig", so the tests also
            // show that the probe asks for the original.
            details.push_back(
                {{"type", "photo"}, {"media_url_https", server.url("/media/" + image + ".jpg?name=small")}});
        }
        answer_post(Reply::text(200, json::dump(json::Value{{"mediaDetails", details}})));
    }

    void answer_post(Reply reply)
    {
        std::lock_guard lock{mutex_};
        post_reply_ = std::move(reply);
    }

    // The address a probe should make of an image: "b" gives /media/b.jpg?name=orig on the test
    // server.
    std::string photo(std::string_view image) const
    {
        return server.url("/media/" + std::string{image} + ".jpg?name=orig");
    }

    // Returns a copy made under the lock, so that the comparison can run without it.
    std::vector<std::string> events() const
    {
        std::lock_guard lock{mutex_};
        return events_;
    }

    void clear_events()
    {
        std::lock_guard lock{mutex_};
        events_.clear();
    }

    zorv::test::TempFolder temp;
    settings::Settings settings_;
    std::shared_ptr<manager::ManagerCore> mgr;
    HttpServer server{{.tls = true}};
    rt::Runtime runtime;

    // Guards the four fields below it. It is mutable because events() is const and still has to
    // lock.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    // Until a test sets a post, the endpoint answers that there is none.
    Reply post_reply_ = Reply::not_found();
    // By default the tool fails, so a test about photos has to set only the post's data.
    adds::SiteOutcome site_outcome_{.error = "the site tool found no video"};
    bool refuse_images_ = false;
};

}  // namespace

TEST_F(PostPhotoProbeTest, aPostNamingAPhotoAnswersWithThatPhotoAndListsThemAll)
{
    post_with({"a", "b", "c"});
    adds::ProbeRequest request;
    // A subdomain of a listed domain counts as that site. The cookies, header, user and password
    // set below are there to show that none of them travels on.
    request.url = "https://mobile.social.test/someone/status/42/photo/2";
    request.kind = DownloadKind::site;
    request.cookies = "session=secret";
    request.user_agent = "Browser/1";
    request.headers = std::map<std::string, std::string>{{"Authorization", "Bearer secret"}};
    request.user = "me";
    request.password = "pw";
    auto const result = probe(request, env());
    ASSERT_TRUE(result.has_value()) << result.error();

    // The address names photo 2, so of a, b and c the result is b, as an ordinary http download
    // although the request said site.
    EXPECT_EQ(result->url, photo("b"));
    EXPECT_EQ(result->final_url, photo("b"));
    EXPECT_EQ(result->file_name, "b.jpg");
    EXPECT_EQ(result->size, 7U);
    EXPECT_TRUE(result->resumable);
    EXPECT_EQ(result->mime, "image/jpeg");
    EXPECT_EQ(result->kind, DownloadKind::http);
    EXPECT_EQ(result->warning, std::nullopt);
    EXPECT_EQ(result->photos, (std::vector<std::string>{photo("a"), photo("b"), photo("c")}));
    EXPECT_EQ(events(), std::vector<std::string>{"post"});  // the site tool was never asked

    auto const requests = server.requests();
    // One request for the post and one for the chosen photo: the other two are listed without
    // being fetched.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].target,
              "/tweet-result?id=42&lang=en&token=" + zorv_core::media::social_posts::post_token("42"));
    // The endpoint sees the program's own user agent, and only the image host gets the one from
    // the request.
    EXPECT_EQ(requests[0].header("user-agent"), "Mozilla/5.0 (compatible; Zorv)");
    EXPECT_EQ(requests[1].target, "/media/b.jpg?name=orig");
    EXPECT_EQ(requests[1].header("referer"), "https://social.test/");
    EXPECT_EQ(requests[1].header("user-agent"), "Browser/1");
    EXPECT_EQ(requests[1].method, "GET");
    // A user name and password would also show up as an authorization header, so these two names
    // cover all the credentials set above.
    for (char const* secret : {"cookie", "authorization"}) EXPECT_FALSE(requests[1].header(secret)) << secret;
}

TEST_F(PostPhotoProbeTest, thePhotoProbeRunsBeforeOrAfterTheSiteToolAsTheAddressAsks)
{
    adds::SiteOutcome const video{.media = adds::MediaFound{DownloadKind::site, "{}", "Clip", std::nullopt}};
    // When answer is empty, the tool's result is expected to stand and the address to remain that
    // of the post.
    struct Row {
        char const* name;
        char const* path;
        std::vector<std::string> images;
        std::optional<adds::SiteOutcome> site;  // the tool's answer when not its failure
        std::optional<std::string> answer;      // the chosen photo, none for the tool's answer
        std::vector<std::string> photos;
        std::vector<std::string> events;
    };
    // If the address names a photo, the post is read first and the tool is left out when that
    // succeeds. Without a number, or with 0, the tool goes first and the post is read only after
    // it fails. A single photo is the answer but leaves the photos list empty. In the last row the
    // post gives nothing, the tool fails, and the post is read once more as after any such
    // failure, which makes "post", "site", "post".
    std::vector<Row> const rows = {
        {"a number beyond the photos names the last",
         "/a/status/42/photo/5",
         {"a", "b"},
         std::nullopt,
         "b",
         {"a", "b"},
         {"post"}},
        {"no number: the tool first, then the first photo",
         "/a/status/42",
         {"a", "b"},
         std::nullopt,
         "a",
         {"a", "b"},
         {"site", "post"}},
        {"photo 0 names no photo", "/a/status/42/photo/0", {"a", "b"}, std::nullopt, "a", {"a", "b"}, {"site", "post"}},
        {"a video the tool reads wins", "/a/status/42", {"a", "b"}, video, std::nullopt, {}, {"site"}},
        {"a video beats a photo the address does not name", "/a/statuses/42", {"a"}, video, std::nullopt, {}, {"site"}},
        {"a single photo is no list", "/a/status/42", {"c"}, std::nullopt, "c", {}, {"site", "post"}},
        {"no photos: the tool's failure stands, read twice",
         "/a/status/42/photo/1",
         {},
         std::nullopt,
         std::nullopt,
         {},
         {"post", "site", "post"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one fixture, so the events of the row before have to go first.
        clear_events();
        post_with(row.images);
        {
            std::lock_guard lock{mutex_};
            // Falling back to the failure also resets the outcome, so a video set by an earlier
            // row does not carry over.
            site_outcome_ = row.site.value_or(adds::SiteOutcome{.error = "the site tool found no video"});
        }
        auto const result = probe_ok(std::string{"https://social.test"} + row.path);
        if (row.answer) {
            EXPECT_EQ(result.url, photo(*row.answer));
            EXPECT_EQ(result.kind, DownloadKind::http);
        } else {
            EXPECT_EQ(result.url, std::string{"https://social.test"} + row.path);
            EXPECT_EQ(result.kind, DownloadKind::site);
            // The warning holds the tool's failure; when the tool did find a video there must be
            // none.
            EXPECT_EQ(result.warning,
                      row.site ? std::nullopt : std::optional<std::string>{"the site tool found no video"});
        }
        std::vector<std::string> photos;
        for (auto const& image : row.photos) photos.push_back(photo(image));
        EXPECT_EQ(result.photos, photos);
        EXPECT_EQ(events(), row.events);
    }
}

TEST_F(PostPhotoProbeTest, anEndpointThatFailsIsLoggedAndLeavesTheSiteToolsAnswer)
{
    Reply late = Reply::text(200, "{}");
    // Far longer than the limit of 300 milliseconds set below, so this reply cannot arrive in
    // time.
    late.head_delay = std::chrono::seconds{5};
    struct Row {
        char const* name;
        Reply reply;
        std::string reason;  // how the log line's reason begins; empty: no line
    };
    // The nested row has 100,000 open brackets, which the reader must refuse by depth and not
    // follow to the end of the stack. The large row is a JSON string of the limit plus its two
    // quotes, so it is two bytes too long. Empty lists are a proper answer, and so the last row
    // expects no log line.
    std::vector<Row> const rows = {
        {"refused", Reply::not_found(), "X answered 404 for this post"},
        {"no JSON", Reply::text(200, "<html>not data</html>"), "X: "},
        {"nested deeper than the reader goes", Reply::text(200, std::string(100'000, '[') + std::string(100'000, ']')),
         "X: "},
        {"larger than any post",
         Reply::text(200, "\"" + std::string(zorv_core::media::social_posts::MaxPostBytes, 'a') + "\""),
         "X: the answer is larger than 4 MiB"},
        {"no answer in time", late, "X did not answer: "},
        {"a post without photos is no failure", Reply::text(200, R"({"mediaDetails":[],"photos":[]})"), ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A new capture for each row, so the count of one line below belongs to this row alone.
        zorv::test::LogCapture log{"zorv_core::adds"};
        answer_post(row.reply);
        auto with = env();
        // Only the late row has a delay. The others keep the normal limit, so that a slow machine
        // does not turn them into timeouts.
        if (row.reply.head_delay.count() > 0) with.social.post_limit = std::chrono::milliseconds{300};
        auto const result = probe_ok("https://social.test/a/status/42", with);
        EXPECT_EQ(result.kind, DownloadKind::site);
        EXPECT_EQ(result.warning, "the site tool found no video");
        EXPECT_TRUE(result.photos.empty());
        auto const lines = log.entries();
        if (row.reason.empty()) {
            EXPECT_TRUE(lines.empty()) << log.dump();
            continue;
        }
        // A failed read is reported once and at info level, because the probe still has the tool's
        // answer to give.
        ASSERT_EQ(lines.size(), 1U) << log.dump();
        EXPECT_EQ(lines[0].level, spdlog::level::info);
        EXPECT_TRUE(lines[0].text.starts_with("X post 42: no photos (" + row.reason)) << lines[0].text;
        EXPECT_TRUE(lines[0].text.ends_with(")")) << lines[0].text;
    }

    // Nobody listens at the endpoint's address.
    zorv::test::LogCapture log{"zorv_core::adds"};
    auto closed = env();
    // The port was free a moment ago, so the connection fails, and the log words it like the
    // timeout above.
    closed.social.post_data_host = "127.0.0.1:" + std::to_string(zorv::test::free_port());
    auto const result = probe_ok("https://social.test/a/status/42", closed);
    EXPECT_EQ(result.warning, "the site tool found no video");
    EXPECT_TRUE(log.any_contains("X post 42: no photos (X did not answer: ")) << log.dump();
}

TEST_F(PostPhotoProbeTest, aPhotoThatCannotBeFetchedLeavesTheSiteTool)
{
    post_with({"a", "b"});
    {
        std::lock_guard lock{mutex_};
        // From here on the image routes answer 403, while the post's data can still be read.
        refuse_images_ = true;
    }
    auto const result = probe_ok("https://social.test/a/status/42/photo/1");
    EXPECT_EQ(result.kind, DownloadKind::site);
    EXPECT_EQ(result.warning, "the site tool found no video");
    // The post did name two photos, but a list without a photo that could be fetched is not handed
    // on.
    EXPECT_TRUE(result.photos.empty());
    // The named photo is tried first and refused, then the tool fails, then the post is read and
    // its photo refused again. Image requests are not recorded as events, so only the reads of the
    // post appear.
    EXPECT_EQ(events(), (std::vector<std::string>{"post", "site", "post"}));
}

TEST_F(PostPhotoProbeTest, aPostWhosePhotoIsThePostAgainEnds)
{
    // Without the nesting bound each photo probe would read the same post again, forever.
    json::Value details = json::Value::array();
    // The one photo's address is itself a post address, so probing it leads back to post 42. It is
    // built by hand because post_with can name only images of the test server.
    details.push_back({{"type", "photo"}, {"media_url_https", "https://social.test/a/status/42/photo/1"}});
    answer_post(Reply::text(200, json::dump(json::Value{{"mediaDetails", details}})));
    auto const result = probe_ok("https://social.test/a/status/42/photo/1");
    // The probe ends with the post's own address and the tool's failure. How often the post was
    // read on the way is left open.
    EXPECT_EQ(result.url, "https://social.test/a/status/42/photo/1");
    EXPECT_EQ(result.kind, DownloadKind::site);
    EXPECT_EQ(result.warning, "the site tool found no video");
}

TEST_F(PostPhotoProbeTest, aPostAddressTakesTheSiteRoadWithoutASiteTest)
{
    post_with({"a"});
    auto without_tool = env();
    without_tool.media = {};  // no media modules at all
    auto const result = probe_ok("https://www.old.test/a/status/42", without_tool);
    EXPECT_EQ(result.url, photo("a"));
    EXPECT_EQ(result.kind, DownloadKind::http);

    // Another host with the same path is no post: it is fetched as it is.
    server.route("/a/status/42", [](ReceivedRequest const&) { return Reply::text(200, "page"); });
    // The server's own host is not among the social domains, so the path /a/status/42 means
    // nothing special and the page itself is the download.
    auto const other = probe_ok(server.url("/a/status/42"), without_tool);
    EXPECT_EQ(other.kind, DownloadKind::http);
    EXPECT_EQ(other.final_url, server.url("/a/status/42"));
}
