#include "app/shell/crash.hpp"

#include "core/base/json_writer.hpp"
#include "core/base/rt.hpp"
#include "core/reports/crash.hpp"
#include "core/stats/state.hpp"
#include "platform/desktop/main_loop.hpp"
#include "platform/fatal_signal.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

#include <chrono>
#include <string>

namespace zorv_lib::crash {
namespace {

auto const& crash_log() { return zorv::log::logger<"zorv_lib">(); }

// Captured at installation; read by the crashing thread.
std::filesystem::path* captured_folder = nullptr;
std::string* captured_version = nullptr;

std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::string> thread_name()
{
    if (zorv_platform::desktop::on_main_thread()) return "main";
    auto name = zorv_platform::current_thread_name();
    if (name.empty()) return std::nullopt;
    return name;
}

void record_now(std::string_view message) noexcept
{
    try {
        if (captured_folder == nullptr || captured_version == nullptr) return;
        record(*captured_folder, *captured_version, message, thread_name(), now_seconds(),
               zorv_core::stats::process_environment());
    } catch (...) {
        // The process is ending; a record that cannot be written is simply missing.
    }
}

// The program's own fatal path (std::terminate with the exception's text, `rt::fatal`): its
// record says more than the abort's signal number that follows, so the signal adds none.
void on_fatal(std::string_view reason) noexcept
{
    record_now(reason);
    zorv_platform::fatal_record_written();
}

// A task's defect: the program goes on, but the defect is kept like one that ends it.
void on_task_failure(std::exception_ptr const& error) noexcept
{
    std::string message;
    try {
        message = payload_text(error);
        crash_log()->error("panic: {}", message);
    } catch (...) {
    }
    record_now(message);
}

// What the fatal-signal handler needs, worked out now: it may not allocate or take a lock.
zorv_platform::CrashFile signal_crash_file(std::filesystem::path const& data_dir, std::string const& version)
{
    std::string quoted;
    zorv_core::json::append_quoted(quoted, version);
    return {
        .folder = (data_dir / "crashes").string(),
        .stats_file = (data_dir / "usage-stats.json").string(),
        .version_json = quoted.substr(1, quoted.size() - 2),
        .opted_out = zorv_core::stats::opt_out_reason(zorv_core::stats::process_environment()).has_value(),
    };
}

}  // namespace

std::string payload_text(std::exception_ptr const& error)
{
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        return e.what();
    } catch (...) {
        return "Box<dyn Any>";
    }
}

void record(std::filesystem::path const& data_dir, std::string const& version, std::string_view message,
            std::optional<std::string> const& thread, std::int64_t now, Environment const& environment)
{
    if (zorv_core::stats::opt_out_reason(environment)) return;
    std::error_code error;
    if (!std::filesystem::exists(data_dir / "usage-stats.json", error)) return;
    if (now < 1) return;
    auto const report = zorv_core::crash::build_report(message, std::nullopt, thread, version, now);
    zorv_core::crash::write_pending(data_dir / "crashes", report);
}

void record_task_failures(std::filesystem::path data_dir, std::string version)
{
    // Never freed: a crashing thread may read them while the process ends. The program captures
    // once; a test that captures again reuses them.
    if (captured_folder == nullptr) {
        captured_folder = new std::filesystem::path(std::move(data_dir));
        captured_version = new std::string(std::move(version));
    } else {
        *captured_folder = std::move(data_dir);
        *captured_version = std::move(version);
    }
    zorv_core::rt::set_failure_recorder(&on_task_failure);
}

void install(std::filesystem::path data_dir, std::string version)
{
    zorv_platform::on_fatal_signal(signal_crash_file(data_dir, version));
    record_task_failures(std::move(data_dir), std::move(version));
    zorv_core::rt::set_crash_record_writer(&on_fatal);
    zorv_core::rt::install_terminate_handler();
}

}  // namespace zorv_lib::crash
