// Where the addresses of the command line and of links go in the core: the one place that calls
// the manager's adding for them.
#pragma once

#include "app/shell/command_line.hpp"
#include "core/manager/manager.hpp"

#include <memory>

namespace zorv_lib::shell {

class ManagerAdds final : public OutsideAdds {
public:
    explicit ManagerAdds(std::shared_ptr<zorv_core::manager::Manager> manager) : manager_{std::move(manager)} {}

    zorv::Expected<void> add(zorv_core::adds::AddRequest request, bool direct, std::string_view source) override;
    zorv::Expected<void> start_main_queue() override;
    void report_error(std::string message) override;

private:
    std::shared_ptr<zorv_core::manager::Manager> manager_;
};

}  // namespace zorv_lib::shell
