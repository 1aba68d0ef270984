// The shell on a real display (run under Xvfb with a private session bus): pages served with
// their policy, the command channel with its permission check, events to a page, and the main
// window's release and rebuild. One shell for the whole program, as in the application.
#include "app/shell/application.hpp"
#include "app/shell/player.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/windows.hpp"
#include "core/adds/add.hpp"
#include "core/adds/intake.hpp"
#include "core/base/rt.hpp"
#include "core/manager/downloads.hpp"
#include "core/manager/faces.hpp"
#include "core/manager/runs.hpp"
#include "core/opening/opening.hpp"
#include "core/play/state.hpp"
#include "core/store/store.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/desktop/main_loop.hpp"
#include "platform/desktop/notify.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/log.hpp"
#include "platform/sockets.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/opened_manager.hpp"
#include "tests/support/temp_folder.hpp"
#include "zorv/build_config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

namespace desktop = zorv_platform::desktop;
using namespace std::chrono_literals;

// The inline script must be refused by the policy; the module runs because its hash is listed.
constexpr char IndexPage[] = R"(<!doctype html><html><head>
<script>window.inlineRan = true;</script>
<script type="module" crossorigin src="/assets/probe.js"></script>
</head><body>probe</body></html>)";

constexpr char ProbeScript[] = R"JS(
const z = window.__zorv;
z.listen('ping', (payload) => z.invoke('get_settings', payload));
z.listen('release-request', () => z.invoke('release_main_window'));
const refused = await z.invoke('plugin:window|set_title', { title: 'x' }).then(() => 'answered', (e) => String(e));
const unknown = await z.invoke('plugin:window|show').then(() => 'answered', (e) => String(e));
const info = await z.invoke('app_info', { a: [1, 'two'] });
await z.invoke('import_dropped_files', new Uint8Array([0, 1, 2, 250, 255]));
const size = await z.invoke('plugin:window|inner_size');
await z.invoke('plugin:window|set_theme', { theme: 'dark' });
const dark = await z.invoke('plugin:window|theme');
await z.invoke('plugin:window|set_theme', { theme: null });
const heard = new Promise((ok) => z.listen('hello', ok));
await z.invoke('plugin:event|emit', { event: 'hello', payload: { from: z.label } });
const echo = await heard;
const opener = await Promise.all([
  z.invoke('plugin:opener|open_url', { url: 'ftp://example.invalid/a' }),
  z.invoke('plugin:opener|open_url', { url: 'https://example.invalid/', with: 'firefox' }),
].map((p) => p.then(() => 'opened', (e) => String(e))));
await z.invoke('play_sound', { inlineRan: window.inlineRan === true, refused, unknown, info, label: z.label,
  size, dark, echo, opener });
await z.invoke('plugin:event|emit', { event: 'zorv-ready', payload: { label: 'main' } });
)JS";

struct Call {
    std::string label;
    std::string name;
    nlohmann::json args;
    std::optional<std::string> body;
};

struct Harness {
    std::vector<Call> calls;
    zorv_lib::shell::Shell* shell = nullptr;
};

std::filesystem::path state_file()
{
    static auto const path =
        std::filesystem::temp_directory_path() / ("zorv-window-state-" + std::to_string(::getpid()) + ".json");
    return path;
}

Harness& harness()
{
    static Harness instance;
    return instance;
}

std::string sha256_source(std::string const& text);

// Runs the loop until `done` holds or `limit` passes; true when it held.
bool pump_until(std::function<bool()> const& done, std::chrono::milliseconds limit = 20s)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::function<void()> check;
    check = [&] {
        if (done() || std::chrono::steady_clock::now() > deadline) {
            desktop::quit(0);
        } else {
            desktop::run_after(10ms, check);
        }
    };
    desktop::post_to_main(check);
    desktop::run();
    return done();
}

std::size_t count(std::string const& name)
{
    std::size_t n = 0;
    for (auto const& call : harness().calls) n += call.name == name ? 1 : 0;
    return n;
}

Call const* last(std::string const& name)
{
    for (auto it = harness().calls.rbegin(); it != harness().calls.rend(); ++it) {
        if (it->name == name) return &*it;
    }
    return nullptr;
}

// A page without scripts of its own, for windows that the tests drive with scripts.
constexpr char MediaPage[] = "<!doctype html><html><body>media</body></html>";

// A page that tries to play a tone as soon as it loads, with no user gesture (a script run from
// the test would count as one), and keeps the outcome.
constexpr char TonePage[] = R"(<!doctype html><html><head>
<script type="module" crossorigin src="/assets/tone.js"></script></head><body>tone</body></html>)";
constexpr char ToneScript[] = R"JS(
const rate = 8000, n = 8000, data = new DataView(new ArrayBuffer(44 + n * 2));
const text = (at, s) => [...s].forEach((c, i) => data.setUint8(at + i, c.charCodeAt(0)));
text(0, 'RIFF'); data.setUint32(4, 36 + n * 2, true); text(8, 'WAVEfmt ');
data.setUint32(16, 16, true); data.setUint16(20, 1, true); data.setUint16(22, 1, true);
data.setUint32(24, rate, true); data.setUint32(28, rate * 2, true); data.setUint16(32, 2, true);
data.setUint16(34, 16, true); text(36, 'data'); data.setUint32(40, n * 2, true);
for (let i = 0; i < n; i++) data.setInt16(44 + i * 2, Math.round(8000 * Math.sin(i / 4)), true);
const audio = new Audio(URL.createObjectURL(new Blob([data.buffer], { type: 'audio/wav' })));
try { await audio.play(); audio.pause(); window.toneResult = 'played'; } catch (e) { window.toneResult = e.name; }
)JS";

std::string media_page_url() { return std::string{zorv_lib::page_server::Origin} + "/media.html"; }

namespace play = zorv_core::play;
namespace rt = zorv_core::rt;

// The player's media scheme as the pages reach it, over stand-ins for the route answers: a file of
// 3,000,000 bytes for `File`, a playlist for `HlsMaster`, and for `Track` an answer that waits
// until the play session ends.
struct MediaStandIn {
    rt::Runtime runtime;
    std::shared_ptr<play::PlayServer> server = std::make_shared<play::PlayServer>();
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("zorv-media-" + std::to_string(::getpid()) + ".mp4");
    std::string bytes;
    std::mutex mutex;
    std::vector<play::PlayRequest> asked;  // guarded by mutex
    int waits_ended = 0;                   // guarded by mutex

    ~MediaStandIn()
    {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }

    std::size_t count_asked(std::uint64_t id)
    {
        std::lock_guard const hold{mutex};
        return static_cast<std::size_t>(
            std::count_if(asked.begin(), asked.end(), [&](auto const& r) { return r.download_id == id; }));
    }
};

