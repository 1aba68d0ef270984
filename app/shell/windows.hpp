// The small windows that belong to one download or one pending addition: their kinds, labels and
// pages, and their life on screen. A window is built hidden and revealed when its page reports
// ready (or after a grace period); closing hides it at once and destroys it a moment later, so
// that a quick reopen finds the same window with its page state.
//
// Labels are `<kind>-<id>` and the page route is `<kind>/<id>`; the permission table grants
// commands by these labels, so their form is fixed.
//
// `Windows` is main-thread only, like the web views it owns.
#pragma once

#include "platform/desktop/web_window.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_lib::shell {

struct WindowKind {
    std::string_view kind;
    std::string_view title;  // English; translated when the window is built
    int width = 0;           // inner size in logical pixels
    int height = 0;
    bool maximizable = false;
    bool always_on_top = false;
};

// The kind's row, or none for a kind that has no per-download window.
std::optional<WindowKind> window_kind(std::string_view kind);

// The smallest size a window of the kind may be made: the width is the smaller of its first width
// and 420, the height 300 for the player and 100 for the others.
std::pair<int, int> minimum_size(WindowKind const& kind);

std::string window_label(std::string_view kind, std::uint64_t id);
std::string window_route(std::string_view kind, std::uint64_t id);

// The id of a label made of `kind`, "-" and an unsigned decimal number that fits 64 bits (a
// leading "+" allowed); none for any other label.
std::optional<std::uint64_t> label_id(std::string_view label, std::string_view kind);

// At most this many progress, completion and ready-to-play windows exist at once; past it a
// window of those kinds is refused (the caller gives the notification the window would have
// replaced). Each such window holds a web view and a top-level window of the display, and a long
// list of downloads must not turn into as many windows.
inline constexpr std::size_t PerDownloadWindowLimit = 8;

// Whether the kind counts towards `PerDownloadWindowLimit`.
bool counts_towards_limit(std::string_view kind);

// Refusal text of a window past the limit.
inline constexpr std::string_view TooManyWindows = "too many download windows are open";

// The web process group of the main window and the small windows: one process shows all their
// pages, as each process of its own costs some 80 MB. The player's media decoders are kept apart
// from it, as a player page whose process hangs is ended and reloaded.
inline constexpr std::string_view SharedWebProcess = "small-windows";

// Whether windows of the kind ask the user something (a file-information or link-list window)
// rather than only report: they come in front of the reporting ones.
bool asks_decision(std::string_view kind);

// The step between a small window and the next, rightwards and downwards, in logical pixels.
inline constexpr int CascadeStep = 32;

// Where a new small window of `size` goes (its top-left corner): one step on from the window
// shown before it, as the desktop's own programs cascade their windows. An edge it would cross
// takes it back to that edge's start of the work area, so that the cascade stays on screen. The
// first one, with no window shown before it, goes to the middle of the work area. `size` is the
// whole window's, its frame included.
std::pair<int, int> cascade_position(std::optional<std::pair<int, int>> previous, std::pair<int, int> size,
                                     zorv_platform::desktop::ScreenArea const& area);

// The top a window's frame goes to when the window grows by `grows_by` pixels (its page asks for
// the height of its content) and would otherwise run past the bottom of the work area: up as far
// as it must, never above the area's top; none when it stays inside.
std::optional<int> top_inside(zorv_platform::desktop::ScreenArea const& frame, int grows_by,
                              zorv_platform::desktop::ScreenArea const& area);

// Keeps a window that grows by `grows_by` inside the work area of its monitor (`top_inside`).
void keep_inside(zorv_platform::desktop::WebWindow& window, int grows_by);

// The label of the hidden page that keeps a web process ready for the next player window. No
// command is granted to it.
inline constexpr std::string_view PlayerStandbyLabel = "playerstandby";

struct WindowTimes {
    std::chrono::milliseconds ready_fallback{3000};  // shown even without the page's report
    std::chrono::milliseconds destroy_delay{1500};   // a closed window is destroyed this much later
};

class Windows {
public:
    // Gives the page address of a route ("progress/7").
    using PageAddress = std::function<std::string(std::string const& route)>;

