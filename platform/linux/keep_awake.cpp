// The keep-awake lock over logind's D-Bus interface (GDBus). Each `hold` opens a private
// connection for its one call and closes it again: the lock lives in the descriptor logind hands
// back, not in the connection, so nothing is kept between calls that could go stale when the bus
// restarts. A private connection also keeps GIO's shared system-bus object, which ends the
// process when the bus goes away, out of this program.
#include "platform/keep_awake.hpp"
#include "platform/linux/glib_owners.hpp"

#include "platform/log.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>
#include <utility>

namespace zorv_platform {
namespace {

auto const& keep_awake_log() { return zorv::log::logger<"zorv_platform::keep_awake">(); }

using glib::ErrorPtr;
using glib::ObjectPtr;
using glib::VariantPtr;

// The message of a failed call; remote errors lose their "GDBus.Error:name:" prefix.
std::string message_of(GError* raw)
{
    ErrorPtr error{raw};
    if (!error) {
        return "unknown error";
    }
    g_dbus_error_strip_remote_error(error.get());
    return error->message;
}

class LogindKeepAwake final : public KeepAwake {
public:
    explicit LogindKeepAwake(KeepAwakeOptions options) : options_{std::move(options)} {}
    LogindKeepAwake(LogindKeepAwake const&) = delete;
    LogindKeepAwake& operator=(LogindKeepAwake const&) = delete;
    ~LogindKeepAwake() override { release(); }

    zorv::Expected<void> hold() override
    {
        std::lock_guard lock{mutex_};
        if (descriptor_ >= 0) {
            return {};
        }
        auto connection = connect();
        if (!connection) {
            return zorv::unexpected(std::move(connection).error());
        }
        auto descriptor = inhibit(connection->get());
        g_dbus_connection_close_sync(connection->get(), nullptr, nullptr);
        if (!descriptor) {
            return zorv::unexpected(std::move(descriptor).error());
        }
        descriptor_ = *descriptor;
        keep_awake_log()->debug("holding the keep-awake lock");
        return {};
    }

    void release() override
    {
        std::lock_guard lock{mutex_};
        if (descriptor_ >= 0) {
            ::close(descriptor_);
            descriptor_ = -1;
            keep_awake_log()->debug("gave back the keep-awake lock");
        }
    }

    bool held() const override
    {
        std::lock_guard lock{mutex_};
        return descriptor_ >= 0;
    }

private:
    zorv::Expected<ObjectPtr<GDBusConnection>> connect() const
    {
        GError* error = nullptr;
        glib::Text address{options_.bus_address.empty()
                               ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)
                               : g_strdup(options_.bus_address.c_str())};
        if (!address) {
            return zorv::unexpected(fmt::format("cannot find the system bus: {}", message_of(error)));
        }
        auto const flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        ObjectPtr<GDBusConnection> connection{
            g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, &error)};
        if (!connection) {
            return zorv::unexpected(fmt::format("cannot connect to the system bus: {}", message_of(error)));
        }
        return connection;
    }

    // Asks logind for the lock; the answer is a descriptor of our own.
    zorv::Expected<int> inhibit(GDBusConnection* connection) const
    {
        GError* error = nullptr;
        GUnixFDList* raw_descriptors = nullptr;
        VariantPtr reply{g_dbus_connection_call_with_unix_fd_list_sync(
            connection, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
            "Inhibit", g_variant_new("(ssss)", "idle", "Zorv", options_.why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(options_.limit.count()), nullptr, &raw_descriptors, nullptr,
            &error)};
        ObjectPtr<GUnixFDList> descriptors{raw_descriptors};
        if (!reply) {
            return zorv::unexpected(fmt::format("logind gave no inhibitor lock: {}", message_of(error)));
        }
        gint32 index = -1;
        g_variant_get(reply.get(), "(h)", &index);
        if (!descriptors || index < 0 || index >= g_unix_fd_list_get_length(descriptors.get())) {
            return zorv::unexpected(std::string{"logind gave no inhibitor lock: its answer holds no descriptor"});
        }
        // A duplicate that is ours to close; the list closes its own copy when it goes.
        int const descriptor = g_unix_fd_list_get(descriptors.get(), index, &error);
        if (descriptor < 0) {
            return zorv::unexpected(fmt::format("logind gave no inhibitor lock: {}", message_of(error)));
        }
        return descriptor;
    }

    KeepAwakeOptions const options_;
    mutable std::mutex mutex_;
    int descriptor_ = -1;
};

}  // namespace

std::unique_ptr<KeepAwake> system_keep_awake(KeepAwakeOptions options)
{
    return std::make_unique<LogindKeepAwake>(std::move(options));
}

}  // namespace zorv_platform