MediaStandIn& media()
{
    static MediaStandIn stand_in;
    return stand_in;
}

rt::Task<play::Reply> stand_in_answer(play::PlayRequest request, rt::CancelToken token)
{
    auto& m = media();
    {
        std::lock_guard const hold{m.mutex};
        m.asked.push_back(request);
    }
    if (std::holds_alternative<play::PlayRoute::HlsMaster>(request.route.value)) {
        co_return play::Reply::with_body("application/vnd.apple.mpegurl", "#EXTM3U\n#EXT-X-VERSION:7\n");
    }
    if (std::holds_alternative<play::PlayRoute::Track>(request.route.value)) {
        co_await rt::until_cancelled(token);
        std::lock_guard const hold{m.mutex};
        ++m.waits_ended;
        co_return play::Reply::status_text(499);
    }
    auto const size = static_cast<std::uint64_t>(m.bytes.size());
    if (request.first >= size) {
        auto refused = play::Reply::status_text(416);
        refused.size = play::ReplySize::of_total(size);
        co_return refused;
    }
    auto const length = std::min(request.max_piece, size - request.first);
    play::Reply reply;
    reply.status = 206;
    reply.content_type = "video/mp4";
    reply.first = request.first;
    reply.last = request.first + length - 1;
    reply.size = play::ReplySize::of_total(size);
    reply.file = play::FileSpan{m.file, request.first, length};
    co_return reply;
}

rt::RuntimeHandle handle_of(rt::Runtime& runtime)
{
    return runtime.spawn([]() -> rt::Task<rt::RuntimeHandle> { co_return rt::RuntimeHandle::current(); }).wait();
}

// The program's own handler for downloads from 100 on, when a test sets it.
desktop::MediaSchemeHandler& program_scheme()
{
    static desktop::MediaSchemeHandler handler;
    return handler;
}

// Requests of download 10 go to a runtime that has stopped: nothing ever answers them.
void register_media_stand_in()
{
    auto& m = media();
    for (std::size_t i = 0; i < 3'000'000; ++i) m.bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
    std::ofstream{m.file, std::ios::binary} << m.bytes;
    auto const live = handle_of(m.runtime);
    auto const stopped = [] {
        rt::Runtime gone;
        return handle_of(gone);
    }();
    desktop::register_media_scheme(
        std::string{zorv_lib::player::Scheme},
        [live, stopped](desktop::MediaRequest request, desktop::MediaResponder respond) {
            if (program_scheme() && request.uri.find("localhost/1") != std::string::npos &&
                request.uri.find("localhost/10/") == std::string::npos) {
                program_scheme()(std::move(request), std::move(respond));
                return;
            }
            bool const unanswered = request.uri.find("localhost/10/") != std::string::npos;
            zorv_lib::player::SchemeService const service{media().server, stand_in_answer, unanswered ? stopped : live};
            zorv_lib::player::handle_scheme_request(service, std::move(request), std::move(respond));
        });
}

// The FNV-1a hash the page computes over a body.
std::uint32_t body_hash(std::string_view bytes)
{
    std::uint32_t hash = 0x811c9dc5;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x01000193;
    }
    return hash;
}

// Builds a hidden window showing the media page and waits until the page has loaded.
std::unique_ptr<desktop::WebWindow> media_window(std::string label, bool autoplay = false);

class ShellWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static std::map<std::string, std::string, std::less<>> const pages{{"/index.html", IndexPage},
                                                                           {"/assets/probe.js", ProbeScript},
                                                                           {"/media.html", MediaPage},
                                                                           {"/tone.html", TonePage},
                                                                           {"/assets/tone.js", ToneScript}};
        zorv_lib::shell::ShellOptions options;
        options.tray = true;  // no tray service on this bus: it must simply not appear
        options.main_times = {2s, 300ms, 100ms};
        options.pages = [](std::string_view key) -> std::optional<std::string> {
            auto found = pages.find(key);
            if (found == pages.end()) return std::nullopt;
            return found->second;
        };
        options.script_hashes = {sha256_source(ProbeScript), sha256_source(ToneScript)};
        options.window_state = state_file();
        static zorv_lib::shell::Shell shell{
            [](desktop::CommandCall call, desktop::Reply reply) {
                harness().calls.push_back({call.label, call.name, nlohmann::json::parse(call.args_json), call.body});
                if (call.name == "release_main_window") {
                    harness().shell->main_window().release();
                }
                reply(call.name == "app_info" ? std::string{"{\"ok\":true}"} : std::string{"null"});
            },
            options};
        harness().shell = &shell;
        register_media_stand_in();
        shell.start(true);
    }
};

TEST_F(ShellWindowTest, pageLoadsUnderItsPolicyAndItsCommandsAreCheckedByWindow)
{
    auto& main = harness().shell->main_window();
    ASSERT_TRUE(pump_until([&] { return count("play_sound") == 1 && main.is_visible(); }));
    auto const* report = last("play_sound");
    EXPECT_EQ(report->label, "main");
    EXPECT_EQ(report->args["inlineRan"], false);
    EXPECT_EQ(report->args["refused"], "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(report->args["unknown"], "Command plugin:window|show not allowed by ACL");
    EXPECT_EQ(report->args["info"], (nlohmann::json{{"ok", true}}));
    ASSERT_TRUE(last("app_info"));
    EXPECT_EQ(last("app_info")->args, (nlohmann::json{{"a", {1, "two"}}}));
    // Neither refused call reached the dispatcher.
    EXPECT_EQ(count("plugin:window|set_title") + count("plugin:window|show"), 0u);
}

TEST_F(ShellWindowTest, theShellsOwnCommandsAnswerThePage)
{
    ASSERT_TRUE(pump_until([&] { return count("play_sound") >= 1; }));
    auto const* report = last("play_sound");
    EXPECT_EQ(report->args["label"], "main");
    // A byte array travels beside null arguments and arrives as the same bytes.
    auto const* dropped = last("import_dropped_files");
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->args.is_null());
    EXPECT_EQ(dropped->body, (std::string{"\x00\x01\x02\xfa\xff", 5}));
    EXPECT_GT(report->args["size"]["width"].get<int>(), 0);
    EXPECT_GT(report->args["size"]["height"].get<int>(), 0);
    EXPECT_EQ(report->args["dark"], "dark");
    // An event a page emits reaches every window, the sender's own page included.
    EXPECT_EQ(report->args["echo"], (nlohmann::json{{"from", "main"}}));
    EXPECT_EQ(report->args["opener"], (nlohmann::json{"Not allowed to open url ftp://example.invalid/a",
                                                      "Not allowed to open url with a program"}));
    // The shell's own commands never reach the dispatcher.
    EXPECT_EQ(count("plugin:window|inner_size") + count("plugin:event|emit") + count("plugin:opener|open_url"), 0u);
}

