// Grabber projects and their files (the extension rule, the exact bytes written, the atomic
// replacement, every refusal of a load, the bounds on what a load reads), the settings and headers
// a run derives from a project, the sink's limit on change events, and runs against a loopback
// site.
#include "core/manager/grabber_task.hpp"
#include <gtest/gtest.h>
#include "core/base/json.hpp"
#include "core/manager/manager_core.hpp"
#include "core/settings/settings.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/files.hpp"
#include "tests/support/opened_manager.hpp"
#include "tests/support/temp_folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace grabber_task = zorv_core::grabber_task;
using grabber_task::GrabberProject;
using zorv_core::manager::ManagerEvent;

GrabberProject full_project()
{
    return GrabberProject{.start_url = "https://example.com/",
                          .depth = 2,
                          .other_sites_depth = 1,
                          .same_site_only = true,
                          .include_patterns = {"*.zip"},
                          .exclude_patterns = {},
                          .file_types = {"zip", "pdf"},
                          .min_size_kb = 0,
                          .max_size_kb = 5,
                          .max_pages = 100,
                          .concurrency = 4,
                          .user = "anna",
                          .password = "secret",
                          .cookies = "sid=1"};
}

std::vector<std::string> files_in(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator{folder}) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(GrabberProjectTest, theExtensionIsAddedOnlyToAFileNameWithoutOne)
{
    struct ProjectPathRow {
        char const* given;
        char const* written;
    };
    ProjectPathRow const rows[] = {
        {"site", "site.zorvgrab"},
        {"/home/u/site", "/home/u/site.zorvgrab"},
        {"site.", "site."},
        {".name", ".name.zorvgrab"},
        {"a.b", "a.b"},
        {"/x.d/site", "/x.d/site.zorvgrab"},
        {"..", ".."},
        {"/home/u/..", "/home/u/.."},
        {".", "."},
        {"", ""},
        {"/", "/"},
        {"/home/u/", "/home/u/"},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(grabber_task::project_path(row.given), row.written) << row.given;
    }
}

// The whole file, byte for byte: the two header keys first, two spaces, `[]` for an empty list,
// the login's secrets null while the caller's copy keeps them, no final line break.
TEST(GrabberProjectTest, aSavedFileHoldsTheHeaderKeysAndNoSecrets)
{
    zorv::test::TempFolder dir;
    auto const project = full_project();
    auto const written = grabber_task::save_project((dir / "site").string(), project);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, (dir / "site.zorvgrab").string());
    EXPECT_EQ(zorv::test::file_bytes(*written), R"({
  "format": "zorv-grabber-project",
  "version": 1,
  "startUrl": "https://example.com/",
  "depth": 2,
  "otherSitesDepth": 1,
  "sameSiteOnly": true,
  "includePatterns": [
    "*.zip"
  ],
  "excludePatterns": [],
  "fileTypes": [
    "zip",
    "pdf"
  ],
  "minSizeKb": 0,
  "maxSizeKb": 5,
  "maxPages": 100,
  "concurrency": 4,
  "user": "anna",
  "password": null,
  "cookies": null
})");
    EXPECT_EQ(project.password, "secret");
    EXPECT_EQ(project.cookies, "sid=1");

    auto const loaded = grabber_task::load_project(*written);
    ASSERT_TRUE(loaded) << loaded.error();
    auto expected = project;
    expected.password.reset();
    expected.cookies.reset();
    EXPECT_EQ(*loaded, expected);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"site.zorvgrab"});
}

// A save over an existing folder fails for root too (a rename cannot replace a folder with a
// file): the sentence names the final path, the folder stays and no temporary file is left.
TEST(GrabberProjectTest, aFailedSaveLeavesWhatWasThereAndNoTemporaryFile)
{
    zorv::test::TempFolder dir;
    fs::create_directory(dir / "busy.zorvgrab");
    auto const written = grabber_task::save_project((dir / "busy").string(), full_project());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().rfind("cannot write " + (dir / "busy.zorvgrab").string() + ": ", 0), 0u)
        << written.error();
    EXPECT_NE(written.error().find("os error"), std::string::npos) << written.error();
    EXPECT_TRUE(fs::is_directory(dir / "busy.zorvgrab"));
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"busy.zorvgrab"});

    auto const missing = grabber_task::save_project((dir / "gone" / "p.json").string(), full_project());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("cannot write " + (dir / "gone" / "p.json").string() + ": No such file", 0), 0u)
        << missing.error();
}

