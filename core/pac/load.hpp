// Loading the proxy auto-config script a user configured, and plugging the PAC workers into the
// HTTP clients.
//
// The address may be http, https, a file URL (file:///p or file://localhost/p) or a plain file
// path. A successful load is kept for 600 s per address (after trimming), so the clients that
// are rebuilt meanwhile do not fetch it again; failures are never kept.
#pragma once

#include "core/http/clients.hpp"
#include "core/pac/fetch.hpp"
#include "core/pac/pool.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// How long a start waits for the workers of an earlier start to end (they end at once after
// their pool is dropped, unless a script holds them).
inline constexpr std::chrono::seconds EarlierWorkersWait{1};
// A registry that finds more addresses than this forgets those without running workers.
inline constexpr std::size_t MaxPoolAddresses = 16;

// The worker pools of the PAC addresses: one pool serves every client built for an address, so
// rebuilding clients (each poll of a status, each request while the script fails) never adds
// threads. A new pool starts when none is held or the script text changed; it does not start
// while workers of an earlier start of that address still run and no held pool accounts for
// them (a script stuck where its time limit cannot reach): the build then fails at once with
// the earlier failure. So one address costs at most two pools' threads, whatever its script does.
class PoolRegistry {
public:
    // Starts workers for a script; each worker holds `alive` until its thread ends.
    using Starter = std::function<zorv::Expected<std::shared_ptr<PacPool>>(std::string const& script,
                                                                           std::shared_ptr<void const> alive)>;

    explicit PoolRegistry(Starter start = {});

    // The pool for a trimmed PAC address and the script text loaded from it. Blocks while a pool
    // starts (up to 12 s); callers for the same address wait for that start and share it.
    zorv::Expected<std::shared_ptr<PacPool>> pool_for(std::string const& address, std::string const& script);
    std::size_t addresses() const;

    static PoolRegistry& shared();

private:
    struct Entry {
        std::mutex mutex;  // one start at a time per address
        std::string script;
        std::weak_ptr<PacPool> pool;
        std::optional<std::string> failure;  // of the last start, when it failed
        std::mutex running_mutex;            // guards `running` only; taken by ending workers
        std::condition_variable ended;
        std::size_t running = 0;  // starts with a worker thread still alive
    };

    Starter start_;
    mutable std::mutex mutex_;  // guards entries_; never held while a pool starts
    std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// The HTTP clients' PAC hook: loads the script through `cache`, takes the address's worker pool
// from `pools`, and gives the rule that asks the pool for the proxy of each request address. The
// pool lives as long as a rule (and so a client) holds it. The rule blocks while a script runs.
http::PacLoader loader(ScriptCache& cache = ScriptCache::shared(), PoolRegistry& pools = PoolRegistry::shared());

}  // namespace zorv_core::pac