TEST_F(ShellWindowTest, eventsReachThePageAndWaitWhileTheWindowIsReleased)
{
    auto& main = harness().shell->main_window();
    ASSERT_TRUE(pump_until([&] { return main.is_visible(); }));
    main.emit("ping", R"({"n":1})");
    ASSERT_TRUE(pump_until([&] { return count("get_settings") == 1; }));
    EXPECT_EQ(last("get_settings")->args, (nlohmann::json{{"n", 1}}));

    // Hidden: the page is asked to agree to a release, agrees, and the window goes, leaving its
    // size behind for the next build.
    main.window()->set_size(900, 600);
    ASSERT_TRUE(pump_until([&] { return main.window()->size() == std::pair{900, 600}; }));
    main.hide();
    ASSERT_TRUE(pump_until([&] { return !main.exists(); }));
    EXPECT_GE(count("release_main_window"), 1u);
    std::ifstream saved{state_file()};
    auto const state = nlohmann::json::parse(saved, nullptr, false);
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state["main"]["width"], 900);
    EXPECT_EQ(state["main"]["height"], 600);
    EXPECT_EQ(state["main"]["maximized"], false);

    // An event for the released page waits, and arrives once the rebuilt page is ready.
    main.emit("ping", R"({"n":2})");
    auto const loads = count("play_sound");
    main.show();
    ASSERT_TRUE(pump_until([&] { return count("play_sound") == loads + 1 && main.is_visible(); }));
    ASSERT_TRUE(pump_until([&] { return count("get_settings") == 2; }));
    EXPECT_EQ(last("get_settings")->args, (nlohmann::json{{"n", 2}}));
    EXPECT_EQ(main.window()->size(), (std::pair{900, 600}));
}

// A script run in a window acts in its page as the page's own code would.
TEST_F(ShellWindowTest, aScriptRunInTheWindowActsInItsPage)
{
    auto& main = harness().shell->main_window();
    ASSERT_TRUE(pump_until([&] { return main.is_visible() && count("play_sound") >= 1; }));
    main.window()->run_script("window.__zorv.invoke('list_queues', {fromScript: 7})");
    ASSERT_TRUE(pump_until([&] { return count("list_queues") == 1; }));
    EXPECT_EQ(last("list_queues")->label, "main");
    EXPECT_EQ(last("list_queues")->args, (nlohmann::json{{"fromScript", 7}}));
}

// A function run in the page hands back what it returns, a promise once it settles, as JSON;
// what it throws comes back as its error.
TEST_F(ShellWindowTest, aFunctionRunInThePageHandsBackItsValueOrItsError)
{
    struct Case {
        char const* body;
        std::optional<std::string> value;  // none: the call fails
        char const* error_part = "";
    };
    Case const cases[] = {
        {"return {label: window.__zorv.label, n: [1, 'two']};", R"({"label":"main","n":[1,"two"]})"},
        {"return await window.__zorv.invoke('app_info', {});", R"({"ok":true})"},
        {"await new Promise((r) => setTimeout(r, 20)); return 'later';", R"("later")"},
        {"const nothing = 1;", "null"},
        {"throw new Error('broken step');", std::nullopt, "broken step"},
        {"return await window.__zorv.invoke('plugin:window|set_title', {title: 'x'});", std::nullopt, "not allowed"},
    };
    auto& main = harness().shell->main_window();
    ASSERT_TRUE(pump_until([&] { return main.is_visible(); }));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        std::optional<zorv::Expected<std::string>> result;
        main.window()->call_function(c.body, [&](zorv::Expected<std::string> r) { result = std::move(r); });
        ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
        if (c.value) {
            ASSERT_TRUE(result->has_value()) << result->error();
            EXPECT_EQ(**result, *c.value);
        } else {
            ASSERT_FALSE(result->has_value()) << **result;
            EXPECT_NE(result->error().find(c.error_part), std::string::npos) << result->error();
        }
    }
}

TEST_F(ShellWindowTest, aShowBeforeTheDelayKeepsTheWindow)
{
    auto& main = harness().shell->main_window();
    ASSERT_TRUE(pump_until([&] { return main.is_visible(); }));
    main.hide();
    auto const asked = count("release_main_window");
    ASSERT_TRUE(pump_until([&] { return count("release_main_window") > asked; }));
    main.show();  // within the 100 ms before the destroy
    EXPECT_FALSE(pump_until([&] { return !main.exists(); }, 500ms));
    EXPECT_TRUE(main.is_visible());
}

// Per-download windows: revealed by the fallback when their page says nothing, hidden at once on
// close and destroyed after the delay unless reopened, which keeps the same window.
TEST_F(ShellWindowTest, closedWindowsGoAfterTheDelayUnlessReopened)
{
    zorv_lib::shell::Windows windows{[](std::string const& route) { return zorv_lib::shell::page_url(route); },
                                     {.ready_fallback = 300ms, .destroy_delay = 400ms}};
    auto const unknown = windows.open("nope", 1);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown window kind nope");

    ASSERT_TRUE(windows.open("progress", 3));
    auto* const first = windows.find("progress-3");
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(pump_until([&] { return windows.is_visible("progress-3"); }));
    EXPECT_EQ(first->current_url(), zorv_lib::shell::page_url("progress/3"));

    windows.close("progress-3");
    EXPECT_FALSE(windows.is_visible("progress-3"));
    ASSERT_TRUE(windows.open("progress", 3));
    EXPECT_EQ(windows.find("progress-3"), first) << "a reopen within the delay keeps the window";
    EXPECT_FALSE(pump_until([&] { return windows.find("progress-3") == nullptr; }, 800ms));
    EXPECT_TRUE(windows.is_visible("progress-3"));

    windows.close("progress-3");
    EXPECT_TRUE(pump_until([&] { return windows.find("progress-3") == nullptr; }, 2s));

    // Closed before its page reported: the fallback must not bring it back.
    ASSERT_TRUE(windows.open("links", 4));
    windows.close("links-4");
    bool shown = false;
    EXPECT_TRUE(pump_until(
        [&] {
            shown = shown || windows.is_visible("links-4");
            return windows.find("links-4") == nullptr;
        },
        2s));
    EXPECT_FALSE(shown);
}

