/*
 * Decides at start whether a remote status document is watched. The build setting is parsed and
 * its address checked; a usable address goes to the poller together with the service. Without one,
 * the stored status, the state in memory and a lock still in force are cleared instead.
 */
#include "app/shell/service_status.hpp"

#include "core/base/json_value.hpp"
#include "core/base/text.hpp"
#include "core/status/remote_status.hpp"
#include "core/status/status_poller.hpp"
#include "core/store/faces.hpp"
#include "platform/log.hpp"

namespace zorv_lib::service {
namespace {

namespace status = zorv_core::status;

auto const& service_status_log() { return zorv::log::logger<"zorv_lib::service">(); }

}  // namespace

std::optional<std::string> status_url(std::string_view setting)
{
    // Broken JSON, a value that is not an object, and a `url` that is absent or not text end
    // quietly in none; only an address that fails the check below is logged.
    auto const parsed = zorv_core::json::parse(setting);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto const found = parsed->find("url");
    if (found == parsed->end() || !found->is_string()) return std::nullopt;
    // A blank address is how a build leaves the feature off.
    if (zorv_core::text::trim_white_space(found->get_ref<std::string const&>()).empty()) return std::nullopt;
    auto checked = status::check_status_url(found->get<std::string>(), false);
    if (!checked) {
        service_status_log()->error("remote-status.json: {}", checked.error());
        return std::nullopt;
    }
    return std::move(*checked);
}

void switch_off(status::Service& service)
{
    auto& store = service.texts();
    // No entry, an empty one and "{}" all count as no status already, so the store is written only
    // to replace something else.
    if (auto const stored = store.kv_get(status::StatusKey); stored && !stored->empty() && *stored != "{}") {
        (void)store.kv_set(status::StatusKey, "{}");
    }
    service.state().reset();
    if (service.snapshot().locked) service.unlock();
}

void start_status_watch(std::shared_ptr<status::Service> const& service, std::string_view setting)
{
    if (auto url = status_url(setting)) {
        status::spawn_poller(service, std::move(*url));
        return;
    }
    service_status_log()->info("remote status: no status URL in this build; switch off");
    switch_off(*service);
}

}  // namespace zorv_lib::service
