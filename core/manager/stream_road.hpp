// The stream road of a download's run: kinds `hls` and `dash`. Builds what the stream engine
// needs from the record (client, headers, target and work folder, ffmpeg), resolves the stream,
// runs the engine and reduces its end to the run's result.
#pragma once

#include "core/base/rt.hpp"
#include "core/engine/download_run.hpp"
#include "core/engine/run.hpp"
#include "core/settings/settings.hpp"
#include "core/store/download_record.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace zorv_core::manager {

class ManagerCore;

// The most connections a stream download uses, and the fewest segment attempts.
inline constexpr std::uint32_t MaxStreamConnections = 16;
inline constexpr std::uint32_t MinStreamRetries = 3;

// Runs one stream download to its end: finished (the file already in place), stopped or failed.
rt::Task<engine::RunResult> run_stream_download(std::shared_ptr<ManagerCore> manager, store::DownloadRecord record,
                                                settings::Settings settings, std::shared_ptr<engine::DownloadRun> run);

}  // namespace zorv_core::manager
