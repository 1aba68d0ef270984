// Work that must run however a scope is left: by its end, a return, an exception, or (in a
// coroutine) the destruction of a suspended frame. One guard replaces a tear-down written once on
// the normal path and again in a catch block, where the two copies drift apart.
//
//   auto tear_down = zorv_core::ScopeExit{[&] { ticker.cancel(); }};
//
// The work must not throw: it runs from a destructor.
#pragma once

#include <utility>

namespace zorv_core {

template <typename Work>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(Work work) : work_{std::move(work)} {}
    ~ScopeExit() { work_(); }

    ScopeExit(ScopeExit const&) = delete;
    ScopeExit& operator=(ScopeExit const&) = delete;
    ScopeExit(ScopeExit&&) = delete;
    ScopeExit& operator=(ScopeExit&&) = delete;

private:
    Work work_;
};

}  // namespace zorv_core
