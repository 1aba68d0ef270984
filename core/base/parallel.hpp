// Work that one caller waits for, split over a few threads of its own: for a long list read or
// written at the opening, where the one thread that would do it alone gets only part of a core on
// a busy machine.
//
//   auto const parts = parallel::parts_for(items.size(), 2048);
//   parallel::run_parts(parts, [&](std::size_t part) { /* the part-th share of items */ });
//
// The threads live for one call and are joined before it returns, so the body may use the
// caller's locals and locks: while the caller holds a lock, its parts run under that hold.
#pragma once

#include <cstddef>
#include <functional>

namespace zorv_core::parallel {

// At most this many parts: past four, the threads' start and the join cost more than they save on
// the lists of a desktop program.
inline constexpr std::size_t MaxParts = 4;

// How many parts a job of `items` deserves when each part should have at least `min_items`: never
// more than the machine's processors or MaxParts, never fewer than one.
std::size_t parts_for(std::size_t items, std::size_t min_items);

// Runs body(0) .. body(parts - 1) and returns when all have ended: part 0 on the calling thread,
// each other on a thread of its own. A part whose thread cannot be started runs on the calling
// thread after part 0. The body must not throw.
void run_parts(std::size_t parts, std::function<void(std::size_t)> const& body);

}  // namespace zorv_core::parallel
