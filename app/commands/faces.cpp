/*
 * Answers for the service lock in two ways: the base class gives a default lock without any
 * service, and the derived class passes both questions to a service whose ownership it shares.
 */
#include "app/commands/faces.hpp"

#include "core/status/remote_status.hpp"
#include "core/status/status_poller.hpp"

#include <utility>

namespace zorv_lib::commands {

namespace status = zorv_core::status;

status::ServiceLock ServiceStatus::snapshot() const { return {}; }

// The call to snapshot is virtual, so a subclass that overrides snapshot alone changes this answer
// as well.
rt::Task<status::ServiceLock> ServiceStatus::check() const { co_return snapshot(); }

namespace {

class OpenedServiceStatus final : public ServiceStatus {
public:
    explicit OpenedServiceStatus(std::shared_ptr<status::Service> service) : service_{std::move(service)} {}
    status::ServiceLock snapshot() const override { return service_->snapshot(); }
    rt::Task<status::ServiceLock> check() const override { return status::check_once(service_); }

private:
    std::shared_ptr<status::Service> service_;
};

}  // namespace

std::shared_ptr<ServiceStatus const> service_status(std::shared_ptr<status::Service> service)
{
    return std::make_shared<OpenedServiceStatus>(std::move(service));
}

}  // namespace zorv_lib::commands
