/*
 * Keeps each connection's outbox and hello in one map under a mutex, and builds the configuration
 * pushed through it. A connection enters by `add` without a hello: `send_to` reaches it at once,
 * while `broadcast` and `connected` pass over it until `set_hello`. After `remove`, calls with its
 * number do nothing.
 */
#include "core/manager/browsers.hpp"

#include "core/base/json_value.hpp"
#include "core/settings/settings.hpp"

#include <utility>

namespace zorv_core::manager {

std::uint64_t BrowserRegistry::add(Outbox outbox)
{
    auto const number = next_number_.fetch_add(1);
    std::lock_guard lock{mutex_};
    entries_.emplace(number, Entry{std::move(outbox), std::nullopt});
    return number;
}

void BrowserRegistry::set_hello(std::uint64_t number, ConnectedBrowser hello)
{
    std::lock_guard lock{mutex_};
    if (auto const found = entries_.find(number); found != entries_.end()) {
        found->second.hello = std::move(hello);
    }
}

void BrowserRegistry::send_to(std::uint64_t number, std::string line)
{
    // The sender is copied under the mutex and used after it, so the entry may be removed in
    // between; the copy stays usable until this call returns.
    std::optional<Outbox> outbox;
    {
        std::lock_guard lock{mutex_};
        if (auto const found = entries_.find(number); found != entries_.end()) {
            outbox.emplace(found->second.outbox);
        }
    }
    if (outbox) {
        outbox->send(std::move(line));
    }
}

void BrowserRegistry::broadcast(std::string const& line)
{
    std::lock_guard lock{mutex_};
    for (auto& [number, entry] : entries_) {
        if (entry.hello) {
            entry.outbox.send(line);
        }
    }
}

std::vector<ConnectedBrowser> BrowserRegistry::connected() const
{
    std::vector<ConnectedBrowser> browsers;
    std::lock_guard lock{mutex_};
    for (auto const& [number, entry] : entries_) {
        if (entry.hello) {
            browsers.push_back(*entry.hello);
        }
    }
    return browsers;
}

// None has two meanings here: the number is unknown or already removed, or the connection ended
// before its hello.
std::optional<ConnectedBrowser> BrowserRegistry::remove(std::uint64_t number)
{
    std::optional<Entry> entry;
    {
        std::lock_guard lock{mutex_};
        auto node = entries_.extract(number);
        if (node.empty()) {
            return std::nullopt;
        }
        entry.emplace(std::move(node.mapped()));
    }
    // The outbox copy goes here, after the mutex: the last sender closes the queue.
    return std::move(entry->hello);
}

json::Value config_payload(settings::Settings const& settings, std::string_view language, bool paused)
{
    auto config = settings::extension_settings(settings);
    if (!language.empty()) {
        config["language"] = std::string{language};
    }
    // Overrides what the settings say of capture. When not paused, `servicePaused` is not added at
    // all, rather than set to false.
    if (paused) {
        config["captureEnabled"] = false;
        config["servicePaused"] = true;
    }
    return config;
}

void broadcast_config(BrowserRegistry& browsers, settings::Settings const& settings, std::string_view language,
                      bool paused)
{
    json::Value message = json::Value::object();
    // Sits under `config`, as in the hello reply, and comes from the same function, so both carry
    // the same shape.
    message["config"] = config_payload(settings, language, paused);
    message["type"] = "config";
    // Built and written once, before the registry's mutex is taken.
    browsers.broadcast(json::dump(message));
}

}  // namespace zorv_core::manager