// Closing a player window ends the download's play session (its token and work are cancelled);
// closing another window of the same download leaves the session alone.
TEST_F(ShellWindowTest, closingAPlayerWindowEndsItsPlaySession)
{
    namespace rt = zorv_core::rt;
    auto const data = std::filesystem::temp_directory_path() / ("zorv-player-" + std::to_string(::getpid()));
    struct RemoveData {
        std::filesystem::path path;
        ~RemoveData()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } const remove_data{data};
    rt::Runtime runtime;
    zorv_core::manager::ManagerOptions options;
    options.data_dir = data;
    options.single_instance = false;
    auto opening = zorv_core::opening::open(std::move(options));
    auto opened = runtime.spawn(std::move(opening)).wait();
    ASSERT_TRUE(opened) << opened.error();
    auto const& faces = opened->faces;

    zorv_lib::shell::Windows windows{[](std::string const& route) { return zorv_lib::shell::page_url(route); },
                                     {.ready_fallback = 100ms, .destroy_delay = 100ms}};
    auto const player = std::make_shared<zorv_core::play::PlayServer>();
    zorv_lib::shell::connect_window_ends(windows, opened->pending, faces.player, player);
    rt::CancelToken const playing;
    player->open_session(12);
    player->add_work(12, playing);
    auto const session = player->session(12);

    ASSERT_TRUE(windows.open("progress", 12));
    ASSERT_TRUE(windows.open("player", 12));
    ASSERT_TRUE(pump_until([&] { return windows.is_visible("player-12"); }));
    windows.close("progress-12");
    EXPECT_TRUE(player->has_session(12));
    EXPECT_FALSE(playing.cancelled());
    EXPECT_FALSE(session.cancelled());

    windows.close("player-12");
    EXPECT_FALSE(player->has_session(12));
    EXPECT_TRUE(playing.cancelled());
    EXPECT_TRUE(session.cancelled());
    EXPECT_TRUE(
        pump_until([&] { return windows.find("player-12") == nullptr && windows.find("progress-12") == nullptr; }));
}

// The session bus of the tests has no notification daemon, sound server or tray watcher: each
// call answers or fails cleanly and the program goes on.
TEST(DesktopServicesTest, notificationsSoundsAndTrayWithoutTheirServices)
{
    desktop::notify("Zorv", "a test notification");
    auto const played = desktop::play_event_sound("complete");
    if (!played) {
        EXPECT_FALSE(played.error().empty());
    }
    auto const file = desktop::play_sound_file("/nonexistent/sound.oga");
    EXPECT_FALSE(file);
    auto tray = desktop::Tray::create("zorv-test", "folder-download", "Zorv");
    std::vector<std::string> chosen;
    tray->on_activate = [&](std::string const& id) { chosen.push_back(id); };
    tray->set_menu({{"limit", "Speed limiter", true, false}, {"", ""}, {"exit", "Exit"}});
    tray->set_checked("limit", true);  // a mark set by the program is no choice of the user
    tray->set_checked("missing", true);
    EXPECT_TRUE(chosen.empty());
}

TEST(DesktopServicesTest, clipboardCountsEveryNewOwnerAlsoForTheSameText)
{
    desktop::watch_clipboard();
    auto const before = desktop::clipboard_sequence();
    desktop::set_clipboard_text("https://example.com/a.zip");
    ASSERT_TRUE(pump_until([&] { return desktop::clipboard_sequence() > before; }));
    EXPECT_EQ(desktop::clipboard_text(), "https://example.com/a.zip");
    auto const first = desktop::clipboard_sequence();
    desktop::set_clipboard_text("https://example.com/a.zip");
    ASSERT_TRUE(pump_until([&] { return desktop::clipboard_sequence() > first; }));
}

std::unique_ptr<desktop::WebWindow> media_window(std::string label, bool autoplay)
{
    desktop::WindowOptions options;
    options.label = std::move(label);
    options.url = media_page_url();
    options.autoplay = autoplay;
    auto window = desktop::WebWindow::create(options);
    bool loaded = false;
    window->on_load_finished = [&loaded](bool ok) { loaded = loaded || ok; };
    EXPECT_TRUE(pump_until([&] { return loaded; }));
    window->on_load_finished = nullptr;
    return window;
}

// Runs a function body in the window's page and gives its JSON value (or "error: ...").
nlohmann::json in_page(desktop::WebWindow& window, std::string const& body)
{
    std::optional<zorv::Expected<std::string>> result;
    window.call_function(body, [&](zorv::Expected<std::string> r) { result = std::move(r); });
    EXPECT_TRUE(pump_until([&] { return result.has_value(); }, 30s));
    if (!result) return "error: no answer";
    if (!*result) return "error: " + result->error();
    return nlohmann::json::parse(**result, nullptr, false);
}

// The page fetches the player's routes through the media scheme: a piece of a file streamed from
// the file, its tail, a start past its end, a playlist, a download whose player is closed, and a
// request that nobody ever answers, which fails rather than hang.
TEST_F(ShellWindowTest, theMediaSchemeServesAnOpenPlayersRoutesToThePage)
{
    auto& m = media();
    m.server->open_session(7);
    m.server->open_session(10);
    auto window = media_window("media-fetch");
    auto const got = in_page(*window, R"JS(
const get = async (path, range) => {
  const r = await fetch('zazidode://localhost/' + path, range ? { headers: { Range: range } } : {});
  const buf = new Uint8Array(await r.arrayBuffer());
  let h = 0x811c9dc5;
  for (const b of buf) { h ^= b; h = Math.imul(h, 0x01000193) >>> 0; }
  return { status: r.status, range: r.headers.get('Content-Range'), length: r.headers.get('Content-Length'),
           type: r.headers.get('Content-Type'), size: buf.length, hash: h,
           text: buf.length < 100 ? new TextDecoder().decode(buf) : '' };
};
return {
  piece: await get('7/file/clip.mp4', 'bytes=1000-'),
  tail: await get('7/file/clip.mp4?x=1', 'bytes=2999000-'),
  past: await get('7/file/clip.mp4', 'bytes=5000000-'),
  playlist: await get('7/hls/master.m3u8'),
  closed: await get('8/file/clip.mp4'),
  unanswered: await fetch('zazidode://localhost/10/file/x').then(() => 'answered', (e) => e.name),
};)JS");
    ASSERT_TRUE(got.is_object()) << got.dump();
    auto const piece = std::string_view{m.bytes}.substr(1000, 2'097'152);
    EXPECT_EQ(got["piece"]["status"], 206);
    EXPECT_EQ(got["piece"]["range"], "bytes 1000-2098151/3000000");
    EXPECT_EQ(got["piece"]["length"], "2097152");
    EXPECT_EQ(got["piece"]["type"], "video/mp4");
    EXPECT_EQ(got["piece"]["size"], 2'097'152);
    EXPECT_EQ(got["piece"]["hash"], body_hash(piece));
    EXPECT_EQ(got["tail"]["range"], "bytes 2999000-2999999/3000000");
    EXPECT_EQ(got["tail"]["hash"], body_hash(std::string_view{m.bytes}.substr(2'999'000)));
    EXPECT_EQ(got["past"]["status"], 416);
    EXPECT_EQ(got["past"]["range"], "bytes */3000000");
    EXPECT_EQ(got["past"]["size"], 0);
    EXPECT_EQ(got["playlist"]["status"], 200);
    EXPECT_EQ(got["playlist"]["type"], "application/vnd.apple.mpegurl");
    EXPECT_EQ(got["playlist"]["text"], "#EXTM3U\n#EXT-X-VERSION:7\n");
    EXPECT_EQ(got["closed"]["status"], 404);
    EXPECT_EQ(got["unanswered"], "TypeError");
    EXPECT_EQ(m.count_asked(8), 0u);
    window->destroy();
}

