// The service lock left by the last run: the stored document and the version rules, and what
// the opening does with them (locked: nothing starts and the restart list waits with the lock's
// list; unlocked: the lock's list of downloads is resumed).
#include "core/status/remote_status.hpp"
#include "core/base/json.hpp"
#include "core/restart/restart.hpp"
#include "core/status/status_poller.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zorv::test::eventually;
using zorv::test::Reply;
namespace json = zorv_core::json;
namespace manager = zorv_core::manager;
namespace status = zorv_core::status;
namespace restart = zorv_core::restart;
namespace store = zorv_core::store;
using store::DownloadStatus;

// Parts are compared as integers from the left, so 1.9 is older than 1.10 although text order says
// otherwise. A missing part counts as zero: 1.2 is not older than 1.2.0 but is older than 1.2.1.
// Case, outer spaces and a leading v do not matter, and if one side has no leading number, as with
// "latest", the answer is false.
TEST(RemoteStatusTest, versionsCompareNumberByNumber)
{
    struct Case {
        char const* a;
        char const* b;
        bool older;
    };
    // The last row is larger than 64 bits can hold (the limit is about 1.8e19) and still must not
    // come out as older than 1.
    Case const cases[] = {
        {"1.9", "1.10", true},
        {"1.10", "1.9", false},
        {"v2.0", "2", false},
        {"1.2", "1.2.0", false},
        {"1.2.3-rc1", "1.2.3", false},
        {"1.2.3", "1.2.4+build", true},
        {"1.0.0", "latest", false},
        {"beta", "9", false},
        {" V1.x ", "1.1", true},
        {"1.2", "1.2.1", true},
        {"99999999999999999999", "1", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.a} + " / " + c.b);
        EXPECT_EQ(status::version_older(c.a, c.b), c.older);
    }
    // A later part without digits reads as 0 instead of failing the whole version, which is why "
    // V1.x " above counts as 1.0 and is older than 1.1.
    EXPECT_EQ(status::parse_version("2.0.x"), (std::vector<std::uint64_t>{2, 0, 0}));
    EXPECT_EQ(status::parse_version(""), std::nullopt);
}

