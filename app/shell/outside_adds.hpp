// Where the addresses of the command line and of links go in the core: the one place that calls
// the manager's adding for them.
#pragma once

#include "app/shell/command_line.hpp"
#include "core/adds/requests.hpp"

#include <memory>

namespace zorv_core::adds {
class Intake;
}
namespace zorv_core::manager {
class EventSink;
class RunControl;
}  // namespace zorv_core::manager
namespace zorv_core::queues {
class Queues;
}

namespace zorv_lib::shell {

class ManagerAdds final : public OutsideAdds {
public:
    // `is_site_url` makes a video-site page a download of kind `site`; empty: no page is one.
    // The errors go to `events`, which shares the manager's ownership and so keeps what the intake
    // and the queues use alive.
    ManagerAdds(std::shared_ptr<zorv_core::adds::Intake> intake, std::shared_ptr<zorv_core::queues::Queues> queues,
                std::shared_ptr<zorv_core::manager::EventSink const> events, zorv_core::manager::RunControl const& runs,
                zorv_core::adds::SiteTest is_site_url)
        : intake_{std::move(intake)},
          queues_{std::move(queues)},
          events_{std::move(events)},
          runs_{runs},
          is_site_url_{std::move(is_site_url)}
    {
    }

    zorv::Expected<void> add(zorv_core::adds::AddRequest request, bool direct, std::string_view source) override;
    zorv::Expected<void> start_main_queue() override;
    void report_error(std::string message) override;

private:
    std::shared_ptr<zorv_core::adds::Intake> intake_;
    std::shared_ptr<zorv_core::queues::Queues> queues_;
    std::shared_ptr<zorv_core::manager::EventSink const> events_;
    zorv_core::manager::RunControl const& runs_;  // lives as long as `events_` does
    zorv_core::adds::SiteTest is_site_url_;
};

}  // namespace zorv_lib::shell