// The program's handler over the real route answers: a completed download's file, read through
// the scheme in pieces of at most 2 MiB, each with the range it holds, while its player is open.
TEST_F(ShellWindowTest, theProgramsSchemeServesACompletedFileInPieces)
{
    auto const data = std::filesystem::temp_directory_path() / ("zorv-scheme-" + std::to_string(::getpid()));
    struct RemoveData {
        std::filesystem::path path;
        ~RemoveData()
        {
            program_scheme() = nullptr;
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } const remove_data{data};
    rt::Runtime runtime;
    zorv_core::manager::ManagerOptions options;
    options.data_dir = data / "data";
    options.single_instance = false;
    auto opening = zorv_core::opening::open(std::move(options));
    auto opened = runtime.spawn(std::move(opening)).wait();
    ASSERT_TRUE(opened) << opened.error();
    auto const& faces = opened->faces;
    auto const server = std::make_shared<play::PlayServer>();
    server->set_manager(faces.player);
    zorv_core::store::DownloadRecord record;
    record.id = 100;
    record.url = "http://127.0.0.1:9/movie.mp4";
    record.file_name = "movie.mp4";
    record.save_dir = (data / "dl").string();
    record.status = zorv_core::store::DownloadStatus::completed;
    std::filesystem::create_directories(data / "dl");
    std::ofstream{data / "dl" / "movie.mp4", std::ios::binary} << media().bytes;
    faces.records->insert(record);
    faces.store->save_download(record);
    program_scheme() = zorv_lib::player::media_scheme_handler(faces.player, server, handle_of(runtime));

    auto window = media_window("media-program");
    constexpr char const* Fetch = R"JS(
const get = async (range) => {
  const r = await fetch('zazidode://localhost/100/file/movie.mp4', range ? { headers: { Range: range } } : {});
  const buf = new Uint8Array(await r.arrayBuffer());
  let h = 0x811c9dc5;
  for (const b of buf) { h ^= b; h = Math.imul(h, 0x01000193) >>> 0; }
  return { status: r.status, range: r.headers.get('Content-Range'), type: r.headers.get('Content-Type'),
           cache: r.headers.get('Cache-Control'), size: buf.length, hash: h };
};
return [await get(null), await get('bytes=2999000-')];)JS";
    auto const closed = in_page(*window, Fetch);
    ASSERT_TRUE(closed.is_array()) << closed.dump();
    EXPECT_EQ(closed[0]["status"], 404) << "no player is open for it";

    server->open_session(100);
    auto const got = in_page(*window, Fetch);
    ASSERT_TRUE(got.is_array()) << got.dump();
    EXPECT_EQ(got[0]["status"], 206);
    EXPECT_EQ(got[0]["range"], "bytes 0-2097151/3000000");
    EXPECT_EQ(got[0]["type"], "video/mp4");
    EXPECT_EQ(got[0]["cache"], "no-store");
    EXPECT_EQ(got[0]["hash"], body_hash(std::string_view{media().bytes}.substr(0, 2'097'152)));
    EXPECT_EQ(got[1]["range"], "bytes 2999000-2999999/3000000");
    EXPECT_EQ(got[1]["hash"], body_hash(std::string_view{media().bytes}.substr(2'999'000)));
    window->destroy();
    faces.runs->stop_all();
}

// A request still waiting for its bytes when its window goes is finished once its session ends,
// with nothing left to show it to.
TEST_F(ShellWindowTest, aRequestThatOutlivesItsWindowEndsWithItsSession)
{
    auto& m = media();
    m.server->open_session(9);
    auto window = media_window("media-waiting");
    window->run_script("fetch('zazidode://localhost/9/track/video').catch(() => {});");
    ASSERT_TRUE(pump_until([&] { return m.count_asked(9) == 1; }));
    window->destroy();
    EXPECT_FALSE(pump_until([] { return false; }, 200ms));
    auto session = m.server->take_session(9);
    ASSERT_TRUE(session);
    session->token.cancel();
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard const hold{m.mutex};
        return m.waits_ended == 1;
    }));
    // The answer reaches the main loop after the task; it must find the request and let it go.
    EXPECT_FALSE(pump_until([] { return false; }, 300ms));
}

// The player's window operations as its page calls them: centring at the size just asked for,
// keeping above, full screen, and their refusals.
TEST_F(ShellWindowTest, aPlayerPageCentresItsWindowAndSwitchesItsStates)
{
    auto window = media_window("player-5");
    window->show();
    ASSERT_TRUE(pump_until([&] { return window->is_visible(); }));
    auto const answers = in_page(*window, R"JS(
const z = window.__zorv;
const call = (name, args) => z.invoke('plugin:window|' + name, args).then((v) => v, (e) => 'refused: ' + e);
return [
  await call('set_size', { width: 400, height: 300 }),
  await call('center'),
  await call('set_always_on_top', { alwaysOnTop: true }),
  await call('set_always_on_top', {}),
  await call('set_fullscreen', { fullscreen: 'yes' }),
];)JS");
    EXPECT_EQ(answers,
              (nlohmann::json{nullptr, nullptr, nullptr,
                              "refused: invalid args `alwaysOnTop` for command `plugin:window|set_always_on_top`",
                              "refused: invalid args `fullscreen` for command `plugin:window|set_fullscreen`"}));
    auto const area = desktop::primary_work_area();
    ASSERT_TRUE(area);
    std::pair const centred{area->x + (area->width - 400) / 2, area->y + (area->height - 300) / 2};
    EXPECT_TRUE(pump_until([&] {
        return window->position() == centred && window->size() == std::pair{400, 300};
    })) << window->position().first
        << "," << window->position().second;

    // Full screen and keep-above are the window manager's to carry out; the test display has none.
    EXPECT_EQ(
        in_page(*window, "return await window.__zorv.invoke('plugin:window|set_fullscreen', {fullscreen: true});"),
        nullptr);

    // Another kind of window may not.
    auto other = media_window("progress-5");
    EXPECT_EQ(in_page(*other, "return await window.__zorv.invoke('plugin:window|center').catch((e) => String(e));"),
              "Command plugin:window|center not allowed by ACL");
    other->destroy();
    window->destroy();
}

