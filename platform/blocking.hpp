// Which threads may wait on the disk, the database, the credential store or the session bus.
//
// The window thread must never wait: a busy disk or a credential store that asks for its unlock
// password would freeze every window. Whoever runs work there marks the stretch, and the calls
// that can wait say so on entry; a call inside a marked stretch is counted, so tests find a body
// that reaches the disk from the window thread the first time it runs, not when a disk is slow.
//
//   {
//       zorv_platform::NoBlockingHere const mark;   // the window thread's command bodies
//       body();
//   }
//   ...
//   zorv::Expected<void> write_file(...) { zorv_platform::assert_may_block("write a file"); ... }
//
// The check is one thread-local read, cheap enough for every statement the database runs.
#pragma once

#include <atomic>
#include <cstdint>

namespace zorv_platform {

namespace detail {
inline thread_local int no_blocking_depth = 0;
inline thread_local std::uint64_t blocking_violations = 0;
inline thread_local char const* last_blocking_violation = nullptr;
inline std::atomic<std::uint64_t> blocking_violations_anywhere{0};
}  // namespace detail

// While one lives, the calling thread may not wait. Nests.
class NoBlockingHere {
public:
    NoBlockingHere() noexcept { ++detail::no_blocking_depth; }
    ~NoBlockingHere() { --detail::no_blocking_depth; }
    NoBlockingHere(NoBlockingHere const&) = delete;
    NoBlockingHere& operator=(NoBlockingHere const&) = delete;
};

// Called by a function that may wait, naming what it does ("run a database statement"). Inside a
// marked stretch the call is counted on this thread; the work still goes ahead, since refusing it
// would lose the user's data over a fault of ours.
inline void assert_may_block(char const* what) noexcept
{
    if (detail::no_blocking_depth == 0) return;
    ++detail::blocking_violations;
    detail::blocking_violations_anywhere.fetch_add(1, std::memory_order_relaxed);
    detail::last_blocking_violation = what;
}

// How many waits any thread made inside a marked stretch so far: a runtime's marked workers are
// many threads, so a test that runs work there reads this one.
inline std::uint64_t blocking_violations_anywhere() noexcept
{
    return detail::blocking_violations_anywhere.load(std::memory_order_relaxed);
}

// How many waits this thread made inside a marked stretch so far, and what the last one was.
inline std::uint64_t blocking_violations() noexcept { return detail::blocking_violations; }
inline char const* last_blocking_violation() noexcept
{
    return detail::last_blocking_violation != nullptr ? detail::last_blocking_violation : "";
}

}  // namespace zorv_platform
