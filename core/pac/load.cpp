#include "core/pac/load.hpp"

#include "core/base/url.hpp"
#include "core/base/util.hpp"
#include "core/pac/pool.hpp"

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
    std::string_view const address = util::trim_white_space(pac_url);
    if (address.empty()) return zorv::unexpected(std::string{"no PAC URL configured"});
    {
        auto const now = now_();
        std::lock_guard lock{mutex_};
        if (auto found = entries_.find(address); found != entries_.end()) {
            // A clock reading before the store counts as no time passed.
            auto const age = now > found->second.fetched_at ? now - found->second.fetched_at : Clock::duration{};
            if (age < ScriptLifetime) return found->second.script;
        }
    }
    auto loaded = fetch_script(address, options_);
    if (!loaded) return loaded;
    auto const now = now_();
    std::lock_guard lock{mutex_};
    if (entries_.size() > MaxCachedScripts) entries_.clear();
    entries_.insert_or_assign(std::string{address}, Entry{now, *loaded});
    return loaded;
}

zorv::Expected<std::string> resolve_proxy(std::string_view pac_url) { return ScriptCache::shared().resolve(pac_url); }

zorv::Expected<std::string> fetch_script(std::string_view address, FetchOptions const& options)
{
    std::string const lower = util::ascii_lower(address);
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
        bytes.resize(static_cast<std::size_t>(file.gcount()));
    }
    if (!file && !file.eof()) {
        int const code = errno != 0 ? errno : EIO;
        return zorv::unexpected(
            fmt::format("cannot read PAC file {}: {}", path, std::generic_category().message(code)));
    }
    return decode_script_text(bytes);
}

http::PacLoader loader(ScriptCache& cache)
{
    return [&cache](std::string const& pac_url) -> zorv::Expected<http::ProxyDecider> {
        auto script = cache.resolve(pac_url);
        if (!script) return zorv::unexpected(std::move(script).error());
        auto pool = start_workers(*script);
        if (!pool) return zorv::unexpected(std::move(pool).error());
        return http::ProxyDecider{[pool = *pool](std::string const& address) -> std::optional<std::string> {
            auto parsed = url::parse(address);
            if (!parsed) return std::nullopt;
            return proxy_for_url(*pool, *parsed);
        }};
    };
}

}  // namespace zorv_core::pac
