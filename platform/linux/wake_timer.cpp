// The wake timer is a timerfd on CLOCK_REALTIME_ALARM: an alarm clock follows the wall clock
// (so a change of the system time moves it as it moves the schedule) and, unlike CLOCK_REALTIME,
// brings the computer out of suspend when it expires. The descriptor is kept only to hold the
// timer armed; it is never read.
#include "platform/wake_timer.hpp"

#include "platform/os_error.hpp"

#include <fmt/format.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace zorv_platform {
namespace {

class AlarmWakeTimer final : public WakeTimer {
public:
    AlarmWakeTimer() = default;
    AlarmWakeTimer(AlarmWakeTimer const&) = delete;
    AlarmWakeTimer& operator=(AlarmWakeTimer const&) = delete;
    ~AlarmWakeTimer() override { close_timer(); }

    zorv::Expected<void> arm(WakeTime due) override
    {
        std::lock_guard lock{mutex_};
        if (descriptor_ >= 0) {
            if (due == due_) {
                return {};
            }
            close_timer();
        }
        int const descriptor = ::timerfd_create(CLOCK_REALTIME_ALARM, TFD_CLOEXEC);
        if (descriptor < 0) {
            return zorv::unexpected(fmt::format("timerfd_create failed: {}", os_error_text(errno)));
        }
        auto const since_epoch = due.time_since_epoch();
        auto const seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
        itimerspec setting{};
        setting.it_value.tv_sec = static_cast<time_t>(seconds.count());
        setting.it_value.tv_nsec =
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
        if (::timerfd_settime(descriptor, TFD_TIMER_ABSTIME, &setting, nullptr) < 0) {
            int const error = errno;
            ::close(descriptor);
            return zorv::unexpected(fmt::format("timerfd_settime failed: {}", os_error_text(error)));
        }
        descriptor_ = descriptor;
        due_ = due;
        return {};
    }

    void cancel() override
    {
        std::lock_guard lock{mutex_};
        close_timer();
    }

    std::optional<WakeTime> armed() const override
    {
        std::lock_guard lock{mutex_};
        return descriptor_ >= 0 ? std::optional{due_} : std::nullopt;
    }

private:
    // Closing the last descriptor of a timerfd disarms the timer.
    void close_timer()
    {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
            descriptor_ = -1;
        }
    }

    mutable std::mutex mutex_;
    int descriptor_ = -1;
    WakeTime due_{};
};

}  // namespace

std::unique_ptr<WakeTimer> system_wake_timer() { return std::make_unique<AlarmWakeTimer>(); }

}  // namespace zorv_platform
