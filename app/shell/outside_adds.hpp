// Where the addresses of the command line and of links go in the core: the one place that calls
// the manager's adding for them.
#pragma once

#include "app/shell/command_line.hpp"
#include "core/adds/requests.hpp"

#include <memory>

namespace zorv_core::manager {
class Manager;
}

namespace zorv_lib::shell {

class ManagerAdds final : public OutsideAdds {
public:
    // `is_site_url` makes a video-site page a download of kind `site`; empty: no page is one.
    ManagerAdds(std::shared_ptr<zorv_core::manager::Manager> manager, zorv_core::adds::SiteTest is_site_url)
        : manager_{std::move(manager)}, is_site_url_{std::move(is_site_url)}
    {
    }

    zorv::Expected<void> add(zorv_core::adds::AddRequest request, bool direct, std::string_view source) override;
    zorv::Expected<void> start_main_queue() override;
    void report_error(std::string message) override;

private:
    std::shared_ptr<zorv_core::manager::Manager> manager_;
    zorv_core::adds::SiteTest is_site_url_;
};

}  // namespace zorv_lib::shell
