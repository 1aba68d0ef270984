// The clipboard's text and a counter that changes whenever the clipboard gets a new owner, so
// that a poller can tell a new copy from the old one without reading the text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zorv_platform::desktop {

// Starts counting owner changes. Main thread, once; the counter stays 0 before.
void watch_clipboard();
// The counter. Any thread.
std::uint64_t clipboard_sequence();
// The clipboard's text, nullopt when it holds none. Main thread (it waits for the owner's answer
// while running the loop).
std::optional<std::string> clipboard_text();
// Asks for the clipboard's text without waiting: `done` runs later on the main thread with the
// text, or nullopt when the clipboard holds none. Main thread. A watcher uses this form, so that
// it never runs a nested loop inside someone else's handler.
void request_clipboard_text(std::function<void(std::optional<std::string>)> done);
// Main thread.
void set_clipboard_text(std::string const& text);

}  // namespace zorv_platform::desktop
