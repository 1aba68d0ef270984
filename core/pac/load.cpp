/*
 * Gets a script's text from its configured address and gives the HTTP clients a worker pool for
 * it. loader ties the parts together: it asks the ScriptCache for the text, which calls
 * fetch_script on a miss or an expired entry, then passes the text to the PoolRegistry, which
 * reuses a held pool if the text is unchanged and otherwise tries to start a new one. Both release
 * the mutex over their map before the slow work of loading or starting.
 */
#include "core/pac/load.hpp"

#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace zorv_core::pac {

ScriptCache::ScriptCache(std::function<Clock::time_point()> now, FetchOptions options)
    : now_{std::move(now)}, options_{std::move(options)}
{
}

ScriptCache& ScriptCache::shared()
{
    static ScriptCache cache;
    return cache;
}

std::size_t ScriptCache::size() const
{
    std::lock_guard lock{mutex_};
    return entries_.size();
}

zorv::Expected<std::string> ScriptCache::resolve(std::string_view pac_url)
{
    std::string_view const address = text::trim_white_space(pac_url);
    if (address.empty()) return zorv::unexpected(std::string{"no PAC URL configured"});
    {
        auto const now = now_();
        std::lock_guard lock{mutex_};
        if (auto found = entries_.find(address); found != entries_.end()) {
            // A clock reading before the store counts as no time passed.
            auto const age = now > found->second.fetched_at ? now - found->second.fetched_at : Clock::duration{};
            // Strictly under the lifetime: at 599 s the kept text is served, at exactly 600 s it
            // is loaded again.
            if (age < ScriptLifetime) return found->second.script;
        }
    }
    // Runs unlocked, so a slow server does not hold up other addresses. Two callers that miss
    // together both load, and the later store wins.
    auto loaded = fetch_script(address, options_);
    if (!loaded) return loaded;
    auto const now = now_();
    std::lock_guard lock{mutex_};
    // Checked before the insert, so the map can reach 17 entries; the next store then empties it
    // and leaves one, even when it only refreshes a known address.
    if (entries_.size() > MaxCachedScripts) entries_.clear();
    entries_.insert_or_assign(std::string{address}, Entry{now, *loaded});
    return loaded;
}

zorv::Expected<std::string> resolve_proxy(std::string_view pac_url) { return ScriptCache::shared().resolve(pac_url); }

zorv::Expected<std::string> fetch_script(std::string_view address, FetchOptions const& options)
{
    std::string const lower = text::ascii_lower(address);
    if (lower.starts_with("http://") || lower.starts_with("https://")) {
        auto parsed = url::parse(address);
        if (!parsed) return zorv::unexpected(fmt::format("invalid PAC URL: {}", parsed.error()));
        return fetch_url(*parsed, MaxScriptRedirects, options);
    }
    if (lower.starts_with("file://")) {
        auto parsed = url::parse(address);
        if (!parsed) return zorv::unexpected(fmt::format("invalid PAC URL: {}", parsed.error()));
        // The URL parser already turns "localhost" into the empty host; any other host would be
        // a network share, which has no meaning here.
        if (parsed->host_kind() != url::HostKind::empty) {
            return zorv::unexpected(fmt::format("invalid PAC file URL: {}", address));
        }
        return read_script_file(url::percent_decode(parsed->pathname()));
    }
    return read_script_file(std::string{address});
}

zorv::Expected<std::string> read_script_file(std::string const& path)
{
    std::error_code error;
    auto const size = std::filesystem::file_size(path, error);
    if (error) return zorv::unexpected(fmt::format("cannot read PAC file {}: {}", path, error.message()));
    if (size > MaxScriptBytes) return zorv::unexpected(std::string{"PAC file is too large"});
    std::ifstream file{path, std::ios::binary};
    std::string bytes;
    if (file) {
        bytes.resize(size);
        file.read(bytes.data(), static_cast<std::streamsize>(size));
        // Cut to what was really read, in case the file shrank after its size was taken. Bytes
        // added since then are left out.
        bytes.resize(static_cast<std::size_t>(file.gcount()));
    }
    // A short read sets the end-of-file bit as well as the fail bit and is accepted; failure
    // without end-of-file means the open or the read itself failed.
    if (!file && !file.eof()) {
        int const code = errno != 0 ? errno : EIO;
        return zorv::unexpected(
            fmt::format("cannot read PAC file {}: {}", path, std::generic_category().message(code)));
    }
    return decode_script_text(bytes);
}

