// The password store as the core sees it: secrets by target name, kept outside the database,
// the settings text and every export. The application hands the manager one implementation
// (over the system's credential store); tests use an in-memory one.
//
// A target name says whose secret it is, with a prefix per owner so that the kinds never
// collide: one fixed name for each proxy role of the settings (the constants below),
// "login:<id>" for a site login and "download:<id>" for a download with a login of its own. Ids
// rather than host names are used, so that editing a login's host keeps its password.
#pragma once

#include "platform/expected.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::credentials {

inline constexpr std::string_view ProxyHttp = "proxy:http";
inline constexpr std::string_view ProxyHttps = "proxy:https";
inline constexpr std::string_view ProxyFtp = "proxy:ftp";
inline constexpr std::string_view ProxySocks = "proxy:socks";

std::string login_target(std::string_view login_id);
std::string download_target(std::uint64_t download_id);

// The proxy a password was typed for. A stored proxy password is used only for the same host,
// port and user, so that a password never reaches a proxy it was not given for (for example
// after settings from someone else's export changed the host).
struct ProxyBinding {
    std::string host;  // trimmed of white space
    std::uint16_t port = 0;
    std::string user;

    bool operator==(ProxyBinding const&) const = default;
};

struct Secret {
    std::string password;
    std::optional<ProxyBinding> proxy;  // present for proxy passwords only

    bool operator==(Secret const&) const = default;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret stored under `target`, or none.
    virtual std::optional<Secret> get(std::string const& target) = 0;
    // Stores `secret` under `target`, replacing an older one. The error tells why the system's
    // store could not keep it (the secret itself is never part of it); the running program may
    // still use the secret.
    virtual zorv::Expected<void> set(std::string const& target, Secret secret) = 0;
    // Removes the secret of `target`; failures are ignored.
    virtual void remove(std::string const& target) = 0;
};

// Keeps nothing: the store of a program that was given none. Every secret it is asked to keep is
// refused with a sentence saying so.
class NoCredentials final : public CredentialStore {
public:
    std::optional<Secret> get(std::string const& target) override;
    zorv::Expected<void> set(std::string const& target, Secret secret) override;
    void remove(std::string const& target) override;
};

}  // namespace zorv_core::credentials
