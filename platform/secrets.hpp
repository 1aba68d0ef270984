// The system's credential store: secrets kept outside the program's own files, one item per
// target name under one service name. On Linux this is the Secret Service of the session
// (libsecret); the calls go over D-Bus, may block, and never belong on the window thread.
#pragma once

#include "platform/expected.hpp"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_platform {

// Attributes stored beside a secret, by name. Only the names of `SecretExtraAttributes` may be
// used; they record what a secret was given for (a proxy password's host, port and user).
using SecretAttributes = std::map<std::string, std::string, std::less<>>;
inline constexpr std::array<std::string_view, 3> SecretExtraAttributes{"host", "port", "user"};

struct StoredSecret {
    std::string secret;
    SecretAttributes attributes;  // the extra attributes it was stored with
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Makes sure the store can be reached; connects on the first call and keeps the
    // connection. The error says why the store is unavailable.
    virtual zorv::Expected<void> open() = 0;
    // The item stored under `target`, or none when there is no such item.
    virtual zorv::Expected<std::optional<StoredSecret>> lookup(std::string const& target) = 0;
    // Stores `secret` under `target` with `extra`, replacing every older item of the target
    // (also one stored with other attributes).
    virtual zorv::Expected<void> store(std::string const& target, std::string const& secret,
                                       SecretAttributes const& extra) = 0;
    // Removes every item of `target`; a target without an item is no failure.
    virtual zorv::Expected<void> remove(std::string const& target) = 0;
};

// The credential store of the session, holding the items of `service` (for Zorv: "Zorv").
// Creating it does not connect; `open` and every operation connect when needed.
std::unique_ptr<SecretStore> system_secret_store(std::string service);

}  // namespace zorv_platform
