#include "core/base/parallel.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace zorv_core::parallel {

std::size_t parts_for(std::size_t items, std::size_t min_items)
{
    // 0 when the machine does not say: one part then.
    std::size_t const processors = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    std::size_t const wanted = items / std::max<std::size_t>(min_items, 1);
    return std::clamp<std::size_t>(wanted, 1, std::min(processors, MaxParts));
}

void run_parts(std::size_t parts, std::function<void(std::size_t)> const& body)
{
    std::vector<std::jthread> threads;
    std::vector<std::size_t> left;
    threads.reserve(parts);
    for (std::size_t part = 1; part < parts; ++part) {
        try {
            threads.emplace_back([&body, part] { body(part); });
        } catch (std::system_error const&) {
            left.push_back(part);  // no thread to be had now: done here instead
        }
    }
    if (parts > 0) {
        body(0);
    }
    for (auto const part : left) {
        body(part);
    }
}

}  // namespace zorv_core::parallel