// What a file holds, read through `read_project`: the answer, or the refusal with its path.
TEST(GrabberProjectTest, loadingChecksTheValueTheFormatAndTheStartPageInOrder)
{
    struct ProjectLoadRow {
        char const* name;
        std::string bytes;
        std::string refusal;  // empty: loads
    };
    std::string const p = "/tmp/p.zorvgrab";
    ProjectLoadRow const rows[] = {
        {"not JSON", "{\"startUrl\": ", p + " is not a grabber project: EOF while parsing a value at line 1 column 13"},
        {"trailing text", R"({"startUrl":"x"} x)",
         p + " is not a grabber project: trailing characters at line 1 column 18"},
        {"invalid UTF-8", "{\"startUrl\":\"\xff\"}", p + " is not a grabber project: "},
        {"an array", R"(["https://h/"])", p + " is not a grabber project (no start page)"},
        {"an empty object", "{}", p + " is not a grabber project (no start page)"},
        {"another format", R"({"format":"zorv-queue","startUrl":"x"})",
         p + " is a \"zorv-queue\" file, not a grabber project"},
        {"the format before the start page", R"({"format":"other"})",
         p + " is a \"other\" file, not a grabber project"},
        {"a number format passes", R"({"format":7,"startUrl":"x"})", ""},
        {"a number start page", R"({"startUrl":5})", p + " is not a grabber project (no start page)"},
        {"a null start page", R"({"startUrl":null})", p + " is not a grabber project (no start page)"},
        {"an empty start page passes", R"({"startUrl":""})", ""},
        {"a negative depth", R"({"startUrl":"x","depth":-1})",
         p + " is not a grabber project: invalid value: integer `-1`, expected u32"},
        {"a fractional page count", R"({"startUrl":"x","maxPages":1.5})",
         p + " is not a grabber project: invalid type: floating point `1.5`, expected u32"},
        {"a number for the user", R"({"startUrl":"x","user":3})",
         p + " is not a grabber project: invalid type: integer `3`, expected a string"},
        {"unknown keys and another version", R"({"version":9,"startUrl":"x","later":[1,{"a":2}]})", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const loaded = grabber_task::read_project(p, row.bytes);
        if (row.refusal.empty()) {
            EXPECT_TRUE(loaded) << loaded.error();
        } else if (row.refusal.back() == ' ') {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().rfind(row.refusal, 0), 0u) << loaded.error();
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), row.refusal);
        }
    }
}

