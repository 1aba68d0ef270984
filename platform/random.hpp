// Random bytes from the operating system's generator, for tokens and other secrets.
//
// There is no weaker fallback: bytes derived from a clock could be guessed from a file time, so
// when the system source really fails the process ends (a fatal log line, then abort) rather
// than hand out a predictable token. Callers therefore see an operation that never fails.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

namespace zorv_platform {

// Fills `out` completely with bytes from the system's cryptographic generator.
void fill_random(std::span<unsigned char> out);

// What one request to a byte source gave: `count` bytes written at the front of the buffer, or
// `error` (an errno value such as EINTR) when nothing was written.
struct RandomRead {
    std::size_t count = 0;
    int error = 0;
};

// A source of random bytes; the system's is used by the overload above. Tests pass a failing
// one to see the fatal path.
using RandomSource = std::function<RandomRead(std::span<unsigned char> buffer)>;

// As above, drawing from `source`: an interrupted request (EINTR) is repeated, a short one is
// continued where it stopped, and any other failure ends the process.
void fill_random(std::span<unsigned char> out, RandomSource const& source);

// The system's generator as a source, for the call below.
RandomRead read_system_random(std::span<unsigned char> buffer);

// For a caller that has a fallback of its own (a crash record on its way out must not end the
// process early): as above, but a failure answers false instead of ending the process.
bool try_fill_random(std::span<unsigned char> out, RandomSource const& source);

}  // namespace zorv_platform
