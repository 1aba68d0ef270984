/*
 * Runs the update service against a local HTTP server that serves a manifest and a signed package,
 * with real installs into a temporary folder. The service is reached through the shared
 * UpdaterSlots, so make() has to come before check() or install(). What it does to the program
 * arrives through the hooks in a Recorder, which the tests compare with what they expect. Tests in
 * which time matters hand the service a fake clock and move it on only while the service sleeps on
 * it.
 */
#include "app/shell/update_service.hpp"
#include "app/shell/update_package.hpp"
#include "tests/app/shell/minisign_signer.hpp"
#include "tests/app/shell/package_writer.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_folder.hpp"

#include "core/base/json_value.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace zorv_lib::updater {
namespace {

using zorv::test::eventually;

namespace fs = std::filesystem;
namespace json = zorv_core::json;
namespace rt = zorv_core::rt;
using namespace std::chrono_literals;
using zorv::test::HttpServer;
using zorv::test::Reply;

// What the updater did to the program.
struct Recorder {
    // Guards the fields below, since hooks write them while the test's thread may be reading. A
    // test that polls a running service uses the locking readers; direct reads of the fields come
    // after the install has been waited for.
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;  // (to, "event payload")
    std::vector<std::string> notes;
    std::vector<fs::path> restarts;
    fs::path previous;  // where the last install kept the previous program
    int shows = 0;
    int stops = 0;
    int resumes = 0;
    // Whether the cancel slot was still filled when the service asked for the stop.
    bool cancellable_at_stop = false;

    std::vector<std::string> notes_shown() const
    {
        std::lock_guard const hold{mutex};
        return notes;
    }
    int times_shown() const
    {
        std::lock_guard const hold{mutex};
        return shows;
    }

