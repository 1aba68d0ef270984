// Broken-down local time, thread-safe (the C library's localtime is not).
#pragma once

#include <chrono>
#include <ctime>

namespace zorv_platform {

std::tm local_time(std::chrono::system_clock::time_point when);

}  // namespace zorv_platform