// Absent keys and nulls take the record's defaults, the last of two equal keys counts, and a
// cookie text written by hand is read (a save never writes one back).
TEST(GrabberProjectTest, loadingFillsDefaultsAndTakesTheLastOfTwoEqualKeys)
{
    auto const bare = grabber_task::read_project("p", R"({"startUrl":"https://h/","user":null})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(*bare, GrabberProject{.start_url = "https://h/"});

    auto const twice = grabber_task::read_project(
        "p", R"({"startUrl":"https://a/","depth":1,"startUrl":"https://b/","depth":3,"cookies":"sid=2"})");
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(twice->start_url, "https://b/");
    EXPECT_EQ(twice->depth, 3u);
    EXPECT_EQ(twice->cookies, "sid=2");
}

// Nesting: 127 levels in all, the outer object included, load; a 128th is refused by the JSON
// layer before the project is looked at.
TEST(GrabberProjectTest, nestingIsBoundedByTheJsonLayer)
{
    auto nested = [](int levels) {
        // `levels` counts the outer object.
        std::string text = R"({"startUrl":"x","deep":)";
        text += std::string(static_cast<std::size_t>(levels - 1), '[');
        text += std::string(static_cast<std::size_t>(levels - 1), ']');
        return text + "}";
    };
    EXPECT_TRUE(grabber_task::read_project("p", nested(zorv_core::json::MaxDepth)));
    auto const deep = grabber_task::read_project("p", nested(zorv_core::json::MaxDepth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().rfind("p is not a grabber project: recursion limit exceeded", 0), 0u) << deep.error();
}

// What is not a small regular file is refused before a byte of it is parsed: a missing path, a
// folder, a named pipe (which must not block the reader), a device and a file one byte over
// 1 MiB; a project reached through a link loads.
TEST(GrabberProjectTest, loadingRefusesWhatIsNotASmallRegularFile)
{
    zorv::test::TempFolder dir;
    auto const pipe = dir / "pipe.zorvgrab";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::string big = R"({"startUrl":"x","pad":")";
    big += std::string(grabber_task::MaxProjectBytes + 1 - big.size() - 2, 'a') + "\"}";
    ASSERT_EQ(big.size(), grabber_task::MaxProjectBytes + 1);
    zorv::test::write_file(dir / "big.zorvgrab", big);
    auto fits = big;
    fits.erase(30, 1);
    zorv::test::write_file(dir / "fits.zorvgrab", fits);
    zorv::test::write_file(dir / "real.zorvgrab", R"({"startUrl":"https://h/"})");
    fs::create_symlink(dir / "real.zorvgrab", dir / "link.zorvgrab");

    struct ProjectFileRow {
        fs::path path;
        std::string refusal;  // a prefix; empty: loads
    };
    ProjectFileRow const rows[] = {
        {dir / "missing", "cannot read " + (dir / "missing").string() + ": No such file or directory (os error 2)"},
        {dir.path(), "cannot read " + dir.path().string() + ": not a regular file"},
        {pipe, "cannot read " + pipe.string() + ": not a regular file"},
        {"/dev/zero", "cannot read /dev/zero: not a regular file"},
        {dir / "big.zorvgrab", "cannot read " + (dir / "big.zorvgrab").string() + ": larger than 1 MiB"},
        {dir / "fits.zorvgrab", ""},
        {dir / "link.zorvgrab", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path.string());
        auto const loaded = grabber_task::load_project(row.path.string());
        if (row.refusal.empty()) {
            EXPECT_TRUE(loaded) << loaded.error();
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), row.refusal);
        }
    }
}

// ---- The sink ------------------------------------------------------------------------------------

// Reports go into the state at once; change events go out at most once per 250 ms of the clock,
// the first no sooner than 250 ms after the start.
TEST(GrabberSinkTest, changeEventsAreLimitedToOnePerInterval)
{
    auto clock = std::make_shared<zorv::test::FakeClock>();
    auto run = std::make_shared<zorv_core::grabber::runs::Run>();
    std::vector<std::uint64_t> sent;
    auto record_event = [&sent](zorv_core::manager::ManagerEvent event) {
        sent.push_back(event.get<zorv_core::manager::ManagerEvent::GrabberChanged>()->id);
    };
    grabber_task::GrabberSink sink{run, 3, *clock, record_event};

    auto found = [](std::string url) {
        return zorv_core::grabber::records::GrabbedFile{
            .url = std::move(url), .file_name = "f.zip", .ext = "zip", .size = std::nullopt, .page_url = "http://h/"};
    };
    for (int i = 0; i < 100; ++i) sink.file_found(found("http://h/" + std::to_string(i) + ".zip"));
    EXPECT_TRUE(sent.empty());
    clock->advance(std::chrono::milliseconds{250});
    sink.progress(
        {.current_url = "http://h/p", .pages_explored = 4, .pages_queued = 7, .files_found = 999, .errors = 2});
    sink.file_found(found("http://h/late.zip"));
    EXPECT_EQ(sent, std::vector<std::uint64_t>{3});
    clock->advance(std::chrono::milliseconds{249});
    sink.notify();
    EXPECT_EQ(sent.size(), 1u);
    clock->advance(std::chrono::milliseconds{1});
    sink.notify();
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{3, 3}));

    auto const state = run->copy();
    EXPECT_EQ(state.files.size(), 101u);
    EXPECT_EQ(state.current_url, "http://h/p");
    EXPECT_EQ(state.pages_explored, 4u);
    EXPECT_EQ(state.pages_queued, 7u);
    EXPECT_EQ(state.errors, 2u);
    EXPECT_TRUE(state.running);
}

// ---- Deriving a run's settings and headers ---------------------------------------------------------

TEST(GrabberRunSettingsTest, theProjectIsHeldToTheRunsLimits)
{
    GrabberProject project{.start_url = " HTTP://Example.COM ",
                           .depth = 25,
                           .other_sites_depth = 9,
                           .include_patterns = {"", "  ", " *.zip "},
                           .exclude_patterns = {"*/private/*"},
                           .file_types = {" .JPG", "..png", "", "  "},
                           .min_size_kb = 0,
                           .max_size_kb = 5,
                           .concurrency = 16};
    auto const start = zorv_core::url::parse("http://example.com").value();
    auto const settings = grabber_task::crawl_settings(project, start);
    EXPECT_EQ(settings.start_url, "http://example.com/");
    EXPECT_EQ(settings.depth, 20u);
    EXPECT_EQ(settings.other_sites_depth, 5u);
    EXPECT_EQ(settings.include_patterns, std::vector<std::string>{" *.zip "});
    EXPECT_EQ(settings.exclude_patterns, std::vector<std::string>{"*/private/*"});
    EXPECT_EQ(settings.file_types, (std::vector<std::string>{"jpg", "png"}));
    EXPECT_EQ(settings.min_size, 0u);
    EXPECT_EQ(settings.max_size, 5120u);
    EXPECT_TRUE(settings.has_size_limit);
    EXPECT_EQ(settings.concurrency, 10u);
    EXPECT_EQ(settings.max_pages, 0u);

    project.concurrency = 0;
    project.max_size_kb = 0;
    project.min_size_kb = std::numeric_limits<std::uint64_t>::max() / 1000;
    auto const saturated = grabber_task::crawl_settings(project, start);
    EXPECT_EQ(saturated.concurrency, 1u);
    EXPECT_EQ(saturated.min_size, std::numeric_limits<std::uint64_t>::max());
}

