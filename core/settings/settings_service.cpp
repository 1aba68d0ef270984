/*
 * Changes the settings record while the program runs: a command's input is parsed into a whole
 * record, saved, and then passed on to the parts that act on it. Each save runs under one lock
 * that covers reading the old record, moving passwords to the credential store, writing the text
 * and installing the new record. Readers take a separate lock, held just long enough to copy or
 * swap a pointer, so they do not wait for the database. Callbacks run after the save lock is
 * released and work from a fresh copy with its passwords emptied.
 */
#include "core/settings/settings_service.hpp"

#include "core/base/json_value.hpp"
#include "core/base/notice_codes.hpp"
#include "core/base/text.hpp"
#include "core/store/store.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

namespace zorv_core::settings {
namespace {

using credentials::ProxyBinding;
using credentials::Secret;

// Each element points to a string literal, which lives as long as the program, so a view of one
// can be handed out freely.
constexpr std::array SupportedLanguages{"en", "hi", "ne", "es", "fr", "de", "pt", "ru", "zh", "ja"};

// Used both when a password is stored and when it is looked up, so the two sides compare equal. A
// host typed as " proxy.local " binds as "proxy.local"; the user is taken exactly as typed.
ProxyBinding binding_of(std::string_view host, std::uint16_t port, std::string_view user)
{
    return ProxyBinding{std::string{text::trim_white_space(host)}, port, std::string{user}};
}

std::string stored_password_for(credentials::CredentialStore& store, std::string const& target,
                                ProxyBinding const& wanted)
{
    auto secret = store.get(target);
    // A password stored for port 8080 is not given out once the entry says 3128. A secret stored
    // without a binding, as site logins are, never matches here.
    if (secret && secret->proxy && *secret->proxy == wanted) {
        return std::move(secret->password);
    }
    return {};
}

// The speed limit in force after a save, in bytes per second; 0 means none. A save takes a
// limit of 0 KiB/s as 1 KiB/s, and a limit too large to count in bytes as no limit.
std::uint64_t limiter_rate(Settings const& s)
{
    if (!s.speed_limit_enabled) {
        return 0;
    }
    std::uint64_t const kib = std::max<std::uint64_t>(s.speed_limit, 1);
    // Dividing the maximum avoids the overflow that multiplying first would risk. A limit of 500
    // passes and gives 500 * 1024 = 512000 bytes per second.
    if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) {
        return 0;
    }
    return kib * 1024;
}

void empty_passwords(Settings& s)
{
    for (auto* server : {&s.proxy.http, &s.proxy.https, &s.proxy.ftp}) {
        // `server` points to an optional, so this asks whether the proxy is configured; an absent
        // one is left absent.
        if (*server) {
            (*server)->password.clear();
        }
    }
    if (s.proxy.socks) {
        s.proxy.socks->password.clear();
    }
    for (auto& login : s.site_logins) {
        login.password.clear();
    }
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// Snapshot

zorv::Expected<void> DatabaseKeyValueStore::kv_set(std::string_view key, std::string_view value)
{
    // The store logs the database's own reason under zorv_core::store.
    if (!store_.kv_set(key, value)) {
        // In a failed save this text ends the notice that begins "the settings could not be saved:
        // ".
        return zorv::unexpected(std::string{"the database did not accept the write"});
    }
    return {};
}

Snapshot::Snapshot(Settings initial, SaveTargets targets)
    : settings_{std::make_shared<Settings const>(std::move(initial))}, targets_{std::move(targets)}
{
}

Settings Snapshot::copy() const
{
    std::shared_lock lock{mutex_};
    return *settings_;
}

// Just the pointer is copied under the lock. The caller's share keeps that record alive after a
// later save has installed another.
std::shared_ptr<Settings const> Snapshot::shared() const
{
    std::shared_lock lock{mutex_};
    return settings_;
}

void Snapshot::replace(Settings settings)
{
    // The record is allocated and filled before the lock is taken, so readers wait only for the
    // pointer to change.
    auto installed = std::make_shared<Settings const>(std::move(settings));
    std::unique_lock lock{mutex_};
    settings_ = std::move(installed);
}

Settings current(Snapshot const& snapshot)
{
    Settings copy = snapshot.copy();
    empty_passwords(copy);
    return copy;
}

zorv::Expected<Settings> Snapshot::save(Change const& change, Passwords passwords)
{
    std::vector<Notice> notices;
    Settings saved;
    {
        // Held from the read to the install. Without it two saves could both start from the same
        // record, and the second would wipe out the change of the first.
        std::lock_guard save{save_mutex_};
        auto changed = change(copy());
        // A refused change ends the save here: nothing is stored or installed, and no notice or
        // announcement follows.
        if (!changed) {
            return changed;
        }
        saved = save_locked(std::move(changed).value(), passwords, notices);
    }
    for (auto& notice : notices) {
        targets_.changes.notice("error", std::move(notice));
    }
    announce();
    empty_passwords(saved);
    return saved;
}

Settings Snapshot::save_locked(Settings settings, Passwords passwords, std::vector<Notice>& notices)
{
    // A password that cannot be stored adds a notice but does not stop the save, so the other
    // settings still take effect.
    auto const store_password = [&](std::string const& target, Secret secret) {
        if (auto stored = targets_.credentials.set(target, std::move(secret)); !stored) {
            notices.push_back({.message = "the password for " + target + " could not be stored: " + stored.error(),
                               .code = std::string{notice::PasswordNotStored.code},
                               .args = notice::PasswordNotStored.args({target, stored.error()})});
        }
    };

    if (passwords == Passwords::Store) {
        auto& proxy = settings.proxy;
        // The pairs hold pointers to the proxies inside `settings`, so taking a password out below
        // empties it in the record about to be written.
        std::pair<std::string_view, std::optional<ProxyServer>*> const servers[] = {
            {credentials::ProxyHttp, &proxy.http},
            {credentials::ProxyHttps, &proxy.https},
            {credentials::ProxyFtp, &proxy.ftp}};
        for (auto const& [target, server] : servers) {
            // An empty password means none was typed, since records given out carry empty ones. It
            // neither overwrites nor deletes the password already stored.
            if (*server && !(*server)->password.empty()) {
                auto& entry = **server;
                store_password(std::string{target}, Secret{std::exchange(entry.password, {}),
                                                           binding_of(entry.host, entry.port, entry.user)});
            }
        }
        if (proxy.socks && !proxy.socks->password.empty()) {
            auto& entry = *proxy.socks;
            store_password(std::string{credentials::ProxySocks},
                           Secret{std::exchange(entry.password, {}), binding_of(entry.host, entry.port, entry.user)});
        }
    }

    // Normalising first gives new site logins the ids their passwords are stored under.
    settings.normalize();

    if (passwords == Passwords::Store) {
        // This must be read before `replace` below, while the old record is still in force; the
        // save lock keeps it from changing meanwhile.
        Settings const previous = copy();
        for (auto& login : settings.site_logins) {
            if (!login.password.empty()) {
                store_password(credentials::login_target(login.id),
                               Secret{std::exchange(login.password, {}), std::nullopt});
            }
        }
        for (auto const& old : previous.site_logins) {
            // Logins are matched by id alone, so an edited login keeps its password. With old ids
            // a, b, c and new ids a, c, only the password of b is removed.
            bool const kept = std::any_of(settings.site_logins.begin(), settings.site_logins.end(),
                                          [&](SiteLogin const& login) { return login.id == old.id; });
            if (!kept) {
                targets_.credentials.remove(credentials::login_target(old.id));
            }
        }
    }

    // The settings take effect for this run even when the database refuses them; the user is
    // told, since the next start would load the text stored before.
    if (auto stored = targets_.store.kv_set(StoreKey, write_settings_json(settings)); !stored) {
        notices.push_back({.message = "the settings could not be saved: " + stored.error(),
                           .code = std::string{notice::SettingsNotSaved.code},
                           .args = notice::SettingsNotSaved.args({stored.error()})});
    }
    replace(settings);
    return settings;
}

void Snapshot::announce()
{
    {
        std::lock_guard lock{announce_mutex_};
        // This also covers a listener that saves from inside a callback: its save sets the flag
        // and returns, and the outer loop announces it, so announcements do not nest.
        if (announcing_) {
            // The running loop reads the record again before it stops, and so announces ours.
            announce_again_ = true;
            return;
        }
        announcing_ = true;
    }
    while (true) {
        try {
            // The record is read afresh in each round, so several saves made during one round need
            // just one more.
            announce_once(current(*this));
        } catch (...) {
            // Were `announcing_` left true, every later save would take the early return above and
            // go unannounced.
            std::lock_guard lock{announce_mutex_};
            announcing_ = false;
            announce_again_ = false;
            throw;
        }
        // Checking for a waiting save and giving up the loop happen under one lock, so a save
        // cannot slip its request in between. The lock ends with this round, before the next
        // callbacks run.
        std::lock_guard lock{announce_mutex_};
        if (!announce_again_) {
            announcing_ = false;
            return;
        }
        announce_again_ = false;
    }
}

void Snapshot::announce_once(Settings const& settings)
{
    // The service is woken only if the switch reports that it was just turned on; a save that
    // leaves it on does not wake it again.
    if (targets_.set_usage_stats && targets_.set_usage_stats(settings.usage_stats) && targets_.wake_usage_stats) {
        targets_.wake_usage_stats();
    }
    if (targets_.set_speed_limit) {
        targets_.set_speed_limit(limiter_rate(settings));
    }
    if (targets_.clear_client_cache) {
        targets_.clear_client_cache();
    }
    if (targets_.broadcast_capture) {
        targets_.broadcast_capture(settings);
    }
    // Sent last, so a listener hears of the change after the limiter, client cache and browser
    // steps have run.
    targets_.changes.settings_changed(settings);
}

Settings apply_settings(Snapshot& snapshot, Settings settings)
{
    // The record in force is ignored. Moving out of `settings` is sound because `save` calls the
    // change exactly once.
    auto const replace_all = [&](Settings const&) -> zorv::Expected<Settings> { return std::move(settings); };
    // Read without a check because a save fails only when its change refuses, and this one always
    // gives a record.
    return *snapshot.save(replace_all, Snapshot::Passwords::Store);
}

void persist_settings(Snapshot& snapshot, Settings settings)
{
    auto const replace_all = [&](Settings const&) -> zorv::Expected<Settings> { return std::move(settings); };
    (void)snapshot.save(replace_all, Snapshot::Passwords::Keep);
}

// ----------------------------------------------------------------------------------------------
// Passwords and languages

std::string proxy_password(credentials::CredentialStore& store, std::string const& target, ProxyServer const& entry)
{
    return stored_password_for(store, target, binding_of(entry.host, entry.port, entry.user));
}

std::string proxy_password(credentials::CredentialStore& store, SocksServer const& entry)
{
    return stored_password_for(store, std::string{credentials::ProxySocks},
                               binding_of(entry.host, entry.port, entry.user));
}

// The view returned is into the table, not into `code`, so it stays valid after the caller's text
// is gone. Matching is exact: "EN" and "en-US" give none.
std::optional<std::string_view> supported_language(std::string_view code)
{
    for (std::string_view language : SupportedLanguages) {
        if (language == code) {
            return language;
        }
    }
    return std::nullopt;
}

// ----------------------------------------------------------------------------------------------
// Commands

zorv::Expected<Settings> patch_settings(Snapshot& snapshot, json::Value const& patch)
{
    if (!patch.is_object()) {
        return zorv::unexpected(std::string{"settings patch must be an object"});
    }
    // The merge starts from the record in force at the moment the save lock is held, so a patch
    // made at the same time by someone else is part of it.
    auto const merge = [&](Settings const& in_force) -> zorv::Expected<Settings> {
        Settings shown = in_force;
        // With the held passwords emptied, any password in the merged record came from the patch,
        // and only those are stored again.
        empty_passwords(shown);
        json::Value merged = settings_to_value(shown);
        if (!merged.is_object()) {
            return zorv::unexpected(std::string{"settings patch must be an object"});
        }
        for (auto const& [name, value] : patch.items()) {
            json::Value& target = merged[name];
            // A patch whose `ui` object has a single entry changes that entry and keeps its
            // neighbours. A patch with `site_logins` replaces the whole list, so logins it leaves
            // out are dropped together with their stored passwords.
            if (name == "ui" && value.is_object() && target.is_object()) {
                for (auto const& [entry, entry_value] : value.items()) {
                    target[entry] = entry_value;
                }
            } else {
                target = value;
            }
        }
        // Reading the merged value back checks the result as a whole; an error here refuses the
        // save before any password is stored.
        auto read = settings_from_value(merged);
        if (!read) {
            return zorv::unexpected("invalid settings: " + read.error());
        }
        return read;
    };
    return snapshot.save(merge, Snapshot::Passwords::Store);
}

// The argument stands for the whole record and is not merged, so site logins it leaves out lose
// their stored passwords.
zorv::Expected<Settings> save_settings(Snapshot& snapshot, json::Value const& arguments)
{
    if (!arguments.is_object() || !arguments.contains("settings")) {
        return zorv::unexpected(std::string{"command save_settings missing required key settings"});
    }
    auto read = settings_from_value(arguments.at("settings"));
    if (!read) {
        return zorv::unexpected("invalid args `settings` for command `save_settings`: " + read.error());
    }
    return apply_settings(snapshot, std::move(read).value());
}

// The file is read and parsed in full before anything is applied, so a file that cannot be parsed
// leaves the settings in force as they were. Empty passwords in it leave stored proxy passwords
// alone.
zorv::Expected<Settings> import_settings(Snapshot& snapshot, std::filesystem::path const& path)
{
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        return zorv::unexpected(zorv_platform::os_error_text(errno));
    }
    std::string const text{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    if (file.bad()) {
        return zorv::unexpected(zorv_platform::os_error_text(errno));
    }
    auto read = from_json(text);
    if (!read) {
        return zorv::unexpected("not a Zorv settings file: " + read.error());
    }
    return apply_settings(snapshot, std::move(read).value());
}

// Works on a copy, so no settings lock is held while the file is written.
zorv::Expected<void> export_settings(Snapshot const& snapshot, std::filesystem::path const& path)
{
    // Written under a temporary name and moved into place, so a failed export never leaves half
    // a settings file where a good one was.
    return zorv_platform::write_file_atomically(path, write_settings_pretty(current(snapshot)));
}

}  // namespace zorv_core::settings