PoolRegistry::PoolRegistry(Starter start) : start_{std::move(start)}
{
    if (!start_) {
        start_ = [](std::string const& script, std::shared_ptr<void const> alive) {
            return start_workers(script, &PacPool::Clock::now, alive);
        };
    }
}

PoolRegistry& PoolRegistry::shared()
{
    static PoolRegistry registry;
    return registry;
}

std::size_t PoolRegistry::addresses() const
{
    std::lock_guard lock{mutex_};
    return entries_.size();
}

zorv::Expected<std::shared_ptr<PacPool>> PoolRegistry::pool_for(std::string const& address, std::string const& script)
{
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock{mutex_};
        auto found = entries_.find(address);
        if (found == entries_.end()) {
            // Runs before a 17th address goes in. If every entry still has a pool or running
            // workers, nothing is dropped and the map grows past 16.
            if (entries_.size() >= MaxPoolAddresses) {
                // An entry with workers running stays, so its threads keep counting.
                std::erase_if(entries_, [](auto const& item) {
                    std::lock_guard running{item.second->running_mutex};
                    return item.second->running == 0 && item.second->pool.expired();
                });
            }
            found = entries_.emplace(address, std::make_shared<Entry>()).first;
        }
        entry = found->second;
    }

    std::lock_guard lock{entry->mutex};
    auto held = entry->pool.lock();
    if (held && entry->script == script) return held;
    {
        // A held pool's own workers are allowed for; any other start's workers must end first.
        std::size_t const allowed = held ? 1 : 0;
        // With a pool held for an older text, running is 1 and the new start proceeds, making it
        // 2. If the text changes again while both still run, 2 is over the allowed 1, so this
        // waits up to a second and then fails.
        std::unique_lock running{entry->running_mutex};
        if (!entry->ended.wait_for(running, EarlierWorkersWait, [&] { return entry->running <= allowed; })) {
            return zorv::unexpected(entry->failure.value_or("the PAC workers of an earlier start are still busy"));
        }
        // Counted before the handle below exists. A shared_ptr runs its deleter even for a null
        // pointer, so the matching decrement comes when the last copy goes.
        ++entry->running;
    }
    // Counts this start down when its last worker ends, or at once when none started. Holds the
    // entry, not the registry, so it may end after either is gone from view.
    std::shared_ptr<void const> alive{nullptr, [entry](void const*) {
                                          {
                                              std::lock_guard running{entry->running_mutex};
                                              --entry->running;
                                          }
                                          entry->ended.notify_all();
                                      }};
    auto started = start_(script, std::move(alive));
    if (!started) {
        entry->failure = started.error();
        return started;
    }
    entry->failure.reset();
    entry->script = script;
    // Stored weakly, so the registry keeps no workers alive: once the last owner lets go, the next
    // call starts a new pool.
    entry->pool = *started;
    return started;
}

http::PacLoader loader(ScriptCache& cache, PoolRegistry& pools)
{
    // Both are captured by reference and must outlive the loader. The rule it returns uses
    // neither, as it holds the pool through its own shared pointer.
    return [&cache, &pools](std::string const& pac_url) -> zorv::Expected<http::ProxyDecider> {
        auto script = cache.resolve(pac_url);
        if (!script) return zorv::unexpected(std::move(script).error());
        // Trimmed as the cache trims its key, so spellings that differ only in outer white space
        // share one pool.
        auto pool = pools.pool_for(std::string{text::trim_white_space(pac_url)}, *script);
        if (!pool) return zorv::unexpected(std::move(pool).error());
        return http::ProxyDecider{[pool = *pool](std::string const& address) -> std::optional<std::string> {
            auto parsed = url::parse(address);
            if (!parsed) return std::nullopt;
            return proxy_for_url(*pool, *parsed);
        }};
    };
}

}  // namespace zorv_core::pac
