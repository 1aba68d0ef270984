#include "app/shell/outside_adds.hpp"

#include "core/adds/add.hpp"
#include "core/adds/pending.hpp"
#include "core/manager/queue_control.hpp"

namespace zorv_lib::shell {
namespace {

using zorv_core::manager::ManagerEvent;

std::optional<zorv_core::adds::PendingSource> source_named(std::string_view source)
{
    return zorv_core::json::from_name<zorv_core::adds::PendingSource>(source);
}

}  // namespace

zorv::Expected<void> ManagerAdds::add(zorv_core::adds::AddRequest request, bool direct, std::string_view source)
{
    // The file-information window asks first, unless the user turned it off or the start asked
    // for no window.
    if (!direct && manager_->settings().show_file_info_dialog) {
        auto const from = source_named(source).value_or(zorv_core::adds::PendingSource::cli);
        auto pending = zorv_core::adds::new_pending_from_url(*manager_, request.url, request.referer, std::nullopt,
                                                             std::nullopt, from);
        if (!pending) return zorv::unexpected(pending.error());
        return {};
    }
    auto added = zorv_core::adds::add_download(*manager_, std::move(request));
    if (!added) return zorv::unexpected(added.error());
    return {};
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
