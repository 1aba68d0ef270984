// The manager as the queues see it: their room beside the downloads, the stored queue list, the
// few facts the advance plans with, the runs they start and stop, and what the synchronisation
// queue's check asks the server with.
//
// Whoever holds the host shares the manager's ownership only through `shared_host` and the
// shared faces below; the queues themselves keep a reference, since the manager holds them as
// its observer.
#pragma once

#include "core/base/clock.hpp"
#include "core/base/rt.hpp"
#include "core/manager/download_reads.hpp"
#include "core/manager/download_source.hpp"
#include "core/settings/settings.hpp"
#include "core/store/store.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv_core::manager {

class DownloadObserver;
class QueueRoom;
class SettingsInForce;
class SiteProbeHost;

class QueueHost {
public:
    QueueHost() = default;
    QueueHost(QueueHost const&) = delete;
    QueueHost& operator=(QueueHost const&) = delete;
    virtual ~QueueHost() = default;

    // ---- The room and the observer ---------------------------------------------------------
    // Runs `call` with the room under the state lock (`QueueRoom::enter` is the way in).
    virtual void enter_queue_room(EntryCall<QueueRoom> call) = 0;
    // Registers the one observer of the downloads; once, before the manager runs anything.
    virtual void observe(std::shared_ptr<DownloadObserver> observer) = 0;

    // ---- The store (each call blocks) ------------------------------------------------------
    virtual store::LoadedQueues load_queues() = 0;
    virtual void save_queues(std::vector<store::QueueRow> const& queues) = 0;
    virtual void save_downloads(std::vector<store::DownloadRecord> const& records) = 0;

    // ---- What the advance plans with -------------------------------------------------------
    virtual std::shared_ptr<settings::Settings const> shared_settings() const = 0;
    // The bytes received within `window` of the manager's now (the quota).
    virtual std::uint64_t sum_within(clock::Clock::duration window) const = 0;
    // How many times a download was found running again after a restart of the program.
    virtual std::uint64_t reopened_count() const = 0;

    // ---- The runs --------------------------------------------------------------------------
    virtual bool paused() const = 0;
    virtual bool shutting_down() const = 0;
    virtual void set_shutting_down(bool on) = 0;
    virtual void start_download(std::uint64_t id, std::optional<std::string> start_queue = std::nullopt) = 0;
    virtual void stop_all() = 0;
    virtual rt::Task<bool> all_ended(std::chrono::steady_clock::duration limit) = 0;
    virtual rt::Task<zorv::Expected<void>> download_again(std::uint64_t id,
                                                          std::chrono::steady_clock::duration limit) = 0;

    // ---- Shared, for work that outlives the call -------------------------------------------
    virtual std::shared_ptr<QueueHost> shared_host() = 0;
    // The settings in force, for a check that reads them when it runs.
    virtual std::shared_ptr<SettingsInForce const> settings_in_force() = 0;
    virtual std::shared_ptr<DownloadReads const> shared_downloads() = 0;
    // What a probe opens the download's source with; valid as long as the host lives.
    virtual SourceContext sources() = 0;
    // What a video-site page's probe reads.
    virtual std::weak_ptr<SiteProbeHost> site_probe_host() = 0;
};

}  // namespace zorv_core::manager
