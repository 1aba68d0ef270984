// Web-view windows on GTK 3 + WebKitGTK 4.1.
//
// Each window gets a user-content manager of its own: the script-message signal names only the
// manager, so the manager is how a command call is traced back to the window (and its label) it
// came from, without trusting anything the page says about itself.
#include "platform/desktop/web_window.hpp"

#include "platform/desktop/main_loop.hpp"
#include "platform/linux/desktop/file_range_stream.hpp"
#include "platform/linux/desktop/native.hpp"
#include "platform/linux/glib_owners.hpp"
#include "platform/log.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

namespace zorv_platform::desktop {
namespace {

auto const& web_window_log() { return zorv::log::logger<"zorv_platform::web_window">(); }

constexpr char const* HandlerName = "zorv";

// The page's side of the channel, put into every page before its own scripts run. It is the one
// way the page reaches the back end; `dispatch` is how events arrive. A byte array in place of the
// arguments travels as base64 in `body`. The label (spliced in as a JSON string where @LABEL@
// stands) is there for the page's own reports; calls are traced by the web view, not by it.
constexpr std::string_view BridgeScript = R"JS((() => {
  if (window.__zorv) return;
  const channel = window.webkit.messageHandlers.zorv;
  const listeners = new Map();
  const base64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  const bridge = {
    label: @LABEL@,
    invoke(name, args) {
      let message;
      if (args instanceof Uint8Array) {
        message = { name: String(name), args: 'null', body: base64(args) };
      } else {
        const text = JSON.stringify(args === undefined ? null : args);
        message = { name: String(name), args: text === undefined ? 'null' : text };
      }
      return channel.postMessage(message).then(
        (answer) => JSON.parse(answer),
        (error) => { throw (typeof error === 'string' ? error : (error && error.message) || String(error)); });
    },
    listen(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
    dispatch(name, payload) {
      for (const fn of Array.from(listeners.get(name) || [])) {
        try { fn(payload); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__zorv', { value: Object.freeze(bridge) });
})();)JS";

std::string app_scheme;
SchemeHandler scheme_handler;
CommandHandler command_handler;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

void serve_scheme(WebKitURISchemeRequest* request, gpointer)
{
    std::string const uri = webkit_uri_scheme_request_get_uri(request);
    auto answer = scheme_handler ? scheme_handler(uri) : std::nullopt;
    if (!answer) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto const size = static_cast<gint64>(answer->body.size());
    GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    if (!answer->headers.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (auto const& [name, value] : answer->headers) {
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// The media schemes and their handlers. Main thread only; never destroyed, like the context.
std::map<std::string, MediaSchemeHandler, std::less<>>& media_handlers()
{
    static auto* const handlers = new std::map<std::string, MediaSchemeHandler, std::less<>>;
    return *handlers;
}

// A response ready to hand to WebKit: its body already a stream, so that a file is opened on the
// thread that answered rather than on the main thread.
struct PreparedMedia {
    int status = 200;
    HeaderList headers;
    glib::ObjectPtr<GInputStream> body;
    gint64 length = 0;
    std::string failure;  // set: the body could not be opened, the request fails
};

std::shared_ptr<PreparedMedia> prepare_media(MediaResponse response)
{
    auto prepared = std::make_shared<PreparedMedia>();
    prepared->status = response.status;
    prepared->headers = std::move(response.headers);
    if (auto* bytes = std::get_if<std::string>(&response.body)) {
        prepared->length = static_cast<gint64>(bytes->size());
        auto* held = new std::string(std::move(*bytes));
        GBytes* data = g_bytes_new_with_free_func(
            held->data(), held->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, held);
        prepared->body.reset(g_memory_input_stream_new_from_bytes(data));
        g_bytes_unref(data);
        return prepared;
    }
    auto const& range = std::get<FileRange>(response.body);
    GError* raw = nullptr;
    prepared->body.reset(file_range_stream(range.path, range.offset, range.length, &raw));
    glib::ErrorPtr const error{raw};
    if (!prepared->body) {
        prepared->failure = error ? error->message : "the file cannot be read";
        return prepared;
    }
    prepared->length = static_cast<gint64>(std::min<std::uint64_t>(range.length, G_MAXINT64));
    return prepared;
}

// One request of a media scheme waiting for its answer. WebKit's request is touched on the main
// thread only, and finished once: with the answer, or as failed when nobody answered.
struct PendingMedia {
    WebKitURISchemeRequest* request;  // our own reference
    bool finished = false;

    void fail(char const* why)
    {
        if (finished) return;
        finished = true;
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, why);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }

    void finish(PreparedMedia& answer)
    {
        if (finished) return;
        if (!answer.failure.empty()) {
            web_window_log()->warn("{}: {}", webkit_uri_scheme_request_get_uri(request), answer.failure);
            fail(answer.failure.c_str());
            return;
        }
        finished = true;
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(answer.body.get(), answer.length);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (auto const& [name, value] : answer.headers) {
            soup_message_headers_append(headers, name.c_str(), value.c_str());
            if (::strcasecmp(name.c_str(), "Content-Type") == 0) {
                webkit_uri_scheme_response_set_content_type(response, value.c_str());
            }
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    ~PendingMedia()
    {
        fail("the request was not answered");
        g_object_unref(request);
    }
};

void serve_media(WebKitURISchemeRequest* request, gpointer)
{
    auto found = media_handlers().find(std::string_view{webkit_uri_scheme_request_get_scheme(request)});
    if (found == media_handlers().end()) return;  // registered only with a handler
    MediaRequest asked;
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    asked.method = method != nullptr ? method : "GET";
    asked.uri = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request); headers != nullptr) {
        soup_message_headers_foreach(
            headers,
            [](char const* name, char const* value, gpointer list) {
                static_cast<HeaderList*>(list)->emplace_back(name, value);
            },
            &asked.headers);
    }
    auto pending = std::shared_ptr<PendingMedia>(new PendingMedia{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))},
                                                 [](PendingMedia* p) {
                                                     if (on_main_thread()) {
                                                         delete p;
                                                     } else {
                                                         post_to_main([p] { delete p; });
                                                     }
                                                 });
    auto answered = std::make_shared<std::atomic<bool>>(false);
    MediaResponder respond = [pending, answered](MediaResponse response) {
        if (answered->exchange(true)) return;
        auto prepared = prepare_media(std::move(response));
        if (on_main_thread()) {
            pending->finish(*prepared);
        } else {
            post_to_main([pending, prepared] { pending->finish(*prepared); });
        }
    };
    found->second(std::move(asked), std::move(respond));
}

bool on_app_scheme(std::string_view uri)
{
    return !app_scheme.empty() && uri.size() > app_scheme.size() && uri.starts_with(app_scheme) &&
           uri[app_scheme.size()] == ':';
}

// A JSON string literal for `text` (event names and the like, which are ours).
std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            constexpr char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[(c >> 4) & 0xf];
            out += digits[c & 0xf];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string bridge_script(std::string_view label)
{
    std::string script{BridgeScript};
    constexpr std::string_view Mark = "@LABEL@";
    script.replace(script.find(Mark), Mark.size(), json_string(label));
    return script;
}

// Every live window, for look-ups by label. Main thread only. Never destroyed, so that windows
// owned by static objects can still leave it at exit.
std::vector<WebWindow*>& registry()
{
    static auto* const windows = new std::vector<WebWindow*>;
    return *windows;
}

// What the desktop's own preference for dark windows was before a page chose a scheme.
bool desktop_prefers_dark()
{
    static bool const initial = [] {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        if (dark != FALSE) return true;
        gchar* name = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
        bool const dark_theme = name != nullptr && std::string_view{name}.ends_with("-dark");
        g_free(name);
        return dark_theme;
    }();
    return initial;
}

// One pending answer to a page. The WebKit objects are touched on the main thread only; the last
// copy of the Reply may die anywhere, so its release is posted there too.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    bool answered = false;

    void finish(CommandAnswer const& answer)
    {
        if (answered) return;
        answered = true;
        if (answer) {
            JSCValue* value = jsc_value_new_string(context, answer->c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
        }
    }
    ~PendingReply()
    {
        finish(zorv::unexpected(std::string{"the command was dropped"}));
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

}  // namespace

struct WebWindow::Impl {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebWindow* owner = nullptr;
    bool gone = false;
    // The last mouse press in the page, which a drag the page asks for continues.
    guint press_button = 0;
    double press_x = 0;
    double press_y = 0;
    guint32 press_time = GDK_CURRENT_TIME;
    // The size last asked for until the window has taken it, which centring goes by.
    std::optional<std::pair<int, int>> asked_size;
    // How long the page's process may stay unanswering before it is ended; the timer runs while
    // it does not answer.
    std::optional<std::chrono::milliseconds> unanswering_limit;
    guint unanswering_timer = 0;
    std::string process_group;

    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        if (event->type == GDK_BUTTON_PRESS) {
            self->press_button = event->button;
            self->press_x = event->x_root;
            self->press_y = event->y_root;
            self->press_time = event->time;
        }
        return FALSE;
    }

    ~Impl()
    {
        if (unanswering_timer != 0) g_source_remove(unanswering_timer);
        if (content != nullptr) g_object_unref(content);
    }

    static void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        bool const answering = webkit_web_view_get_is_web_process_responsive(view) != FALSE;
        if (answering && self->unanswering_timer != 0) {
            g_source_remove(self->unanswering_timer);
            self->unanswering_timer = 0;
        } else if (!answering && self->unanswering_timer == 0 && self->unanswering_limit) {
            auto const ms = static_cast<guint>(self->unanswering_limit->count());
            self->unanswering_timer = g_timeout_add(ms, on_unanswering_for_too_long, self);
        }
    }

    static gboolean on_unanswering_for_too_long(gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        self->unanswering_timer = 0;
        if (self->view != nullptr && webkit_web_view_get_is_web_process_responsive(self->view) == FALSE) {
            web_window_log()->warn("window {}: the page stopped answering; its process is ended", self->label);
            webkit_web_view_terminate_web_process(self->view);
        }
        return G_SOURCE_REMOVE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        return self->owner->on_close_request && self->owner->on_close_request() ? TRUE : FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        if (self->gone) return;
        self->gone = true;
        self->window = nullptr;
        self->view = nullptr;
        if (self->owner->on_destroyed) self->owner->on_destroyed();
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        if (self->asked_size == std::pair{event->width, event->height}) self->asked_size.reset();
        return FALSE;
    }

    static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        web_window_log()->warn("window {}: the page's process ended ({})", self->label,
                               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                               : reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                                                                                  : "ended by the program");
        if (self->owner->on_page_process_gone) self->owner->on_page_process_gone();
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        if (event == WEBKIT_LOAD_FINISHED && self->owner->on_load_finished) self->owner->on_load_finished(true);
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        web_window_log()->warn("window {}: {} did not load: {}", self->label, uri,
                               error != nullptr ? error->message : "");
        if (self->owner->on_load_finished) self->owner->on_load_finished(false);
        return FALSE;
    }

    // Pages never leave the program's own scheme; other addresses open through the opener command.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri == nullptr || !on_app_scheme(uri)) {
                web_window_log()->warn("window {}: navigation to another origin refused", self->label);
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        auto pending =
            std::shared_ptr<PendingReply>(new PendingReply{webkit_script_message_reply_ref(reply),
                                                           JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))},
                                          [](PendingReply* p) {
                                              if (on_main_thread()) {
                                                  delete p;
                                              } else {
                                                  post_to_main([p] { delete p; });
                                              }
                                          });
        CommandCall call;
        call.label = self->label;
        char const* uri = self->view != nullptr ? webkit_web_view_get_uri(self->view) : nullptr;
        call.local = uri != nullptr && on_app_scheme(uri);
        auto read = [value](char const* key) -> std::optional<std::string> {
            if (!jsc_value_is_object(value)) return std::nullopt;
            JSCValue* field = jsc_value_object_get_property(value, key);
            std::optional<std::string> text;
            if (jsc_value_is_string(field)) {
                char* s = jsc_value_to_string(field);
                text = s;
                g_free(s);
            }
            g_object_unref(field);
            return text;
        };
        auto name = read("name");
        auto args = read("args");
        if (!name || !args) {
            pending->finish(zorv::unexpected(std::string{"malformed command call"}));
            return TRUE;
        }
        call.name = std::move(*name);
        call.args_json = std::move(*args);
        if (auto body = read("body")) {
            gsize size = 0;
            guchar* bytes = g_base64_decode(body->c_str(), &size);
            call.body.emplace(reinterpret_cast<char const*>(bytes), size);
            g_free(bytes);
        }
        Reply answer = [pending](CommandAnswer result) {
            if (on_main_thread()) {
                pending->finish(result);
            } else {
                post_to_main([pending, result = std::move(result)] { pending->finish(result); });
            }
        };
        if (command_handler) {
            command_handler(std::move(call), std::move(answer));
        } else {
            answer(zorv::unexpected("Command " + call.name + " not found"));
        }
        return TRUE;
    }
};