    // Returns copies in the order of arrival, so the lock is free again while a test examines
    // them.
    std::vector<std::string> of(std::string const& to) const
    {
        std::lock_guard const hold{mutex};
        std::vector<std::string> out;
        for (auto const& [where, what] : events) {
            if (where == to) out.push_back(what);
        }
        return out;
    }
};

class UpdateServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder has to look like one that a package made: without the mark file the install
        // is refused, as aFailedInstallGivesTheDownloadsBack shows.
        fs::create_directories(folder);
        std::ofstream{folder / "zorv"} << "old program";
        std::ofstream{folder / std::string{update_package::MarkFile}} << "2.0.0\n";
        package = update_package::package({{.name = "zorv", .body = "new program", .mode = 0755},
                                           {.name = "data.bin", .body = std::string(300'000, 'd')}});
        serve_package(Reply::text(200, package));
    }

    void serve_manifest(std::string const& version, std::string const& signature)
    {
        // The version and the signature go in as they are, without JSON escaping, so neither may
        // hold a quote or a line break. The one platform listed is that of the running build.
        auto const manifest = R"({"version":")" + version + R"(","notes":"Faster","pub_date":"2026-12-01",)" +
                              R"("platforms":{")" + std::string{PlatformKey} + R"(":{"url":")" +
                              server.url("/zorv.tar.gz") + R"(","signature":")" + signature + R"("}}})";
        // The text is captured by value because the handler outlives this function. Serving the
        // path again takes the place of the earlier answer, which tests use to change the offer
        // midway.
        server.route("/manifest.json", [manifest](auto const&) { return Reply::text(200, manifest); });
    }
    // The package signed as the release signs it: for this file, this version and this platform.
    std::string release_signature(std::string const& version) const
    {
        // Signs the bytes that package holds at the time of the call; a test that changes them
        // needs a new signature.
        return signer.sign(package, true, release_comment("zorv.tar.gz", version, std::string{PlatformKey}));
    }
    void serve_manifest(std::string const& version) { serve_manifest(version, release_signature(version)); }

    void serve_package(Reply reply)
    {
        server.route("/zorv.tar.gz", [reply](auto const&) { return reply; });
    }

    std::shared_ptr<Service> make(std::function<void(ServiceOptions&)> tweak = {})
    {
        ServiceOptions options;
        options.endpoint = server.url("/manifest.json");
        options.public_key = signer.key_file();
        options.current = "2.0.0";
        options.program_folder = folder;
        // wait_for_download() looks for the event with the exact count before the stall, and a
        // longer interval between events could swallow it.
        options.progress_every = 0ms;
        // The tweak runs last, so it can override any of the defaults above.
        if (tweak) tweak(options);
        Hooks hooks;
        auto* seen = &recorder;
        hooks.emit_all = [seen](std::string const& event, std::string const& payload) {
            std::lock_guard const hold{seen->mutex};
            seen->events.emplace_back("all", event + " " + payload);
        };
        hooks.emit_main = [seen](std::string const& event, std::string const& payload) {
            std::lock_guard const hold{seen->mutex};
            seen->events.emplace_back("main", event + " " + payload);
        };
        hooks.show_main = [seen] {
            std::lock_guard const hold{seen->mutex};
            ++seen->shows;
        };
        hooks.notify = [seen](std::string const& title, std::string const& body) {
            std::lock_guard const hold{seen->mutex};
            seen->notes.push_back(title + ": " + body);
        };
        hooks.checks_enabled = [this] { return checks_enabled.load(); };
        hooks.stop_for_install = [seen, slots = slots]() -> rt::Task<> {
            // The slot is read under its own mutex, which is released before the recorder's is
            // taken. The two are never held together here, so this hook cannot add a lock order
            // that others would have to follow.
            bool cancellable = false;
            {
                std::lock_guard const hold{slots->mutex};
                cancellable = static_cast<bool>(slots->cancel);
            }
            std::lock_guard const hold{seen->mutex};
            ++seen->stops;
            seen->cancellable_at_stop = cancellable;
            co_return;
        };
        hooks.resume_after_failed_install = [seen] {
            std::lock_guard const hold{seen->mutex};
            ++seen->resumes;
        };
        // Only notes the request and starts nothing, so the test process lives on and the previous
        // folder stays on disk to be examined.
        hooks.restart = [seen](update_package::Installed const& installed) {
            std::lock_guard const hold{seen->mutex};
            seen->restarts.push_back(installed.program);
            seen->previous = installed.previous;
        };
        return Service::create(std::move(options), std::move(hooks), slots);
    }

    // The found update as the page gets it: its record, or null.
    commands::Answer check()
    {
        // The check is a coroutine, so it is spawned on the runtime, and wait() blocks the test's
        // thread until the answer is there.
        auto run = [slots = slots]() -> rt::Task<commands::Answer> {
            auto found = co_await slots->check();
            if (!found) co_return commands::fail(std::move(found.error()));
            co_return json::to_text(*found);
        };
        return runtime.spawn(std::move(run)).wait();
    }
    // Hands back the running install without waiting, for tests that act during the download;
    // install() below is the same with the wait.
    rt::JoinHandle<zorv::Expected<void>> start_install()
    {
        auto run = [slots = slots]() -> rt::Task<zorv::Expected<void>> { co_return co_await slots->install(); };
        return runtime.spawn(std::move(run));
    }
    zorv::Expected<void> install() { return start_install().wait(); }

    // Call it only after the install has answered: it reads the recorder without the lock and
    // expects the installing flag to be down again.
    void expect_program_untouched() const
    {
        EXPECT_EQ(zorv::test::file_bytes(folder / "zorv"), "old program");
        EXPECT_TRUE(recorder.restarts.empty());
        EXPECT_FALSE(slots->installing.load());
    }

    zorv::test::TempFolder temp;
    fs::path const folder = temp / "zorv-app";
    HttpServer server;
    Signer signer;
    std::string package;
    Recorder recorder;
    std::atomic<bool> checks_enabled{true};
    std::shared_ptr<commands::UpdaterSlots> slots = std::make_shared<commands::UpdaterSlots>();
    // Declared last and therefore destroyed first, before the recorder, the slots and the server
    // that its tasks use.
    rt::Runtime runtime;
};

