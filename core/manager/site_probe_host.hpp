// The manager as a video-site page's probe sees it: where the program's files live, the settings
// in force, what a download's source is opened with and the yt-dlp operations' host.
#pragma once

#include "core/manager/download_source.hpp"
#include "core/settings/settings.hpp"

#include <filesystem>
#include <memory>

namespace zorv_core::media::tools {
class ToolHost;
}

namespace zorv_core::manager {

class SiteProbeHost {
public:
    SiteProbeHost() = default;
    SiteProbeHost(SiteProbeHost const&) = delete;
    SiteProbeHost& operator=(SiteProbeHost const&) = delete;
    virtual ~SiteProbeHost() = default;

    virtual std::filesystem::path data_dir() const = 0;
    virtual settings::Settings settings() const = 0;
    // The HTTP clients, the credential store and the proxy scripts' loader; the pointers are
    // valid as long as the host lives.
    virtual SourceContext sources() = 0;
    // A host that keeps this one alive while the background update it may start runs.
    virtual std::shared_ptr<media::tools::ToolHost> tools() = 0;
};

}  // namespace zorv_core::manager
