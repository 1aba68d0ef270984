/*
 * Adapts the manager to the host interface that the site task works against, then runs that task
 * for one download. The adapter keeps nothing but a share of the manager: its calls go straight to
 * the manager's parts, or build a short-lived context from them. The coroutine creates the
 * adapter, hands it over with the run, the record and the settings, and passes the task's result
 * on unchanged.
 */
#include "core/manager/site_road.hpp"

#include "core/base/local_names.hpp"
#include "core/manager/download_source.hpp"
#include "core/manager/manager_core.hpp"
#include "core/manager/tool_host.hpp"
#include "core/media/site_task.hpp"
#include "core/media/tools.hpp"
#include "core/pac/load.hpp"

#include <utility>

namespace zorv_core::manager {

namespace {

// The manager as the site task sees it.
class ManagerSiteHost final : public zorv_core::media::site_task::Host {
public:
    explicit ManagerSiteHost(std::shared_ptr<ManagerCore> manager) : manager_(std::move(manager)) {}

    std::filesystem::path data_dir() const override { return manager_->data_dir(); }
    credentials::CredentialStore* credentials() const override { return &manager_->credentials(); }
    engine::ProgressSink& progress_sink() override { return manager_->progress_sink(); }
    local_names::DownloadTargets const& targets() const override { return manager_->targets(); }

    std::optional<std::filesystem::path> claim_target(std::uint64_t id, std::filesystem::path const& folder,
                                                      std::string const& name, bool replace_existing) override
    {
        return manager_->downloads().claim_stream_target(id, folder, name, replace_existing);
    }

    bool set_file_name(std::uint64_t id, std::string name) override
    {
        return manager_->downloads().set_file_name(id, std::move(name));
    }

    zorv::Expected<std::shared_ptr<http::Client const>> http_client(settings::Settings const& settings) override
    {
        // The context lives for this one call and points into the manager, which `manager_` keeps
        // alive. The settings are the caller's, not those now in force in the manager.
        SourceContext const context{
            .clients = &manager_->clients(), .credentials = &manager_->credentials(), .pac = pac::loader()};
        return client_for(context, settings);
    }

    std::optional<std::filesystem::path> find_ytdlp(settings::Settings const& settings) override
    {
        // A fresh tool host per lookup, holding its own share of the manager, so it does not
        // depend on how long this adapter lives.
        return zorv_core::media::tools::ytdlp_for_site(tool_host(manager_), settings);
    }

private:
    std::shared_ptr<ManagerCore> manager_;
};

}  // namespace

rt::Task<engine::RunResult> run_site_download(std::shared_ptr<ManagerCore> manager, store::DownloadRecord record,
                                              settings::Settings settings, std::shared_ptr<engine::DownloadRun> run)
{
    // The adapter takes over the manager pointer: `manager` is empty after this line and must not
    // be used below.
    auto host = std::make_shared<ManagerSiteHost>(std::move(manager));
    co_return co_await zorv_core::media::site_task::run(std::move(host), std::move(run), std::move(record),
                                                        std::move(settings));
}

}  // namespace zorv_core::manager
