/*
 * Checks that the machine is kept awake through logind's inhibitor lock, without touching the real
 * system bus. PrivateBus runs a dbus-daemon of its own, and FakeLogind claims logind's name there
 * and answers from its own thread. A hold() travels over that bus to on_call, which records the
 * request and hands out one end of a pipe; the end it keeps shows the test whether the lock is
 * still held. The bus has to be ready before anything connects, and it has to outlive its users.
 * The last test covers the recording fake, which needs no bus.
 */
#include "platform/keep_awake.hpp"

#include "platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/recording_power.hpp"
#include "tests/support/temp_folder.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using zorv::test::eventually;

namespace asio = boost::asio;
namespace process = zorv_platform::process;
using namespace std::chrono_literals;

// An upper limit, not a fixed pause: run_for returns earlier once the context has no work left.
constexpr auto AwakeLimit = 10s;

// Returns a connection that the caller must close and unref, or null on failure; the reason for a
// failure is dropped.
GDBusConnection* connect_to(std::string const& address)
{
    // The second flag makes GDBus say Hello to the daemon and so get a unique name, without which
    // the bus would not route calls.
    auto const flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    return g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
}

// A message bus of the test's own (dbus-daemon with the session rules), standing in for the
// system bus.
class PrivateBus {
public:
    // Returns only when the daemon accepts connections or the wait has failed, as its socket
    // appears some time after the process starts.
    PrivateBus()
    {
        address_ = "unix:path=" + (folder_ / "bus").string();
        // With --nofork the daemon stays the direct child, so the destructor's kill and wait reach
        // the process that serves the bus.
        auto daemon = process::Child::spawn(context_.get_executor(), {.argv = {"dbus-daemon", "--session", "--nofork",
                                                                               "--nopidfile", "--address=" + address_},
                                                                      .output = process::Output::null,
                                                                      .errors = process::Output::null});
        // When the program cannot be started ready_ stays false, and the test is skipped rather
        // than failed.
        if (!daemon) {
            return;
        }
        daemon_.emplace(std::move(*daemon));
        // Each try opens a connection and closes it at once; only whether that worked matters.
        ready_ = eventually([&] {
            auto* connection = connect_to(address_);
            if (connection) {
                g_dbus_connection_close_sync(connection, nullptr, nullptr);
                g_object_unref(connection);
            }
            return connection != nullptr;
        });
    }
    PrivateBus(PrivateBus const&) = delete;
    PrivateBus& operator=(PrivateBus const&) = delete;
    // Kills the daemon and then collects it. This happens before the members go, so the folder
    // with the socket is removed after the daemon has ended.
    ~PrivateBus()
    {
        if (daemon_) {
            daemon_->kill();
            asio::co_spawn(context_, daemon_->wait(), [](std::exception_ptr, auto) {});
            context_.run_for(AwakeLimit);
        }
    }

    bool ready() const noexcept { return ready_; }
    std::string const& address() const noexcept { return address_; }

private:
    zorv::test::TempFolder folder_;
    // Declared before daemon_, which was spawned on its executor, and therefore destroyed after
    // it.
    asio::io_context context_;
    std::optional<process::Child> daemon_;
    std::string address_;
    bool ready_ = false;
};

// logind's Inhibit call on a bus: each request is recorded and answered with the writing end of
// a pipe, as logind does; the lock counts as held while any copy of that end is open.
class FakeLogind {
public:
    // A step that fails returns early and leaves registration_ at 0, so serving() tells the test;
    // the destructor releases whatever was set up by then.
    explicit FakeLogind(std::string const& address)
        : context_{g_main_context_new()}, loop_{g_main_loop_new(context_, FALSE)}, connection_{connect_to(address)}
    {
        if (!connection_) {
            return;
        }
        auto* owner = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (!owner) {
            return;
        }
        g_variant_unref(owner);
        // Four strings in, one descriptor handle out. GDBus checks incoming calls against this
        // description, which is why on_call can unpack its arguments without testing their types.
        static constexpr char const* Interface =
            "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>";
        node_ = g_dbus_node_info_new_for_xml(Interface, nullptr);
        static GDBusInterfaceVTable const calls{&FakeLogind::on_call, nullptr, nullptr, {}};
        // Calls are dispatched to the main context that is the thread's default at registration.
        g_main_context_push_thread_default(context_);
        // The object's address is registered as user data for on_call, so it must not move; hence
        // no copies.
        registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/login1", node_->interfaces[0],
                                                          &calls, this, nullptr, nullptr);
        g_main_context_pop_thread_default(context_);
        // The test thread waits inside hold() for the answer, so the answer has to come from
        // another thread.
        loop_thread_ = std::thread{[this] { g_main_loop_run(loop_); }};
    }
    FakeLogind(FakeLogind const&) = delete;
    FakeLogind& operator=(FakeLogind const&) = delete;
    ~FakeLogind()
    {
        if (loop_thread_.joinable()) {
            // A quit that comes before g_main_loop_run has begun is lost: the loop would then
            // start and join() would wait forever.
            eventually([&] { return g_main_loop_is_running(loop_); });
            g_main_loop_quit(loop_);
            // From here on no on_call can run, so the rest is taken down without the mutex.
            loop_thread_.join();
        }
        if (registration_ != 0) {
            g_dbus_connection_unregister_object(connection_, registration_);
        }
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (node_) {
            g_dbus_node_info_unref(node_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        for (int end : reading_ends_) {
            ::close(end);
        }
    }

    bool serving() const noexcept { return registration_ != 0; }

    // The arguments of each request, in order.
    std::vector<std::array<std::string, 4>> requests() const
    {
        std::lock_guard lock{mutex_};
        return requests_;
    }

    // Whether the lock handed out for request `n` is still held.
    bool held(std::size_t n) const
    {
        std::lock_guard lock{mutex_};
        // Nothing is written to the pipe, so the only event to expect is the hang-up when the last
        // copy of the writing end closes. poll reports that whatever events asks for. A result of
        // 0 at once means the lock is held.
        pollfd watch{.fd = reading_ends_.at(n), .events = POLLIN, .revents = 0};
        return ::poll(&watch, 1, 0) == 0;
    }

private:
    // Runs on the loop thread. Each path must answer the invocation exactly once, since answering
    // also gives up its reference.
    static void on_call(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const*, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer user)
    {
        auto* self = static_cast<FakeLogind*>(user);
        std::array<gchar const*, 4> texts{};
        // "&s" borrows pointers into parameters; the texts are copied when the request is recorded
        // below.
        g_variant_get(parameters, "(&s&s&s&s)", &texts[0], &texts[1], &texts[2], &texts[3]);
        std::array<int, 2> ends{};
        // O_CLOEXEC keeps the ends out of programs started meanwhile, where a stray copy would
        // make the lock look held.
        if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
            g_dbus_method_invocation_return_error_literal(invocation, G_IO_ERROR, G_IO_ERROR_FAILED, "no pipe");
            return;
        }
        auto* descriptors = g_unix_fd_list_new();
        // The list stores a duplicate, so this function's own writing end has to be closed as
        // well, or held() would stay true for good.
        gint const index = g_unix_fd_list_append(descriptors, ends[1], nullptr);
        ::close(ends[1]);
        {
            // Recorded before the answer is sent, so a test that returns from hold() finds its
            // request. Both vectors grow under one lock, which keeps request n and reading end n
            // together.
            std::lock_guard lock{self->mutex_};
            self->requests_.push_back({texts[0], texts[1], texts[2], texts[3]});
            self->reading_ends_.push_back(ends[0]);
        }
        // The "h" value is an index into the descriptor list, not a descriptor number.
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), descriptors);
        g_object_unref(descriptors);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* connection_;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
    std::thread loop_thread_;
    // Guards requests_ and reading_ends_, which the loop thread fills while the test thread reads
    // them.
    mutable std::mutex mutex_;
    std::vector<std::array<std::string, 4>> requests_;
    std::vector<int> reading_ends_;
};

