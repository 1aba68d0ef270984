/*
 * Builds an Environment from the given or the real clock and file operations that return a failure
 * as an error code instead of throwing it.
 */
#include "core/store/environment.hpp"

#include "core/base/clock.hpp"

#include <utility>

namespace zorv_core::store {

namespace fs = std::filesystem;

Environment Environment::system(std::shared_ptr<clock::Clock> clock)
{
    Environment env;
    env.clock = clock ? std::move(clock) : clock::real();
    env.rename = [](fs::path const& from, fs::path const& to) {
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    };
    env.copy = [](fs::path const& from, fs::path const& to) {
        std::error_code ec;
        // Without overwrite_existing, a file already at the target would make the copy fail.
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        return ec;
    };
    return env;
}

}  // namespace zorv_core::store