    explicit Windows(PageAddress page_address, WindowTimes times = {});
    ~Windows();
    Windows(Windows const&) = delete;
    Windows& operator=(Windows const&) = delete;

    // Opens the window of the kind and id, or reveals it when it is open. Refuses a kind outside
    // the table with "unknown window kind {kind}", and a new window past the limit above with
    // `TooManyWindows` (a closed one still waiting to be destroyed makes room first). Every
    // window but the player's shows its page from one shared web process; a player's page runs in
    // the standby's process when there is one (`warm_player`), else in a process of its own.
    zorv::Expected<void> open(std::string_view kind, std::uint64_t id);
    // Opens (or reveals) a window of its own label and page that is no per-download kind (the
    // self-test window), with the same reveal and close.
    zorv::Expected<void> open_page(std::string label, std::string const& route, std::string title, int width,
                                   int height);
    // Hides the window and destroys it after the delay unless it was shown again. A player's
    // window hears "zorv-player-closing" first and its playback ends. No window: nothing.
    void close(std::string const& label);
    // The page of the window reported that it has rendered: the window shows.
    void page_ready(std::string const& label);
    // The process that ran the window's page ended. A player's, progress, completion or
    // ready-to-play page is loaded again once; when it ends again, the window closes (and for a
    // player `on_player_failed` runs). File-information and link-list windows stay as they are,
    // since closing them would drop what the user was choosing.
    void page_process_gone(std::string const& label);

    zorv_platform::desktop::WebWindow* find(std::string const& label);
    // How many windows that count towards the limit exist now, hidden ones included.
    std::size_t limited_count() const;
    bool is_visible(std::string const& label);
    bool any_visible();
    void emit_all(std::string_view event, std::string_view payload_json);
    // While the main window asks a question, windows that would show (a new one whose page is
    // ready, or one opened again) wait hidden, so that none comes up over the question; they show
    // when the hold ends.
    void hold_reveals(bool hold);
    // Destroys every window now (the program is ending).
    void destroy_all();

    // Makes the standby page when there is none: a hidden page in a web process of its own that
    // has loaded the player's code and its media support. The next player window shows its page
    // from that process and the standby goes once that page is shown; a player window opened
    // while there is none starts a process of its own. A player window that goes makes no new
    // standby: its process ends with it, and the program goes on with the one web process of the
    // other windows until a download that may be watched starts again.
    void warm_player();
    // The web view of the standby page, while there is one.
    zorv_platform::desktop::WebWindow* player_standby();

    // The user closed a visible window: called before it closes through `close`, with its label
    // (a file-information or link-list window drops its pending addition here).
    std::function<void(std::string const& label)> on_user_close{};
    // A player window closes: ends the download's playback.
    std::function<void(std::uint64_t id)> on_player_closed{};
    // A player window closed because its page's process ended twice (the media it played
    // brought the page down): called after `on_player_closed`.
    std::function<void(std::uint64_t id)> on_player_failed{};
    // The title of a window kind, in the interface language.
    std::function<std::string(std::string_view english)> translate = [](std::string_view t) { return std::string{t}; };

private:
    struct Entry;
    zorv::Expected<void> open_window(zorv_platform::desktop::WindowOptions options);
    void reveal(Entry& entry);
    // Puts a window that shows for the first time one step on from the last one shown.
    void place(Entry& entry);
    // Brings the windows that ask something in front of the others, the focus to the last one.
    void raise_decisions(Entry const* except);
    void destroy_later(std::string const& label);
    // Destroys one closed (hidden) window that counts towards the limit; false when none is.
    bool destroy_one_closed();

    PageAddress page_address_;
    WindowTimes const times_;
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> windows_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool holding_ = false;
    std::string last_placed_;              // the label of the small window shown last for the first time
    std::pair<int, int> last_position_{};  // and the place it was given
    std::uint64_t placed_turns_ = 0;
    std::unique_ptr<zorv_platform::desktop::WebWindow> standby_;
    std::string standby_group_;  // the process group the standby and the player that takes it share
    std::uint64_t standby_turns_ = 0;
    bool ending_ = false;  // every window was destroyed: the program ends
};

}  // namespace zorv_lib::shell