TEST_F(UpdateServiceTest, aSignedUpdateIsDownloadedInstalledAndRestarted)
{
    serve_manifest("2.1.0");
    auto const service = make();

    auto const found = check();
    ASSERT_TRUE(found) << found.error();
    // The date comes from the manifest's pub_date, and the changelog is null because the manifest
    // has none.
    EXPECT_EQ(*found, R"({"current":"2.0.0","version":"2.1.0","notes":"Faster","changelog":null,"date":"2026-12-01"})");
    EXPECT_EQ(json::to_text(slots->pending), *found);

    auto const installed = install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(zorv::test::file_bytes(folder / "zorv"), "new program");
    EXPECT_EQ(zorv::test::file_bytes(folder / "data.bin").size(), 300'000u);
    ASSERT_EQ(recorder.restarts, std::vector<fs::path>{folder / "zorv"});
    EXPECT_EQ(zorv::test::file_bytes(recorder.previous / "zorv"), "old program")
        << "kept until the new program reports in";
    EXPECT_EQ(recorder.stops, 1);
    EXPECT_EQ(recorder.resumes, 0);
    EXPECT_FALSE(recorder.cancellable_at_stop) << "once the package is here, a cancel reaches nothing";

    // Progress: growing counts with the announced length, then one installing event last.
    auto const progress = recorder.of("all");
    // At least one event from the download and the closing one. The lines below rely on this, as
    // back() needs an element.
    ASSERT_GE(progress.size(), 2u);
    auto const size = std::to_string(package.size());
    EXPECT_EQ(progress.back(),
              "update-progress {\"downloaded\":" + size + ",\"total\":" + size + ",\"installing\":true}");
    std::uint64_t last = 0;
    // The bound i + 1 < size() leaves out the last event, which was compared above.
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
        // An event is recorded as its name, a space and the payload, so the JSON begins after the
        // first space.
        auto const payload = json::parse(progress[i].substr(progress[i].find(' ') + 1));
        ASSERT_TRUE(payload);
        EXPECT_EQ((*payload)["total"], package.size());
        EXPECT_FALSE((*payload)["installing"].get<bool>());
        auto const downloaded = (*payload)["downloaded"].get<std::uint64_t>();
        // last starts at 0, so even the first event has to report some bytes, and an event that
        // repeats a count fails.
        EXPECT_GT(downloaded, last);
        last = downloaded;
    }
    // One request for the manifest by check() and one for the package by install().
    EXPECT_EQ(server.request_count(), 2u) << "the stored update is installed without a second check";
}

TEST_F(UpdateServiceTest, aServerWithoutLengthGetsProgressWithoutTotal)
{
    auto reply = Reply::text(200, package);
    reply.omit_content_length = true;
    serve_package(reply);
    serve_manifest("2.1.0");
    auto const service = make();
    // No check() ran before, so the install has to fetch the manifest and find the update on its
    // own.
    auto const installed = install();
    ASSERT_TRUE(installed) << installed.error();
    auto const progress = recorder.of("all");
    ASSERT_GE(progress.size(), 2u);
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
        EXPECT_NE(progress[i].find(R"("total":null,"installing":false})"), std::string::npos) << progress[i];
    }
    // Even without an announced length the closing event has a total, because by then all bytes
    // have arrived and been counted.
    auto const size = std::to_string(package.size());
    EXPECT_EQ(progress.back(),
              "update-progress {\"downloaded\":" + size + ",\"total\":" + size + ",\"installing\":true}");
}