namespace {

// When a web process gives memory back. WebKit keeps a web process's heap at the size of its
// busiest moment: the one process of the main window and the small windows went from 50 to 85-100
// MB written over a session of small windows, long lists and language changes, while its script
// heap stayed near 10 MB after a collection and no closed page stayed alive. Its memory-pressure
// handler looks at the process's own anonymous memory every `MemoryLookEvery`; above the strict
// threshold it drops compiled code and caches, collects and returns free heap pages, above the
// conservative one it drops only the cheap caches. WebKit's default thresholds are fractions of
// the machine's memory (a gigabyte and more), which a desktop's pages never reach, and it looks
// every 30 s, which leaves a burst's memory in place for that long. Here: 40 and 55 MB, against
// about 35 MB for the main window and one small window from a fresh start. A page that stays above
// them (a list of tens of thousands of downloads, a large video playing) pays one release a look:
// a pause of 55 to 70 ms each time with 20,000 or 50,000 downloads, no longer than the 78 to 93 ms
// of its own collections without it.
constexpr guint MemoryLimitMb = 200;
constexpr double ConservativeShare = 0.2;  // 40 MB
constexpr double StrictShare = 0.275;      // 55 MB
constexpr double MemoryLookEvery = 10;     // seconds

// The web views' own storage (local storage, caches) goes under the program's folders,
// "webview" in the data folder and in the cache folder, never beside other programs' data.
WebKitWebContext* web_context()
{
    static WebKitWebContext* const context = [] {
        gchar* data = g_build_filename(g_get_user_data_dir(), "zorv", "webview", nullptr);
        gchar* cache = g_build_filename(g_get_user_cache_dir(), "zorv", "webview", nullptr);
        auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
            WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data, "base-cache-directory", cache, nullptr));
        g_free(data);
        g_free(cache);
        WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(pressure, MemoryLimitMb);
        // In this order: WebKit refuses a conservative threshold that is not below the strict one
        // in force, and a strict one that is not above the conservative one.
        webkit_memory_pressure_settings_set_conservative_threshold(pressure, ConservativeShare);
        webkit_memory_pressure_settings_set_strict_threshold(pressure, StrictShare);
        webkit_memory_pressure_settings_set_poll_interval(pressure, MemoryLookEvery);
        auto* made = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                     "memory-pressure-settings", pressure, nullptr));
        webkit_memory_pressure_settings_free(pressure);
        g_object_unref(manager);
        return made;  // lives for the whole run
    }();
    return context;
}

