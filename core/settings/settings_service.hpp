// The settings in force. This module alone holds them; everyone else reads a copy or asks it to
// install a new record and make it take effect. Readers take copies (`current`); the settings commands and the tray's switches install
// new records through `apply_settings`, which moves every password into the credential store
// before the save path (`persist_settings`) stores the record and tells the rest of the program.
//
// Passwords never leave this module in settings: the stored text, the export file, every answer
// and the settings-changed event carry each `password` as the empty text. A proxy password is
// stored with the host, port and user it was typed for and is handed out only for those.
#pragma once

#include "core/settings/credentials.hpp"
#include "core/settings/settings.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core::store {
class Store;
}

namespace zorv_core::settings {

// The key of the stored settings text in the database's key/value table.
inline constexpr std::string_view StoreKey = "settings";

// Where the settings text is stored.
class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;
    virtual zorv::Expected<void> kv_set(std::string_view key, std::string_view value) = 0;
};

// The database as the settings' key/value store.
class DatabaseKeyValueStore final : public KeyValueStore {
public:
    // `store` must outlive this object.
    explicit DatabaseKeyValueStore(store::Store& store) : store_{store} {}
    zorv::Expected<void> kv_set(std::string_view key, std::string_view value) override;

private:
    store::Store& store_;
};

// A notice of a save for the user: `message` in English, and the code and arguments by which
// the page words it in the user's language.
struct Notice {
    std::string message;
    std::string code;
    std::map<std::string, std::string> args;
};

// How a save is announced: the manager's change-event channel.
class ChangeSink {
public:
    virtual ~ChangeSink() = default;
    // The settings changed; carries a copy of the new record (the event pump sends `current`).
    virtual void settings_changed(Settings const& settings) = 0;
    // A notice for the user; `level` is "info" or "error".
    virtual void toast(std::string_view level, std::string message) = 0;
    // The same notice with the code and arguments the page words it by in the user's language;
    // a sink that has no use for them shows the English `message`.
    virtual void notice(std::string_view level, Notice notice) { toast(level, std::move(notice.message)); }
};

// What a save reaches besides the record. Every reference and pointer must outlive the
// Snapshot; an empty function or a null pointer leaves that step out (the usage statistics,
// the HTTP client cache and the browser channel are wired in by the manager).
struct SaveTargets {
    KeyValueStore& store;
    credentials::CredentialStore& credentials;
    ChangeSink& changes;
    // Sets the shared speed limit in bytes per second, 0 for none (the manager's limiter).
    std::function<void(std::uint64_t bytes_per_second)> set_speed_limit{};
    // Switches usage statistics on or off; true when they were just switched on.
    std::function<bool(bool enabled)> set_usage_stats{};
    // Wakes the usage-statistics service after it was switched on.
    std::function<void()> wake_usage_stats{};
    // Drops every shared HTTP client, so later requests use the new proxy, time-out and agent.
    std::function<void()> clear_client_cache{};
    // Sends the capture view of the new settings to every connected browser.
    std::function<void(Settings const&)> broadcast_capture{};
};

// The settings in force behind a read-write lock, held only for one copy or one replacement.
//
// A save reads the record in force, changes it and writes it under one hold of the save lock,
// so two saves at once (the front end and the tray) never lose one another's change. The
// credential store and the database are part of the save and are called under that lock; the
// rest of the program hears of the save only after the lock is gone (toasts, the change event,
// the limiter, the clients, the browsers), so a listener may read or even save the settings.
// Announcements run on one thread at a time, and when saves overlap the last one carries the
// newest record: a save made while another thread announces is announced by that thread before
// it returns, so the effects never end on an older record than the one in force.
class Snapshot {
public:
    // `initial` is installed as it is (the opening has normalised it).
    Snapshot(Settings initial, SaveTargets targets);

