/*
 * Keeps the main window's life apart from the object that manages it: the web window can be
 * destroyed to free it while hidden and built again at the next show. A new window stays hidden,
 * and events wait in a queue, until the page reports ready or a fallback timer fires. Hiding
 * starts repeated release requests to the page, and release() destroys the window after a delay if
 * it is still hidden. Showing and hiding raise `epoch_`, so a timer holding an older number does
 * nothing. Only emit moves itself to the main thread; the other methods touch the window directly.
 */
#include "app/shell/main_window.hpp"

#include "app/shell/page_events.hpp"
#include "app/shell/windows.hpp"
#include "platform/desktop/main_loop.hpp"
#include "platform/log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>

namespace zorv_lib::shell {
namespace desktop = zorv_platform::desktop;

namespace {
auto const& main_window_log() { return zorv::log::logger<"zorv_lib::windows">(); }
}  // namespace

MainWindow::MainWindow(std::string url, MainWindowTimes times, std::filesystem::path state_file)
    : url_{std::move(url)}, state_file_{std::move(state_file)}, times_{times}
{
}

namespace {

// The saved state of the main window: {"main": {"width", "height", "x", "y", "maximized"}}.
void apply_saved_state(std::filesystem::path const& file, desktop::WindowOptions& options)
{
    std::ifstream in{file};
    if (!in) return;
    // With exceptions off, broken JSON gives a discarded value, which fails the object test below,
    // and the defaults stand.
    auto const all = nlohmann::json::parse(in, nullptr, false);
    if (!all.is_object() || !all.contains("main") || !all["main"].is_object()) return;
    auto const& main = all["main"];
    // Accepts whole numbers only; 1280.5 or "1280" counts as absent.
    auto const number = [&](char const* key) -> std::optional<int> {
        if (!main.contains(key) || !main[key].is_number_integer()) return std::nullopt;
        return main[key].get<int>();
    };
    auto const width = number("width");
    auto const height = number("height");
    // Width and height count only as a pair, as do x and y. A saved 500 by 300 is raised to the
    // minimum of 760 by 460.
    if (width && height && *width > 0 && *height > 0) {
        options.width = std::max(*width, options.min_width);
        options.height = std::max(*height, options.min_height);
    }
    if (auto const x = number("x"), y = number("y"); x && y) options.position = std::pair{*x, *y};
    if (main.contains("maximized") && main["maximized"].is_boolean()) options.maximized = main["maximized"].get<bool>();
}

}  // namespace

// Takes 92 % of the work area within fixed limits: 1366 by 728 gives 1257 by 670, while 1920 by
// 1080 stops at 1280 by 800. The lower limits equal the minimum size set in create().
std::pair<int, int> default_size(std::optional<std::pair<int, int>> work_area)
{
    if (!work_area) return {1280, 800};
    auto const fit = [](int length, long low, long high) {
        return static_cast<int>(std::clamp(std::lround(length * 0.92), low, high));
    };
    return {fit(work_area->first, 760, 1280), fit(work_area->second, 460, 800)};
}

void MainWindow::save_state()
{
    if (state_file_.empty() || !exists()) return;
    auto const [width, height] = window_->size();
    auto const [x, y] = window_->position();
    nlohmann::json const state{
        {"main", {{"width", width}, {"height", height}, {"x", x}, {"y", y}, {"maximized", window_->is_maximized()}}}};
    // Written beside the state file and renamed over it, so the old state is not overwritten in
    // place.
    auto const temporary = state_file_.string() + ".tmp";
    {
        std::ofstream out{temporary, std::ios::trunc};
        out << state.dump();
        if (!out) return;
    }
    std::error_code ignored;
    std::filesystem::rename(temporary, state_file_, ignored);
}

// The fallback and release timers capture `this` without the alive flag, so they must be cancelled
// here. Callbacks that hold the flag check it themselves.
MainWindow::~MainWindow()
{
    *alive_ = false;
    desktop::cancel_timer(fallback_timer_);
    desktop::cancel_timer(release_timer_);
}

bool MainWindow::exists() const { return window_ && window_->exists(); }

bool MainWindow::is_visible() const { return exists() && window_->is_visible(); }

void MainWindow::create()
{
    if (exists()) return;
    ready_ = false;
    desktop::WindowOptions options;
    options.label = "main";
    options.url = url_;
    options.title = "Zorv";
    auto const area = desktop::primary_work_area();
    std::tie(options.width, options.height) =
        default_size(area ? std::optional{std::pair{area->width, area->height}} : std::nullopt);
    options.min_width = 760;
    options.min_height = 460;
    options.decorated = false;  // the page draws its own title bar
    options.process_group = std::string{SharedWebProcess};
    // Must follow the default and minimum sizes: it replaces the first and clamps to the second.
    if (!state_file_.empty()) apply_saved_state(state_file_, options);
    window_ = desktop::WebWindow::create(options);
    // The process it shares with the small windows ended (a crash of any of their pages): the
    // page is loaded again, and events wait for it as they do at the start.
    window_->on_page_process_gone = [this, alive = alive_] {
        // The object or its window may go before the loop runs this, hence the checks inside.
        desktop::post_to_main([this, alive] {
            if (!*alive || !exists()) return;
            main_window_log()->warn("window main: its page's process ended; loading it again");
            ready_ = false;
            window_->reload();
        });
    };
    window_->on_close_request = [this] { return on_close_request ? on_close_request() : false; };
    window_->on_destroyed = [this, alive = alive_] {
        if (!*alive) return;
        main_window_log()->info("window main closed");
        ready_ = false;
        waiting_ = false;
        // release() sets `destroying_` just before it destroys the window, so the handler gets
        // true for a release and false for any other end.
        bool const by_program = destroying_;
        destroying_ = false;
        // The object is still inside its own signal; let it go at the loop's next turn.
        desktop::post_to_main([window = std::shared_ptr<desktop::WebWindow>(std::move(window_))] {});
        // `window_` is already empty here, so a handler that calls show() gets a new window.
        if (on_destroyed) on_destroyed(by_program);
    };
    waiting_ = true;
    desktop::cancel_timer(fallback_timer_);
    fallback_timer_ = desktop::run_after(times_.ready_fallback, [this] {
        fallback_timer_ = 0;
        if (!waiting_ || !exists()) return;
        waiting_ = false;
        main_window_log()->warn("window main: the page did not report ready in time; showing it anyway");
        // Marks the page ready although it never said so; otherwise events would go on queueing
        // behind a visible window.
        deliver_queue();
        ++epoch_;
        window_->show();
    });
}

void MainWindow::show()
{
    if (!exists()) {
        // A new epoch: the release requests still asked of the window that went must not reach
        // the new one while it waits, hidden, for its page.
        ++epoch_;
        desktop::cancel_timer(release_timer_);
        release_timer_ = 0;
        create();  // revealed when its page is ready
        return;
    }
    waiting_ = false;
    desktop::cancel_timer(fallback_timer_);
    fallback_timer_ = 0;
    // Makes a release still in its delay, and any pending request, out of date.
    ++epoch_;
    window_->show();
}

void MainWindow::hide()
{
    if (exists()) window_->hide();
    // Hiding at epoch 4 starts a chain holding 5; a later show makes it 6 and the chain stops at
    // its next turn.
    ask_release_later(++epoch_);
}

void MainWindow::ask_release_later(std::uint64_t epoch)
{
    desktop::cancel_timer(release_timer_);
    release_timer_ = desktop::run_after(times_.release_ask, [this, epoch] {
        release_timer_ = 0;
        if (epoch != epoch_ || !exists() || window_->is_visible()) return;
        window_->emit(page_event::ReleaseRequest.name, "null");
        // Asks again after each interval until the window is shown, hidden anew or gone.
        ask_release_later(epoch);
    });
}

void MainWindow::release()
{
    auto const epoch = epoch_;
    if (!exists() || window_->is_visible() || release_pending_) return;
    // Keeps a second call during the delay from starting another timer. The state is saved now,
    // while the window still exists to be measured.
    release_pending_ = true;
    save_state();
    ready_ = false;  // events wait from here on
    desktop::run_after(times_.release_delay, [this, epoch, alive = alive_] {
        if (!*alive) return;
        release_pending_ = false;
        if (!exists()) return;
        if (epoch == epoch_ && !window_->is_visible()) {
            main_window_log()->info("main window released while Zorv is in the tray");
            destroying_ = true;
            window_->destroy();
        } else {
            // The window was shown or hidden again during the delay: it stays, and the events held
            // since then go out.
            deliver_queue();
        }
    });
}

void MainWindow::page_ready()
{
    // Delivered before the window appears. After a reload `waiting_` is false, so a hidden window
    // gets its events but is not revealed.
    deliver_queue();
    if (!waiting_) return;
    waiting_ = false;
    desktop::cancel_timer(fallback_timer_);
    fallback_timer_ = 0;
    if (exists()) {
        ++epoch_;
        window_->show();
    }
}

void MainWindow::emit(std::string event, std::string payload_json)
{
    if (!desktop::on_main_thread()) {
        desktop::post_to_main([this, alive = alive_, event = std::move(event), payload = std::move(payload_json)] {
            if (*alive) emit(event, payload);
        });
        return;
    }
    if (ready_ && exists()) {
        window_->emit(event, payload_json);
    } else if (queue_.size() < QueueLimit) {
        queue_.emplace_back(std::move(event), std::move(payload_json));
    }
}

void MainWindow::deliver_queue()
{
    ready_ = exists();
    if (!ready_) return;
    // Moved out first, so an emit made during the loop cannot alter the list being walked. Without
    // a window the queue is left as it is.
    auto queued = std::move(queue_);
    queue_.clear();
    for (auto const& [event, payload] : queued) window_->emit(event, payload);
}

}  // namespace zorv_lib::shell