TEST_F(UpdateServiceTest, packagesThatFailTheirCheckAreNeverInstalled)
{
    zorv::test::LogCapture const log{"zorv_lib::updater"};
    // A second key pair. Its signature carries the right file, version and platform, so only the
    // key is wrong.
    Signer const stranger;
    auto const cut = package.size() / 2;
    std::string const platform{PlatformKey};
    // Picks a platform that is not the one of this build, so the row holds on either: a
    // linux-aarch64 build gets linux-x86_64 and the other way round.
    std::string const other_platform = platform == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
    auto const signed_as = [&](std::string const& file, std::string const& version, std::string const& for_platform) {
        return signer.sign(package, true, release_comment(file, version, for_platform));
    };
    // No reply means that the good package is served. An empty error means that only the start of
    // the message is compared, as its end depends on how the transfer broke.
    struct Case {
        char const* what;
        std::string signature;
        std::optional<Reply> reply;
        std::string error;
        std::string offered = "2.1.0";
    };
    auto truncated = Reply::text(200, package);
    // The server drops the connection halfway. The signature fits the whole package, so the
    // transfer is the only thing that fails.
    truncated.drop_after = cut;
    Case const cases[] = {
        {"signed by another key", stranger.sign(package, true, release_comment("zorv.tar.gz", "2.1.0", platform)),
         std::nullopt, "the update package was refused: the package's signature does not match"},
        {"a signature of other bytes", signer.sign(package + "x", true), std::nullopt,
         "the update package was refused: the package's signature does not match"},
        {"a signature that is no signature", minisign::base64("hello"), std::nullopt,
         "the update package was refused: the signature is not a minisign signature"},
        {"a package whose signature fits but the transfer broke", release_signature("2.1.0"), truncated, ""},
        {"a package that is gone", release_signature("2.1.0"), Reply::not_found(), "the update server answered 404"},
        // Genuine signatures of genuine packages, offered as something they are not.
        {"an old release offered as a newer one", signed_as("zorv.tar.gz", "1.9.0", platform), std::nullopt,
         "the update package was refused: the signature is for version \"1.9.0\", not \"9.9.9\"", "9.9.9"},
        {"the other platform's package", signed_as("zorv.tar.gz", "2.1.0", other_platform), std::nullopt,
         "the update package was refused: the signature is for the platform \"" + other_platform + "\", not \"" +
             platform + "\""},
        {"a signature of another file", signed_as("zorv-debug.tar.gz", "2.1.0", platform), std::nullopt,
         "the update package was refused: the signature is for the file \"zorv-debug.tar.gz\", not \"zorv.tar.gz\""},
        {"a signature without the offer in its comment", signer.sign(package, true, "timestamp:1"), std::nullopt,
         "the update package was refused: the signature's trusted comment names no file"},
    };
    // Each round serves its own manifest and package and makes a new service, but the recorder is
    // shared, so the stop count has to remain 0 over all rows.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        serve_manifest(c.offered, c.signature);
        serve_package(c.reply.value_or(Reply::text(200, package)));
        auto const service = make();
        auto const answer = install();
        ASSERT_FALSE(answer);
        if (!c.error.empty()) {
            EXPECT_EQ(answer.error(), c.error);
        } else {
            EXPECT_TRUE(answer.error().starts_with("error decoding response body")) << answer.error();
        }
        EXPECT_EQ(answer.error().find("http"), std::string::npos) << "an address in the error: " << answer.error();
        // The log holds the same text as the answer, behind the prefix "updater: ".
        EXPECT_TRUE(log.has(spdlog::level::err, "updater: " + answer.error())) << log.dump();
        expect_program_untouched();
        EXPECT_EQ(recorder.stops, 0) << "the downloads are not stopped for a package that is refused";
        std::vector<std::string> beside;
        for (auto const& entry : fs::directory_iterator{temp.path()}) beside.push_back(entry.path().filename());
        EXPECT_EQ(beside, std::vector<std::string>{"zorv-app"}) << "no bytes of the package were left on disk";
    }
}

TEST_F(UpdateServiceTest, aFailedInstallGivesTheDownloadsBack)
{
    // The same package, but the program folder was not made by an update.
    fs::remove(folder / std::string{update_package::MarkFile});
    serve_manifest("2.1.0");
    auto const service = make();
    auto const answer = install();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("cannot install the update: this copy of Zorv")) << answer.error();
    // The package passes its signature check, so the downloads are stopped before the folder is
    // refused. Each such stop needs its resume, or the downloads would stay halted after a failed
    // install.
    EXPECT_EQ(recorder.stops, 1);
    EXPECT_EQ(recorder.resumes, 1);
    expect_program_untouched();
    EXPECT_TRUE(slots->pending) << "the stored update stays for another try";
}

TEST_F(UpdateServiceTest, aManifestWithoutANewerVersionClearsTheFoundUpdate)
{
    serve_manifest("2.1.0");
    auto const service = make();
    ASSERT_TRUE(check());
    ASSERT_TRUE(slots->pending);

    // The same version as options.current: equal does not count as newer, so the update found
    // before has to be dropped.
    serve_manifest("2.0.0");
    auto const none = check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, "null");
    EXPECT_FALSE(slots->pending);

    auto const answer = install();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Zorv is up to date.");
    // The flag has to come down on this path too, or every later try would be told that an install
    // is already running.
    EXPECT_FALSE(slots->installing.load());
}

