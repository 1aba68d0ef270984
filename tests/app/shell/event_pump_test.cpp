/*
 * Checks which calls on the surrounding program each manager event leads to. A test passes events
 * to forward, which runs forward_event for them on a real runtime against RecordingWorld. That
 * world answers the pump's questions from fields the test sets and writes its requests down as
 * text lines, so an expected list pins both content and order. The keep-awake lock is the
 * exception: its state and counters are read from FakeLock. Settings, downloads and refusals carry
 * over between forward calls within a test, while the lines start afresh with each call. The last
 * test feeds pump_events through a channel instead.
 */
#include "app/shell/event_pump.hpp"

#include "app/shell/i18n.hpp"
#include "core/base/json_value.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zorv_lib::shell {
namespace {

namespace rt = zorv_core::rt;
namespace json = zorv_core::json;
using zorv_core::manager::ManagerEvent;
using zorv_core::store::DownloadKind;
using zorv_core::store::DownloadRecord;
using zorv_core::store::DownloadStatus;

// A keep-awake lock whose outcome the test picks: with refuse set, hold() fails and held_ stays as
// it was. The counters count calls, not changes of state.
class FakeLock final : public zorv_platform::KeepAwake {
public:
    zorv::Expected<void> hold() override
    {
        // Counted before the refusal is looked at, so a refused attempt raises holds too.
        ++holds;
        if (refuse) return zorv::unexpected(std::string{"no logind"});
        held_ = true;
        return {};
    }
    // Does not look at held_ first, so releasing a lock that is not held is harmless here and
    // still counts.
    void release() override
    {
        ++releases;
        held_ = false;
    }
    bool held() const override { return held_; }

