// The cancellation token of the runtime, alone: modules that only pass tokens around (records of
// a running download, the engine's shared state) include this instead of the runtime and so do
// not pull in Asio. The model is described in core/base/rt.hpp.
#pragma once

#include <functional>
#include <memory>

namespace zorv_core::rt {

class CancelRegistration;

// A node of the cancellation tree. Copies share the node; every member is safe from any thread.
class CancelToken {
public:
    // A new root, not cancelled.
    CancelToken();

    // A new token that is cancelled whenever this one is (at once when this one already is).
    // The child does not keep its parent alive, and cancelling a child leaves the parent alone.
    CancelToken child() const;

    // Cancels this token and all its descendants; later calls do nothing.
    void cancel() const;
    bool cancelled() const noexcept;

    // Runs `callback` once when the token is cancelled: on the cancelling thread, or at once on
    // this thread when it already is. Destroying the registration unsubscribes; after that the
    // callback never starts (the destructor waits for a run in progress on another thread).
    // The callback must be quick and must not throw.
    [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

private:
    struct State;
    explicit CancelToken(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

class CancelRegistration {
public:
    CancelRegistration() noexcept;
    CancelRegistration(CancelRegistration&&) noexcept;
    CancelRegistration& operator=(CancelRegistration&&) noexcept;
    ~CancelRegistration();

private:
    friend class CancelToken;
    struct Impl;
    explicit CancelRegistration(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorv_core::rt