TEST_F(UpdateServiceTest, errorsNeverShowTheServersAddress)
{
    zorv::test::LogCapture const log{"zorv_lib::updater"};
    struct Case {
        char const* what;
        // Called at the start of its round, before the service is made, because it replaces the
        // manifest's route.
        std::function<void()> arrange;
        std::string error;  // its start
    };
    Case const cases[] = {
        {"a manifest that is gone",
         [&] { server.route("/manifest.json", [](auto const&) { return Reply::not_found(); }); },
         "the update server answered 404"},
        {"a manifest that is no JSON",
         [&] { server.route("/manifest.json", [](auto const&) { return Reply::text(200, "<html>"); }); },
         "the update manifest is not a JSON object"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        auto const service = make();
        auto const answer = check();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
    }

    // A server that is not there at all.
    std::string address;
    {
        // The server lives only in this block. Its address was a real one, but nobody listens
        // there once the block ends, so the connection itself fails.
        HttpServer gone;
        address = gone.url("/manifest.json");
    }
    auto const service = make([&](ServiceOptions& options) { options.endpoint = address; });
    auto const answer = check();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("error sending request: ")) << answer.error();
    EXPECT_EQ(answer.error().find("http"), std::string::npos) << answer.error();
    EXPECT_EQ(answer.error().find(address), std::string::npos) << answer.error();
    EXPECT_TRUE(log.any_contains("updater: check failed: error sending request")) << log.dump();
}

TEST_F(UpdateServiceTest, aBuildWithoutKeyCannotCheckOrInstall)
{
    zorv::test::LogCapture const log{"zorv_lib::updater"};
    // A key of nothing but blanks and line breaks counts as no key.
    auto const service = make([](ServiceOptions& options) { options.public_key = " \n"; });
    service->start(runtime);
    EXPECT_TRUE(log.any_contains("updater: no plugins.updater.pubkey in this build; automatic checks are off"));
    auto const checked = check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "This build has no update key, so it cannot update itself.");
    auto const installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "This build has no update key, so it cannot update itself.");
    // Both calls were refused before anything was asked of the server, even the manifest.
    EXPECT_EQ(server.request_count(), 0u);
}

// The download is held by a server that stops sending; the clock of the watchdog is the test's.
class StalledDownload : public UpdateServiceTest {
protected:
    void SetUp() override
    {
        // The base has to run first: it builds the package whose size sets the stall point, and
        // the stalled reply then takes the place of its good one.
        UpdateServiceTest::SetUp();
        auto stalled = Reply::text(200, package);
        stalled.stall_after = package.size() / 2;
        serve_package(stalled);
        serve_manifest("2.1.0");
        service = make([this](ServiceOptions& options) { options.clock = clock; });
    }

    // Waits until every byte before the stall arrived and the watchdog sleeps.
    void wait_for_download() const
    {
        // The comma closes the number, so a longer count that begins with the same digits does not
        // match: 150 is not found in 1500.
        auto const half = "\"downloaded\":" + std::to_string(package.size() / 2) + ",";
        ASSERT_TRUE(eventually([&] {
            auto const events = recorder.of("all");
            // The sleeper matters as much as the bytes: time that passes before the watchdog
            // sleeps would not count towards its wait.
            return !events.empty() && events.back().find(half) != std::string::npos && clock->sleepers() == 1;
        }));
    }
    // Moves the clock on by whole watchdog periods, letting the watchdog look after each.
    void pass(std::chrono::seconds time) const
    {
        // 60 s become twelve steps of 5 s. One jump of 60 s would wake the watchdog once instead
        // of after each period. Nothing waits after the last step, so a caller that wants to see
        // its effect has to wait for the sleeper itself.
        for (auto done = 0s; done < time; done += 5s) {
            ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
            clock->advance(5s);
        }
    }

    std::shared_ptr<zorv::test::FakeClock> clock = std::make_shared<zorv::test::FakeClock>();
    std::shared_ptr<Service> service;
};

TEST_F(StalledDownload, theWatchdogEndsADownloadWithoutDataForAMinute)
{
    auto running = start_install();
    wait_for_download();
    pass(60s);  // exactly a minute without data is still patience
    // Once the watchdog sleeps again it has taken its look at 60 s and let the download go on, so
    // the flags below show its decision.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_TRUE(slots->installing.load());
    EXPECT_TRUE(slots->cancel) << "the download still runs";
    // The next look comes at 65 s, the first one past the minute.
    pass(5s);
    auto const answer = running.wait();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "The download stopped responding. Check your connection and try again.");
    expect_program_untouched();
    EXPECT_TRUE(server.wait_for_no_connections()) << "the transfer was abandoned";
}

