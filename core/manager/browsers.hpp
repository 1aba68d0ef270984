// The browsers' side of the manager: the table of browser connections that passed the token
// handshake, and the configuration that the extensions work with.
//
// The channel itself (the listener, the connections, the messages) sits in core/ipc, above the
// adding code; the table lives here because the manager holds it for the life of the process and
// the service lock and the settings save push through it.
#pragma once

#include "core/base/json_record.hpp"
#include "core/base/rt.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::settings {
struct Settings;
}

namespace zorv_core::manager {

// What an extension told about itself in its `hello`.
struct ConnectedBrowser {
    std::string browser;
    std::string version;
    std::string ext_version;
    std::int64_t since = 0;  // milliseconds since 1970
};

constexpr auto json_record(json::Tag<ConnectedBrowser>)
{
    using S = ConnectedBrowser;
    return json::record<S>("ConnectedBrowser", json::field<&S::browser>("browser"), json::field<&S::version>("version"),
                           json::field<&S::ext_version>("extVersion"), json::field<&S::since>("since"));
}

// The connections by number. Every operation holds the one mutex for its own map work only:
// never across a wait and never together with another lock. Queueing a line never waits, since
// each outbox is unbounded, so even `broadcast` may queue under the mutex.
class BrowserRegistry {
public:
    // The sending end of a connection's outgoing lines; the registry keeps its own copy.
    using Outbox = rt::Sender<std::string>;

    // Registers an authenticated connection and gives its number; numbers start at 1 and are
    // never reused while the process runs.
    std::uint64_t add(Outbox outbox);
    // Replaces what the connection said of itself; nothing for a number that is gone.
    void set_hello(std::uint64_t number, ConnectedBrowser hello);
    // Queues a line for one connection; nothing when it has ended or its queue is closed.
    void send_to(std::uint64_t number, std::string line);
    // Queues a line for every connection that has said hello, in number order.
    void broadcast(std::string const& line);
    // What each connection that has said hello told of itself, in number order.
    std::vector<ConnectedBrowser> connected() const;
    // Drops the entry (and with it the registry's copy of the outbox); gives its hello, if the
    // entry existed and had one.
    std::optional<ConnectedBrowser> remove(std::uint64_t number);

private:
    struct Entry {
        Outbox outbox;
        std::optional<ConnectedBrowser> hello;
    };
    std::atomic<std::uint64_t> next_number_{1};
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Entry> entries_;  // by mutex_
};

// The configuration object the extensions read: the capture settings, then `language` when an
// interface language is in use, and while the service lock is on, capture off and
// `servicePaused` true. Its members are in byte order, as in every message of the channel.
json::Value config_payload(settings::Settings const& settings, std::string_view language, bool paused);

// Pushes the extensions' configuration, built from `settings`, the interface language in use
// and the service lock, to every connection that has said hello. Never waits, never fails.
void broadcast_config(BrowserRegistry& browsers, settings::Settings const& settings, std::string_view language,
                      bool paused);

// Who pushes the configuration again when what it is built from changed (the settings save, the
// service lock); the manager is the one implementation, with its language and lock.
class ConfigPush {
public:
    ConfigPush() = default;
    ConfigPush(ConfigPush const&) = delete;
    ConfigPush& operator=(ConfigPush const&) = delete;
    virtual void push_config(settings::Settings const& settings) = 0;

protected:
    ~ConfigPush() = default;
};

// Where the shell says which interface language it shows: the usage statistics keep it, and the
// extensions hear it with their configuration when it changed. The manager is the one
// implementation. It writes the statistics' file: call it off the window thread.
class InterfaceLanguage {
public:
    InterfaceLanguage() = default;
    InterfaceLanguage(InterfaceLanguage const&) = delete;
    InterfaceLanguage& operator=(InterfaceLanguage const&) = delete;
    virtual void apply_language(std::string_view code) = 0;

protected:
    ~InterfaceLanguage() = default;
};

}  // namespace zorv_core::manager
