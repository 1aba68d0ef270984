// The manager as the yt-dlp operations see it (core/media/tools.hpp): its data folder, settings, store,
// events, HTTP clients, clock and runtime.
//
//   auto host = manager::tool_host(manager);
//   auto status = co_await tools::ytdlp_status(host);
#pragma once

#include "core/media/tools.hpp"

#include <memory>

namespace zorv_core::manager {

class ManagerCore;

// A host that keeps `manager` alive as long as it lives (the background update holds it). The
// source and the limits are the build's unless a test gives others.
std::shared_ptr<zorv_core::media::tools::ToolHost> tool_host(
    std::shared_ptr<ManagerCore> manager,
    zorv_core::media::tools::YtdlpSource source = zorv_core::media::tools::YtdlpSource::build(),
    zorv_core::media::tools::ToolLimits limits = {});

}  // namespace zorv_core::manager
