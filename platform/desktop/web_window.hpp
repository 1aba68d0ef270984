// Windows that show a web page, the program's own URI scheme that serves those pages, and the
// command channel from a page to the back end.
//
// Every function here runs on the main thread (main_loop.hpp), except a command's Reply, which
// may be called from any thread once.
//
// The channel: a page calls `window.__zorv.invoke(name, args)`, which returns a promise. The back
// end sees the call as a CommandCall whose `label` and `local` come from the web view the message
// arrived from, never from the message, so a page cannot speak for another window. The answer is
// one JSON text (the promise resolves with its value) or one English sentence (the promise rejects
// with that text). Events go the other way with `WebWindow::emit`: the page's listeners added with
// `window.__zorv.listen(name, fn)` receive the payload. `window.__zorv.label` is the window's
// label, for the page's own reports; the back end never reads it back.
#pragma once

#include "platform/expected.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorv_platform::desktop {

// One answer of the program's scheme.
struct SchemeAnswer {
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers{};
};

// Answers a request for `uri` (the whole address, scheme included), or nullopt when there is
// nothing to serve (the page load then fails).
using SchemeHandler = std::function<std::optional<SchemeAnswer>(std::string const& uri)>;

// Registers the scheme every window's pages come from, treated as secure and CORS-enabled, so
// that module scripts load from it. Once, before the first window.
void register_app_scheme(std::string const& scheme, SchemeHandler handler);

// ---- A media scheme ------------------------------------------------------------------------
// A second scheme for media that the pages fetch: the answer may take a while (bytes that are
// still downloading), so it is given later, from any thread, and a body may stay in its file.

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the page made it.
struct MediaRequest {
    std::string method;  // "GET", "HEAD", "OPTIONS", ...
    std::string uri;     // the whole address, scheme included
    HeaderList headers;  // as received, in order
};

// A body left in its file: `length` bytes from `offset`, read piece by piece while the page
// takes them, never held whole.
struct FileRange {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct MediaResponse {
    int status = 200;
    HeaderList headers;  // sent as given; a Content-Type among them is also the body's type
    std::variant<std::string, FileRange> body;
};

// Gives the one response. Any thread; the first call counts and later ones do nothing. The
// request is finished on the main thread, also when its window is gone meanwhile (nothing is
// shown then). A request whose last responder copy goes unanswered fails as a network error.
using MediaResponder = std::function<void(MediaResponse)>;
// Runs on the main thread for each request; it must not block (answer later through the
// responder).
using MediaSchemeHandler = std::function<void(MediaRequest request, MediaResponder respond)>;

// Registers a media scheme, treated as secure and CORS-enabled like the page scheme. Once per
// scheme, before the first window.
void register_media_scheme(std::string const& scheme, MediaSchemeHandler handler);

struct CommandCall {
    std::string label;   // the calling window's label, from the web view itself
    bool local = false;  // the view's current page comes from the program's scheme
    std::string name;
    std::string args_json;  // the arguments as the page gave them, as JSON text ("null" when none)
    // The bytes, when the page passed a byte array (Uint8Array) in place of the arguments; the
    // arguments are then "null".
    std::optional<std::string> body{};
};

// A JSON text, or the sentence that refuses the call.
using CommandAnswer = zorv::Expected<std::string>;
// Gives the answer to the calling page. Any thread, at most once; an unanswered call is answered
// "the command was dropped" when the Reply is destroyed.
using Reply = std::function<void(CommandAnswer)>;
using CommandHandler = std::function<void(CommandCall call, Reply reply)>;

// The back end's entry for every command call of every window. Once, before the first window.
void set_command_handler(CommandHandler handler);

struct WindowOptions {
    std::string label;
    std::string url;  // loaded at once; the window stays hidden until `show`
    std::string title = "Zorv";
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    std::optional<std::pair<int, int>> position{};  // top-left corner; the window system's choice when absent
    bool resizable = true;
    bool maximized = false;
    bool decorated = true;       // false: the page draws its own title bar
    bool maximizable = true;     // false: the window manager offers no maximize
    bool always_on_top = false;  // kept above other windows
    // Media may start playing with sound without a user gesture (the player's windows); by
    // default only muted media may.
    bool autoplay = false;
    // Windows of the same non-empty group show their pages from one web process, so that each
    // costs a view rather than a process of its own (and a connection to the display). A crash
    // of that process takes every page of the group with it: each window hears
    // `on_page_process_gone`. Empty: a process of its own.
    std::string process_group{};
    // A page whose process stops answering for this long is ended, and `on_page_process_gone`
    // follows as for a crash (a media decoder that hangs freezes the page otherwise for good).
    // None: the page is waited for, however long.
    std::optional<std::chrono::milliseconds> end_unanswering_page_after{};
};

// A rectangle of the screen in logical pixels.
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The window's colour scheme as its page asked for it; `follow_system` leaves it to the desktop.
enum class WindowTheme { follow_system, light, dark };

class WebWindow {
public:
    // Builds the window hidden and starts loading its page.
    static std::unique_ptr<WebWindow> create(WindowOptions const& options);
    ~WebWindow();  // destroys the window when it still exists
    WebWindow(WebWindow const&) = delete;
    WebWindow& operator=(WebWindow const&) = delete;

