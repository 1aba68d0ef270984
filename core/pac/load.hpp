// Loading the proxy auto-config script a user configured, and plugging the PAC workers into the
// HTTP clients.
//
// The address may be http, https, a file URL (file:///p or file://localhost/p) or a plain file
// path. A successful load is kept for 600 s per address (after trimming), so the clients that
// are rebuilt meanwhile do not fetch it again; failures are never kept.
#pragma once

#include "core/http/clients.hpp"
#include "core/pac/fetch.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zorv_core::pac {

inline constexpr std::chrono::seconds ScriptLifetime{600};
// A store that finds more entries than this empties the cache first.
inline constexpr std::size_t MaxCachedScripts = 16;

class ScriptCache {
public:
    using Clock = std::chrono::steady_clock;

    explicit ScriptCache(std::function<Clock::time_point()> now = &Clock::now, FetchOptions options = {});

    // The script text of a PAC address: from the cache when loaded less than 600 s ago, else
    // loaded now. Errors: "no PAC URL configured" for a blank address, the loader's text else.
    zorv::Expected<std::string> resolve(std::string_view pac_url);
    std::size_t size() const;

    // The process's cache.
    static ScriptCache& shared();

private:
    struct Entry {
        Clock::time_point fetched_at;
        std::string script;
    };
    std::function<Clock::time_point()> now_;
    FetchOptions options_;
    mutable std::mutex mutex_;  // never held while loading
    std::map<std::string, Entry, std::less<>> entries_;
};

// `ScriptCache::shared().resolve(pac_url)`.
zorv::Expected<std::string> resolve_proxy(std::string_view pac_url);

// Loads a trimmed PAC address without the cache: "http://" and "https://" (any case) from the
// network, "file://" from the file its URL names, anything else as a file path.
zorv::Expected<std::string> fetch_script(std::string_view address, FetchOptions const& options = {});

// A script file of at most 8 MiB, decoded as `decode_script_text` does.
zorv::Expected<std::string> read_script_file(std::string const& path);

// The HTTP clients' PAC hook: loads the script through `cache`, starts a worker pool, and gives
// the rule that asks the pool for the proxy of each request address. The pool lives as long as
// the rule (and so the client) does. The rule blocks while a script runs.
http::PacLoader loader(ScriptCache& cache = ScriptCache::shared());

}  // namespace zorv_core::pac
