// The GTK clipboard. X11 and Wayland both announce a new owner of the selection, which is the
// closest thing to a sequence number: the counter moves on every copy, also of the same text.
#include "platform/desktop/clipboard.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <memory>

namespace zorv_platform::desktop {
namespace {

std::atomic<std::uint64_t> sequence{0};
bool watching = false;

void on_owner_change(GtkClipboard*, GdkEvent*, gpointer) { sequence.fetch_add(1); }

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

}  // namespace

void watch_clipboard()
{
    if (watching) return;
    watching = true;
    g_signal_connect(clipboard(), "owner-change", G_CALLBACK(on_owner_change), nullptr);
}

std::uint64_t clipboard_sequence() { return sequence.load(); }

std::optional<std::string> clipboard_text()
{
    gchar* text = gtk_clipboard_wait_for_text(clipboard());
    if (text == nullptr) return std::nullopt;
    std::string result{text};
    g_free(text);
    return result;
}

void request_clipboard_text(std::function<void(std::optional<std::string>)> done)
{
    using Done = std::function<void(std::optional<std::string>)>;
    auto* held = new Done(std::move(done));
    auto const answered = [](GtkClipboard*, gchar const* text, gpointer data) {
        std::unique_ptr<Done> const callback{static_cast<Done*>(data)};
        (*callback)(text == nullptr ? std::nullopt : std::optional<std::string>{text});
    };
    gtk_clipboard_request_text(clipboard(), answered, held);
}

void set_clipboard_text(std::string const& text)
{
    gtk_clipboard_set_text(clipboard(), text.c_str(), static_cast<gint>(text.size()));
}

}  // namespace zorv_platform::desktop
