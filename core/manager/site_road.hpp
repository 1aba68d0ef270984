// The site road of a download's run (kind `site`: a page whose video yt-dlp fetches). The
// site task does the work; the manager gives it what it needs of the manager through its host.
#pragma once

#include "core/base/rt.hpp"
#include "core/engine/download_run.hpp"
#include "core/engine/run.hpp"
#include "core/settings/settings.hpp"
#include "core/store/download_record.hpp"

#include <memory>

namespace zorv_core::manager {

class ManagerCore;

// Runs one site download to its end: finished (the file already in place), stopped or failed.
rt::Task<engine::RunResult> run_site_download(std::shared_ptr<ManagerCore> manager, store::DownloadRecord record,
                                              settings::Settings settings, std::shared_ptr<engine::DownloadRun> run);

}  // namespace zorv_core::manager
