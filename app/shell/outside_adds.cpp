/*
 * Passes additions from outside the program to the download manager. A direct request becomes a
 * download at once, while the others go through the intake's path for outside sources; both use
 * the same site test. Failures come back as the error text, and report_error shows a message as a
 * toast through the event sink.
 */
#include "app/shell/outside_adds.hpp"

#include "core/adds/add.hpp"
#include "core/adds/intake.hpp"
#include "core/adds/pending.hpp"
#include "core/base/json_record.hpp"
#include "core/manager/events.hpp"
#include "core/manager/runs.hpp"
#include "core/queues/queue_control.hpp"
#include "platform/log.hpp"

namespace zorv_lib::shell {
namespace {

namespace adds = zorv_core::adds;
using zorv_core::manager::ManagerEvent;

}  // namespace

zorv::Expected<void> ManagerAdds::add(zorv_core::adds::AddRequest request, bool direct, std::string_view source)
{
    // A direct address keeps the start the command line chose for it (none when it was queued).
    if (direct) {
        auto added = intake_->add_download(std::move(request), is_site_url_);
        if (!added) return zorv::unexpected(std::move(added).error());
        return {};
    }
    // A source name that PendingSource does not know is treated as cli rather than refused.
    auto const from = zorv_core::json::from_name<adds::PendingSource>(source).value_or(adds::PendingSource::cli);
    auto outcome = intake_->add_from_outside(std::move(request), from, std::nullopt, false, is_site_url_);
    if (!outcome) return zorv::unexpected(std::move(outcome).error());
    return {};
}

zorv::Expected<void> ManagerAdds::start_main_queue()
{
    // Tested before the start, so a paused manager refuses with the core's own text and the queue
    // is not touched.
    if (runs_.paused()) return zorv::unexpected(std::string{zorv_core::queues::PausedRefusal});
    queues_->start("main");
    return {};
}

void ManagerAdds::report_error(std::string message)
{
    events_->send(ManagerEvent::Toast{.message = std::move(message), .level = "error"});
}

}  // namespace zorv_lib::shell
