// Work that one caller waits for, split over the blocking pool's threads: for a long list read or
// written at the opening, where the one thread that would do it alone gets only part of a core on
// a busy machine.
//
//   auto const parts = parallel::parts_for(items.size(), 2048);
//   parallel::run_parts(parts, [&](std::size_t part) { /* the part-th share of items */ });
//
// Every part has ended when `run_parts` returns, so the body may use the caller's locals and
// locks: while the caller holds a lock, its parts run under that hold. The caller never waits for
// a part that no pool thread has taken: it runs such parts itself, so a busy pool, a pool whose
// jobs wait for the caller's lock, or no runtime at all only makes the work serial.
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
// each other on the first blocking-pool thread free for it, or on the calling thread after part 0
// when none has taken it by then. The body must not throw.
void run_parts(std::size_t parts, std::function<void(std::size_t)> const& body);

}  // namespace zorv_core::parallel
