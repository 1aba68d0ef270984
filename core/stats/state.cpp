/*
 * Keeps the usage counters and install id in memory and mirrors them to a small JSON file, which
 * is read when the service opens. An empty `state_` means that nothing is collected, so the
 * counting methods return at once; this covers both switched-off and opted-out runs. A report is
 * built from a snapshot, and mark_sent later subtracts that same snapshot, so counts made in
 * between survive. The state, the facts with endpoint and language, and the wake signal each have
 * their own mutex, and no method here holds two of them together.
 */
#include "core/stats/state.hpp"

#include "core/base/json_codecs.hpp"
#include "core/base/text.hpp"
#include "core/settings/settings_service.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace zorv_core::stats {

namespace fs = std::filesystem;

namespace {

spdlog::logger& state_log() { return *zorv::log::logger<"zorv_core::stats">(); }

// Deletes the folder of pending crash reports with everything in it.
void delete_crash_reports(fs::path const& folder)
{
    std::error_code ec;
    auto const removed = fs::remove_all(folder, ec);
    // On an error remove_all returns the largest possible count, so `ec` must be checked before
    // `removed` means anything.
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory) {
            state_log().warn("usage statistics: cannot delete {}: {}", folder.string(), ec.message());
        }
        return;
    }
    if (removed > 0) state_log().info("usage statistics off: pending crash reports deleted");
}

}  // namespace

// ---- Counters ----------------------------------------------------------------------------------

void Counters::subtract(Counters const& sent)
{
    // The values are unsigned, so a plain 3 - 5 would wrap to a huge number; here it gives 0.
    auto const minus = [](std::uint64_t live, std::uint64_t gone) { return live > gone ? live - gone : 0; };
    completed = minus(completed, sent.completed);
    failed = minus(failed, sent.failed);
    browser_connects = minus(browser_connects, sent.browser_connects);
    for (auto const& [category, count] : sent.errors) {
        if (auto const it = errors.find(category); it != errors.end()) it->second = minus(it->second, count);
    }
    std::erase_if(errors, [](auto const& entry) { return entry.second == 0; });
}

// ---- The environment and the install id ----------------------------------------------------------

Environment process_environment()
{
    return [](char const* name) -> std::optional<std::string> {
        char const* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
        if (!value) return std::nullopt;
        return std::string{value};
    };
}

std::optional<std::string> opt_out_reason(Environment const& environment)
{
    // Only the presence of this variable counts, while the next one needs a matching value: " TRUE
    // " opts out, "0" or "yes" does not.
    if (environment("ZORV_SELFTEST")) return "ZORV_SELFTEST is set";
    if (auto const value = environment("ZORV_NO_STATS")) {
        auto const word = text::ascii_lower(text::trim_white_space(*value));
        if (word == "true" || word == "1") return "ZORV_NO_STATS is set";
    }
    return std::nullopt;
}

std::string install_id_from(std::span<unsigned char const, 16> bytes)
{
    std::array<unsigned char, 16> b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    // The high four bits become the version: AB turns into 4B. Below, the top two bits of byte 8
    // become 10, so FF turns into BF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char Hex[] = "0123456789abcdef";
    std::string id;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and
        // 23, where is_install_id looks for them.
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += Hex[b[i] >> 4];
        id += Hex[b[i] & 0x0F];
    }
    return id;
}

std::string new_install_id()
{
    // The system's generator never fails quietly (the process ends instead), so unlike on
    // systems whose generator can refuse, an install id can always be made.
    std::array<unsigned char, 16> bytes{};
    zorv_platform::fill_random(bytes);
    return install_id_from(bytes);
}