// Whether the screen has a compositing manager. Wayland always composites; on X11 it is the owner
// of the _NET_WM_CM_S<n> selection, which GDK reads for us.
bool screen_composites()
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return true;
    return gdk_screen_is_composited(gdk_display_get_default_screen(display)) != FALSE;
}

// An X11 screen without a compositing manager keeps no copy of what a window covers; WebKit's
// accelerated mode then leaves stale areas in a page where another window moved, shrank or
// closed, until the page happens to draw there again. Its plain mode paints every uncovered area
// on the spot. Asked per view, so a window made after a compositor starts gets the faster mode.
// The choice goes into the settings the view is made with: changed on a live view, the mode
// switches under a web process that already runs a related view's page, and that process
// crashes, taking every window of the group with it.
WebKitSettings* view_settings()
{
    WebKitSettings* settings = webkit_settings_new();
    if (!screen_composites()) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    return settings;
}

}  // namespace

void register_app_scheme(std::string const& scheme, SchemeHandler handler)
{
    app_scheme = scheme;
    scheme_handler = std::move(handler);
    WebKitWebContext* context = web_context();
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void register_media_scheme(std::string const& scheme, MediaSchemeHandler handler)
{
    media_handlers().insert_or_assign(scheme, std::move(handler));
    WebKitWebContext* context = web_context();
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_media, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void set_command_handler(CommandHandler handler) { command_handler = std::move(handler); }

std::unique_ptr<WebWindow> WebWindow::create(WindowOptions const& options)
{
    auto impl = std::make_unique<Impl>();
    impl->label = options.label;
    impl->unanswering_limit = options.end_unanswering_page_after;
    impl->content = webkit_user_content_manager_new();
    auto const bridge = bridge_script(options.label);
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl->content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, HandlerName, nullptr);

    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // WebKit's own default lets only muted media start without a user's gesture.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
        "autoplay", options.autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
    impl->process_group = options.process_group;
    // WebKit gives every view a web process of its own unless it is made related to another view,
    // whose process it then shares; the view of any live window of the group will do.
    // A view is related only to one of the same drawing mode: a process that runs pages in two
    // modes crashes (see `view_settings`).
    WebKitSettings* settings = view_settings();
    auto const mode = webkit_settings_get_hardware_acceleration_policy(settings);
    WebKitWebView* related = nullptr;
    if (!options.process_group.empty()) {
        for (auto* other : registry()) {
            if (!other->impl_->gone && other->impl_->view != nullptr &&
                other->impl_->process_group == options.process_group &&
                webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(other->impl_->view)) ==
                    mode) {
                related = other->impl_->view;
                break;
            }
        }
    }
    impl->view = related != nullptr
                     ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                                    "user-content-manager", impl->content, "website-policies", policies,
                                                    nullptr))
                     : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "settings",
                                                    settings, "user-content-manager", impl->content, "website-policies",
                                                    policies, nullptr));
    g_object_unref(settings);
    g_object_unref(policies);
    gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
    gtk_window_set_title(GTK_WINDOW(impl->window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(impl->window), options.width, options.height);
    gtk_window_set_resizable(GTK_WINDOW(impl->window), options.resizable ? TRUE : FALSE);
    if (options.min_width > 0 || options.min_height > 0) {
        gtk_widget_set_size_request(impl->window, options.min_width, options.min_height);
    }
    if (options.position) gtk_window_move(GTK_WINDOW(impl->window), options.position->first, options.position->second);
    if (options.maximized) gtk_window_maximize(GTK_WINDOW(impl->window));
    if (!options.decorated) gtk_window_set_decorated(GTK_WINDOW(impl->window), FALSE);
    // GTK 3 has no switch for the maximize button alone; a dialog's type hint is what window
    // managers read to leave it out.
    if (!options.maximizable) {
        gtk_window_set_type_hint(GTK_WINDOW(impl->window), GDK_WINDOW_TYPE_HINT_DIALOG);
        // Window managers keep a dialog that names no parent above every window of its group,
        // which is the whole program: the main window could never come in front of it, not even
        // to ask a question. A group of its own leaves it to the keep-above setting alone.
        gtk_widget_realize(impl->window);
        if (GdkWindow* own = gtk_widget_get_window(impl->window); own != nullptr && GDK_IS_X11_WINDOW(own)) {
            gdk_window_set_group(own, own);
        }
    }
    if (options.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(impl->window), TRUE);
    gtk_widget_show(GTK_WIDGET(impl->view));  // the window itself stays hidden until show()

    auto* raw = impl.get();
    g_signal_connect(impl->window, "delete-event", G_CALLBACK(Impl::on_delete), raw);
    g_signal_connect(impl->window, "destroy", G_CALLBACK(Impl::on_destroy), raw);
    g_signal_connect(impl->view, "load-changed", G_CALLBACK(Impl::on_load_changed), raw);
    g_signal_connect(impl->view, "load-failed", G_CALLBACK(Impl::on_load_failed), raw);
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), raw);
    g_signal_connect(impl->view, "button-press-event", G_CALLBACK(Impl::on_button_press), raw);
    g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(Impl::on_process_terminated), raw);
    g_signal_connect(impl->view, "notify::is-web-process-responsive", G_CALLBACK(Impl::on_responsive_changed), raw);
    g_signal_connect(impl->window, "configure-event", G_CALLBACK(Impl::on_configure), raw);
    std::string const signal = std::string{"script-message-with-reply-received::"} + HandlerName;
    g_signal_connect(impl->content, signal.c_str(), G_CALLBACK(Impl::on_message), raw);

    std::unique_ptr<WebWindow> window{new WebWindow(std::move(impl))};
    window->impl_->owner = window.get();
    registry().push_back(window.get());
    if (!options.url.empty()) window->load(options.url);
    return window;
}

