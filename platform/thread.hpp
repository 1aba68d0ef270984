// Threads that need more than std::thread offers: a chosen stack size and a name that shows in
// the system's tools (top, /proc/<pid>/task/*/comm, debuggers).
//
//   auto started = zorv_platform::start_detached_thread("zorv-pac-0", 4 << 20, [] { ... });
//   if (!started) log->warn("cannot start: {}", started.error());
//
// The thread is detached: nobody joins it, so `body` must own (or share) everything it uses.
#pragma once

#include "platform/expected.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zorv_platform {

// Longest thread name the system keeps, in bytes; longer names are cut to it.
inline constexpr std::size_t MaxThreadNameLength = 15;

// Starts `body` on a new detached thread with a stack of `stack_size` bytes (rounded up to the
// system's minimum and page size; 0 for the system's default) and the name `name`. The error is the system's sentence when
// the thread cannot be created; `body` is then never run.
zorv::Expected<void> start_detached_thread(std::string_view name, std::size_t stack_size, std::function<void()> body);

// Names the calling thread (threads the program starts with std::thread); the system keeps the
// first MaxThreadNameLength bytes. Failures are ignored: a name only helps the tools.
void name_this_thread(std::string_view name);

// The calling thread's name as the system holds it.
std::string current_thread_name();

}  // namespace zorv_platform
