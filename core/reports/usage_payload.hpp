// One anonymous usage report: the install id, the program's version, the facts about the
// computer, the interface language and, in the daily report only, the counters with their error
// categories. Never an address, a file name or any other text of the user's.
#pragma once

#include "core/reports/crash.hpp"
#include "core/stats/state.hpp"
#include "core/stats/system_facts.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::stats {

enum class StatsEvent { first_run, daily, uninstall, crash, alive };
constexpr std::array<std::string_view, 5> json_names(StatsEvent)
{
    return {"first_run", "daily", "uninstall", "crash", "alive"};
}
// The names log lines use: FirstRun, Daily, Uninstall, Crash, Alive.
std::string_view log_name(StatsEvent event);

struct DownloadTotals {
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    bool operator==(DownloadTotals const&) const = default;
};

// Absent members are left out of the JSON, never written as null.
struct UsagePayload {
    std::uint8_t v = 1;
    std::string id{};
    StatsEvent event = StatsEvent::alive;
    std::optional<std::string> origin{};  // "new" or "existing"; first_run only
    std::string app{};
    std::string os{};
    std::string os_version{};
    std::optional<std::string> os_release{};
    std::optional<std::string> os_edition{};
    std::string arch{};
    std::string lang{};
    std::optional<bool> browser_integration{};                     // daily only
    std::optional<DownloadTotals> downloads{};                     // daily only
    std::optional<std::map<std::string, std::uint64_t>> errors{};  // daily only, when not empty
    std::optional<crash::Crash> crash{};                           // crash only
    bool operator==(UsagePayload const&) const = default;
};

// The daily report's error counts: known categories only, no zeros, each cut to MaxErrorCount,
// at most MaxErrorEntries in ascending key order.
inline constexpr std::uint64_t MaxErrorCount = 100'000;
inline constexpr std::size_t MaxErrorEntries = 20;

// A payload from a copy of the state; `lang` that is not a supported code becomes "en".
UsagePayload build_payload(StatsState const& snapshot, StatsEvent event, std::string version, SystemFacts const& facts,
                           std::string_view lang);

// Compact JSON in member order.
std::string to_json(UsagePayload const& payload);

}  // namespace zorv_core::stats
