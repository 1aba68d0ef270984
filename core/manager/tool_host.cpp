/*
 * Lets the yt-dlp operations work through the manager without knowing its type. The host holds a
 * share of the manager plus the source and limits fixed when it was made. Settings, store, clock
 * and runtime are asked of the manager on each call, so a host that lives long sees later changes
 * of the settings.
 */
#include "core/manager/tool_host.hpp"

#include "core/manager/download_source.hpp"
#include "core/manager/manager_core.hpp"
#include "core/pac/load.hpp"
#include "core/store/store.hpp"

#include <algorithm>
#include <utility>

namespace zorv_core::manager {

namespace {

namespace tools = zorv_core::media::tools;

class ManagerToolHost final : public tools::ToolHost {
public:
    ManagerToolHost(std::shared_ptr<ManagerCore> manager, tools::YtdlpSource source, tools::ToolLimits limits)
        : manager_{std::move(manager)}, source_{std::move(source)}, limits_{limits}
    {
    }

    std::filesystem::path data_dir() const override { return manager_->data_dir(); }
    settings::Settings settings() const override { return manager_->settings(); }
    std::optional<std::string> kv_get(std::string const& key) override { return manager_->store().kv_get(key); }
    void kv_set(std::string const& key, std::string const& value) override { manager_->store().kv_set(key, value); }
    // Turns progress of a tool's download into a manager event. The name sent is always that of
    // yt-dlp, whatever called this; an unknown total is passed on as no value.
    void tool_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override
    {
        manager_->send(ManagerEvent::ToolProgress{
            .total = total, .tool = std::string{tools::YtdlpName}, .downloaded = downloaded});
    }
    zorv::Expected<std::shared_ptr<http::Client const>> http_client(settings::Settings const& settings) override
    {
        // Built anew for each call, with pointers that `manager_` keeps valid. The settings passed
        // in decide, and they may differ from what `settings()` returns.
        SourceContext const context{
            .clients = &manager_->clients(), .credentials = &manager_->credentials(), .pac = pac::loader()};
        return client_for(context, settings);
    }
    // A clock set before 1970 gives a negative time, which is raised to 0: -5000 becomes 0.
    std::int64_t unix_now_ms() const override { return std::max<std::int64_t>(manager_->clock().unix_ms(), 0); }
    rt::RuntimeHandle runtime() const override { return manager_->runtime(); }
    tools::YtdlpSource source() const override { return source_; }
    tools::ToolLimits limits() const override { return limits_; }

private:
    std::shared_ptr<ManagerCore> manager_;
    tools::YtdlpSource source_;
    tools::ToolLimits limits_;
};

}  // namespace

std::shared_ptr<tools::ToolHost> tool_host(std::shared_ptr<ManagerCore> manager, tools::YtdlpSource source,
                                           tools::ToolLimits limits)
{
    return std::make_shared<ManagerToolHost>(std::move(manager), std::move(source), limits);
}

}  // namespace zorv_core::manager
