#include "app/shell/service_status.hpp"

#include "core/base/json.hpp"
#include "core/base/url.hpp"
#include "core/base/util.hpp"
#include "core/manager/manager.hpp"
#include "platform/log.hpp"

namespace zorv_lib::service {
namespace {

auto const& log()
{
    static auto const instance = zorv::log::target("zorv_lib::service");
    return instance;
}

constexpr std::string_view StoreKey = "remote_status";

}  // namespace

zorv::Expected<void> check_status_url(std::string_view url, bool allow_loopback_http)
{
    auto const parsed = zorv_core::url::parse(url);
    if (!parsed) return zorv::unexpected("invalid status URL: " + parsed.error());
    auto const scheme = parsed->scheme();
    if (scheme == "https") return {};
    if (scheme != "http") return zorv::unexpected("unsupported status URL scheme " + std::string{scheme} + "://");
    auto const host = parsed->hostname();
    if (allow_loopback_http && (host == "127.0.0.1" || host == "localhost")) return {};
    return zorv::unexpected(
        std::string{"the status URL must use https:// (http:// only for 127.0.0.1 / localhost in tests)"});
}

std::optional<std::string> status_url(std::string_view setting)
{
    auto const parsed = zorv_core::json::parse(setting);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto const found = parsed->find("url");
    if (found == parsed->end() || !found->is_string()) return std::nullopt;
    auto const url = std::string{zorv_core::util::trim_spaces(found->get<std::string>())};
    if (url.empty()) return std::nullopt;
    if (auto checked = check_status_url(url, false); !checked) {
        log()->error("remote-status.json: {}", checked.error());
        return std::nullopt;
    }
    return url;
}

void switch_off(zorv_core::manager::Manager& manager)
{
    if (auto const stored = manager.store().kv_get(StoreKey); stored && !stored->empty() && *stored != "{}") {
        (void)manager.store().kv_set(StoreKey, "{}");
    }
    if (manager.paused()) {
        log()->info("remote status: unlocking");
        manager.set_paused(false);
        auto lock = zorv_core::json::Value::object();
        lock["locked"] = false;
        manager.send(zorv_core::manager::ManagerEvent::ServiceLockChanged{.lock = lock});
        manager.resume_all();
    }
}

void start_status_watch(std::shared_ptr<zorv_core::manager::Manager> const& manager, std::string_view setting)
{
    if (auto const url = status_url(setting)) {
        // The poller of the status document is not in this build: the address is known but not
        // read, and a lock of an earlier run stays until a build that polls judges it.
        log()->warn("remote status: {} is not polled by this build", *url);
        return;
    }
    log()->info("remote status: no status URL in this build; switch off");
    switch_off(*manager);
}

}  // namespace zorv_lib::service