TEST(GrabberRunSettingsTest, theLoginIsKeptApartFromTheBaseHeaders)
{
    zorv_core::settings::Settings settings;
    settings.user_agent = "  Agent/1  ";
    auto const headers = grabber_task::run_headers(
        GrabberProject{.user = "anna", .password = std::nullopt, .cookies = "sid=1; theme=dark"}, settings);
    auto value_of = [](zorv_core::http::Headers const& set, std::string_view name) -> std::optional<std::string> {
        for (auto const& [key, value] : set) {
            if (key == name) return value;
        }
        return std::nullopt;
    };
    EXPECT_EQ(value_of(headers.base, "user-agent"), "Agent/1");
    EXPECT_EQ(value_of(headers.base, "accept"), "text/html,application/xhtml+xml,*/*;q=0.8");
    EXPECT_EQ(value_of(headers.base, "accept-encoding"), "identity");
    EXPECT_FALSE(value_of(headers.base, "referer"));
    EXPECT_FALSE(value_of(headers.base, "cookie"));
    EXPECT_FALSE(value_of(headers.base, "authorization"));
    EXPECT_EQ(headers.login,
              (zorv_core::http::Headers{{"cookie", "sid=1; theme=dark"}, {"authorization", "Basic YW5uYTo="}}));

    auto const none = grabber_task::run_headers(GrabberProject{.user = "", .cookies = "sid=1\r\nx: y"}, settings);
    EXPECT_TRUE(none.login.empty());
}

// ---- Runs against a loopback site ------------------------------------------------------------------

// A page of the loopback site (the server's plain-text reply with its type replaced).
zorv::test::Reply grabber_page(std::string body)
{
    auto reply = zorv::test::Reply::text(200, std::move(body));
    reply.headers = {{"content-type", "text/html; charset=utf-8"}};
    return reply;
}

class GrabberRunTest : public zorv::test::OpenedManagerTest {
protected:
    GrabberRunTest()
    {
        using zorv::test::ReceivedRequest;
        using zorv::test::Reply;
        server.route("/", [](ReceivedRequest const&) {
            return grabber_page(R"(<a href="/a.zip">a</a> <a href="/docs/b.pdf">b</a> <a href="/a.zip#x">again</a>)");
        });
        server.route("/a.zip", [](ReceivedRequest const&) { return Reply::text(200, "zip"); });
        server.route("/docs/b.pdf", [](ReceivedRequest const&) { return Reply::text(200, "pdf"); });
        // A page whose answer never comes while the test looks at the run.
        server.route("/stalled", [](ReceivedRequest const&) {
            auto reply = grabber_page(std::string(4096, 'x'));
            reply.stall_after = 0;
            return reply;
        });
    }

    zorv::Expected<std::uint64_t> start(GrabberProject project)
    {
        return runtime.spawn(grabber_task::start_run(mgr, std::move(project))).wait();
    }
    GrabberProject site(std::string const& path) const
    {
        return GrabberProject{.start_url = server.url(path), .depth = 1};
    }
    zorv_core::grabber::records::GrabberState state(std::uint64_t id) const
    {
        return mgr->grabber_runs().find_state(id).value();
    }
    bool finished(std::uint64_t id) const
    {
        auto s = mgr->grabber_runs().find_state(id);
        return s && s->done && !s->running;
    }
};

// The run ends with the page's files in link order, each once, its counters, and a final change
// event; nothing is toasted.
TEST_F(GrabberRunTest, aRunListsTheSitesFilesAndEnds)
{
    open();
    auto const id = start(site("/"));
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, 1u);
    ASSERT_TRUE(zorv::test::eventually([&] { return finished(*id); }));
    auto const s = state(*id);
    ASSERT_EQ(s.files.size(), 2u) << zorv_core::json::to_text(s);
    EXPECT_EQ(s.files[0].url, server.url("/a.zip"));
    EXPECT_EQ(s.files[0].page_url, server.url("/"));
    EXPECT_EQ(s.files[1].file_name, "b.pdf");
    EXPECT_EQ(s.pages_explored, 1u);
    EXPECT_EQ(s.pages_queued, 0u);
    EXPECT_EQ(s.errors, 0u);
    EXPECT_FALSE(s.current_url);
    auto const sent = events();
    EXPECT_TRUE(only<ManagerEvent::Toast>(sent).empty());
    auto const changes = only<ManagerEvent::GrabberChanged>(sent);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().id, *id);
}

