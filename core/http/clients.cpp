/*
 * Turns a settings snapshot into an HTTP client and shares finished clients between callers.
 * client_for_url derives a text key and asks ClientCache::get, which returns a stored client,
 * waits for a build of the same key already running, or builds one through make_client and
 * build_client. The build's proxy outcome travels back with the client and decides whether it is
 * stored and for how long. Stored clients and running builds live in two maps with a mutex each,
 * and the two are locked one after the other, never together.
 */
#include "core/http/clients.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the wrong allocation function after
// inlining and warns; the frames are allocated and freed by Asio's own matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/base/json_codecs.hpp"
#include "core/base/text.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zorv_core::http {

namespace {

auto const& clients_log() { return zorv::log::logger<"zorv_core::http">(); }

// A quoted string with quotes and backslashes escaped, as the PAC warning writes the address.
std::string quoted_text(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// An empty user means no login at all, and the lookup is not asked. With a user but no lookup or
// no matching password, the login is still made, with an empty password. The host must come in
// trimmed, since it becomes part of the binding the lookup compares.
std::optional<ProxyCredentials> credentials_for(std::string const& target, std::string const& host, std::uint16_t port,
                                                std::string const& user, PasswordLookup const& lookup)
{
    if (user.empty()) return std::nullopt;
    std::optional<std::string> password =
        lookup ? lookup(target, credentials::ProxyBinding{host, port, user}) : std::nullopt;
    return ProxyCredentials{user, password.value_or("")};
}

}  // namespace

PasswordLookup password_lookup(credentials::CredentialStore& store)
{
    return [&store](std::string const& target, credentials::ProxyBinding const& entry) -> std::optional<std::string> {
        auto secret = store.get(target);
        // The whole binding must match: a password saved for port 8080 is not given out once the
        // entry says 3128.
        if (!secret || secret->proxy != entry) return std::nullopt;
        return secret->password;
    };
}

std::chrono::seconds connect_timeout(std::uint32_t timeout_secs)
{
    return std::chrono::seconds{std::clamp<std::uint32_t>(timeout_secs, 5, 60)};
}

// Writes nothing but options.proxy. A mode other than the three tested leaves it untouched, so a
// fresh ClientOptions keeps Mode::system. Manual addresses are only put together here;
// Client::create, which make_client calls next, judges whether they can be used.
zorv::Expected<ProxyOutcome> build_client(ClientOptions& options, settings::ProxySettings const& proxy,
                                          PasswordLookup const& lookup, PacLoader const& pac)
{
    if (proxy.mode == "none") {
        options.proxy = {.mode = ProxyConfig::Mode::none};
        return ProxyOutcome::plain;
    }
    if (proxy.mode == "manual") {
        std::vector<ProxyRule> rules;
        // The SOCKS rule goes in first and covers every scheme. As the first covering rule wins,
        // it takes precedence over the HTTP and HTTPS entries added below.
        if (proxy.socks && !text::trim_spaces(proxy.socks->host).empty()) {
            auto const& s = *proxy.socks;
            char const* scheme =
                s.version == 4 ? (s.remote_dns ? "socks4a" : "socks4") : (s.remote_dns ? "socks5h" : "socks5");
            std::string host = std::string{text::trim_spaces(s.host)};
            rules.push_back({ProxyCovers::all, fmt::format("{}://{}:{}", scheme, host, s.port),
                             credentials_for("proxy:socks", host, s.port, s.user, lookup), proxy.bypass});
        }
        auto add_server = [&](std::optional<settings::ProxyServer> const& server, ProxyCovers covers,
                              char const* target) {
            if (!server || text::trim_spaces(server->host).empty()) return;
            // Both proxies take plain HTTP from us; an https request crosses them as a CONNECT tunnel.
            std::string host = std::string{text::trim_spaces(server->host)};
            rules.push_back({covers, fmt::format("http://{}:{}", host, server->port),
                             credentials_for(target, host, server->port, server->user, lookup), proxy.bypass});
        };
        add_server(proxy.http, ProxyCovers::http, "proxy:http");
        add_server(proxy.https, ProxyCovers::https, "proxy:https");
        // Manual mode without a usable host goes direct; it does not fall back to the
        // environment's proxy.
        if (rules.empty()) {
            options.proxy = {.mode = ProxyConfig::Mode::none};
        } else {
            options.proxy = {.mode = ProxyConfig::Mode::rules, .rules = std::move(rules)};
        }
        return ProxyOutcome::plain;
    }
    if (proxy.mode == "pac") {
        // Starts out as a failure, so an absent loader reaches the warning below with this text.
        zorv::Expected<ProxyDecider> rule = zorv::unexpected(std::string{"PAC scripts are not available"});
        if (text::trim_spaces(proxy.pac_url).empty()) {
            rule = zorv::unexpected(std::string{"no PAC URL configured"});
        } else if (pac) {
            rule = pac(proxy.pac_url);
        }
        if (!rule) {
            clients_log()->warn("PAC {} unusable ({}); using the system proxy settings", quoted_text(proxy.pac_url),
                                rule.error());
            // options.proxy has not been changed, which is what leaves the system proxy in force.
            return ProxyOutcome::pac_failed;
        }
        options.proxy = {.mode = ProxyConfig::Mode::per_request, .decide = std::move(*rule)};
        return ProxyOutcome::pac;
    }
    return ProxyOutcome::plain;  // the system proxy: the environment variables decide
}

zorv::Expected<MadeClient> make_client(settings::Settings const& settings, PasswordLookup const& lookup,
                                       PacLoader const& pac, std::shared_ptr<TransferLoop> loop)
{
    ClientOptions options;
    options.connect_timeout = connect_timeout(settings.timeout_secs);
    options.verify_tls = !settings.ignore_cert_errors;
    auto outcome = build_client(options, settings.proxy, lookup, pac);
    if (!outcome) return zorv::unexpected(outcome.error());
    auto client = Client::create(std::move(options), std::move(loop));
    if (!client) return zorv::unexpected(client.error());
    return MadeClient{std::move(*client), *outcome};
}

std::string cache_key(settings::Settings const& settings)
{
    // The time limit enters as configured, before clamping: 0 and 5 give two keys, though both
    // clients connect with a 5 second limit.
    return fmt::format("{}|{}|{}", json::to_text(settings.proxy), settings.ignore_cert_errors, settings.timeout_secs);
}

ClientCache::ClientCache(std::function<Clock::time_point()> now) : now_{std::move(now)} {}

std::shared_ptr<Client const> ClientCache::lookup(std::string const& key) const
{
    std::lock_guard lock{made_mutex_};
    auto it = made_.find(key);
    if (it == made_.end()) return nullptr;
    // The entry lasts until a new build of the key replaces it or the map is cleared, so size()
    // counts it too.
    if (it->second.expiry && now_() >= *it->second.expiry) return nullptr;  // expired: left where it is
    return it->second.client;
}

zorv::Expected<std::shared_ptr<Client const>> ClientCache::get(std::string const& key, Maker const& make)
{
    if (auto client = lookup(key)) return client;

    std::shared_ptr<Slot> slot;
    bool builder = false;
    {
        // Finding and adding the slot under one lock makes exactly one caller the builder. Waiters
        // share ownership of the slot, so it outlives its removal from the map.
        std::lock_guard lock{building_mutex_};
        auto it = building_.find(key);
        if (it != building_.end()) {
            slot = it->second;
        } else {
            slot = std::make_shared<Slot>();
            building_.emplace(key, slot);
            builder = true;
        }
    }
    if (!builder) {
        ++waiting_;
        std::unique_lock lock{slot->mutex};
        // The condition is tested under the slot's mutex before sleeping, so a result published
        // earlier is seen and no wake-up is missed.
        slot->done.wait(lock, [&] { return slot->result.has_value(); });
        --waiting_;
        return *slot->result;
    }

    // Finishes the slot on every exit, also when making the client throws, so no waiter waits
    // for ever.
    std::optional<zorv::Expected<std::shared_ptr<Client const>>> result;
    // Declared after everything it refers to, so it is destroyed first. The slot leaves the map
    // only after a storable client is in made_: a later caller finds either the slot or the
    // client.
    struct Finish {
        ClientCache* cache;
        std::string const& key;
        std::shared_ptr<Slot> const& slot;
        std::optional<zorv::Expected<std::shared_ptr<Client const>>>& result;
        ~Finish()
        {
            {
                std::lock_guard lock{slot->mutex};
                if (!slot->result) {
                    // result is still empty only when an exception is leaving get. The builder's
                    // caller receives that exception, the waiters this fixed text.
                    slot->result = result ? *result
                                          : zorv::Expected<std::shared_ptr<Client const>>{
                                                zorv::unexpected(std::string{"cannot create HTTP client"})};
                }
            }
            slot->done.notify_all();
            std::lock_guard lock{cache->building_mutex_};
            cache->building_.erase(key);
        }
    } finish{this, key, slot, result};

    // Another caller may have stored a client between the first look and the slot.
    if (auto client = lookup(key)) {
        result = client;
        return client;
    }
    // Runs with no lock held, so a slow script fetch delays only callers of the same key.
    auto made = make();
    if (!made) {
        result = zorv::unexpected(made.error());
        return *result;
    }
    // A client made after a PAC failure goes to this caller and its waiters but is not stored, so
    // the next get tries the script again.
    if (made->outcome != ProxyOutcome::pac_failed) {
        std::optional<Clock::time_point> expiry;
        // The lifetime counts from the end of the build, not from its start.
        if (made->outcome == ProxyOutcome::pac) expiry = now_() + PacClientLifetime;
        std::lock_guard lock{made_mutex_};
        // With 9 clients stored, the next one empties the map and is then its only entry. Clients
        // in use live on through their shared pointers.
        if (made_.size() >= MaxCachedClients) made_.clear();
        made_.insert_or_assign(key, Entry{made->client, expiry});
    }
    result = made->client;
    return made->client;
}

void ClientCache::clear()
{
    std::lock_guard lock{made_mutex_};
    made_.clear();
}

std::size_t ClientCache::size() const
{
    std::lock_guard lock{made_mutex_};
    return made_.size();
}

zorv::Expected<std::shared_ptr<Client const>> client_for_url(ClientCache& cache, settings::Settings const& settings,
                                                             PasswordLookup const& lookup, PacLoader const& pac)
{
    // Capturing by reference is enough, as get calls the maker before it returns and does not keep
    // it.
    return cache.get(cache_key(settings), [&] { return make_client(settings, lookup, pac); });
}

rt::Task<zorv::Expected<std::shared_ptr<Client const>>> client_for_url_async(ClientCache& cache,
                                                                             settings::Settings settings,
                                                                             PasswordLookup lookup, PacLoader pac)
{
    // The job owns its settings, lookup and loader because it runs on another thread; only the
    // cache is referenced.
    auto job = [&cache, settings = std::move(settings), lookup = std::move(lookup), pac = std::move(pac)] {
        return client_for_url(cache, settings, lookup, pac);
    };
    co_return co_await rt::blocking(std::move(job));
}

}  // namespace zorv_core::http
