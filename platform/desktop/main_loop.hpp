// The desktop's main loop: the one thread on which every window, tray, menu, notification and
// clipboard call runs. Other threads hand work to it with `post_to_main`.
//
//   zorv_platform::desktop::init();           // once, on the main thread, before anything else
//   zorv_platform::desktop::post_to_main([] { ... });  // from any thread
//   int code = zorv_platform::desktop::run(); // until quit(code)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zorv_platform::desktop {

// Connects to the display. `app_id` is the program's identity on the desktop, the name of its
// desktop entry: the class of every window and, on Wayland, its application id, the icon of
// `use_icons` and the sender of notifications (none: the toolkit's defaults). Returns false when
// there is no display (the program cannot show windows). Call once, on the thread that will run
// the loop, before any other thread starts.
bool init(std::string const& app_id = {});
std::string const& application_id();

// Gives every window the icon named like the application, looked up in the themes of the desktop
// and then in `icon_theme`, a folder holding hicolor/ (none: the desktop's themes only). Main
// thread, after `init`.
void use_icons(std::filesystem::path const& icon_theme);

// Runs the loop until `quit` and returns the code given to it.
int run();

// Ends `run` with `code`. Any thread.
void quit(int code);

// Runs `handler` on the main thread when the process gets SIGTERM, SIGINT or SIGHUP, in place of
// the default of ending at once. Main thread, after `init`.
void on_stop_signal(std::function<void()> handler);

// True on the thread that called `init`.
bool on_main_thread();

// Runs `work` on the main thread at its next turn. Any thread; the work runs in the order posted.
void post_to_main(std::function<void()> work);

// Runs `work` on the main thread once, after `delay`. Returns an id for `cancel_timer`.
// Main thread only, like `cancel_timer`; cancelling a timer that already ran does nothing.
std::uint64_t run_after(std::chrono::milliseconds delay, std::function<void()> work);
void cancel_timer(std::uint64_t id);

// The work area of the primary monitor (the screen without panels), in logical pixels; nullopt
// when there is no monitor. Main thread.
struct WorkArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
std::optional<WorkArea> primary_work_area();

// Blocks in a modal error box until the user closes it. Main thread; returns at once without a
// display.
void show_error_dialog(std::string const& title, std::string const& message);

}  // namespace zorv_platform::desktop