// A start page answered with 404 fails the run: the fetch and the run count one error each, and
// the toast names the address and the status.
TEST_F(GrabberRunTest, aMissingStartPageEndsTheRunWithAToast)
{
    open();
    auto const id = start(site("/missing"));
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(zorv::test::eventually([&] { return finished(*id); }));
    EXPECT_EQ(state(*id).errors, 2u);
    EXPECT_TRUE(state(*id).files.empty());
    ASSERT_TRUE(zorv::test::eventually([&] {
        auto const toasts = only<ManagerEvent::Toast>(events());
        if (toasts.empty()) return false;
        EXPECT_EQ(toasts[0].message, "Grabber: HTTP error: " + server.url("/missing") + ": HTTP 404");
        EXPECT_EQ(toasts[0].level, "error");
        return true;
    }));
}

// The checks of a start answer in order and take no id; the next start still gets 1.
TEST_F(GrabberRunTest, aRefusedStartRegistersNothingAndTakesNoId)
{
    auto& m = open();
    struct GrabberStartRow {
        std::string start_url;
        std::string refusal;
    };
    GrabberStartRow const rows[] = {
        {"", "enter a valid start address (http:// or https://)"},
        {"example.com/page", "enter a valid start address (http:// or https://)"},
        {"ftp://example.com/", "the start page must be an http:// or https:// address"},
        {"mailto:a@example.com", "the start page must be an http:// or https:// address"},
    };
    for (auto const& row : rows) {
        auto const id = start(GrabberProject{.start_url = row.start_url});
        ASSERT_FALSE(id) << row.start_url;
        EXPECT_EQ(id.error(), row.refusal);
    }
    m.set_paused(true);
    auto const paused = start(site("/"));
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(), "Zorv is paused: work is in progress");
    m.set_paused(false);
    EXPECT_EQ(m.grabber_runs().count(), 0u);

    auto project = site("/");
    project.start_url = "  " + project.start_url + "  ";
    EXPECT_EQ(start(project).value(), 1u);
}

// Two runs work at once; a stop ends one without a toast and keeps its state; the other goes on.
TEST_F(GrabberRunTest, twoRunsWorkAtOnceAndAStopEndsOnlyItsOwn)
{
    auto& m = open();
    auto const first = start(site("/stalled")).value();
    auto const second = start(site("/stalled")).value();
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    ASSERT_TRUE(server.wait_for_requests(2));
    EXPECT_TRUE(state(first).running);
    EXPECT_TRUE(state(second).running);

    grabber_task::stop_run(m.grabber_runs(), first);
    grabber_task::stop_run(m.grabber_runs(), 99);
    ASSERT_TRUE(zorv::test::eventually([&] { return finished(first); }));
    EXPECT_EQ(state(first).errors, 0u);
    EXPECT_FALSE(state(first).current_url);
    EXPECT_TRUE(state(second).running);
    EXPECT_TRUE(only<ManagerEvent::Toast>(events()).empty());

    m.grabber_runs().cancel_all();
    ASSERT_TRUE(zorv::test::eventually([&] { return finished(second); }));
}

// Of seven finished runs the housekeeping keeps the five newest; a working run stays.
TEST_F(GrabberRunTest, theHousekeepingKeepsTheFiveNewestFinishedRuns)
{
    auto& m = open();
    auto const working = start(site("/stalled")).value();
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 7; ++i) ids.push_back(start(site("/")).value());
    ASSERT_TRUE(zorv::test::eventually([&] {
        m.grabber_runs().expire();
        return m.grabber_runs().count() == 6;
    }));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(m.grabber_runs().find_state(ids[i]).has_value(), i >= 2) << ids[i];
    }
    EXPECT_TRUE(state(working).running);
    grabber_task::stop_run(m.grabber_runs(), working);
    ASSERT_TRUE(zorv::test::eventually([&] { return finished(working); }));
}

}  // namespace