WebWindow::WebWindow(std::unique_ptr<Impl> impl) : impl_{std::move(impl)} {}

WebWindow::~WebWindow()
{
    std::erase(registry(), this);
    if (impl_->content != nullptr) {
        g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
    }
    if (!impl_->gone && impl_->window != nullptr) {
        impl_->gone = true;  // the owner is going away: no callbacks into it
        gtk_widget_destroy(impl_->window);
    }
}

std::string const& WebWindow::label() const { return impl_->label; }

void WebWindow::show()
{
    if (impl_->gone) return;
    gtk_widget_show(impl_->window);
    // Keys go to the page, not to the window around it.
    gtk_widget_grab_focus(GTK_WIDGET(impl_->view));
    // A window often shows a moment after the click that asked for it (once its page has loaded),
    // outside any event: presented without a time, window managers that prevent focus stealing
    // leave it behind the window clicked in, which the user touched later. The X server's time
    // now is later than that click.
    guint32 time = gtk_get_current_event_time();
    if (time == GDK_CURRENT_TIME) {
        if (GdkWindow* own = gtk_widget_get_window(impl_->window); own != nullptr && GDK_IS_X11_WINDOW(own)) {
            time = gdk_x11_get_server_time(own);
        }
    }
    gtk_window_present_with_time(GTK_WINDOW(impl_->window), time);
}