    std::string const& label() const;

    void show();  // shows, raises and focuses
    // Shows the window without taking the focus; a window manager may then keep it behind the
    // window that has the focus.
    void show_without_focus();
    void hide();
    bool is_visible() const;
    // Destroys the window now; `on_destroyed` runs. Later calls on this object do nothing.
    void destroy();
    bool exists() const;

    void set_title(std::string const& title);
    std::string title() const;
    void set_size(int width, int height);
    void move(int x, int y);
    std::pair<int, int> size() const;
    std::pair<int, int> position() const;
    // The window's rectangle on the screen with the window manager's frame around it (title bar
    // and borders), where `move` places its top-left corner; until the window is on screen and
    // framed, its place and its own size.
    ScreenArea frame() const;
    bool is_maximized() const;
    bool is_minimized() const;
    bool is_fullscreen() const;
    bool is_focused() const;
    void minimize();
    void maximize();
    void unmaximize();
    void set_fullscreen(bool fullscreen);
    // Keeps the window above other windows, or lets it go back among them.
    void set_keep_above(bool above);
    // Centres the window on the work area of its monitor, at the size last asked for. Best effort:
    // some window systems place windows themselves.
    void center();
    // The work area (the monitor less the panels) of the monitor the window is on, or of the
    // primary monitor while the window is not on screen; none without a display to ask.
    std::optional<ScreenArea> work_area() const;
    // Asks to close the window as its close button does: `on_close_request` may keep it open.
    void request_close();
    // Starts moving the window with the pointer, from the mouse press the page is handling.
    void start_dragging();
    // The size of the page's area (without the window's frame), in logical pixels.
    std::pair<int, int> inner_size() const;
    void set_inner_size(int width, int height);
    double scale_factor() const;
    // The colour scheme of the window and of its page (`prefers-color-scheme`). GTK keeps one
    // scheme for the whole program, so the last window to ask sets it for every window.
    void set_theme(WindowTheme theme);
    // "light" or "dark": the scheme in force now.
    std::string theme() const;

    void load(std::string const& url);
    // Loads the page shown now again.
    void reload();
    // The address of the page shown now.
    std::string current_url() const;

    // Delivers the event to the page's listeners; `payload_json` must be a JSON text.
    void emit(std::string_view event, std::string_view payload_json);
    // Runs a script in the page without waiting for it; the self-test drives its pages this way.
    void run_script(std::string_view script);
    // Runs `body` as the body of an async function in the page and hands `done` the value it
    // returns (a promise is awaited) as JSON text, "null" for undefined, or the error it threw.
    // `done` runs on the main thread.
    void call_function(std::string_view body, std::function<void(zorv::Expected<std::string>)> done);

    // The live window with this label, or null. Main thread, like the windows.
    static WebWindow* find(std::string_view label);
    // Every live window, oldest first.
    static std::vector<WebWindow*> all();

    // Called when the user asks to close the window; return true to keep it open.
    std::function<bool()> on_close_request{};
    // Called once when the window is gone, however it went.
    std::function<void()> on_destroyed{};
    // Called when a page finished loading (true) or failed to load (false).
    std::function<void(bool)> on_load_finished{};
    // Called when the process that ran the page ended (a crash, or it ran out of memory); the
    // window then shows nothing until it loads a page again.
    std::function<void()> on_page_process_gone{};

    struct Impl;

private:
    friend struct NativeAccess;  // the platform's own dialogs reach the native window through it
    explicit WebWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorv_platform::desktop
