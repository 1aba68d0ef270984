// A loopback listener that answers the first request of each connection with fixed bytes and
// then closes it: for HTTP framings and faults that a well-behaved server never sends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zorv::test {

class RawHttpAnswer {
public:
    // Listens on 127.0.0.1 with a port the system picks; every connection gets `bytes` once the
    // request head has arrived.
    explicit RawHttpAnswer(std::string bytes);
    ~RawHttpAnswer();
    RawHttpAnswer(RawHttpAnswer const&) = delete;
    RawHttpAnswer& operator=(RawHttpAnswer const&) = delete;

    std::uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::test
