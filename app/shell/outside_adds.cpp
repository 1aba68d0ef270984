#include "app/shell/outside_adds.hpp"

#include "core/base/filename.hpp"
#include "core/manager/queue_control.hpp"
#include "platform/log.hpp"

#include <filesystem>

namespace zorv_lib::shell {
namespace {

namespace store = zorv_core::store;
using zorv_core::manager::ManagerEvent;

bool given(std::optional<std::string> const& text) { return text && !text->empty(); }

// The plain add of an address from outside the program, used until the core's own add path
// (probing, duplicates, the pending-addition window) is there to call instead: the record as
// the request and the settings give it, stored, then queued or started.
zorv::Expected<void> add_plainly(zorv_core::manager::Manager& manager, zorv_core::adds::AddRequest const& request)
{
    if (manager.paused()) return zorv::unexpected(std::string{zorv_core::queues::PausedRefusal});
    auto const settings = manager.settings();
    store::DownloadRecord record;
    record.url = request.url;
    record.name_locked = given(request.file_name);
    record.file_name = record.name_locked ? *request.file_name : zorv_core::filename::name_from_url(request.url);
    auto extension = std::filesystem::path{record.file_name}.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::vector<std::string> addresses{request.url};
    if (given(request.referer)) addresses.push_back(*request.referer);
    auto const& category = settings.category_for(extension, addresses);
    record.category = category.id;
    if (given(request.save_dir)) {
        record.save_dir = *request.save_dir;
    } else {
        record.save_dir = settings.use_category_folders ? category.save_dir : settings.default_save_dir;
    }
    record.referer = request.referer;
    record.max_connections = settings.max_connections;
    record.added_at = manager.clocks().unix_ms();
    record.status = store::DownloadStatus::stopped;
    record.id = manager.with_state([](zorv_core::manager::Manager::State& state) { return state.next_id++; });
    manager.store().save_download(record);
    auto const id = record.id;
    manager.insert(std::move(record));
    manager.with_state([id](zorv_core::manager::Manager::State& state) { state.changed.insert(id); });
    if (request.queue_id) {
        if (auto* queues = manager.queues()) queues->set_queue({id}, request.queue_id);
    }
    if (request.start_now) manager.start({id});
    return {};
}

}  // namespace

zorv::Expected<void> ManagerAdds::add(zorv_core::adds::AddRequest request, bool, std::string_view)
{
    // Without the pending-addition window every address is added as a direct one.
    return add_plainly(*manager_, request);
}

zorv::Expected<void> ManagerAdds::start_main_queue()
{
    auto* queues = manager_->queues();
    if (queues == nullptr) return zorv::unexpected(std::string{"no such queue"});
    if (manager_->paused()) return zorv::unexpected(std::string{zorv_core::queues::PausedRefusal});
    queues->start("main");
    return {};
}

void ManagerAdds::report_error(std::string message)
{
    manager_->send(ManagerEvent::Toast{.message = std::move(message), .level = "error"});
}

}  // namespace zorv_lib::shell