bool is_install_id(std::string_view id)
{
    // The length is checked first because the fixed positions read at the end need all 36
    // characters.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char const c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Position 14 is the first digit of byte 6 (the version) and 19 the first of byte 8, whose top
    // bits 10 allow only 8, 9, a or b.
    return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

// ---- The file --------------------------------------------------------------------------------------

std::string state_text(StatsState const& state) { return json::to_pretty_text(state, "  "); }

std::optional<StatsState> parse_state(std::string_view text)
{
    auto parsed = json::from_text<StatsState>(text);
    if (!parsed || !is_install_id(parsed->id)) return std::nullopt;
    return std::move(*parsed);
}

std::optional<StatsState> load_state(fs::path const& file)
{
    std::ifstream in{file, std::ios::binary};
    if (!in) return std::nullopt;
    std::string const text{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    if (in.bad()) return std::nullopt;
    return parse_state(text);
}

void save_state(fs::path const& file, StatsState const& state, zorv_platform::Durability durability)
{
    // The file system's own atomic write: it may wait on the disk, so it says so on the window
    // thread's guard, and a reader never sees half a file.
    if (auto written =
            zorv_platform::write_file_atomically(file, state_text(state), zorv_platform::DefaultFileMode, durability);
        !written) {
        // The state in memory stays as it is. Each save writes the whole state, so the next one
        // that succeeds makes up for this failure.
        state_log().debug("usage statistics: cannot save {}: {}", file.string(), written.error());
    }
}

// ---- The service ---------------------------------------------------------------------------------

Stats::Stats(StatsOptions const& options)
    : state_file_{options.data_dir / StateFileName},
      crashes_folder_{options.data_dir / CrashesFolderName},
      facts_{options.facts},
      endpoint_{options.endpoint},
      opt_out_{options.opt_out}
{
}

std::shared_ptr<Stats> Stats::open(StatsOptions options)
{
    if (options.enabled && options.opt_out) {
        state_log().info("usage statistics: nothing is sent by this run ({})", *options.opt_out);
    }
    auto stats = std::make_shared<Stats>(options);
    // The state stays empty, so this run counts nothing and leaves the file alone, even with
    // statistics off.
    if (options.opt_out) return stats;
    if (options.enabled) {
        std::lock_guard lock{stats->mutex_};
        stats->state_ = load_state(stats->state_file_);
        // A file that cannot be read or parsed is treated like a missing one: the install gets a
        // new id and its old counters are gone.
        if (!stats->state_) stats->create_locked(options.existing);
    } else {
        // set_enabled takes `mutex_` itself and the mutex is not recursive, so the lock above must
        // stay inside the other branch.
        stats->set_enabled(false);
    }
    return stats;
}

// The caller holds `mutex_`. The new state is kept even when its save fails, so counting goes on
// in memory.
bool Stats::create_locked(bool existing)
{
    StatsState state;
    state.id = new_install_id();
    state.origin = existing ? Origin::existing : Origin::fresh;
    save_state(state_file_, state);
    state_ = std::move(state);
    return true;
}

void Stats::save_counts_locked()
{
    // A count never shortens the text (numbers only grow, categories are only added), so unless
    // an earlier save failed or the file was written in another layout, it is no longer than the
    // new text, and one write over it leaves exactly the new text.
    auto const in_place = zorv_platform::overwrite_growing_file(state_file_, state_text(*state_));
    // An error and a plain false both lead to the full replacement below.
    if (in_place && *in_place) return;
    save_state(state_file_, *state_, zorv_platform::Durability::crash);
}

bool Stats::set_enabled(bool on)
{
    std::lock_guard lock{mutex_};
    if (on) {
        // False tells the caller that no state was made, so there is no reason to wake the report
        // loop.
        if (state_ || opt_out_) return false;
        return create_locked(true);
    }
    // Dropped before the file is touched, so counting stops even when the deletion fails. The lock
    // is held to the end, so no count can write the file back meanwhile.
    state_.reset();
    std::error_code ec;
    if (fs::remove(state_file_, ec)) {
        state_log().info("usage statistics off: install id deleted");
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
        state_log().warn("usage statistics: cannot delete {}: {}", state_file_.string(), ec.message());
    }
    delete_crash_reports(crashes_folder_);
    return false;
}

bool Stats::set_language(std::string_view code)
{
    bool changed = false;
    {
        std::lock_guard lock{facts_mutex_};
        // An unset language differs from any code, so the first call reports a change even for an
        // empty text.
        changed = ui_language_ != code;
        if (changed) ui_language_ = std::string{code};
    }
    auto const supported = settings::supported_language(code);
    if (!supported) return changed;
    std::lock_guard lock{mutex_};
    // Compared with the state's own language, not with `changed`: a state made later starts with
    // an empty `lang` and gets it on the next call, even with the same code.
    if (!state_ || state_->lang == *supported) return changed;
    state_->lang = std::string{*supported};
    save_state(state_file_, *state_);
    return changed;
}

void Stats::count(std::string_view category)
{
    std::lock_guard lock{mutex_};
    if (!state_) return;
    state_->counters.failed += 1;
    // The category is stored as given, so callers pass a name from classify_error. A new one
    // starts at 0 and becomes 1.
    state_->counters.errors[std::string{category}] += 1;
    save_counts_locked();
}

void Stats::count_completed(std::uint64_t count)
{
    std::lock_guard lock{mutex_};
    // A count of zero would change nothing, so it costs no write.
    if (!state_ || count == 0) return;
    state_->counters.completed += count;
    save_counts_locked();
}

void Stats::count_browser_connect()
{
    std::lock_guard lock{mutex_};
    if (!state_) return;
    state_->counters.browser_connects += 1;
    save_counts_locked();
}

void Stats::mark_sent(std::string const& day, StatsState const& sent, bool daily)
{
    std::lock_guard lock{mutex_};
    // The ids differ when statistics were switched off and on during delivery; the new state's
    // counters were never part of that report.
    if (!state_ || state_->id != sent.id) return;
    state_->first_run_sent = true;
    state_->last_day = day;
    // If the report carried 5 completed downloads and 7 are counted by now, 2 stay for the next
    // one. A first-run report leaves the counters whole.
    if (daily) state_->counters.subtract(sent.counters);
    // Subtracting can shorten the text (10 becomes 9, a category disappears), which rules out the
    // in-place write used for counts.
    save_state(state_file_, *state_);
}

bool Stats::has_state() const
{
    std::lock_guard lock{mutex_};
    return state_.has_value();
}

std::optional<StatsState> Stats::snapshot() const
{
    std::lock_guard lock{mutex_};
    // A copy, so a report can be built and sent without the lock, then handed back to mark_sent
    // unchanged.
    return state_;
}

std::optional<SystemFacts> Stats::facts() const
{
    std::lock_guard lock{facts_mutex_};
    return facts_;
}

std::string Stats::endpoint() const
{
    std::lock_guard lock{facts_mutex_};
    return endpoint_;
}

void Stats::set_endpoint(std::string endpoint)
{
    std::lock_guard lock{facts_mutex_};
    endpoint_ = std::move(endpoint);
}

std::string Stats::ui_language() const
{
    std::lock_guard lock{facts_mutex_};
    return ui_language_.value_or(std::string{});
}

void Stats::wake()
{
    std::lock_guard lock{wake_mutex_};
    if (waiter_) {
        waiter_->cancel();
        // With the token gone, a second wake before end_wait is stored as a permit for the next
        // wait.
        waiter_.reset();
        return;
    }
    // A flag, not a counter: several wakes with nobody waiting add up to one permit.
    woken_ = true;
}

bool Stats::begin_wait(rt::CancelToken token)
{
    std::lock_guard lock{wake_mutex_};
    // Checking the permit and storing the token under one lock leaves no gap: a wake either came
    // before and is seen here, or comes after and cancels the token.
    if (std::exchange(woken_, false)) return false;
    waiter_ = std::move(token);
    return true;
}

void Stats::end_wait()
{
    std::lock_guard lock{wake_mutex_};
    // From here on a wake is kept as a permit instead of cancelling the token of a finished wait.
    waiter_.reset();
}

bool Stats::take_wake()
{
    std::lock_guard lock{wake_mutex_};
    return std::exchange(woken_, false);
}

}  // namespace zorv_core::stats
