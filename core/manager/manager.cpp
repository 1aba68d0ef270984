/*
 * Forwards to the shared core; `load` passes on the core's error or wraps the opened core.
 */
#include "core/manager/manager.hpp"

#include "core/manager/manager_core.hpp"

#include <utility>

namespace zorv_core::manager {

// `faces_` reads `core_` because the parameter is already moved from, so `core_` must stay
// declared first.
Manager::Manager(std::shared_ptr<ManagerCore> core) : core_{std::move(core)}, faces_{faces_of(core_)} {}

rt::Task<zorv::Expected<Manager>> Manager::load(ManagerOptions options)
{
    auto core = co_await ManagerCore::load(std::move(options));
    if (!core) co_return zorv::unexpected(std::move(core.error()));
    co_return Manager{std::move(*core)};
}

void Manager::start_ticks() const { core_->start_ticks(); }

std::optional<EventReceiver> Manager::take_events() const { return core_->take_events(); }

}  // namespace zorv_core::manager