// A player window's page may start sound without a click; other windows keep WebKit's rule that
// only muted media may.
TEST_F(ShellWindowTest, onlyAPlayerWindowPlaysSoundWithoutAGesture)
{
    zorv_lib::shell::Windows windows{
        [](std::string const&) { return std::string{zorv_lib::page_server::Origin} + "/tone.html"; },
        {.ready_fallback = 100ms, .destroy_delay = 100ms}};
    ASSERT_TRUE(windows.open("player", 21));
    ASSERT_TRUE(windows.open("progress", 21));
    auto const outcome = [&](char const* label) {
        nlohmann::json result = nullptr;
        for (int tries = 0; tries < 400 && result.is_null(); ++tries) {
            pump_until([] { return false; }, 50ms);
            if (auto* window = windows.find(label)) result = in_page(*window, "return window.toneResult ?? null;");
        }
        return result;
    };
    EXPECT_EQ(outcome("player-21"), "played");
    EXPECT_EQ(outcome("progress-21"), "NotAllowedError");
    windows.destroy_all();
}

// A page may ask to close its window before the window was ever shown: the window goes all the
// same, as GTK alone would ignore the request and leave it to be revealed later.
TEST_F(ShellWindowTest, aWindowClosedBeforeItWasShownGoes)
{
    desktop::WindowOptions options;
    options.label = "unshown";
    options.url = media_page_url();
    auto window = desktop::WebWindow::create(options);
    bool destroyed = false;
    window->on_destroyed = [&destroyed] { destroyed = true; };
    window->request_close();
    EXPECT_TRUE(pump_until([&] { return destroyed; }));
    EXPECT_FALSE(window->exists());
}

// A page that stops answering (a media decoder that hangs holds it the same way) has its process
// ended once its window's limit has passed, which the window reports as it does a crash.
TEST_F(ShellWindowTest, aPageThatStopsAnsweringIsEndedAfterItsWindowsLimit)
{
    desktop::WindowOptions options;
    options.label = "stuck";
    options.url = media_page_url();
    options.end_unanswering_page_after = 300ms;
    auto window = desktop::WebWindow::create(options);
    bool loaded = false;
    window->on_load_finished = [&loaded](bool ok) { loaded = loaded || ok; };
    ASSERT_TRUE(pump_until([&] { return loaded; }));
    bool gone = false;
    window->on_page_process_gone = [&gone] { gone = true; };
    window->show();
    window->run_script("setTimeout(() => { for (;;) {} }, 0);");
    // WebKit looks whether the page answers when it asks something of it, as when the user
    // clicks or types in the frozen window; a new address to load does the same here.
    pump_until([] { return false; }, 200ms);
    window->load(media_page_url());
    EXPECT_TRUE(pump_until([&] { return gone; }, 60s));
}

// The web processes that run the pages of this program's windows (WebKit starts them, through a
// sandbox launcher or not): those among our descendants.
std::set<std::string> web_process_ids()
{
    auto const parent_of = [](std::string const& pid) -> std::string {
        std::ifstream status{"/proc/" + pid + "/status"};
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("PPid:")) return std::to_string(std::stol(line.substr(5)));
        }
        return "0";
    };
    auto const self = std::to_string(::getpid());
    std::set<std::string> ids;
    for (auto const& entry : std::filesystem::directory_iterator{"/proc"}) {
        auto const pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm{entry.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        if (!name.starts_with("WebKitWebProces")) continue;
        for (auto up = parent_of(pid); up != "0" && up != "1"; up = parent_of(up)) {
            if (up == self) {
                ids.insert(pid);
                break;
            }
        }
    }
    return ids;
}

std::size_t web_processes() { return web_process_ids().size(); }

// No more than eight progress, completion and ready-to-play windows exist at once: the ninth is
// refused until one closes (a closed one still waiting to go makes room at once), and the
// windows of other kinds do not count. They all show their pages from one web process.
TEST_F(ShellWindowTest, downloadWindowsAreCappedAndShareOneWebProcess)
{
    namespace shell = zorv_lib::shell;
    shell::Windows windows{[](std::string const& route) { return shell::page_url(route); },
                           {.ready_fallback = 200ms, .destroy_delay = 60s}};
    auto const before = web_processes();
    for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(windows.open("progress", id));
    for (std::uint64_t id = 5; id <= 7; ++id) ASSERT_TRUE(windows.open("complete", id));
    ASSERT_TRUE(windows.open("playready", 8));
    ASSERT_TRUE(windows.open("fileinfo", 9));
    auto const refused = windows.open("complete", 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), shell::TooManyWindows);
    EXPECT_EQ(windows.limited_count(), shell::PerDownloadWindowLimit);
    // An open one is revealed again, not refused.
    EXPECT_TRUE(windows.open("progress", 2));
    ASSERT_TRUE(pump_until([&] {
        for (auto const* label : {"progress-1", "complete-5", "playready-8", "fileinfo-9"}) {
            if (!windows.is_visible(label)) return false;
        }
        return true;
    }));
    // One process for the eight, and room for the spare one WebKit may start ahead of a need; a
    // process each would be eight.
    EXPECT_LE(web_processes(), before + 2) << "every window made a web process of its own";
    // The shared process outlives the windows' first moments: a setting changed on a live view of
    // the group crashed it, and every page of the group was loaded again.
    // A spare process WebKit starts meanwhile does not count; one that ended does.
    auto const running = web_process_ids();
    pump_until([] { return false; }, 800ms);
    auto const later = web_process_ids();
    EXPECT_TRUE(std::ranges::includes(later, running)) << "a web process of the windows ended";

    windows.close("progress-3");  // hidden, its destroy far off
    ASSERT_TRUE(windows.open("complete", 10));
    EXPECT_EQ(windows.find("progress-3"), nullptr) << "the closed window made room";
    EXPECT_TRUE(pump_until([&] { return windows.is_visible("complete-10"); }));
    windows.destroy_all();
}

// While the main window asks a question, a window whose page becomes ready waits hidden, so that
// it cannot come up over the question; it shows when the question is answered.
TEST_F(ShellWindowTest, windowsWaitHiddenWhileTheMainWindowAsks)
{
    namespace shell = zorv_lib::shell;
    shell::Windows windows{[](std::string const& route) { return shell::page_url(route); },
                           {.ready_fallback = 100ms, .destroy_delay = 100ms}};
    windows.hold_reveals(true);
    ASSERT_TRUE(windows.open("complete", 1));
    EXPECT_FALSE(pump_until([&] { return windows.is_visible("complete-1"); }, 600ms));
    EXPECT_NE(windows.find("complete-1"), nullptr);
    windows.hold_reveals(false);
    EXPECT_TRUE(windows.is_visible("complete-1"));
    windows.destroy_all();
}

