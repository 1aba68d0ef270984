// The faces of the program that command rows name beside the manager's: the window side of the
// program, the window thread, the updater's slots, the service lock as the pages read it, and what
// the program knows of itself. Each has a stand-in that a registry starts with (registry.cpp), so
// a program run that lacks one (a test without windows, a build that cannot update) still finds
// an object that answers.
#pragma once

#include "app/shell/updater.hpp"
#include "core/base/rt.hpp"
#include "platform/expected.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace zorv_core::status {
class Service;
struct ServiceLock;
}  // namespace zorv_core::status

namespace zorv_lib::commands {

namespace rt = zorv_core::rt;

// The window side of the program as the commands see it. The shell implements it on the desktop;
// tests put a recording fake in; the stand-in shows no window and plays nothing. Every function is
// called on the main thread (asynchronous bodies get there through `on_main`).
class Desktop {
public:
    virtual ~Desktop() = default;

    // "Quit Zorv": sends the main window to the tray when the desktop shows one (`tray`, the answer
    // of tray_present asked beforehand; downloads and the back end carry on), else ends the
    // program; `confirmed` when the user already agreed to stop the running downloads.
    virtual void quit_app(bool confirmed, bool tray) = 0;
    // Whether the desktop shows a tray: a question to the session bus that may wait half a
    // second, so asked on the blocking pool, never on the main thread.
    virtual bool tray_present() = 0;
    // Lets the hidden main window's page go.
    virtual void release_main_window() = 0;
    // The main window's page shows a question (true) or no longer shows one (false): while it
    // does, the main window stays in front of every other window of the program with the focus.
    virtual void main_question(bool open) = 0;
    // Opens, or brings forward, the window of `kind` (of download `id` for a per-download one).
    virtual zorv::Expected<void> open_window(std::string const& kind, std::optional<std::uint64_t> id) = 0;
    // Closes the window with that label; a label without a window is no failure.
    virtual zorv::Expected<void> close_window(std::string const& label) = 0;
    // Runs a script in the window with that label; false when there is no such window.
    virtual bool eval_in_window(std::string const& label, std::string const& script) = 0;
    // Takes the interface language: its table, the tray menu, the current language.
    virtual void set_ui_language(std::string const& code) = 0;
    // The clipboard's text; none when it holds no text.
    virtual std::optional<std::string> clipboard_text() = 0;
    // Plays the file when one is given and it plays, else the kind's system sound. It looks at the
    // file and may preroll it for seconds: any thread but the main one.
    virtual void play_sound(std::string const& kind, std::optional<std::string> const& file) = 0;
};

// Where work for the window thread goes: the program posts it to the main loop. The stand-in runs
// it at once on the calling thread, which is all a program without windows has.
class MainThread {
public:
    virtual ~MainThread() = default;
    // Runs `work` on the main thread at its next turn.
    virtual void post(std::function<void()> work) const { work(); }
};

// Runs `work` on the main thread and gives its value back to the awaiting task.
template <class F>
auto on_main(MainThread const& main, F work) -> rt::Task<decltype(work())>
{
    using T = decltype(work());
    auto [tx, rx] = rt::channel<std::optional<T>>();
    auto run = [tx = std::move(tx), work = std::move(work)]() mutable { tx.send(std::optional<T>{work()}); };
    main.post(std::move(run));
    auto got = co_await rx.receive();
    if (!got || !*got) throw std::runtime_error("the window thread dropped the work");
    co_return std::move(**got);
}

// The updater's slots that commands read: the update the last check found, and the stop signal of
// a running update download. The updater fills them; the commands only look and take. The
// stand-in is a set of empty slots: no update known, nothing to stop, and a check or install that
// says the updater is not running.
struct UpdaterSlots {
    std::mutex mutex;
    // The stored update; none when no update is known.
    std::optional<updater::UpdateInfo> pending;
    // Sends the stop signal to the running update download; true when it was still listening.
    // Empty while no download runs. Taken out (emptied) by the one who sends.
    std::function<bool()> cancel;
    // Set while an update is being installed.
    std::atomic<bool> installing{false};
    // One check (the answer is the found update's record or null) and the install, once the
    // updater runs; empty until then, and the two commands answer that the updater is missing.
    std::function<rt::Task<zorv::Expected<std::optional<updater::UpdateInfo>>>()> check;
    std::function<rt::Task<zorv::Expected<void>>()> install;
};

// The service lock as the pages read it. The stand-in, which holds until the opening made the
// lock's service, is not locked and has never checked.
class ServiceStatus {
public:
    virtual ~ServiceStatus() = default;
    // The lock now.
    virtual zorv_core::status::ServiceLock snapshot() const;
    // One check of the watched status document, taking its turn with the poller; the lock after it.
    virtual rt::Task<zorv_core::status::ServiceLock> check() const;
};

// The service lock of the opening.
std::shared_ptr<ServiceStatus const> service_status(std::shared_ptr<zorv_core::status::Service> service);

// What the program knows of itself. The stand-in knows nothing: no folder, no version (the
// build's is answered then), neither update nor reports.
struct ProgramFacts {
    // The program's data folder ($XDG_DATA_HOME/zorv).
    std::filesystem::path data_dir{};
    // What set-up found beside the program: the browsers' host program and the shipped extension
    // files; none when missing.
    std::optional<std::filesystem::path> host_program{};
    std::optional<std::filesystem::path> extension_source{};
    // The CMake build folder the program runs from, where a missing host is built; none for an
    // installed or unpacked copy.
    std::optional<std::filesystem::path> build_folder{};
    std::string version{};
    // What this build can do: update itself (it has an update key) and send usage reports (it has
    // a report address). The pages offer neither the update check nor the statistics prompt without.
    bool can_update = false;
    bool sends_usage_reports = false;
};

}  // namespace zorv_lib::commands
