// What the application shell hands to the manager's opening.
#pragma once

#include "core/base/clock.hpp"
#include "core/base/rt.hpp"
#include "core/manager/player_link.hpp"
#include "core/settings/credentials.hpp"
#include "platform/keep_awake.hpp"
#include "platform/power.hpp"
#include "platform/wake_timer.hpp"

#include <zorv/build_config.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorv_core::manager {

class QueueHost;

// The refusal of an opening while another process holds the data folder.
inline constexpr std::string_view AlreadyRunning = "Zorv is already running";
// The refusal of every start the user or a check asks for while the service lock is on.
inline constexpr std::string_view WorkPaused = "Zorv is paused: work is in progress";

// Called once the downloads are loaded and the queues registered as the manager's observer,
// before any tick, task or resumption runs: where a test puts a stand-in observer through the
// queues' host. This one does nothing.
class OpeningStep {
public:
    OpeningStep() = default;
    OpeningStep(OpeningStep const&) = delete;
    OpeningStep& operator=(OpeningStep const&) = delete;
    virtual ~OpeningStep() = default;
    virtual void attached(QueueHost& /*host*/) {}
};

// The synchronisation queue's check of one due item. This one leaves the items unchecked.
class SyncCheck {
public:
    SyncCheck() = default;
    SyncCheck(SyncCheck const&) = delete;
    SyncCheck& operator=(SyncCheck const&) = delete;
    virtual ~SyncCheck() = default;
    // Starts the check of the item; a check that waits runs as a task on `runtime`.
    virtual void check(QueueHost& /*host*/, rt::RuntimeHandle /*runtime*/, std::uint64_t /*id*/) {}
};

// The done-action countdown's timing; tests shorten it.
struct CountdownPace {
    std::chrono::milliseconds step{1000};        // one announced second
    std::chrono::milliseconds stop_limit{5000};  // the longest wait for the downloads to stop
};

struct ManagerOptions {
    std::filesystem::path data_dir;
    std::string version;
    // Where the usage reports go (a build setting); empty: nowhere.
    std::string stats_endpoint;
    // Kept for the tools; the manager itself does not read them.
    std::filesystem::path tools_dir;
    std::filesystem::path resources_dir;
    // Where passwords are kept; by default nowhere. Never null.
    std::shared_ptr<credentials::CredentialStore> credentials = std::make_shared<credentials::NoCredentials>();
    bool single_instance = true;
    // What the manager's timed rules read; tests hand in a fake one.
    std::shared_ptr<clock::Clock> clock = clock::real();
    // How often the rows of changed and running downloads go out, and how often the scheduler
    // looks at the queues and the backup.
    std::chrono::milliseconds progress_interval{250};
    std::chrono::milliseconds scheduler_interval{1000};
    // Runs once the queues are registered (`OpeningStep`).
    std::shared_ptr<OpeningStep> attach = std::make_shared<OpeningStep>();

    // The side effects of the queues and the downloads on the computer. The shell passes the
    // system's (platform/); by default nothing is done: no power action succeeds, the computer
    // is neither woken nor kept awake. Never null.
    std::shared_ptr<zorv_platform::PowerActions> power = std::make_shared<zorv_platform::NoPowerActions>();
    std::shared_ptr<zorv_platform::WakeTimer> wake_timer = std::make_shared<zorv_platform::NoWakeTimer>();
    std::shared_ptr<zorv_platform::KeepAwake> keep_awake = std::make_shared<zorv_platform::NoKeepAwake>();
    CountdownPace countdown{};
    // The file-transfer service whose share links a run resolves first; tests name a loopback one.
    std::string transfer_domain = std::string{zorv::build::TransferServiceDomain};
    // The synchronisation queue's check of one due item (`SyncCheck`, the queues' `sync_checker`).
    std::shared_ptr<SyncCheck> sync_check = std::make_shared<SyncCheck>();
    // The player's link; the default one does nothing.
    std::shared_ptr<PlayerLink> player = std::make_shared<PlayerLink>();
};

}  // namespace zorv_core::manager