// Reading is strict: a zero or missing fetchedAt, an unknown status word and a repeated key each
// make the stored text unreadable, while optional members of doc may be left out.
TEST(RemoteStatusTest, storedDocumentReadsOnlyWithAMoment)
{
    struct Case {
        char const* text;
        bool readable;
    };
    Case const cases[] = {
        {R"({"doc":{"status":"maintenance","title":null,"message":"m","minVersion":null,"updateUrl":null,"checkMinutes":5},"fetchedAt":7})",
         true},
        {R"({"doc":{"status":"ok"},"fetchedAt":1})", true},
        {"{}", false},
        {R"({"doc":{"status":"ok"},"fetchedAt":0})", false},
        {R"({"doc":{"status":"down"},"fetchedAt":7})", false},
        {R"({"doc":{"status":"ok"},"fetchedAt":7,"fetchedAt":8})", false},
        {"not json", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(status::read_persisted(c.text).has_value(), c.readable);
    }
    // The status is left at its default, which must be written as "ok". The writer puts out absent
    // members as null, and reading its text back has to give an equal value, or a restart would
    // lose or change the lock.
    status::PersistedStatus status;
    status.doc.min_version = "2.1";
    status.fetched_at = 42;
    EXPECT_EQ(json::to_text(status),
              R"({"doc":{"status":"ok","title":null,"message":null,"minVersion":"2.1","updateUrl":null,)"
              R"("checkMinutes":null},"fetchedAt":42})");
    EXPECT_EQ(status::read_persisted(json::to_text(status)), status);
}

// What a server's bytes become: the status word is forgiving, the other members are taken
// when usable and dropped (never failing the document) when not.
TEST(RemoteStatusTest, documentIsReadFromTheServersBytes)
{
    using status::ServiceStatus;
    // An empty doc means the bytes are refused as a whole; otherwise the parsed document must
    // equal it in each member.
    struct Case {
        char const* name;
        std::string bytes;
        std::optional<status::StatusDoc> doc;
    };
    // The expected document starts from the defaults and gets just the changes a row names, so a
    // member that should have been dropped but was kept fails the comparison too.
    auto doc = [](ServiceStatus status, auto change) {
        status::StatusDoc d;
        d.status = status;
        change(d);
        return std::optional{d};
    };
    auto const none = [](status::StatusDoc&) {};
    // The JSON object is 15 bytes long, so the padding brings the text to exactly 65,536 bytes.
    // The limit counts trailing spaces as well: one more space and the document is refused, though
    // its JSON is still valid.
    std::string const padded = R"({"status":"ok"})" + std::string(65'536 - 15, ' ');
    Case const cases[] = {
        {"capital, spaces", R"({"status":" Maintenance "})", doc(ServiceStatus::maintenance, none)},
        {"unknown word", R"({"status":"down"})", std::nullopt},
        {"no status", R"({"title":"x"})", std::nullopt},
        {"status not text", R"({"status":1})", std::nullopt},
        {"not an object", R"(["ok"])", std::nullopt},
        {"not JSON", "ok", std::nullopt},
        {"exactly 64 KiB", padded, doc(ServiceStatus::ok, none)},
        {"one byte more", padded + " ", std::nullopt},
        {"every member",
         R"({"status":"ok","title":" T ","message":"m","minVersion":"v1.2","updateUrl":" https://z.example/get ",)"
         R"("checkMinutes":3,"other":true})",
         doc(ServiceStatus::ok,
             [](auto& d) {
                 // Outer spaces are cut from the title and the address, the version keeps its v as
                 // sent, and the unknown member "other" does no harm.
                 d.title = "T";
                 d.message = "m";
                 d.min_version = "v1.2";
                 d.update_url = "https://z.example/get";
                 d.check_minutes = 3;
             })},
        {"blank title, text minutes", R"({"status":"ok","title":"   ","checkMinutes":"5"})",
         doc(ServiceStatus::ok, none)},
        {"ftp address, word version", R"({"status":"ok","updateUrl":"ftp://z.example/","minVersion":"latest"})",
         doc(ServiceStatus::ok, none)},
        {"members of other types", R"({"status":"ok","title":5,"message":null,"minVersion":[1]})",
         doc(ServiceStatus::ok, none)},
        {"long title", R"({"status":"ok","title":")" + std::string(250, 'a') + "\"}",
         doc(ServiceStatus::ok, [](auto& d) { d.title = std::string(200, 'a'); })},
        // Characters, not bytes: 201 two-byte letters keep 200 of them.
        {"long title of wide letters",
         R"({"status":"ok","title":")" +
             [] {
                 std::string t;
                 // Each letter is two bytes in UTF-8, so the title has 402 bytes. A cut at 200
                 // bytes would leave 100 letters, where 200 letters (400 bytes) are expected.
                 for (int i = 0; i < 201; ++i) t += "\xc3\xa9";
                 return t;
             }() +
             "\"}",
         doc(ServiceStatus::ok,
             [](auto& d) {
                 // The title is an empty optional here, so it needs a string before the loop may
                 // append through it.
                 d.title.emplace();
                 for (int i = 0; i < 200; ++i) *d.title += "\xc3\xa9";
             })},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status::parse_status(c.bytes), c.doc);
    }

    struct Minutes {
        char const* value;
        std::optional<std::uint32_t> read;
    };
    // Numbers are rounded and then held within 1 to 60: 0.4 and -7 give 1, 2.5 gives 3, 90 gives
    // 60. The value 1e300 does not fit a 32-bit integer, so it has to be limited before it is
    // converted. A number sent as text is dropped and the document is still read.
    Minutes const minutes[] = {
        {"0", 1}, {"0.4", 1}, {"2.5", 3}, {"-7", 1}, {"90", 60}, {"1e300", 60}, {"60", 60}, {"\"5\"", std::nullopt},
    };
    for (auto const& m : minutes) {
        SCOPED_TRACE(m.value);
        // The value is pasted in as raw JSON, so the row with quotes arrives as a string and the
        // others as numbers.
        auto const read = status::parse_status(std::string{R"({"status":"ok","checkMinutes":)"} + m.value + "}");
        ASSERT_TRUE(read);
        EXPECT_EQ(read->check_minutes, m.read);
    }
}

TEST(RemoteStatusTest, pollerWaitsWhatTheDocumentAsks)
{
    using std::chrono::minutes;
    using std::chrono::seconds;
    struct Case {
        char const* name;
        std::optional<status::StatusDoc> doc;
        seconds wait;
    };
    // An empty value here still gives a document, one that names no minutes; that is a different
    // case from having no document, though both wait five minutes.
    auto with_minutes = [](std::optional<std::uint32_t> value) {
        status::StatusDoc d;
        d.check_minutes = value;
        return std::optional{d};
    };
    // The wait is limited here again, between 60 seconds and 60 minutes, because a document need
    // not have come through parse_status: 0 becomes 60 seconds and 500 minutes become 60.
    Case const cases[] = {
        {"no document", std::nullopt, minutes{5}},  {"no minutes", with_minutes(std::nullopt), minutes{5}},
        {"3 minutes", with_minutes(3), minutes{3}}, {"0 from an old store", with_minutes(0), seconds{60}},
        {"hours", with_minutes(500), minutes{60}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status::poll_wait(c.doc), c.wait);
    }
}