void WebWindow::show_without_focus()
{
    if (impl_->gone) return;
    auto* window = GTK_WINDOW(impl_->window);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_widget_show(impl_->window);
    gtk_window_set_focus_on_map(window, TRUE);
}

void WebWindow::hide()
{
    if (!impl_->gone) gtk_widget_hide(impl_->window);
}

bool WebWindow::is_visible() const { return !impl_->gone && gtk_widget_get_visible(impl_->window) != FALSE; }

void WebWindow::destroy()
{
    if (!impl_->gone) gtk_widget_destroy(impl_->window);
}

bool WebWindow::exists() const { return !impl_->gone; }

void WebWindow::set_title(std::string const& title)
{
    if (!impl_->gone) gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
}

std::string WebWindow::title() const
{
    char const* text = impl_->gone ? nullptr : gtk_window_get_title(GTK_WINDOW(impl_->window));
    return text != nullptr ? text : "";
}

void WebWindow::set_size(int width, int height)
{
    if (impl_->gone) return;
    impl_->asked_size = std::pair{width, height};
    gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
}

void WebWindow::move(int x, int y)
{
    if (!impl_->gone) gtk_window_move(GTK_WINDOW(impl_->window), x, y);
}

std::pair<int, int> WebWindow::size() const
{
    int width = 0;
    int height = 0;
    if (!impl_->gone) gtk_window_get_size(GTK_WINDOW(impl_->window), &width, &height);
    return {width, height};
}

