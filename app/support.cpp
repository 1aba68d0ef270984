/*
 * Keeps credentials in a memory map in front of the system's secret store. Reads try the map first
 * and fill it from the store on a miss, while writes and removals change the map before the store.
 * A secret's proxy binding travels as string attributes beside the password and is rebuilt when
 * the item is read back.
 */
#include "app/support.hpp"

#include "core/base/text.hpp"
#include "platform/log.hpp"

#include <utility>

namespace zorv_lib::support {
namespace {

using zorv_core::credentials::ProxyBinding;
using zorv_platform::SecretAttributes;

auto const& support_log() { return zorv::log::logger<"zorv_lib::support">(); }

SecretAttributes attributes_of(Keychain::Secret const& secret)
{
    if (!secret.proxy) {
        return {};
    }
    return {{"host", secret.proxy->host}, {"port", std::to_string(secret.proxy->port)}, {"user", secret.proxy->user}};
}

// The proxy binding of a stored item; an item without all three attributes (or with a port
// that is no port) has none, so its password is never handed to a proxy.
std::optional<ProxyBinding> binding_of(SecretAttributes const& attributes)
{
    auto host = attributes.find("host");
    auto port = attributes.find("port");
    auto user = attributes.find("user");
    if (host == attributes.end() || port == attributes.end() || user == attributes.end()) {
        return std::nullopt;
    }
    auto const number = zorv_core::text::parse_digits<std::uint16_t>(port->second);
    if (!number) return std::nullopt;
    return ProxyBinding{host->second, *number, user->second};
}

}  // namespace

// `service_` is declared before `store_`, so it is already set when the fallback store is built
// from it; the parameter has been moved from by then.
Keychain::Keychain(std::string service, std::unique_ptr<zorv_platform::SecretStore> store)
    : service_{std::move(service)}, store_{store ? std::move(store) : zorv_platform::system_secret_store(service_)}
{
}

std::optional<Keychain::Secret> Keychain::get(std::string const& key)
{
    {
        std::lock_guard lock{cache_mutex_};
        if (auto known = cache_.find(key); known != cache_.end()) {
            return known->second;
        }
    }
    // Stays empty when the store fails or has no item, and that absence is cached too, so later
    // calls for the key don't ask the store again.
    std::optional<Secret> answer;
    if (store_->open()) {
        if (auto found = store_->lookup(key); found && *found) {
            answer = Secret{std::move((*found)->secret), binding_of((*found)->attributes)};
        }
    }
    std::lock_guard lock{cache_mutex_};
    // A set or remove of this key while the store was read wins over what was read.
    auto [entry, inserted] = cache_.try_emplace(key, std::move(answer));
    return entry->second;
}

zorv::Expected<void> Keychain::set(std::string const& key, Secret secret)
{
    std::lock_guard write{write_mutex_};
    // The attributes and the password are copied first, because the secret is moved into the cache
    // before the store call needs them.
    auto const attributes = attributes_of(secret);
    std::string const password = secret.password;
    {
        std::lock_guard lock{cache_mutex_};
        cache_.insert_or_assign(key, std::move(secret));
    }
    if (auto opened = store_->open(); !opened) {
        support_log()->warn("keychain unavailable: {}", opened.error());
        return opened;
    }
    if (auto stored = store_->store(key, password, attributes); !stored) {
        support_log()->warn("keychain: cannot store {}: {}", key, stored.error());
        return stored;
    }
    return {};
}

void Keychain::remove(std::string const& key)
{
    std::lock_guard write{write_mutex_};
    {
        std::lock_guard lock{cache_mutex_};
        // An empty entry instead of an erased one: a `get` still reading the store then finds the
        // key taken and cannot bring the old secret back.
        cache_.insert_or_assign(key, std::nullopt);
    }
    if (store_->open()) {
        (void)store_->remove(key);
    }
}

}  // namespace zorv_lib::support