TEST_F(StalledDownload, aCancelEndsTheDownloadAndASecondInstallIsRefused)
{
    auto running = start_install();
    wait_for_download();

    // Answers at once although the first install is still held by the server; it is refused, not
    // queued.
    auto const second = install();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "An update is already being installed.");
    EXPECT_TRUE(slots->installing.load()) << "the running install keeps its flag";

    std::function<bool()> cancel;
    {
        std::lock_guard const hold{slots->mutex};
        // Takes the function out under the lock and leaves the slot empty, so nobody else can take
        // it. The call itself comes after the lock is released.
        cancel = std::exchange(slots->cancel, nullptr);
    }
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(cancel());
    auto const answer = running.wait();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "cancelled");
    // The same function is called again after the download has ended, and its false tells a late
    // cancel that it reached nothing.
    EXPECT_FALSE(cancel()) << "nobody listens any more";
    expect_program_untouched();
    EXPECT_TRUE(server.wait_for_no_connections()) << "the transfer was abandoned";
}

TEST_F(UpdateServiceTest, theBackgroundLookChecksHourlyAndAnnouncesDaily)
{
    serve_manifest("2.1.0");
    auto const clock = std::make_shared<zorv::test::FakeClock>();
    auto const start = clock->now();
    // A fixed date well after the epoch. The wall clock moves exactly as far as the fake clock, so
    // intervals measured on either one agree.
    auto const wall_start = WallClock::time_point{} + 500'000h;
    auto const service = make([&](ServiceOptions& options) {
        options.clock = clock;
        options.wall_clock = [clock, start, wall_start] {
            return wall_start + std::chrono::duration_cast<WallClock::duration>(clock->now() - start);
        };
    });
    service->start(runtime);
    auto const checks = [&] { return server.request_count(); };
    // Moves the clock only while the background look sleeps, so each call wakes it at most once
    // and no step is lost between two looks.
    auto const wake = [&](std::chrono::seconds by) {
        ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
        clock->advance(by);
    };

    // One second short of the first look: the sleeper is still there and nothing has been
    // requested.
    wake(19s);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_EQ(checks(), 0u);
    wake(1s);  // 20 s after the start
    ASSERT_TRUE(eventually([&] { return checks() == 1; }));
    // The notification is the announcement's last step.
    ASSERT_TRUE(eventually([&] { return !recorder.notes_shown().empty(); }));
    EXPECT_EQ(recorder.notes_shown(), std::vector<std::string>{"Update available: Zorv 2.1 is ready to install."});
    ASSERT_EQ(recorder.of("main").size(), 1u);
    EXPECT_EQ(recorder.of("main").front().substr(0, 17), "update-available ");
    EXPECT_EQ(recorder.times_shown(), 1);

    // Five steps of 600 s are 50 minutes since the first check.
    for (int i = 0; i < 5; ++i) wake(600s);
    // The look sleeps again only when it is done, so the count below cannot miss a request that is
    // still on its way.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_EQ(checks(), 1u) << "less than an hour since the last check";
    wake(600s);  // the sixth wake: an hour has passed
    ASSERT_TRUE(eventually([&] { return checks() == 2; }));
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_EQ(recorder.of("main").size(), 1u) << "the same version is announced once a day";
    EXPECT_EQ(recorder.notes_shown().size(), 1u);

    // Switched off for a day: no check, and none recorded, so switching on checks at the next wake.
    checks_enabled = false;
    // 150 steps of 600 s are 25 hours, enough to pass both the hour between checks and the day
    // between announcements.
    for (int i = 0; i < 150; ++i) wake(600s);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_EQ(checks(), 2u);
    checks_enabled = true;
    // The looks made while switched off left the time of the last check alone. It is more than an
    // hour old by now, so this first wake checks at once.
    wake(600s);
    ASSERT_TRUE(eventually([&] { return checks() == 3; }));
    ASSERT_TRUE(eventually([&] { return recorder.of("main").size() == 2; })) << "a day later it is announced again";
}

TEST_F(UpdateServiceTest, aVersionTheUserCheckedIsNotAnnouncedAgainThatDay)
{
    serve_manifest("2.1.0");
    auto const service = make();
    // A check the user asked for counts as the announcement of 2.1.0, since its result has already
    // been shown.
    ASSERT_TRUE(check());
    service->announce(UpdateInfo{.current = "2.0.0", .version = "2.1.0", .notes = ""});
    EXPECT_TRUE(recorder.of("main").empty());
    // The daily limit belongs to one version, so a newer one is announced on the same day.
    service->announce(UpdateInfo{.current = "2.0.0", .version = "2.2.0", .notes = ""});
    EXPECT_EQ(recorder.of("main").size(), 1u);
}

}  // namespace
}  // namespace zorv_lib::updater