std::pair<int, int> WebWindow::position() const
{
    int x = 0;
    int y = 0;
    if (!impl_->gone) gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
    return {x, y};
}

ScreenArea WebWindow::frame() const
{
    auto const [x, y] = position();
    auto const [width, height] = size();
    ScreenArea area{.x = x, .y = y, .width = width, .height = height};
    if (impl_->gone || gtk_widget_get_visible(impl_->window) == FALSE) return area;
    if (GdkWindow* gdk = gtk_widget_get_window(impl_->window); gdk != nullptr) {
        GdkRectangle framed{};
        gdk_window_get_frame_extents(gdk, &framed);
        // A window the window manager has not framed yet reports its own size or less.
        if (framed.width >= width && framed.height >= height) {
            area = ScreenArea{.x = framed.x, .y = framed.y, .width = framed.width, .height = framed.height};
        }
    }
    return area;
}

bool WebWindow::is_maximized() const
{
    return !impl_->gone && gtk_window_is_maximized(GTK_WINDOW(impl_->window)) != FALSE;
}

void WebWindow::load(std::string const& url)
{
    if (!impl_->gone) webkit_web_view_load_uri(impl_->view, url.c_str());
}

void WebWindow::reload()
{
    if (!impl_->gone) webkit_web_view_reload(impl_->view);
}

