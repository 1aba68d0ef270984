// Power requests through systemctl. `systemctl poweroff` honours the inhibitor locks of other
// programs unless told not to check them; `--force` is never used, since it skips the orderly
// stop of services and can lose other programs' data.
#include "platform/power.hpp"

#include "platform/log.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>
#include <utility>
#include <vector>

namespace zorv_platform {
namespace {

auto const& power_log() { return zorv::log::logger<"zorv_platform::power">(); }

// Returns a view into the caller's text, so it is valid only as long as that text is. For " ab\n"
// the first kept index is 1 and the last is 2, giving a length of 2 - 1 + 1 = 2.
std::string_view trimmed(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Selects the error text run() returns once systemctl has started but not succeeded.
enum class Refusal {
    exit_code,   // "systemctl exited with {code}"
    no_suspend,  // "the system refused to suspend"
};

class SystemctlPowerActions final : public PowerActions {
public:
    explicit SystemctlPowerActions(PowerOptions options) : options_{std::move(options)} {}

    zorv::Expected<void> shutdown(bool force) override
    {
        std::vector<std::string> arguments{"poweroff"};
        if (force) {
            arguments.emplace_back("--check-inhibitors=no");
        }
        return run(std::move(arguments), Refusal::exit_code);
    }

    zorv::Expected<void> suspend(bool hibernate) override
    {
        return run({hibernate ? "hibernate" : "suspend"}, Refusal::no_suspend);
    }

private:
    // Blocks the calling thread until systemctl ends or the limit passes and it is killed.
    zorv::Expected<void> run(std::vector<std::string> arguments, Refusal refusal) const
    {
        process::Options child;
        child.argv.push_back(options_.systemctl);
        // Copied, not moved: the log lines below still join the arguments.
        child.argv.insert(child.argv.end(), arguments.begin(), arguments.end());
        power_log()->info("running systemctl {}", fmt::join(arguments, " "));
        auto const outcome = process::run_blocking(std::move(child), options_.limit);
        if (!outcome) {
            // A failure to start or wait keeps its own text, whatever the refusal.
            return zorv::unexpected(outcome.error());
        }
        // Both checks are needed: a child may exit with 0 just as the limit expires.
        if (outcome->status.success() && !outcome->timed_out) {
            return {};
        }
        // What systemctl wrote to its error stream goes to the log only; the caller gets one of
        // the fixed texts below.
        if (auto const said = trimmed(outcome->err); !said.empty()) {
            power_log()->warn("systemctl {} failed: {}", fmt::join(arguments, " "), said);
        }
        // Tested first, so a timeout, an exit code and a signal all read the same for suspend and
        // hibernate.
        if (refusal == Refusal::no_suspend) {
            return zorv::unexpected(std::string{"the system refused to suspend"});
        }
        // Must precede the status checks: a child killed at the limit would otherwise be reported
        // as ended by signal 9.
        if (outcome->timed_out) {
            return zorv::unexpected(std::string{"systemctl did not finish in time"});
        }
        if (outcome->status.code) {
            return zorv::unexpected(fmt::format("systemctl exited with {}", *outcome->status.code));
        }
        // Signal 0 appears when the status was lost and holds neither code nor signal.
        return zorv::unexpected(fmt::format("systemctl was ended by signal {}", outcome->status.signal.value_or(0)));
    }

    PowerOptions options_;
};

}  // namespace

std::unique_ptr<PowerActions> system_power_actions(PowerOptions options)
{
    return std::make_unique<SystemctlPowerActions>(std::move(options));
}

}  // namespace zorv_platform