TEST(KeepAwakeTest, withoutASystemBusHoldFailsAndNothingIsHeld)
{
    zorv::test::TempFolder folder;
    // No socket is ever made at this path, so connecting fails.
    auto keep_awake = zorv_platform::system_keep_awake({.bus_address = "unix:path=" + (folder / "none").string()});
    auto const held = keep_awake->hold();
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().starts_with("cannot connect to the system bus: ")) << held.error();
    EXPECT_FALSE(keep_awake->held());
    keep_awake->release();
    EXPECT_FALSE(keep_awake->held());
}

TEST(KeepAwakeTest, holdsLogindsLockUntilReleasedOrDestroyed)
{
    PrivateBus bus;
    if (!bus.ready()) {
        GTEST_SKIP() << "dbus-daemon is not available";
    }
    auto keep_awake = zorv_platform::system_keep_awake({.bus_address = bus.address()});

    // A bus without logind: a clean failure.
    auto const missing = keep_awake->hold();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("logind gave no inhibitor lock: ")) << missing.error();
    EXPECT_FALSE(keep_awake->held());

    // Started only now, so that the first hold() met a bus where nobody owned logind's name. The
    // same keep_awake object must recover from that failure.
    FakeLogind logind{bus.address()};
    ASSERT_TRUE(logind.serving());
    ASSERT_TRUE(keep_awake->hold()) << "with logind";
    EXPECT_TRUE(keep_awake->held());
    ASSERT_TRUE(keep_awake->hold());  // held already: no second request
    using Request = std::array<std::string, 4>;
    ASSERT_EQ(logind.requests(), (std::vector<Request>{{"idle", "Zorv", "Downloads in progress", "block"}}));
    EXPECT_TRUE(logind.held(0));

    keep_awake->release();
    EXPECT_FALSE(keep_awake->held());
    // Checked repeatedly, because the descriptor also passed through GDBus and the daemon, which
    // may close their copies slightly later.
    EXPECT_TRUE(eventually([&] { return !logind.held(0); })) << "the lock's descriptor stayed open";

    ASSERT_TRUE(keep_awake->hold());
    ASSERT_EQ(logind.requests().size(), 2u);
    EXPECT_TRUE(logind.held(1));
    // Destroyed without a release() while request 1 is held, so the destructor alone has to let
    // go.
    keep_awake.reset();
    EXPECT_TRUE(eventually([&] { return !logind.held(1); })) << "destruction kept the lock";
}

TEST(KeepAwakeTest, recordingFakeRecordsCallsAndFailsOnRequest)
{
    using Call = zorv::test::RecordingKeepAwake::Call;
    zorv::test::RecordingKeepAwake fake;
    fake.fail_with("cannot connect to the system bus: no bus");
    auto const refused = fake.hold();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cannot connect to the system bus: no bus");
    EXPECT_FALSE(fake.held());

    fake.fail_with("");
    EXPECT_TRUE(fake.hold());
    EXPECT_TRUE(fake.hold());
    EXPECT_TRUE(fake.held());
    fake.release();
    EXPECT_FALSE(fake.held());
    // Refused and repeated holds are recorded too, making three. Only the second took the lock:
    // the first failed and the third found it held, hence one taken.
    EXPECT_EQ(fake.calls(), (std::vector<Call>{Call::hold, Call::hold, Call::hold, Call::release}));
    EXPECT_EQ(fake.times_taken(), 1);
}

}  // namespace
