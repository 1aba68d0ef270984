// A notification server on the private session bus of a desktop test: it owns the well-known
// name on a connection and a thread of its own, records each note, and answers it or, when
// `silent`, never does.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zorv::test {

// GDBus checks incoming calls against this description before on_call sees them, so the argument
// positions and types read there rely on the signature given here.
inline constexpr char NotificationsXml[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)";

class FakeNotificationServer {
public:
    struct Note {
        std::string summary;
        std::string body;
        std::string app_icon;
        std::string desktop_entry;  // the hint of that name, empty without one
    };

    explicit FakeNotificationServer(bool silent) : silent_{silent}
    {
        // Started in the constructor's body, when all members are initialised, including those
        // declared after thread_. The wait below then holds the caller until the name is owned or
        // the attempt has failed.
        thread_ = std::thread{[this] { run(); }};
        std::unique_lock hold{mutex_};
        ready_.wait(hold, [this] { return owned_ || failed_; });
    }

    ~FakeNotificationServer()
    {
        g_main_loop_quit(loop_);
        thread_.join();
    }

    // Needs no lock: the value is settled before the constructor returns and does not change
    // afterwards.
    bool owned() const { return owned_; }

    std::vector<Note> notes()
    {
        // Returns a copy, since the server thread may append another note as soon as the lock is
        // released.
        std::lock_guard const hold{mutex_};
        return notes_;
    }

private:
    void run()
    {
        GMainContext* context = g_main_context_new();
        // GDBus delivers method calls to the context that is the thread's default when the object
        // is registered, so this must come before the registration for on_call to run on this
        // thread.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // The connection logs in as a client and says hello to the bus, which gives it the unique
        // name it needs before it can request a well-known one.
        auto const flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* bus = address != nullptr
                                   ? g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr)
                                   : nullptr;
        g_free(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(NotificationsXml, nullptr);
        guint object = 0;
        if (bus != nullptr) {
            static GDBusInterfaceVTable const table{&FakeNotificationServer::on_call, nullptr, nullptr, {}};
            // Registered before the name is requested, so that a client that finds the name also
            // finds the object. Passing this here is what gives on_call its data pointer.
            object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                       &table, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4U /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            // Stays 0 when the request fails or takes longer than 5 s, which counts as not owned.
            guint32 result = 0;
            if (reply != nullptr) {
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
            }
            std::lock_guard const hold{mutex_};
            // If another server holds the name, the bus answers 3 because queueing was declined.
            // Then failed_ becomes true, which ends the constructor's wait with owned() false.
            owned_ = result == 1;  // the primary owner now
            failed_ = !owned_;
        } else {
            std::lock_guard const hold{mutex_};
            failed_ = true;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);
        // Held calls get their answer now, so that no client waits for a server that has gone.
        for (auto* call : held_) {
            // Answering uses up the invocation, so nothing is left to free. It has to happen while
            // the connection is still open.
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "server stopped");
        }
        if (object != 0) g_dbus_connection_unregister_object(bus, object);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        // Released only after the object is unregistered, as the interface description belongs to
        // this node.
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    static void on_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
                        GVariant* parameters, GDBusMethodInvocation* call, gpointer data)
    {
        auto* self = static_cast<FakeNotificationServer*>(data);
        if (std::string_view{method} == "GetCapabilities") {
            // The trailing comma makes a tuple of one element, the form in which D-Bus expects a
            // method's results.
            g_dbus_method_invocation_return_value(call, g_variant_new_parsed("(['body', 'body-markup'],)"));
            return;
        }
        char const* icon = nullptr;
        char const* summary = nullptr;
        char const* body = nullptr;
        // Positions follow the arguments of Notify: 2 is the icon, 3 the summary, 4 the body and 6
        // the hints. The "&s" format borrows the text from parameters, so these pointers are not
        // freed.
        g_variant_get_child(parameters, 2, "&s", &icon);
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        GVariant* hints = g_variant_get_child_value(parameters, 6);
        // The lookup leaves this untouched when the hint is missing or is not a string, so the
        // note records an empty text.
        char const* entry = "";
        (void)g_variant_lookup(hints, "desktop-entry", "&s", &entry);
        {
            std::lock_guard const hold{self->mutex_};
            self->notes_.push_back({summary, body, icon, entry});
        }
        // Comes after the note is stored: entry may point into hints, and push_back has copied it
        // into a string by now.
        g_variant_unref(hints);
        if (self->silent_) {
            // The handler owns the invocation until it answers it; keeping the pointer leaves the
            // client waiting until run() shuts down.
            self->held_.push_back(call);
            return;
        }
        // Each note is given the same id, 1.
        g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1U));
    }

    bool const silent_;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::vector<GDBusMethodInvocation*> held_;  // server thread only
    // Guards owned_, failed_ and notes_, which the server thread writes and the test's thread
    // reads.
    std::mutex mutex_;
    std::condition_variable ready_;
    bool owned_ = false;
    bool failed_ = false;
    std::vector<Note> notes_;
};

}  // namespace zorv::test
