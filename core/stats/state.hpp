// The anonymous usage statistics of this install: a random install id, a few counters and what
// the reports have delivered, kept in "usage-stats.json" in the data folder.
//
//   auto stats = stats::Stats::open({.data_dir = dir, .enabled = settings.usage_stats,
//                                    .existing = store::has_existing_data(dir)});
//   stats->count_completed();                  // a download completed
//   stats->count(stats::classify_error(text, false));   // one failed
//   if (stats->set_enabled(true)) stats->wake();         // the settings switched them on
//
// The object is made once per manager and shared; every operation takes the state lock for its
// whole length, the file write included, so a change and its write are one step. It is the only
// lock held meanwhile. Nothing here talks to the network (core/reports sends the reports).
//
// A run with an opt-out reason (ZORV_SELFTEST or ZORV_NO_STATS in the environment) neither reads,
// creates nor deletes the state file and counts nothing; switching off still deletes.
#pragma once

#include "core/base/cancel.hpp"
#include "core/base/json_record.hpp"
#include "core/stats/system_facts.hpp"
#include "platform/files.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv_core::stats {

inline constexpr std::string_view StateFileName = "usage-stats.json";
inline constexpr std::string_view CrashesFolderName = "crashes";

// Where a state came from: a start on a data folder without earlier data, or one with it (or
// switching statistics on in the settings).
enum class Origin { fresh, existing };
constexpr std::array<std::string_view, 2> json_names(Origin) { return {"new", "existing"}; }

struct Counters {
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::map<std::string, std::uint64_t> errors{};  // error category -> failed downloads
    std::uint64_t browser_connects = 0;

    // Takes away what a delivered report carried; never below zero, and a category that reaches
    // zero is gone. Categories the live counters lack are passed over.
    void subtract(Counters const& sent);
    bool operator==(Counters const&) const = default;
};

constexpr auto json_record(json::Tag<Counters>)
{
    using C = Counters;
    return json::record<C>("Counters", json::field<&C::completed>("completed"), json::field<&C::failed>("failed"),
                           json::field<&C::errors>("errors"), json::field<&C::browser_connects>("browserConnects"));
}

struct StatsState {
    std::string id{};                       // the install id (see is_install_id)
    bool first_run_sent = false;            // a first-run or daily report was delivered
    std::optional<std::string> last_day{};  // local "%Y-%m-%d" of the last delivered one
    std::string lang{};                     // supported interface language, or empty
    std::optional<Origin> origin{};
    Counters counters{};
    bool operator==(StatsState const&) const = default;
};

constexpr auto json_record(json::Tag<StatsState>)
{
    using S = StatsState;
    return json::record<S>("StatsState", json::field<&S::id>("id"), json::field<&S::first_run_sent>("firstRunSent"),
                           json::field<&S::last_day>("lastDay"), json::field<&S::lang>("lang"),
                           json::field<&S::origin>("origin"), json::field<&S::counters>("counters"));
}

// Reads one environment variable; none when it is not set.
using Environment = std::function<std::optional<std::string>(char const* name)>;
Environment process_environment();

// Why this run must neither collect nor send anything: "ZORV_SELFTEST is set" (any value, the
// empty one too) or "ZORV_NO_STATS is set" (its value, trimmed and lower-cased, is "true" or "1").
std::optional<std::string> opt_out_reason(Environment const& environment = process_environment());

// A random version-4 UUID in lower case.
std::string new_install_id();
// The id made from 16 random bytes (the version and variant bits are set here).
std::string install_id_from(std::span<unsigned char const, 16> bytes);
// Whether `id` has the form new_install_id gives: lower-case hex, 8-4-4-4-12, version 4, variant 10.
bool is_install_id(std::string_view id);

// The file's text: two-space indentation, no line break at the end.
std::string state_text(StatsState const& state);
// A state from its text; none when it breaks a reading rule or its id is not an install id.
std::optional<StatsState> parse_state(std::string_view text);
// The state in `file`; none when it is missing or unusable (nothing is logged).
std::optional<StatsState> load_state(std::filesystem::path const& file);
// Writes through "usage-stats.json.tmp" and a rename; a failure is logged at debug level, the
// temporary file removed, and the caller learns nothing of it. A new state, a language and a
// delivered report's bookkeeping are saved this way, flushed to disk (`Durability::power_loss`).
void save_state(std::filesystem::path const& file, StatsState const& state,
                zorv_platform::Durability durability = zorv_platform::Durability::power_loss);

