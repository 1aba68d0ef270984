// Making HTTP clients from the settings, and sharing them.
//
// `make_client` turns the time limit, the certificate switch and the proxy settings into a
// `Client`; `ClientCache` keeps one client per distinct set of those settings, so connection
// pools are reused. Concurrent callers with the same settings share a single build rather than
// racing to make several, and a client resting on a proxy auto-config script is dropped after
// 600 s so that a changed script is fetched again.
#pragma once

#include "core/base/rt.hpp"
#include "core/http/client.hpp"
#include "core/settings/credentials.hpp"
#include "core/settings/settings.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zorv_core::http {

// A PAC script's rule stays in force this long before the script is fetched again.
inline constexpr std::chrono::seconds PacClientLifetime{600};
// The cache is emptied when a new client would make it hold more than this many.
inline constexpr std::size_t MaxCachedClients = 9;

// Finds the stored password of a proxy entry: its target ("proxy:http", "proxy:https",
// "proxy:socks") and the entry's trimmed host, port and user. A password stored for another
// host, port or user must not be given out: it would go to a peer it was not entered for.
using PasswordLookup =
    std::function<std::optional<std::string>(std::string const& target, credentials::ProxyBinding const& entry)>;

// The lookup over a credential store; the store must outlive the lookup.
PasswordLookup password_lookup(credentials::CredentialStore& store);

// Fetches and starts the PAC script of an address and gives its per-request rule, or the reason
// it cannot. Blocks. Absent (PAC not available) counts as a failure.
using PacLoader = std::function<zorv::Expected<ProxyDecider>(std::string const& pac_url)>;

enum class ProxyOutcome {
    plain,       // no proxy auto-config involved
    pac,         // a PAC rule was installed
    pac_failed,  // mode "pac", but the script could not be used: the system proxy applies
};

struct MadeClient {
    std::shared_ptr<Client const> client;
    ProxyOutcome outcome = ProxyOutcome::plain;
};

// 0..5 give 5, above 60 gives 60.
std::chrono::seconds connect_timeout(std::uint32_t timeout_secs);

// The proxy rules of the settings put on `options`; an error text when a manual proxy address
// cannot be used. PAC failures are not errors: they leave the system proxy with one warning.
zorv::Expected<ProxyOutcome> build_client(ClientOptions& options, settings::ProxySettings const& proxy,
                                          PasswordLookup const& lookup, PacLoader const& pac = {});

// A client from a settings snapshot: its `timeoutSecs`, `ignoreCertErrors` and `proxy`.
zorv::Expected<MadeClient> make_client(settings::Settings const& settings, PasswordLookup const& lookup,
                                       PacLoader const& pac = {},
                                       std::shared_ptr<TransferLoop> loop = TransferLoop::shared());

// The cache key of a settings snapshot: the proxy settings' compact JSON, "|", the certificate
// switch, "|", the time limit. Snapshots that differ only elsewhere share a client.
std::string cache_key(settings::Settings const& settings);

class ClientCache {
public:
    using Clock = std::chrono::steady_clock;
    using Maker = std::function<zorv::Expected<MadeClient>()>;

    explicit ClientCache(std::function<Clock::time_point()> now = &Clock::now);

    // The client stored for `key`, or the one `make` makes (once for all callers that ask for
    // the same key meanwhile; they wait for it and get its client or its error). Blocks: async
    // callers run it on the blocking pool.
    zorv::Expected<std::shared_ptr<Client const>> get(std::string const& key, Maker const& make);

    // Forgets every stored client (the settings were saved); clients handed out stay usable.
    void clear();
    std::size_t size() const;
    // Callers waiting for another caller's build right now.
    std::size_t waiting() const { return waiting_.load(); }

private:
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<zorv::Expected<std::shared_ptr<Client const>>> result;
    };
    struct Entry {
        std::shared_ptr<Client const> client;
        std::optional<Clock::time_point> expiry;
    };

    std::shared_ptr<Client const> lookup(std::string const& key) const;

    std::function<Clock::time_point()> now_;
    mutable std::mutex made_mutex_;  // lock A: guards made_
    std::map<std::string, Entry> made_;
    std::mutex building_mutex_;  // lock B: guards building_; never held with lock A
    std::map<std::string, std::shared_ptr<Slot>> building_;
    std::atomic<std::size_t> waiting_{0};
};

// The client for a settings snapshot, from `cache`. Blocks while a client is made.
zorv::Expected<std::shared_ptr<Client const>> client_for_url(ClientCache& cache, settings::Settings const& settings,
                                                             PasswordLookup const& lookup, PacLoader const& pac = {});

// The same for a task: the wait runs on the runtime's blocking pool. `cache` must outlive it.
rt::Task<zorv::Expected<std::shared_ptr<Client const>>> client_for_url_async(ClientCache& cache,
                                                                             settings::Settings settings,
                                                                             PasswordLookup lookup, PacLoader pac = {});

}  // namespace zorv_core::http
