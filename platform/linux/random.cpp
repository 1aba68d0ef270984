#include "platform/random.hpp"

#include "platform/log.hpp"
#include "platform/os_error.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace zorv_platform {

RandomRead read_system_random(std::span<unsigned char> buffer)
{
    // No flags: read the same pool as /dev/urandom, blocking only until it is first seeded.
    auto const n = ::getrandom(buffer.data(), buffer.size(), 0);
    if (n < 0) {
        return {.count = 0, .error = errno};
    }
    return {.count = static_cast<std::size_t>(n), .error = 0};
}

namespace {

[[noreturn]] void random_source_failed(std::string const& reason)
{
    static auto const log = zorv::log::target("zorv_platform::random");
    log->critical("the system's random source failed: {}", reason);
    log->flush();
    std::abort();
}

}  // namespace

void fill_random(std::span<unsigned char> out) { fill_random(out, read_system_random); }

void fill_random(std::span<unsigned char> out, RandomSource const& source)
{
    while (!out.empty()) {
        auto const read = source(out);
        if (read.error == EINTR) {
            continue;
        }
        if (read.error != 0) {
            random_source_failed(os_error_text(read.error));
        }
        if (read.count == 0 || read.count > out.size()) {
            // A source that makes no progress would loop forever; one that claims more than it
            // was asked for cannot be trusted with a secret.
            random_source_failed(read.count == 0 ? "it returned no bytes" : "it returned too many bytes");
        }
        out = out.subspan(read.count);
    }
}

bool try_fill_random(std::span<unsigned char> out, RandomSource const& source)
{
    while (!out.empty()) {
        auto const read = source(out);
        if (read.error == EINTR) {
            continue;
        }
        if (read.error != 0 || read.count == 0 || read.count > out.size()) {
            return false;
        }
        out = out.subspan(read.count);
    }
    return true;
}

}  // namespace zorv_platform
