// The life of one started download, from the manager's start to its final state, as one task in
// three steps: the transfer (the record read, a share link resolved first, then the road the
// record takes, for the segmented engine the attempts with their restarts), then settling the
// download as stopped, failed or completed (moved into place), the end of the run in the manager,
// the events, and the queues' next step.
#pragma once

#include "core/base/rt.hpp"
#include "core/engine/download_run.hpp"
#include "core/engine/run.hpp"
#include "core/http/source.hpp"
#include "core/settings/settings.hpp"
#include "core/store/download_record.hpp"
#include "platform/expected.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace zorv_core::manager {

class ManagerCore;

// The road a download's transfer takes, from its record alone (a share link already resolved).
enum class Road : std::uint8_t {
    segmented,  // the segmented engine, HTTP or FTP, with its attempts and restarts
    stream,     // an HLS or DASH stream (stream_road.hpp)
    site,       // a site video through yt-dlp (site_road.hpp)
};

// FTP (by kind or by an ftp:// address) always takes the segmented road; otherwise the kind
// decides.
Road road_for(store::DownloadRecord const& record);

// What the first attempt of the segmented road needs from the disk, the store and the credential
// store before its first request: the record and settings it starts with (shared with every
// attempt's source maker, never copied again), the ranges saved for it, and the attempt's byte
// source.
struct FirstAttempt {
    std::shared_ptr<store::DownloadRecord const> record;
    std::shared_ptr<settings::Settings const> settings;
    std::optional<engine::ResumeState> resume;
    zorv::Expected<std::shared_ptr<http_source::RangeSource>> source;
};

// The first attempt of a download that takes the segmented road with `record` as it is (not a
// share link to resolve first); none for any other. Blocks: for a caller that may wait on the
// disk, such as ManagerCore::start_download, which spares the started task a job of its own.
std::optional<FirstAttempt> first_attempt(std::shared_ptr<ManagerCore> const& manager, store::DownloadRecord record);

// Spawned by ManagerCore::start_download with the run it made, and with the first attempt when it
// made that already; ends with ManagerCore::finish_run on every path. Database and file work runs
// on the blocking pool.
rt::Task<> download_task(std::shared_ptr<ManagerCore> manager, std::uint64_t id,
                         std::shared_ptr<engine::DownloadRun> run, std::optional<FirstAttempt> first = std::nullopt);

}  // namespace zorv_core::manager
