#include "core/manager/tool_host.hpp"

#include "core/manager/download_source.hpp"
#include "core/manager/parts.hpp"
#include "core/manager/session.hpp"
#include "core/pac/load.hpp"
#include "core/store/store.hpp"

#include <algorithm>
#include <utility>

namespace zorv_core::manager {

namespace {

namespace tools = zorv_core::media::tools;

class ManagerToolHost final : public tools::ToolHost {
public:
    ManagerToolHost(std::shared_ptr<Session> session, tools::YtdlpSource source, tools::ToolLimits limits)
        : session_{std::move(session)}, source_{std::move(source)}, limits_{limits}
    {
    }

    std::filesystem::path data_dir() const override { return session_->parts().data_dir(); }
    settings::Settings settings() const override { return session_->settings(); }
    std::optional<std::string> kv_get(std::string const& key) override { return session_->store().kv_get(key); }
    void kv_set(std::string const& key, std::string const& value) override { session_->store().kv_set(key, value); }
    void tool_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override
    {
        session_->send(ManagerEvent::ToolProgress{
            .total = total, .tool = std::string{tools::YtdlpName}, .downloaded = downloaded});
    }
    zorv::Expected<std::shared_ptr<http::Client const>> http_client(settings::Settings const& settings) override
    {
        SourceContext const context{.clients = &session_->parts().clients(),
                                    .credentials = session_->parts().credentials(),
                                    .pac = pac::loader()};
        return client_for(context, settings);
    }
    std::int64_t unix_now_ms() const override { return std::max<std::int64_t>(session_->clock().unix_ms(), 0); }
    rt::RuntimeHandle runtime() const override { return session_->runtime(); }
    tools::YtdlpSource source() const override { return source_; }
    tools::ToolLimits limits() const override { return limits_; }

private:
    std::shared_ptr<Session> session_;
    tools::YtdlpSource source_;
    tools::ToolLimits limits_;
};

}  // namespace

std::shared_ptr<tools::ToolHost> tool_host(std::shared_ptr<Session> session, tools::YtdlpSource source,
                                           tools::ToolLimits limits)
{
    return std::make_shared<ManagerToolHost>(std::move(session), std::move(source), limits);
}

}  // namespace zorv_core::manager