    // A deep copy of the record in force, passwords as held.
    Settings copy() const;
    // The record in force without a copy, for a reader that only looks (passwords as held). A
    // save installs a new record; the one handed out stays as it was.
    std::shared_ptr<Settings const> shared() const;

private:
    friend Settings apply_settings(Snapshot& snapshot, Settings settings);
    friend void persist_settings(Snapshot& snapshot, Settings settings);
    friend zorv::Expected<Settings> patch_settings(Snapshot& snapshot, json::Value const& patch);

    // Turns the record in force into the one to save, or refuses with a sentence.
    using Change = std::function<zorv::Expected<Settings>(Settings const& in_force)>;
    // Where a save moves passwords: only settings from the user bring any.
    enum class Passwords { Store, Keep };
    // One save: under the save lock, the change is made to the record in force, passwords are
    // stored as asked, the record is written and installed. The notices for the user and the
    // announcement follow once the lock is released. Gives the installed record.
    zorv::Expected<Settings> save(Change const& change, Passwords passwords);
    // The body of a save; the caller holds the save lock. Notices are collected, not shown.
    Settings save_locked(Settings settings, Passwords passwords, std::vector<Notice>& notices);
    // Tells the rest of the program about the record in force; see the class comment.
    void announce();
    void announce_once(Settings const& settings);

    void replace(Settings settings);

    mutable std::shared_mutex mutex_;  // guards settings_
    std::shared_ptr<Settings const> settings_;
    std::mutex save_mutex_;        // one save at a time, from reading the record to installing it
    std::mutex announce_mutex_;    // guards the two flags below, never held across a callback
    bool announcing_ = false;      // a thread is running the announcement loop
    bool announce_again_ = false;  // a save finished while that loop ran
    SaveTargets targets_;
};

// A copy of the settings in force with every proxy and site-login password emptied: what the
// commands answer, the export writes and the settings-changed event carries.
Settings current(Snapshot const& snapshot);

// Installs settings that come from the user: stores each non-empty proxy password under its
// target with the entry's host, port and user, normalises (so new site logins get their ids),
// stores each non-empty site-login password under "login:" + id, deletes the passwords of site
// logins that are gone, and saves. Never fails; a password the store cannot keep is reported to
// the user and kept for this run only. Returns the saved record without its passwords.
Settings apply_settings(Snapshot& snapshot, Settings settings);

// The save path: normalises, stores the compact text under "settings" (a failure is reported to
// the user, and the settings still take effect for this run), installs the record, then updates
// usage statistics, the speed limit, the HTTP clients and the browsers, and announces the change.
void persist_settings(Snapshot& snapshot, Settings settings);

// The password stored for a proxy entry, when it was stored for the entry's trimmed host, its
// port and its user; the empty text otherwise (also when none is stored).
std::string proxy_password(credentials::CredentialStore& store, std::string const& target, ProxyServer const& entry);
std::string proxy_password(credentials::CredentialStore& store, SocksServer const& entry);

// The interface language among "en", "hi", "ne", "es", "fr", "de", "pt", "ru", "zh", "ja" that
// equals `code` exactly, or none.
std::optional<std::string_view> supported_language(std::string_view code);

// ----------------------------------------------------------------------------------------------
// The settings commands' work. Errors are the sentences the commands answer with.

// Merges `patch` (an object) into the settings in force, reads the result and applies it. A
// `ui` object is merged one level deep; every other member replaces the whole member.
zorv::Expected<Settings> patch_settings(Snapshot& snapshot, json::Value const& patch);
// The `save_settings` command: its argument object holds the whole record under `settings`.
zorv::Expected<Settings> save_settings(Snapshot& snapshot, json::Value const& arguments);
// Reads a settings file written by export_settings (or by hand) and applies it.
zorv::Expected<Settings> import_settings(Snapshot& snapshot, std::filesystem::path const& path);
// Writes `current` as indented text (two spaces, no final line break) as the whole file.
zorv::Expected<void> export_settings(Snapshot const& snapshot, std::filesystem::path const& path);

}  // namespace zorv_core::settings