std::string WebWindow::current_url() const
{
    char const* uri = impl_->gone ? nullptr : webkit_web_view_get_uri(impl_->view);
    return uri != nullptr ? uri : "";
}

void WebWindow::emit(std::string_view event, std::string_view payload_json)
{
    if (impl_->gone) return;
    std::string script = "window.__zorv && window.__zorv.dispatch(" + json_string(event) + ", ";
    script.append(payload_json);
    script += ");";
    webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::run_script(std::string_view script)
{
    if (impl_->gone) return;
    webkit_web_view_evaluate_javascript(impl_->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::call_function(std::string_view body, std::function<void(zorv::Expected<std::string>)> done)
{
    using Done = std::function<void(zorv::Expected<std::string>)>;
    if (impl_->gone) {
        done(zorv::unexpected(std::string{"the window is gone"}));
        return;
    }
    auto finished = [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> const held{static_cast<Done*>(data)};
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
            std::string const text = error != nullptr ? error->message : "the script failed";
            g_clear_error(&error);
            (*held)(zorv::unexpected(text));
            return;
        }
        std::string text = "null";
        if (!jsc_value_is_undefined(value)) {
            if (char* json = jsc_value_to_json(value, 0); json != nullptr) {
                text = json;
                g_free(json);
            }
        }
        g_object_unref(value);
        (*held)(std::move(text));
    };
    webkit_web_view_call_async_javascript_function(impl_->view, body.data(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, finished, new Done(std::move(done)));
}

bool WebWindow::is_minimized() const
{
    if (impl_->gone) return false;
    GdkWindow* gdk = gtk_widget_get_window(impl_->window);
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool WebWindow::is_fullscreen() const
{
    if (impl_->gone) return false;
    GdkWindow* gdk = gtk_widget_get_window(impl_->window);
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

bool WebWindow::is_focused() const { return !impl_->gone && gtk_window_is_active(GTK_WINDOW(impl_->window)) != FALSE; }

void WebWindow::minimize()
{
    if (!impl_->gone) gtk_window_iconify(GTK_WINDOW(impl_->window));
}

void WebWindow::maximize()
{
    if (!impl_->gone) gtk_window_maximize(GTK_WINDOW(impl_->window));
}

void WebWindow::unmaximize()
{
    if (!impl_->gone) gtk_window_unmaximize(GTK_WINDOW(impl_->window));
}

void WebWindow::set_fullscreen(bool fullscreen)
{
    if (impl_->gone) return;
    if (fullscreen) {
        gtk_window_fullscreen(GTK_WINDOW(impl_->window));
    } else {
        gtk_window_unfullscreen(GTK_WINDOW(impl_->window));
    }
}

void WebWindow::set_keep_above(bool above)
{
    if (!impl_->gone) gtk_window_set_keep_above(GTK_WINDOW(impl_->window), above ? TRUE : FALSE);
}

void WebWindow::center()
{
    if (impl_->gone) return;
    auto* window = GTK_WINDOW(impl_->window);
    GdkWindow* gdk = gtk_widget_get_window(impl_->window);
    if (gdk == nullptr || !gtk_widget_get_visible(impl_->window)) {
        // Not on screen yet: the window system places it in the middle when it maps.
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        return;
    }
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(impl_->window), gdk);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    auto [width, height] = impl_->asked_size.value_or(size());
    gtk_window_move(window, area.x + std::max(0, (area.width - width) / 2),
                    area.y + std::max(0, (area.height - height) / 2));
}

std::optional<ScreenArea> WebWindow::work_area() const
{
    if (impl_->gone) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(impl_->window);
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gdk = gtk_widget_get_window(impl_->window);
        gdk != nullptr && gtk_widget_get_visible(impl_->window) != FALSE) {
        monitor = gdk_display_get_monitor_at_window(display, gdk);
    }
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return ScreenArea{.x = area.x, .y = area.y, .width = area.width, .height = area.height};
}

void WebWindow::request_close()
{
    if (impl_->gone) return;
    if (gtk_widget_get_realized(impl_->window) != FALSE) {
        gtk_window_close(GTK_WINDOW(impl_->window));
        return;
    }
    // GTK drops a close request for a window it has never shown, and a page can ask before its
    // window is revealed: the request then takes a delete event's way at the loop's next turn,
    // where the owner may keep the window and otherwise it is destroyed.
    post_to_main([self = this, label = impl_->label] {
        if (std::ranges::find(registry(), self) == registry().end() || self->label() != label || self->impl_->gone) {
            return;
        }
        if (!(self->on_close_request && self->on_close_request())) self->destroy();
    });
}

void WebWindow::start_dragging()
{
    if (impl_->gone || !gtk_widget_get_realized(impl_->window)) return;
    auto const button = impl_->press_button != 0 ? static_cast<gint>(impl_->press_button) : 1;
    auto x = static_cast<gint>(impl_->press_x);
    auto y = static_cast<gint>(impl_->press_y);
    if (impl_->press_button == 0) {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(impl_->window));
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    }
    gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), button, x, y, impl_->press_time);
}