// A player whose page's process ends gets its page again once; the second end closes it, which
// ends its playback, and says so. The other windows are left open.
TEST_F(ShellWindowTest, aPlayerWhosePageEndsTwiceCloses)
{
    zorv_lib::shell::Windows windows{[](std::string const&) { return media_page_url(); },
                                     {.ready_fallback = 100ms, .destroy_delay = 100ms}};
    std::vector<std::string> heard;
    windows.on_player_closed = [&](std::uint64_t id) { heard.push_back("closed " + std::to_string(id)); };
    windows.on_player_failed = [&](std::uint64_t id) { heard.push_back("failed " + std::to_string(id)); };
    ASSERT_TRUE(windows.open("player", 31));
    ASSERT_TRUE(windows.open("progress", 31));
    ASSERT_TRUE(pump_until([&] { return windows.is_visible("player-31") && windows.is_visible("progress-31"); }));

    windows.page_process_gone("progress-31");
    windows.page_process_gone("player-31");
    EXPECT_TRUE(windows.is_visible("player-31"));
    EXPECT_TRUE(windows.is_visible("progress-31"));
    EXPECT_TRUE(heard.empty());
    bool reloaded = false;
    windows.find("player-31")->on_load_finished = [&](bool ok) { reloaded = reloaded || ok; };
    EXPECT_TRUE(pump_until([&] { return reloaded; })) << "the first end loads the page again";

    windows.page_process_gone("player-31");
    EXPECT_FALSE(windows.is_visible("player-31"));
    EXPECT_EQ(heard, (std::vector<std::string>{"closed 31", "failed 31"}));
    EXPECT_TRUE(windows.is_visible("progress-31"));

    // Opened again before it went: a new player, whose page may end once more without closing it.
    ASSERT_TRUE(windows.open("player", 31));
    windows.page_process_gone("player-31");
    EXPECT_TRUE(windows.is_visible("player-31"));
    EXPECT_EQ(heard.size(), 2u);
    windows.destroy_all();
}

// The standby page starts a web process before any player is asked for; the next player window
// shows its page from that process, so no process starts for it, and the process runs as long as
// the player: it outlives the standby page, which goes once the player shows, and ends with the
// player's window. No new standby follows the player: the program is left with the web processes
// it had before the standby.
TEST_F(ShellWindowTest, aPlayerWindowShowsItsPageInTheStandbysWebProcess)
{
    namespace shell = zorv_lib::shell;
    shell::Windows windows{[](std::string const& route) { return shell::page_url(route); },
                           {.ready_fallback = 100ms, .destroy_delay = 100ms}};
    auto const before = web_process_ids();
    auto const started = [&] {
        std::set<std::string> fresh;
        std::ranges::set_difference(web_process_ids(), before, std::inserter(fresh, fresh.end()));
        return fresh;
    };
    windows.warm_player();
    ASSERT_NE(windows.player_standby(), nullptr);
    bool loaded = false;
    windows.player_standby()->on_load_finished = [&](bool ok) { loaded = loaded || ok; };
    ASSERT_TRUE(pump_until([&] { return loaded && !started().empty(); }, 60s));
    auto const standby_processes = started();
    EXPECT_FALSE(windows.player_standby()->is_visible()) << "the standby page is never shown";

    ASSERT_TRUE(windows.open("player", 41));
    ASSERT_TRUE(pump_until([&] { return windows.is_visible("player-41"); }));
    EXPECT_TRUE(pump_until([&] { return windows.player_standby() == nullptr; })) << "the player took the standby";
    // Long enough for a process whose last page went to end.
    pump_until([] { return false; }, 1500ms);
    auto const running = web_process_ids();
    EXPECT_TRUE(std::ranges::includes(running, standby_processes)) << "the standby's process ended with its page";
    EXPECT_EQ(started(), standby_processes) << "the player started a web process of its own";

    windows.close("player-41");
    EXPECT_TRUE(pump_until(
        [&] {
            auto const now = web_process_ids();
            return std::ranges::none_of(standby_processes, [&](auto const& pid) { return now.contains(pid); });
        },
        60s))
        << "the process did not end with the player's window";
    EXPECT_EQ(windows.player_standby(), nullptr) << "a standby after the player";
    EXPECT_TRUE(started().empty()) << "a web process started after the player";
    windows.destroy_all();
    EXPECT_EQ(windows.player_standby(), nullptr);
}

// What this process was given by the one that started it, above its standard streams.
std::set<std::string> const& given_at_start();

// What a process holds open from descriptor 3 on: its number and what it points at ("socket:[N]",
// "pipe:[N]", a path). Empty when the process is gone.
std::map<int, std::string> descriptors_of(std::string const& pid)
{
    std::map<int, std::string> held;
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator{"/proc/" + pid + "/fd", ec}) {
        auto const number = std::stoi(entry.path().filename().string());
        std::error_code unread;
        auto const target = std::filesystem::read_symlink(entry.path(), unread);
        if (number > 2 && !unread) held[number] = target.string();
    }
    return held;
}

// The sockets of this machine's TCP connections whose far end is 127.0.0.1:`port`, as
// "socket:[inode]": the client ends of the connections to a loopback server.
std::set<std::string> sockets_to(std::uint16_t port)
{
    std::set<std::string> found;
    auto const far = fmt::format("0100007F:{:04X}", port);
    std::ifstream table{"/proc/net/tcp"};
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields{line};
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (remote == far) found.insert("socket:[" + inode + "]");
    }
    return found;
}

// A manager on a folder of its own, downloading one file over eight connections from a loopback
// server that paces each answer, so that the download lasts while a test opens windows.
struct PacedDownload {
    static constexpr std::uint32_t Connections = 8;
    zorv::test::TempFolder temp;
    zorv::test::HttpServer server;
    zorv::test::Resource file;
    rt::Runtime runtime;
    zorv_core::manager::Faces faces;
    std::optional<zorv_core::manager::EventReceiver> events;
    std::uint64_t id = 0;

    // Answers on every fourth connection come at a sixth of the rate of the others, so that the
    // faster connections take over what is left of their ranges.
    PacedDownload(std::uint64_t size, std::uint64_t per_answer) : file{zorv::test::Resource::generated(size)}
    {
        server.route("/paced.bin", [this, per_answer](zorv::test::ReceivedRequest const& request) {
            auto reply = zorv::test::serve_resource(request, file, {.etag = "\"v1\""});
            reply.bytes_per_second = request.connection % 4 == 1 ? per_answer / 6 : per_answer;
            return reply;
        });
        zorv_core::manager::ManagerOptions options;
        options.data_dir = temp / "data";
        options.single_instance = false;
        auto opened = runtime.spawn(zorv_core::opening::open(std::move(options))).wait();
        if (!opened) throw std::runtime_error(opened.error());
        faces = opened->faces;
        events.emplace(std::move(opened->events));
        zorv_core::manager::AddRequest request;
        request.url = server.url("/paced.bin");
        request.file_name = "paced.bin";
        request.save_dir = (temp / "dl").string();
        request.max_connections = Connections;
        request.start_now = true;
        auto added = opened->intake->add_download(request);
        if (!added) throw std::runtime_error(added.error());
        id = *added;
    }

