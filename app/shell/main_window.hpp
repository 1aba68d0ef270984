// The main window's life: built hidden and shown when its page says it has rendered (or after a
// grace period); closing hides it into the tray; while hidden its page is asked every few minutes
// whether it may be released, and when it agrees the window is destroyed to give back the web
// view's memory, to be built again on the next show. Events for the main page wait in a short
// queue while the page does not exist or is not ready.
//
// Main thread only, except `emit`, which any thread may call.
#pragma once

#include "platform/desktop/web_window.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zorv_lib::shell {

struct MainWindowTimes {
    std::chrono::milliseconds ready_fallback{3000};  // show even without the page's report
    std::chrono::milliseconds release_ask{300000};   // hidden this long: ask the page
    std::chrono::milliseconds release_delay{500};    // the page agreed: destroy after this
};

// The main window's first size: 92% of the work area, within 760…1280 × 460…800; 1280 × 800
// without a monitor.
std::pair<int, int> default_size(std::optional<std::pair<int, int>> work_area);

class MainWindow {
public:
    static constexpr std::size_t QueueLimit = 32;

    // `url` is the page every build of the window loads. `state_file`, when not empty, keeps the
    // window's size, position and maximized state between builds and runs.
    MainWindow(std::string url, MainWindowTimes times = {}, std::filesystem::path state_file = {});
    ~MainWindow();

    bool exists() const;
    bool is_visible() const;
    zorv_platform::desktop::WebWindow* window() { return window_.get(); }

    // Builds the window hidden when it does not exist; it shows when its page is ready.
    void create();
    // Reveals the window, building it first when needed.
    void show();
    // Hides into the tray and starts asking for the release.
    void hide();
    // The page agreed to go: destroys the window shortly unless it was shown or hidden meanwhile.
    void release();
    // The page reported that it has rendered.
    void page_ready();
    // Writes the size, position and maximized state to the state file; failures are ignored.
    void save_state();
    // Sends an event to the main page, or queues it (at most QueueLimit; later ones are dropped).
    void emit(std::string event, std::string payload_json);

    // Called when the window is gone; `by_program` when the release destroyed it.
    std::function<void(bool by_program)> on_destroyed{};
    // Called when the user closes the window (the quit flag decides whether it only hides).
    std::function<bool()> on_close_request{};

private:
    void deliver_queue();
    void ask_release_later(std::uint64_t epoch);

    std::string const url_;
    std::filesystem::path const state_file_;
    MainWindowTimes const times_;
    std::unique_ptr<zorv_platform::desktop::WebWindow> window_;
    std::uint64_t epoch_ = 0;  // grows on every show and hide: delayed work compares it
    bool ready_ = false;
    bool waiting_ = false;  // built, the page has not reported yet
    bool release_pending_ = false;
    bool destroying_ = false;
    std::uint64_t fallback_timer_ = 0;
    std::uint64_t release_timer_ = 0;
    std::deque<std::pair<std::string, std::string>> queue_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zorv_lib::shell
