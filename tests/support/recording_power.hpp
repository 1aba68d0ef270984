// Stand-ins for the power side effects of the done-actions and the scheduler, for tests of the
// code that calls them: each records what it was asked and can be told to fail with a given text.
// Safe to call from several threads; the records are read by the test afterwards.
#pragma once

#include "platform/keep_awake.hpp"
#include "platform/power.hpp"
#include "platform/wake_timer.hpp"

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace zorv::test {

// ---------------------------------------------------------------------------------------------
// Power-off, sleep and hibernate.

struct PowerCall {
    enum class Kind { shutdown, sleep, hibernate };
    Kind kind = Kind::shutdown;
    bool force = false;  // shutdown only

    bool operator==(PowerCall const&) const = default;
    friend std::ostream& operator<<(std::ostream& out, PowerCall const& call)
    {
        static constexpr char const* Names[] = {"shutdown", "sleep", "hibernate"};
        return out << Names[static_cast<int>(call.kind)] << (call.force ? " (force)" : "");
    }
};

class RecordingPowerActions final : public zorv_platform::PowerActions {
public:
    zorv::Expected<void> shutdown(bool force) override { return record({PowerCall::Kind::shutdown, force}); }
    zorv::Expected<void> suspend(bool hibernate) override
    {
        return record({hibernate ? PowerCall::Kind::hibernate : PowerCall::Kind::sleep, false});
    }

    // Every later call is recorded and fails with `error`; an empty text ends that.
    void fail_with(std::string error)
    {
        std::lock_guard lock{mutex_};
        failure_ = std::move(error);
    }

    std::vector<PowerCall> calls() const
    {
        std::lock_guard lock{mutex_};
        return calls_;
    }

private:
    zorv::Expected<void> record(PowerCall call)
    {
        std::lock_guard lock{mutex_};
        calls_.push_back(call);
        if (!failure_.empty()) {
            return zorv::unexpected(failure_);
        }
        return {};
    }

    mutable std::mutex mutex_;
    std::vector<PowerCall> calls_;
    std::string failure_;
};

// ---------------------------------------------------------------------------------------------
// The keep-awake lock.

class RecordingKeepAwake final : public zorv_platform::KeepAwake {
public:
    enum class Call { hold, release };

    zorv::Expected<void> hold() override
    {
        std::lock_guard lock{mutex_};
        calls_.push_back(Call::hold);
        if (held_) {
            return {};
        }
        if (!failure_.empty()) {
            return zorv::unexpected(failure_);
        }
        held_ = true;
        ++taken_;
        return {};
    }

    void release() override
    {
        std::lock_guard lock{mutex_};
        calls_.push_back(Call::release);
        held_ = false;
    }

    bool held() const override
    {
        std::lock_guard lock{mutex_};
        return held_;
    }

    // Every later `hold` that would take the lock fails with `error` (as with no logind); an
    // empty text ends that.
    void fail_with(std::string error)
    {
        std::lock_guard lock{mutex_};
        failure_ = std::move(error);
    }

    // Every call, in order, also those that changed nothing.
    std::vector<Call> calls() const
    {
        std::lock_guard lock{mutex_};
        return calls_;
    }
    // How often the lock was really taken.
    int times_taken() const
    {
        std::lock_guard lock{mutex_};
        return taken_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::string failure_;
    bool held_ = false;
    int taken_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The wake timer, with the system timer's rules: re-arming for the armed due time leaves it
// untouched, arming for another time cancels the old timer first, cancelling none does nothing.

struct WakeEvent {
    enum class Kind {
        armed,      // a timer was set for `due`
        cancelled,  // the timer armed for `due` was cancelled
        failed,     // arming for `due` failed
    };
    Kind kind = Kind::armed;
    zorv_platform::WakeTime due{};

    bool operator==(WakeEvent const&) const = default;
    friend std::ostream& operator<<(std::ostream& out, WakeEvent const& event)
    {
        static constexpr char const* Names[] = {"armed", "cancelled", "failed"};
        return out << Names[static_cast<int>(event.kind)] << " " << event.due.time_since_epoch().count() << " ms";
    }
};

class RecordingWakeTimer final : public zorv_platform::WakeTimer {
public:
    zorv::Expected<void> arm(zorv_platform::WakeTime due) override
    {
        std::lock_guard lock{mutex_};
        if (armed_) {
            if (*armed_ == due) {
                return {};
            }
            events_.push_back({WakeEvent::Kind::cancelled, *armed_});
            armed_.reset();
        }
        if (!failure_.empty()) {
            events_.push_back({WakeEvent::Kind::failed, due});
            return zorv::unexpected(failure_);
        }
        events_.push_back({WakeEvent::Kind::armed, due});
        armed_ = due;
        return {};
    }

    void cancel() override
    {
        std::lock_guard lock{mutex_};
        if (armed_) {
            events_.push_back({WakeEvent::Kind::cancelled, *armed_});
            armed_.reset();
        }
    }

    std::optional<zorv_platform::WakeTime> armed() const override
    {
        std::lock_guard lock{mutex_};
        return armed_;
    }

    // Every later arm fails with `error`, as without the privilege to wake the computer; an
    // empty text ends that.
    void fail_with(std::string error)
    {
        std::lock_guard lock{mutex_};
        failure_ = std::move(error);
    }

    std::vector<WakeEvent> events() const
    {
        std::lock_guard lock{mutex_};
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<WakeEvent> events_;
    std::optional<zorv_platform::WakeTime> armed_;
    std::string failure_;
};

}  // namespace zorv::test