struct StatsOptions {
    std::filesystem::path data_dir{};
    bool enabled = true;    // the setting usageStats
    bool existing = false;  // the data folder held data of an earlier run before this start
    // Read once here; tests pass their own.
    std::optional<std::string> opt_out = opt_out_reason();
    std::optional<SystemFacts> facts = system_facts();
    // Where reports go; empty: nowhere.
    std::string endpoint{};
};

class Stats {
public:
    // Starts statistics for the run; never fails. With statistics on, the state is loaded, or a
    // new one is made and saved when the file is missing or unusable. With them off, a leftover
    // state file and the pending crash reports are deleted.
    static std::shared_ptr<Stats> open(StatsOptions options);

    // On: makes a new state unless one exists or the run is opted out; true only when it made
    // one (the caller then wakes the report loop). Off: drops the state and deletes the file and
    // the pending crash reports, whatever the opt-out; gives false.
    bool set_enabled(bool on);
    // Records the interface language in use. A supported code also becomes the state's `lang`
    // (saved when it changed). True when the language in use changed: the first one, or a text
    // that differs from the last by its bytes.
    bool set_language(std::string_view code);
    // One failed download under `category`.
    void count(std::string_view category);
    // `count` downloads completed, saved once.
    void count_completed(std::uint64_t count = 1);
    void count_browser_connect();
    // After a delivered first-run or daily report built from `sent`: marks it delivered on `day`
    // and, for a daily one, subtracts its counters. Nothing when the state is gone or has another
    // id now (switched off, or off and on again, while the report was on its way).
    void mark_sent(std::string const& day, StatsState const& sent, bool daily);

    bool has_state() const;
    std::optional<StatsState> snapshot() const;
    std::optional<std::string> const& opt_out() const { return opt_out_; }
    std::optional<SystemFacts> facts() const;
    std::string endpoint() const;
    void set_endpoint(std::string endpoint);
    // The interface language last applied, as given (it may be unsupported).
    std::string ui_language() const;

    // The wake-up signal of the daily report loop, one stored permit: `wake` ends the wait in
    // progress at once; a wake given while nobody waits is kept for the next wait (or taken by
    // `take_wake`).
    void wake();
    bool take_wake();
    // A wait is about to start: `wake` cancels `token` until `end_wait`. False, and the kept
    // permit taken, when a wake came in the meantime: there is nothing to wait for.
    bool begin_wait(rt::CancelToken token);
    void end_wait();
    // True for the first caller only: the report loops start once per process.
    bool claim_loops() { return !loops_started_.exchange(true); }

    std::filesystem::path const& state_file() const { return state_file_; }
    std::filesystem::path const& crashes_folder() const { return crashes_folder_; }

    explicit Stats(StatsOptions const& options);

private:
    bool create_locked(bool existing);
    // Saves the state after a count. The counts change with every finished download, and a sync
    // or a new file each time would cost more than a small download itself, so they are saved as
    // `Durability::crash`: the file is written over in place when the count only lengthened its
    // text, which is the rule, and replaced unsynced otherwise. A power cut may lose the latest
    // counts, or leave a file that is then unusable and replaced by a new state.
    void save_counts_locked();

    std::filesystem::path state_file_;
    std::filesystem::path crashes_folder_;
    mutable std::mutex mutex_;  // guards state_
    std::optional<StatsState> state_;
    mutable std::mutex facts_mutex_;  // guards facts_, endpoint_ and ui_language_
    std::optional<SystemFacts> facts_;
    std::string endpoint_;
    std::optional<std::string> ui_language_;
    std::mutex wake_mutex_;
    bool woken_ = false;                     // by wake_mutex_
    std::optional<rt::CancelToken> waiter_;  // by wake_mutex_
    std::optional<std::string> opt_out_;
    std::atomic<bool> loops_started_{false};
};

}  // namespace zorv_core::stats
