// Services of the application shell that the core reaches through its own interfaces.
#pragma once

#include "core/settings/credentials.hpp"
#include "platform/secrets.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zorv_lib::support {

// The product's service name in the system's credential store.
inline constexpr char const* KeychainService = "Zorv";

// The credential store of the program: the system's store under one service name, with an
// in-memory copy of every secret read or written, so that repeated lookups (one per connection)
// stay in memory. The copy lives as long as the object and is never cleared: a credential
// changed by another program after it was read is seen after a restart.
//
// Calls into the system's store go over D-Bus and may block: never call the operations on the
// window thread.
class Keychain final : public zorv_core::credentials::CredentialStore {
public:
    using Secret = zorv_core::credentials::Secret;

    // Uses `store`, or the system's credential store under `service` when it is null.
    explicit Keychain(std::string service = KeychainService,
                      std::unique_ptr<zorv_platform::SecretStore> store = nullptr);

    // From memory when the key was read or written before (a known absence included); else
    // from the store, where every failure counts as no secret and is not logged.
    std::optional<Secret> get(std::string const& key) override;
    // Remembers the secret, then stores it. A failure is logged (with the key, never the
    // secret) and returned; the secret stays usable in memory for the rest of the run.
    zorv::Expected<void> set(std::string const& key, Secret secret) override;
    // Remembers that the key has no secret, then deletes it from the store; failures are ignored.
    void remove(std::string const& key) override;

private:
    std::string const service_;
    std::unique_ptr<zorv_platform::SecretStore> const store_;
    // Orders the writes to the store as the writes to the cache, so that the store ends with the
    // last secret set; held across the store call, unlike cache_mutex_.
    std::mutex write_mutex_;
    std::mutex cache_mutex_;  // guards cache_; never held during a call into the store
    std::map<std::string, std::optional<Secret>, std::less<>> cache_;
};

}  // namespace zorv_lib::support
