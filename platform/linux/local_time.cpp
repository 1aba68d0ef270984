#include "platform/local_time.hpp"

namespace zorv_platform {

std::tm local_time(std::chrono::system_clock::time_point when)
{
    std::time_t const t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

}  // namespace zorv_platform
