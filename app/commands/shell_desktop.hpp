// The commands' Desktop over the running shell: the main window, the clipboard and the sounds
// come from the shell and the desktop layer; what the shell does not do itself (other windows,
// scripts in them, the interface language) is plugged in by whoever builds it.
#pragma once

#include "app/commands/dispatcher.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zorv_lib::shell {
class Shell;
}

namespace zorv_lib::commands {

class ShellDesktop final : public Desktop {
public:
    // The shell must outlive the object.
    explicit ShellDesktop(shell::Shell& shell) : shell_{shell} {}

    void quit_app(bool confirmed, bool tray) override;
    bool tray_present() override;
    void release_main_window() override;
    void main_question(bool open) override;
    zorv::Expected<void> open_window(std::string const& kind, std::optional<std::uint64_t> id) override;
    zorv::Expected<void> close_window(std::string const& label) override;
    bool eval_in_window(std::string const& label, std::string const& script) override;
    void set_ui_language(std::string const& code) override;
    std::optional<std::string> clipboard_text() override;
    void play_sound(std::string const& kind, std::optional<std::string> const& file) override;

    // Filled once at set-up, before the first window; empty ones fall back as their comment says.
    // Other windows by kind: only "main" without it.
    std::function<zorv::Expected<void>(std::string const& kind, std::optional<std::uint64_t> id)> open;
    // "Quit Zorv": without it the main window only hides.
    std::function<void(bool confirmed, bool tray)> quit;
    // The main page's question opened or closed: without it the main window is only shown.
    std::function<void(bool open)> question;
    // Closes a window by label: nothing without it.
    std::function<void(std::string const& label)> close;
    // Runs a script in a window: "no such window" without it.
    std::function<bool(std::string const& label, std::string const& script)> eval;
    // Takes the interface language: ignored without it.
    std::function<void(std::string const& code)> language;

private:
    shell::Shell& shell_;
};

}  // namespace zorv_lib::commands
