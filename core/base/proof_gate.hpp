// How many of a local server's connections have not yet shown that they belong (the browser
// channel's token handshake, the media server's owner check and token): any local process can
// open connections to 127.0.0.1, so a server lets only so many wait at once and closes the rest
// as it accepts them, instead of holding a descriptor and a task for each until it gives up.
//
//   ProofGate gate{MaxUnproven};
//   auto pass = gate.enter();      // at accept; none: close the connection at once
//   ...
//   pass->proven();                // the peer has shown itself; its place is free for another
//
// A pass that is destroyed unproven (the connection ended) frees its place too. Safe from any
// thread; the gate's count outlives the gate while passes hold it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace zorv_core {

// The most connections a local server lets wait unproven at once.
inline constexpr std::size_t MaxUnproven = 32;

class ProofGate {
public:
    class Pass {
    public:
        Pass(Pass&& other) noexcept : waiting_{std::move(other.waiting_)} {}
        Pass& operator=(Pass&& other) noexcept
        {
            if (this != &other) {
                proven();
                waiting_ = std::move(other.waiting_);
            }
            return *this;
        }
        Pass(Pass const&) = delete;
        Pass& operator=(Pass const&) = delete;
        ~Pass() { proven(); }

        // Gives the place back; later calls do nothing.
        void proven() noexcept
        {
            if (auto waiting = std::exchange(waiting_, nullptr)) waiting->fetch_sub(1);
        }

    private:
        friend class ProofGate;
        explicit Pass(std::shared_ptr<std::atomic<std::size_t>> waiting) : waiting_{std::move(waiting)} {}
        std::shared_ptr<std::atomic<std::size_t>> waiting_;
    };

    explicit ProofGate(std::size_t limit = MaxUnproven)
        : limit_{limit}, waiting_{std::make_shared<std::atomic<std::size_t>>(0)}
    {
    }

    // A place for one more unproven connection; none when `limit` of them wait already.
    std::optional<Pass> enter()
    {
        auto count = waiting_->load();
        do {
            if (count >= limit_) return std::nullopt;
        } while (!waiting_->compare_exchange_weak(count, count + 1));
        return Pass{waiting_};
    }

    // How many wait now.
    std::size_t waiting() const { return waiting_->load(); }

private:
    std::size_t limit_;
    std::shared_ptr<std::atomic<std::size_t>> waiting_;
};

}  // namespace zorv_core