std::pair<int, int> WebWindow::inner_size() const
{
    if (impl_->gone) return {0, 0};
    if (!gtk_widget_get_realized(GTK_WIDGET(impl_->view))) return size();
    return {gtk_widget_get_allocated_width(GTK_WIDGET(impl_->view)),
            gtk_widget_get_allocated_height(GTK_WIDGET(impl_->view))};
}

void WebWindow::set_inner_size(int width, int height)
{
    // The view fills the window, so the window's own size is the page's size.
    if (impl_->gone || width <= 0 || height <= 0) return;
    impl_->asked_size = std::pair{width, height};
    gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
}

double WebWindow::scale_factor() const
{
    return impl_->gone ? 1.0 : static_cast<double>(gtk_widget_get_scale_factor(impl_->window));
}

void WebWindow::set_theme(WindowTheme theme)
{
    bool const dark = theme == WindowTheme::follow_system ? desktop_prefers_dark() : theme == WindowTheme::dark;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

std::string WebWindow::theme() const
{
    desktop_prefers_dark();  // remember the desktop's choice before any page changes it
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE ? "dark" : "light";
}

WebWindow* WebWindow::find(std::string_view label)
{
    for (auto* window : registry()) {
        if (window->exists() && window->label() == label) return window;
    }
    return nullptr;
}

std::vector<WebWindow*> WebWindow::all()
{
    std::vector<WebWindow*> live;
    for (auto* window : registry()) {
        if (window->exists()) live.push_back(window);
    }
    return live;
}

GtkWindow* NativeAccess::window(WebWindow const* window)
{
    return window == nullptr || window->impl_->gone ? nullptr : GTK_WINDOW(window->impl_->window);
}

}  // namespace zorv_platform::desktop