    bool refuse = false;
    int holds = 0;
    int releases = 0;

private:
    bool held_ = false;
};

// Records every request the pump makes, as one line each, in order.
class RecordingWorld final : public PumpWorld {
public:
    // Gives a copy of current as it is at the call, so a field changed between two forward calls
    // takes effect with the next event.
    zorv_core::settings::Settings settings() override { return current; }
    // An id that is not in the map gives nullopt. That is how a test plays a download deleted
    // before its event was handled.
    std::optional<DownloadRecord> download(std::uint64_t id) override
    {
        auto found = downloads.find(id);
        if (found == downloads.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::vector<zorv_core::queues::Queue>> queues() override { return queue_list; }
    zorv_core::status::ServiceLock service_lock() override { return lock_state; }
    // Grabber 5 is the only one that exists; another id stands for a grabber that has gone. The
    // state is handed over as finished JSON text, which is what the emit line then shows.
    std::optional<KeptText<zorv_core::grabber::records::GrabberState>> grabber_state(std::uint64_t id) override
    {
        if (id != 5) return std::nullopt;
        return KeptText<zorv_core::grabber::records::GrabberState>{std::make_shared<std::string const>(R"({"id":5})")};
    }
    // Logged before the status is built, so a test can tell "never asked for" from "built but not
    // sent".
    rt::Task<std::optional<commands::IntegrationStatus>> integration_status() override
    {
        log("integration-status");
        commands::IntegrationStatus status;
        status.extension_id = "ext";
        co_return status;
    }
    void emit(std::string event, std::string payload) override { log("emit " + event + " " + payload); }
    // A kind listed in refused answers false and leaves a "refused" line in place of "open". The
    // attempt thus stays visible, and the test can check what the pump does next.
    rt::Task<bool> open_window(std::string kind, std::uint64_t id) override
    {
        bool const opens = !refused.contains(kind);
        log((opens ? "open " : "refused ") + kind + " " + std::to_string(id));
        co_return opens;
    }
    void close_window(std::string label) override { log("close " + label); }
    void warm_player() override { log("warm player"); }
    void show_main() override { log("show-main"); }
    rt::Task<bool> main_visible() override { co_return main_is_visible; }
    rt::Task<bool> any_window_visible() override { co_return some_window_visible; }
    void notify(std::string title, std::string body) override { log("notify " + title + " | " + body); }
    void play_sound(std::string kind, std::string file) override
    {
        // The file is added only when there is one: "sound complete" means that the pump passed an
        // empty file name.
        log("sound " + kind + (file.empty() ? "" : " " + file));
    }
    void open_in_browser(std::string url) override { log("browse " + url); }
    void update_tray() override { log("tray"); }
    void sync_login_item() override { log("login-item"); }
    void quit() override { log("quit"); }
    // The lock is a member of this world, so the pointer is good for as long as the world is.
    zorv_platform::KeepAwake* keep_awake() override { return &lock; }

    // The mutex covers appends alone. The test thread clears and reads lines without it, so it may
    // do that only while no spawned task is running.
    void log(std::string line)
    {
        std::lock_guard guard{mutex};
        lines.push_back(std::move(line));
    }

    zorv_core::settings::Settings current = zorv_core::settings::Settings::defaults();
    std::optional<std::vector<zorv_core::queues::Queue>> queue_list;  // none: a program without queues
    zorv_core::status::ServiceLock lock_state;
    std::map<std::uint64_t, DownloadRecord> downloads;
    bool main_is_visible = false;
    bool some_window_visible = false;
    std::set<std::string> refused;  // kinds whose windows the program cannot have now
    FakeLock lock;
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Sets the three fields most tests need and leaves the rest at their defaults. A test that depends
// on the kind has to set it afterwards.
DownloadRecord record(std::uint64_t id, std::string name, DownloadStatus status)
{
    DownloadRecord r;
    r.id = id;
    r.file_name = std::move(name);
    r.status = status;
    return r;
}

class EventPumpTest : public ::testing::Test {
protected:
    // Loaded again for every test because the expected texts are English and one test ends with
    // the German table loaded.
    void SetUp() override { i18n::load_table("en"); }

    // Returns the lines of this call alone. The events run in one task, and the call comes back
    // only when that task has ended.
    std::vector<std::string> forward(std::vector<ManagerEvent> events)
    {
        world.lines.clear();
        // The captures of a coroutine lambda live in the closure, not in the coroutine's frame, so
        // the closure must outlive the task. It is therefore handed whole to spawn instead of
        // being called here.
        auto run = [this, events = std::move(events)]() -> rt::Task<> {
            // Each event is awaited before the next begins, so the lines follow the order of the
            // events.
            for (auto const& event : events) co_await forward_event(event, world);
        };
        // An exception out of forward_event is thrown again by wait() and so fails the test. After
        // wait() nothing writes to lines any more.
        runtime.spawn(std::move(run)).wait();
        return world.lines;
    }

    rt::Runtime runtime;
    RecordingWorld world;
};

using Lines = std::vector<std::string>;

// The sound follows from the event alone, but a notification needs a record whose status still
// agrees with it. Download 3 is downloading again and 8 and 9 have no record, so those cases end
// with the sound.
TEST_F(EventPumpTest, finishedAndFailedDownloadsSoundAndNotifyOnlyWhileTheRecordSaysSo)
{
    world.downloads[1] = record(1, "a.zip", DownloadStatus::completed);
    world.downloads[2] = record(2, "b.iso", DownloadStatus::failed);
    world.downloads[3] = record(3, "c.iso", DownloadStatus::downloading);  // restarted meanwhile
    struct Case {
        char const* name;
        ManagerEvent event;
        Lines expected;
    };
    // A completion closes the progress window before anything else; a failure asks for no window
    // to be closed.
    Case const cases[] = {
        {"completed, no window: notification",
         ManagerEvent::DownloadCompleted{.id = 1, .show_complete_window = false},
         {"close progress-1", "sound complete", "notify Download complete | a.zip"}},
        {"completed with its window: no notification",
         ManagerEvent::DownloadCompleted{.id = 1, .show_complete_window = true},
         {"close progress-1", "sound complete", "open complete 1"}},
        {"completed and deleted meanwhile",
         ManagerEvent::DownloadCompleted{.id = 9, .show_complete_window = false},
         {"close progress-9", "sound complete"}},
        {"failed",
         ManagerEvent::DownloadFailed{.error = "disk full", .id = 2},
         {"sound failed", "notify Download failed: b.iso | disk full"}},
        {"failed, restarted before the event", ManagerEvent::DownloadFailed{.error = "x", .id = 3}, {"sound failed"}},
        {"failed and deleted", ManagerEvent::DownloadFailed{.error = "x", .id = 8}, {"sound failed"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(forward({c.event}), c.expected);
    }
}

// Notifications and sounds are switched separately: with notifications off the completion still
// sounds, and with sounds off the queue's end still notifies.
TEST_F(EventPumpTest, settingsSilenceSoundsAndNotificationsButNeverThePageEvents)
{
    world.downloads[1] = record(1, "a.zip", DownloadStatus::completed);
    world.current.notifications = false;
    world.current.sounds.queue_start = false;
    world.current.sounds.queue_stop = true;
    // The spaces around the path are there on purpose: the expected line has it trimmed.
    world.current.sounds.queue_stop_file = "  /tmp/done.oga ";
    // QueueStarted leaves no line, its sound being off. The main window counts as hidden here, so
    // the error toast would also notify if notifications were on; its page event is sent
    // regardless.
    EXPECT_EQ(
        forward({ManagerEvent::DownloadCompleted{.id = 1}, ManagerEvent::QueueStarted{.id = "main", .name = "Main"},
                 ManagerEvent::QueueFinished{.id = "main", .name = "Main"},
                 ManagerEvent::Toast{.message = "boom", .level = "error"}}),
        (Lines{"close progress-1", "sound complete", "sound queueStop /tmp/done.oga",
               R"(emit toast {"level":"error","message":"boom"})"}));

    world.current.notifications = true;
    // The main switch outranks the single ones: queue_stop is still true, yet no sound is asked
    // for.
    world.current.sounds.enabled = false;
    EXPECT_EQ(forward({ManagerEvent::QueueFinished{.id = "main", .name = "Main"}}),
              (Lines{"notify Queue finished | Main"}));
}

// A notice of the core's own goes to the page with its code and arguments, for the page to word
// in the user's language; the English sentence goes along for a page that does not know it.
TEST_F(EventPumpTest, codedToastsCarryTheirCodeAndArguments)
{
    ManagerEvent::Toast toast{.message = "Download quota reached (500 MB in 24 h): queues are paused",
                              .level = "warn",
                              .code = "quotaReached",
                              .args = {{"mb", "500"}, {"hours", "24"}}};
    // Keys come out in alphabetical order, also inside args, where "hours" precedes "mb" although
    // it was given second. A toast without a code has neither "code" nor "args" in its payload, as
    // the other toast tests show.
    EXPECT_EQ(forward({toast}),
              (Lines{R"(emit toast {"args":{"hours":"24","mb":"500"},"code":"quotaReached","level":"warn",)"
                     R"("message":"Download quota reached (500 MB in 24 h): queues are paused"})"}));
}

TEST_F(EventPumpTest, errorToastsNotifyOnlyWhenTheMainWindowCannotShowThem)
{
    struct Case {
        char const* level;
        bool visible;
        bool notified;
    };
    // A notification takes both the error level and a hidden window; each of the first two cases
    // lacks one of them. The page event is expected in all three, after the notification if there
    // is one.
    Case const cases[] = {
        {"error", true, false},
        {"warn", false, false},
        {"error", false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string{c.level} + (c.visible ? " visible" : " hidden"));
        world.main_is_visible = c.visible;
        auto const lines = forward({ManagerEvent::Toast{.message = "m", .level = c.level}});
        Lines expected;
        if (c.notified) expected.emplace_back("notify Zorv | m");  // the title stays untranslated
        expected.push_back(std::string{R"(emit toast {"level":")"} + c.level + R"(","message":"m"})");
        EXPECT_EQ(lines, expected);
    }
}

// Both the user's start and the setting are needed. There is no record for download 4, so no "warm
// player" line can join the expected ones.
TEST_F(EventPumpTest, progressWindowOpensOnlyForStartsTheUserMade)
{
    struct Case {
        bool user_started;
        bool setting;
        Lines expected;
    };
    Case const cases[] = {
        {true, true, {"open progress 4"}},
        {false, true, {}},  // a queue's start
        {true, false, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.user_started << c.setting);
        world.current.show_progress_dialog = c.setting;
        EXPECT_EQ(forward({ManagerEvent::DownloadStarted{.id = 4, .user_started = c.user_started}}), c.expected);
    }
}

// The player's web process is readied by a start only where the player may be asked for: a video
// or sound file, a stream, a site video; not an archive, and not one of a link list's downloads.
TEST_F(EventPumpTest, aStartedDownloadThatMayBeWatchedReadiesThePlayer)
{
    struct Case {
        char const* name;
        DownloadKind kind;
        bool in_list;
        bool warms;
    };
    // For plain http and ftp downloads the file name's extension decides, in either case of
    // letters ("Film.MP4"). For hls and site the kind is enough, since "index" and "Night train"
    // have no extension. The last case would warm the player but for in_list.
    Case const cases[] = {
        {"Film.MP4", DownloadKind::http, false, true},    {"song.mp3", DownloadKind::ftp, false, true},
        {"a.zip", DownloadKind::http, false, false},      {"index", DownloadKind::hls, false, true},
        {"Night train", DownloadKind::site, false, true}, {"Film.mkv", DownloadKind::http, true, false},
    };
    // Otherwise each start by the user would add an "open progress 7" line.
    world.current.show_progress_dialog = false;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        world.downloads[7] = record(7, c.name, DownloadStatus::downloading);
        world.downloads[7].kind = c.kind;
        auto const lines =
            forward({ManagerEvent::DownloadStarted{.id = 7, .user_started = true, .in_list = c.in_list}});
        EXPECT_EQ(lines, c.warms ? Lines{"warm player"} : Lines{});
    }
}

// A link list's downloads show in their rows only: no window, sound or notification each, and
// one notification with the counts once the whole list has ended.
TEST_F(EventPumpTest, aListsDownloadsOpenNothingAndItsEndIsOneNotification)
{
    world.downloads[1] = record(1, "a.zip", DownloadStatus::completed);
    world.downloads[2] = record(2, "b.iso", DownloadStatus::failed);
    // in_list outranks both user_started and show_complete_window. Only the request to close the
    // progress window remains, and it is made without regard to whether one was opened.
    EXPECT_EQ(forward({ManagerEvent::DownloadStarted{.id = 1, .user_started = true, .in_list = true},
                       ManagerEvent::DownloadCompleted{.id = 1, .show_complete_window = true, .in_list = true},
                       ManagerEvent::DownloadFailed{.error = "refused", .id = 2, .in_list = true}}),
              (Lines{"close progress-1"}));
    struct Case {
        std::size_t completed;
        std::size_t failed;
        char const* expected;
    };
    // The noun follows the count beside it, so 1 gives "1 download". The failed part is dropped at
    // 0, and with nothing completed the sentence speaks of failures alone.
    Case const cases[] = {
        {183, 2, "notify Downloads finished | 183 downloads finished, 2 failed"},
        {1, 1, "notify Downloads finished | 1 download finished, 1 failed"},
        {20, 0, "notify Downloads finished | 20 downloads finished"},
        {1, 0, "notify Downloads finished | 1 download finished"},
        {0, 3, "notify Downloads finished | 3 downloads failed"},
        {0, 1, "notify Downloads finished | 1 download failed"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        auto const lines = forward({ManagerEvent::ListFinished{.completed = c.completed, .failed = c.failed}});
        // One completed download is enough for the "complete" sound: 1 and 1 still plays it, while
        // 0 and 3 plays "failed".
        EXPECT_EQ(lines, (Lines{c.completed > 0 ? "sound complete" : "sound failed", c.expected}));
    }
    // In the interface language.
    i18n::load_table("de");
    EXPECT_EQ(forward({ManagerEvent::ListFinished{.completed = 183, .failed = 2}}).back(),
              "notify Downloads abgeschlossen | 183 Downloads abgeschlossen, 2 fehlgeschlagen");
}

// A window the program cannot have (it holds as many as it allows, or the display refused it)
// becomes the notification the download would have given without it.
TEST_F(EventPumpTest, aWindowThatCannotOpenBecomesItsNotification)
{
    world.downloads[1] = record(1, "a.zip", DownloadStatus::completed);
    world.refused = {"complete", "playready", "progress"};
    EXPECT_EQ(forward({ManagerEvent::DownloadCompleted{.id = 1, .show_complete_window = true}}),
              (Lines{"close progress-1", "sound complete", "refused complete 1", "notify Download complete | a.zip"}));
    EXPECT_EQ(forward({ManagerEvent::ReadyToPlay{.id = 1}}),
              (Lines{"refused playready 1", "notify Ready to play | a.zip"}));
    // A start has no notification to fall back on, so a refused progress window leaves just the
    // attempt.
    EXPECT_EQ(forward({ManagerEvent::DownloadStarted{.id = 1, .user_started = true}}), (Lines{"refused progress 1"}));
}

TEST_F(EventPumpTest, countdownBringsTheMainWindowUpOnlyWithTimeLeftToAct)
{
    using zorv_core::store::WhenDoneAction;
    // The limit lies between these two calls: 35 seconds left brings the window up, 34 does not.
    // The page gets its countdown event either way.
    EXPECT_EQ(
        forward({ManagerEvent::WhenDoneCountdown{
            .queue_name = "Q", .seconds_left = 35, .action = WhenDoneAction::shutdown}}),
        (Lines{"show-main", R"(emit when-done-countdown {"action":"shutdown","queueName":"Q","secondsLeft":35})"}));
    EXPECT_EQ(forward({ManagerEvent::WhenDoneCountdown{
                  .queue_name = "Q", .seconds_left = 34, .action = WhenDoneAction::shutdown}}),
              (Lines{R"(emit when-done-countdown {"action":"shutdown","queueName":"Q","secondsLeft":34})"}));
    // Sixty seconds would be time enough, but without an action the window stays where it is, and
    // the page receives null for the action.
    EXPECT_EQ(forward({ManagerEvent::WhenDoneCountdown{.queue_name = "Q", .seconds_left = 60, .action = std::nullopt}}),
              (Lines{R"(emit when-done-countdown {"action":null,"queueName":"Q","secondsLeft":60})"}));
}

TEST_F(EventPumpTest, onlyWebPagesOpenInTheBrowser)
{
    struct Case {
        char const* url;
        bool opens;
    };
    Case const cases[] = {
        {"https://example.com/a", true},
        {"HTTPS://example.com/a", true},
        {"http://example.com", true},
        {"ftp://example.com/f", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"not a url", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto const lines = forward({ManagerEvent::OpenUrl{.url = c.url}});
        EXPECT_EQ(lines, c.opens ? Lines{std::string{"browse "} + c.url} : Lines{});
    }
}

TEST_F(EventPumpTest, keepAwakeFollowsActivityAndTheSetting)
{
    // The test sets nothing beforehand, so this also relies on keep_awake being on in the default
    // settings.
    forward({ManagerEvent::ActivityChanged{.active = true}});
    EXPECT_TRUE(world.lock.held());
    forward({ManagerEvent::ActivityChanged{.active = true}});
    EXPECT_EQ(world.lock.holds, 1) << "a held lock is not taken twice";
    forward({ManagerEvent::ActivityChanged{.active = false}});
    EXPECT_FALSE(world.lock.held());

    // Active while the setting is off: nothing taken, and one held from before goes.
    forward({ManagerEvent::ActivityChanged{.active = true}});
    world.current.keep_awake = false;
    // The tray is refreshed by an activity event even when the lock may not be held.
    EXPECT_EQ(forward({ManagerEvent::ActivityChanged{.active = true}}), (Lines{"tray"}));
    EXPECT_FALSE(world.lock.held());

    // A refused lock is tried again at the next event.
    world.current.keep_awake = true;
    world.lock.refuse = true;
    // hold() fails here and the lock stays free. The activity does not change before the next
    // event, so a pump that acted only on a change from inactive to active would never try again.
    forward({ManagerEvent::ActivityChanged{.active = true}});
    world.lock.refuse = false;
    forward({ManagerEvent::ActivityChanged{.active = true}});
    EXPECT_TRUE(world.lock.held());
}

TEST_F(EventPumpTest, integrationStatusIsBuiltOnlyWhileAWindowIsVisible)
{
    world.some_window_visible = false;
    EXPECT_EQ(forward({ManagerEvent::IntegrationChanged{}}), Lines{});
    world.some_window_visible = true;
    // The whole payload is compared, with its keys in the order they are written, which is not
    // alphabetical. A field added to the status or moved within it needs this text changed too.
    EXPECT_EQ(
        forward({ManagerEvent::IntegrationChanged{}}),
        (Lines{"integration-status",
               R"(emit integration-changed {"extensionId":"ext","chromiumExtensionDir":"",)"
               R"("firefoxExtensionDir":"","firefoxXpiPath":"","hostPath":"","hostExists":false,"hostBuildCommand":"",)"
               R"("browsers":[],"connected":[],"extensionFound":false,"fileManager":false})"}));
}

TEST_F(EventPumpTest, pageEventsCarryTheirPayloads)
{
    zorv_core::manager::DownloadInfo row;
    row.id = 7;
    auto const lines = forward({
        ManagerEvent::DownloadsChanged{.items = {row}, .removed = {3, 4}},
        ManagerEvent::GrabberChanged{.id = 5},
        ManagerEvent::GrabberChanged{.id = 6},  // gone: nothing
        ManagerEvent::ToolProgress{.total = std::nullopt, .tool = "yt-dlp", .downloaded = 10},
        ManagerEvent::WakeTimerRefused{.reason = "timerfd_create failed: Operation not permitted"},
        ManagerEvent::PendingAdded{.id = 11},
        ManagerEvent::PendingLinksAdded{.id = 12},
        ManagerEvent::ReadyToPlay{.id = 13},
        ManagerEvent::Quit{},
    });
    // The change of downloads gives three lines (its event and two closed windows), grabber 5 one,
    // grabber 6 none, and the other six events one each: 3 + 1 + 0 + 6 = 10. The indexes below
    // depend on this count, hence the assertion that stops the test.
    ASSERT_EQ(lines.size(), 10u);
    // The prefix is cut off and the rest parsed, so that only the fields of interest are checked
    // and not a row's full text.
    auto const changed = json::parse(lines[0].substr(std::string{"emit downloads-changed "}.size()));
    ASSERT_TRUE(changed) << lines[0];
    EXPECT_EQ((*changed)["items"][0]["id"], 7);
    EXPECT_EQ((*changed)["removed"], json::Value::array({3, 4}));
    // The "Download complete" windows of deleted downloads close with them.
    EXPECT_EQ((Lines{lines.begin() + 1, lines.begin() + 3}), (Lines{"close complete-3", "close complete-4"}));
    EXPECT_EQ(lines[3], R"(emit grabber-changed {"id":5})");
    // An unknown total is sent as null, not left out.
    EXPECT_EQ(lines[4], R"(emit tool-progress {"downloaded":10,"tool":"yt-dlp","total":null})");
    EXPECT_EQ(lines[5], R"(emit wake-timer-refused {"reason":"timerfd_create failed: Operation not permitted"})");
    EXPECT_EQ((Lines{lines.begin() + 6, lines.end()}),
              (Lines{"open fileinfo 11", "open links 12", "open playready 13", "quit"}));
}

// Both lists are sent as they are when the event is handled; a lock that is on brings the main
// window up.
TEST_F(EventPumpTest, queuesAndTheServiceLockAreSentAsTheyAreNow)
{
    // queue_list is still empty, which means a program without queues: nothing is sent, not even
    // an empty list.
    EXPECT_EQ(forward({ManagerEvent::QueuesChanged{}}), Lines{});
    zorv_core::queues::Queue main;
    main.id = "main";
    world.queue_list = std::vector{main};
    auto const queues = forward({ManagerEvent::QueuesChanged{}});
    ASSERT_EQ(queues.size(), 1u);
    auto const sent = json::parse(queues[0].substr(std::string{"emit queues-changed "}.size()));
    ASSERT_TRUE(sent) << queues[0];
    ASSERT_EQ(sent->size(), 1u) << queues[0];
    EXPECT_EQ((*sent)[0]["id"], "main");
    // The test set only the id, so 4 is the default of a new queue.
    EXPECT_EQ((*sent)[0]["filesAtOnce"], 4);

    world.lock_state.app_version = "1.2.0";
    auto const open = forward({ManagerEvent::ServiceLockChanged{}});
    ASSERT_EQ(open.size(), 2u);
    // The unset optional fields are sent as null, so the page finds the same keys whether the lock
    // is on or off.
    EXPECT_EQ(open[0], R"(emit service-lock-changed {"locked":false,"reason":null,"title":null,"message":null,)"
                       R"("updateUrl":null,"minVersion":null,"appVersion":"1.2.0","enabled":false,)"
                       R"("checkedAt":null,"lastError":null})");
    EXPECT_EQ(open[1], "tray");
    world.lock_state.locked = true;
    auto const locked = forward({ManagerEvent::ServiceLockChanged{}});
    ASSERT_EQ(locked.size(), 3u);
    EXPECT_TRUE(locked[0].starts_with(R"(emit service-lock-changed {"locked":true,)")) << locked[0];
    // The window is brought up after the page has been sent the lock, and the tray comes last.
    EXPECT_EQ((Lines{locked[1], locked[2]}), (Lines{"show-main", "tray"}));
}

TEST_F(EventPumpTest, eachSettingsChangeSendsTheSettingsAsTheyAreWhenHandled)
{
    world.current.language = "de";
    auto const lines = forward({ManagerEvent::SettingsChanged{}, ManagerEvent::SettingsChanged{}});
    // Each change gives three lines, login item, tray and page event, so the two payloads are at 2
    // and 5. Two changes in a row are not merged into one.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ((Lines{lines[0], lines[1]}), (Lines{"login-item", "tray"}));
    auto const sent = json::parse(lines[2].substr(std::string{"emit settings-changed "}.size()));
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["language"], "de");
    EXPECT_EQ(lines[5], lines[2]);
}

TEST_F(EventPumpTest, theTaskEndsWhenTheChannelCloses)
{
    auto [tx, rx] = rt::channel<ManagerEvent>();
    // The fixture owns the world, so the deleter does nothing; the usual one would delete a member
    // of the test object.
    auto shared = std::shared_ptr<PumpWorld>(&world, [](PumpWorld*) {});
    tx.send(ManagerEvent::ShowMain{});
    tx.send(ManagerEvent::Quit{});
    // Both events are sent and the channel is closed before the pump starts, so the pump has to
    // deliver what is still queued before it ends. The wait below returns only once it has ended.
    tx.close();
    auto pump = pump_events(std::move(rx), shared);
    runtime.spawn(std::move(pump)).wait();
    EXPECT_EQ(world.lines, (Lines{"show-main", "quit"}));
}

}  // namespace
}  // namespace zorv_lib::shell