    ~PacedDownload() { faces.runs->stop_all(); }

    bool completed() const
    {
        auto const record = faces.downloads->get_download(id);
        return record && record->status == zorv_core::store::DownloadStatus::completed;
    }
};

// A window with a web process of its own (WebKit starts it), its page loaded.
std::unique_ptr<desktop::WebWindow> window_of_its_own(std::string label)
{
    desktop::WindowOptions options;
    options.label = std::move(label);
    options.url = media_page_url();
    auto window = desktop::WebWindow::create(options);
    bool loaded = false;
    window->on_load_finished = [&loaded](bool ok) { loaded = loaded || ok; };
    window->show();
    EXPECT_TRUE(pump_until([&] { return loaded; }, 60s));
    window->on_load_finished = nullptr;
    return window;
}

// The web processes WebKit starts for windows opened while several connections download (and
// the log file is open) hold none of the downloads' sockets, none of the download's files (its
// partial file, the store, the log file) and no other connection or pipe of this process: an
// inherited connection stays open for the server after we drop it, and the server sends on.
TEST_F(ShellWindowTest, webProcessesStartedWhileConnectionsDownloadHoldNoneOfTheirDescriptors)
{
    PacedDownload download{16 << 20, 64 * 1024};
    auto const log_file = download.temp / "zorv.log";
    ASSERT_EQ(zorv::log::add_file(log_file), std::nullopt);
    ASSERT_TRUE(pump_until([&] { return download.server.connections_open() >= 4; }, 60s));
    auto const older = web_process_ids();
    // The connections and pipes this process holds now, but for those it was given when it started:
    // what a child started from here on may not hold. (Other kinds of descriptors, an eventfd or
    // /dev/null, look the same in every process and cannot be told apart this way.)
    std::set<std::string> ours;
    for (auto const& [number, target] : descriptors_of(std::to_string(::getpid()))) {
        bool const identified = target.starts_with("socket:") || target.starts_with("pipe:");
        if (identified && !given_at_start().contains(target)) ours.insert(target);
    }
    auto const downloading = sockets_to(download.server.port());
    ASSERT_GE(downloading.size(), 4u);

    // Two windows, so that at least one needs a process started now, should WebKit hand the
    // other one a spare that it started earlier.
    auto first = window_of_its_own("children-1");
    auto second = window_of_its_own("children-2");
    std::vector<std::string> started;
    std::ranges::set_difference(web_process_ids(), older, std::back_inserter(started));
    ASSERT_FALSE(started.empty()) << "no web process started while the connections downloaded";
    auto const still_downloading = sockets_to(download.server.port());
    EXPECT_GE(download.server.connections_open(), 4u);
    for (auto const& pid : started) {
        auto const held = descriptors_of(pid);
        std::vector<std::string> inherited;
        for (auto const& [number, target] : held) {
            bool const download_socket = downloading.contains(target) || still_downloading.contains(target);
            bool const our_file = target.starts_with(download.temp.path().string());
            if (download_socket || our_file || ours.contains(target)) {
                inherited.push_back(fmt::format("{} -> {}", number, target));
            }
        }
        std::printf("web process %s: %zu descriptors beyond its standard streams, %zu of them ours\n", pid.c_str(),
                    held.size(), inherited.size());
        EXPECT_TRUE(inherited.empty()) << "web process " << pid << " holds "
                                       << fmt::format("{}", fmt::join(inherited, ", "));
    }
    first->destroy();
    second->destroy();
}

// A download over eight paced connections, whose connections take over the ranges of the slower
// ones (each takeover drops a transfer), with a window opened meanwhile: the server sends the
// file once, but for what was on its way when a transfer was dropped. A dropped connection that
// the window's web process kept open would have the server sending on to its end.
TEST_F(ShellWindowTest, aDownloadWithTakeoversAndAWindowOpenedMeanwhileCostsTheServerTheFileOnce)
{
    PacedDownload download{12 << 20, 128 * 1024};
    ASSERT_TRUE(pump_until([&] { return download.server.connections_open() >= 4; }, 60s));
    auto window = window_of_its_own("takeovers");
    ASSERT_TRUE(pump_until([&] { return download.completed(); }, 170s));
    auto const sent = download.server.body_bytes_sent();
    auto const size = download.file.size();
    auto const requests = download.server.requests();
    // A range taken over is asked for anew, and the answer that was sending it is dropped with
    // its connection.
    std::size_t ranged = 0;
    for (auto const& r : requests) ranged += r.header("range").has_value() ? 1 : 0;
    std::printf("server sent %llu bytes for %llu (%.4f times), %zu requests, %zu ranged, %llu connections\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(size),
                static_cast<double>(sent) / static_cast<double>(size), requests.size(), ranged,
                static_cast<unsigned long long>(download.server.connections_accepted()));
    EXPECT_GT(ranged, std::size_t{PacedDownload::Connections}) << "no range was taken over";
    EXPECT_GT(download.server.connections_accepted(), std::uint64_t{PacedDownload::Connections})
        << "no transfer was dropped";
    EXPECT_LE(static_cast<double>(sent), 1.02 * static_cast<double>(size));
    EXPECT_TRUE(zorv::test::read_bytes(download.temp / "dl" / "paced.bin") == download.file.bytes());
    window->destroy();
}

}  // namespace

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace {
std::string sha256_source(std::string const& text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(text.data()), text.size(), digest);
    unsigned char encoded[64];
    int const length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length)) + "'";
}
}  // namespace

namespace {
std::set<std::string> const& given_at_start()
{
    static std::set<std::string> const given = [] {
        std::set<std::string> targets;
        for (auto const& [number, target] : descriptors_of(std::to_string(::getpid()))) targets.insert(target);
        return targets;
    }();
    return given;
}
}  // namespace

int main(int argc, char** argv)
{
    given_at_start();
    ::testing::InitGoogleTest(&argc, argv);
    // No sound device here: the null audio sink plays what the pages play. Set before the first
    // page, so that the web processes inherit it.
    ::setenv("GST_PLUGIN_FEATURE_RANK", "fakeaudiosink:MAX", 0);
    struct RemoveStateFile {
        ~RemoveStateFile()
        {
            std::error_code ignored;
            std::filesystem::remove(state_file(), ignored);
        }
    } const remove_state_file;
    // Under the program's own desktop identity, which the notifications and windows carry.
    if (!desktop::init(zorv::build::AppId)) {
        std::fprintf(stderr, "no display: run this program under xvfb-run\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