TEST(RemoteStatusTest, onlyHttpsAddressesAreWatched)
{
    constexpr char const* HttpRefused =
        "the status URL must use https:// (http:// only for 127.0.0.1 / localhost in tests)";
    struct Case {
        char const* url;
        bool loopback_http;
        char const* result;  // the normalised address, or the refusal
    };
    Case const cases[] = {
        {"https://status.example/zorv.json", false, "https://status.example/zorv.json"},
        {" HTTPS://Status.Example:443/a/../z.json ", false, "https://status.example/z.json"},
        {"http://status.example/zorv.json", false, HttpRefused},
        {"http://127.0.0.1:8080/s.json", false, HttpRefused},
        {"http://127.0.0.1:8080/s.json", true, "http://127.0.0.1:8080/s.json"},
        {"http://127.4.5.6/s.json", true, "http://127.4.5.6/s.json"},
        {"http://[::1]/s.json", true, "http://[::1]/s.json"},
        {"http://LocalHost/s.json", true, "http://localhost/s.json"},
        {"http://example.com/s.json", true, HttpRefused},
        {"http://128.0.0.1/s.json", true, HttpRefused},
        {"ftp://status.example/s.json", false, "unsupported status URL scheme ftp://"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto const checked = status::check_status_url(c.url, c.loopback_http);
        // Address and refusal are folded into one string, so a row that goes the wrong way shows
        // the text it got.
        EXPECT_EQ(checked ? *checked : checked.error(), c.result);
    }
    auto const bad = status::check_status_url("not a url", false);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid status URL: ")) << bad.error();

    struct Busting {
        char const* url;
        char const* result;
    };
    // The parameter is joined with ? when there is no query and with & after an existing one; an
    // empty query gets no stray &. The fragment is dropped, as otherwise the parameter could end
    // up behind the # and never reach the server.
    Busting const busting[] = {
        {"https://s.example/z.json", "https://s.example/z.json?_zs=42"},
        {"https://s.example/z.json?v=1", "https://s.example/z.json?v=1&_zs=42"},
        {"https://s.example/z.json?", "https://s.example/z.json?_zs=42"},
        {"https://s.example/z.json#top", "https://s.example/z.json?_zs=42"},
    };
    for (auto const& b : busting) {
        SCOPED_TRACE(b.url);
        EXPECT_EQ(status::cache_busting_url(b.url, 42).value(), b.result);
    }
}

// 2026-03-02 12:00:00 UTC.
constexpr std::int64_t NowMs = 1'772'452'800'000;
constexpr std::int64_t Hour = 3'600'000;

// Each row gets a data folder as an earlier run could have left it: open_with fills a store,
// closes it and then opens a manager on it, so the tests see what the opening itself decides.
class ServiceLockOpeningTest : public zorv::test::OpenedManagerTest {
protected:
    ServiceLockOpeningTest()
    {
        server.route("/slow", [](auto const&) {
            Reply reply = Reply::text(200, "x");
            // The answer is held back long enough that a started download can be seen running and
            // does not finish during the checks.
            reply.head_delay = 30s;
            return reply;
        });
    }

    // Stores two stopped downloads, the document and the lists in a data folder of its own,
    // then opens it at `NowMs`.
    manager::ManagerCore& open_with(std::optional<status::PersistedStatus> const& status,
                                    std::string const& restart_list, std::string const& lock_list)
    {
        // Rows of one test share the fixture, so each opening needs a new folder. In a reused one,
        // the row without a document would find the document of the row before.
        auto const folder = temp / ("data" + std::to_string(++opened_count));
        {
            // The store is closed at the end of this block, before the manager opens the same
            // folder.
            auto db = store::Store::open(folder / "zorv.db");
            EXPECT_TRUE(db);
            db->save_download(record(1, "/slow"));
            db->save_download(record(2, "/slow"));
            if (status) {
                db->kv_set(status::StatusKey, json::to_text(*status));
            }
            db->kv_set(restart::RestartKey, restart_list);
            db->kv_set(restart::ServiceLockKey, lock_list);
        }
        auto o = options();
        o.data_dir = folder;
        // The minimum versions in the rows are measured against this one: 1.10 and v2 are newer
        // and lock, 1.3.9 is older and does not.
        o.version = "1.4.0";
        o.clock = std::make_shared<zorv::test::FakeClock>(NowMs);
        auto opened = try_open(std::move(o));
        if (!opened) {
            // ASSERT macros work only in functions that return void, so a failed opening is
            // reported by throwing.
            throw std::runtime_error(opened.error());
        }
        mgr = opened->manager;
        keep_parts(*opened);
        receiver.emplace(std::move(opened->events));
        return *mgr;
    }

    static status::PersistedStatus document(status::ServiceStatus status, std::int64_t age_ms,
                                            std::optional<std::string> min_version = std::nullopt)
    {
        status::PersistedStatus stored;
        stored.doc.status = status;
        stored.doc.min_version = std::move(min_version);
        // The age is counted back from the fake clock's fixed time, so 71 and 73 hours fall on
        // either side of the 72-hour limit however long the test takes.
        stored.fetched_at = NowMs - age_ms;
        return stored;
    }

    int opened_count = 0;
};

// A document that still locks pauses the manager before anything runs: the restart list is
// handed to the lock's list, no download starts, and every start the user asks for is refused.
TEST_F(ServiceLockOpeningTest, documentThatStillLocksPausesEverything)
{
    using status::ServiceStatus;
    struct Case {
        char const* name;
        status::PersistedStatus status;
    };
    // The age limit applies to the maintenance notice, not to the minimum version: a document 1000
    // hours old still locks through 1.10, and in the last row the maintenance has lapsed but v2
    // keeps the lock.
    Case const cases[] = {
        {"maintenance confirmed 71 hours ago", document(ServiceStatus::maintenance, 71 * Hour)},
        {"a newer minimum version", document(ServiceStatus::ok, 1000 * Hour, "1.10")},
        {"stale maintenance, newer minimum version", document(ServiceStatus::maintenance, 73 * Hour, "v2")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture has to exist before open_with, because the line is logged during the
        // opening.
        zorv::test::LogCapture log{"zorv_core::status"};
        auto& m = open_with(c.status, R"({"downloads":[1],"queues":[]})", R"({"downloads":[2],"queues":[]})");
        EXPECT_TRUE(m.paused());
        EXPECT_TRUE(parts.service->state().locked());
        // The moment stays that of the stored document, not of this opening; otherwise each
        // restart would make an old notice look freshly confirmed.
        EXPECT_EQ(parts.service->state().copy().checked_at, c.status.fetched_at);
        EXPECT_TRUE(log.has(spdlog::level::info, "remote status: still locked from the last run")) << log.dump();
        EXPECT_EQ(m.may_start_work().error(), "Zorv is paused: work is in progress");
        EXPECT_FALSE(running(1));
        EXPECT_FALSE(running(2));
        // The restart list is emptied as its entries move over. The lock's own entries stay in
        // front, so [2] and [1] become [2,1].
        EXPECT_EQ(m.store().kv_get(restart::RestartKey), "{}");
        EXPECT_EQ(m.store().kv_get(restart::ServiceLockKey), R"({"downloads":[2,1],"queues":[]})");
    }
}

// A document that no longer locks resumes the lock's list of downloads; a list of queues alone
// waits for the next time a lock ends; without a readable document nothing is resumed.
TEST_F(ServiceLockOpeningTest, documentThatNoLongerLocksResumesTheStoppedDownloads)
{
    using status::ServiceStatus;
    struct Case {
        char const* name;
        std::optional<status::PersistedStatus> status;
        char const* lock_list;
        bool resumed;
        // Null means the row makes no check on warnings; it does not assert that none was logged.
        char const* warning;
    };
    Case const cases[] = {
        {"maintenance confirmed 73 hours ago", document(ServiceStatus::maintenance, 73 * Hour),
         R"({"downloads":[2],"queues":[]})", true,
         "remote status: the maintenance notice was last confirmed over 72 hours ago; not locking"},
        {"ok, an older minimum version", document(ServiceStatus::ok, Hour, "1.3.9"), R"({"downloads":[2],"queues":[]})",
         true, nullptr},
        {"only queues listed", document(ServiceStatus::ok, Hour), R"({"downloads":[],"queues":["main"]})", false,
         nullptr},
        {"no document", std::nullopt, R"({"downloads":[2],"queues":[]})", false, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zorv::test::LogCapture log{"zorv_core::status"};
        // The restart list is empty here, so a download that starts can only have come from the
        // lock's list.
        auto& m = open_with(c.status, "{}", c.lock_list);
        EXPECT_FALSE(m.paused());
        EXPECT_FALSE(parts.service->state().locked());
        if (c.warning) {
            EXPECT_TRUE(log.has(spdlog::level::warn, c.warning)) << log.dump();
        }
        if (c.resumed) {
            EXPECT_TRUE(eventually([&] { return running(2); }));
            // The resume works in the background and clears the list after it has begun, so both
            // the download and the stored list are waited for.
            EXPECT_TRUE(eventually(
                [&] { return m.store().kv_get(restart::ServiceLockKey) == R"({"downloads":[],"queues":[]})"; }));
        } else {
            EXPECT_FALSE(running(2));
            // The list must be left exactly as stored, so that its work can still be resumed when
            // a later lock ends.
            EXPECT_EQ(m.store().kv_get(restart::ServiceLockKey), c.lock_list);
        }
        // Ends the resumed download before the next row's open_with replaces mgr; in rows that
        // resumed nothing this has no effect.
        m.stop_all();
        EXPECT_TRUE(eventually([&] { return !running(2); }));
    }
}

}  // namespace
