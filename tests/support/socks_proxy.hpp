// A loopback SOCKS5 proxy for tests (RFC 1928, with the user name and password method of
// RFC 1929). It listens on 127.0.0.1 with a port the system picks, on a thread of its own,
// connects to the address each client asks for and relays bytes both ways. Every connection
// is recorded so that a test asserts on what the client asked and which login it gave.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv::test {

class Socks5Proxy {
public:
    struct Login {
        std::string user;
        std::string password;
    };
    // With a login, clients must give exactly it; without one, no login is asked for.
    explicit Socks5Proxy(std::optional<Login> required = std::nullopt);
    ~Socks5Proxy();
    Socks5Proxy(Socks5Proxy const&) = delete;
    Socks5Proxy& operator=(Socks5Proxy const&) = delete;

    std::uint16_t port() const;

    struct Connection {
        std::string host;      // as the client sent it: a name, or an address in text
        bool by_name = false;  // the client left the name to the proxy (socks5h)
        std::uint16_t port = 0;
        std::optional<Login> login;  // what the client gave
        bool accepted = false;
    };
    std::vector<Connection> connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::test
