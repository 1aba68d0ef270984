// The media modules as the program's probes use them, for one manager: which addresses are
// video-site pages, what yt-dlp says about such a page, and what a stream's playlist offers.
//
//   adds::ProbeEnv env{.settings_in_force = manager, .downloads = reads, .sources = sources,
//                      .media = adds::media_probes(manager)};
//   auto found = co_await adds::probe(env, request);   // a site page now answers its qualities
//
// Made once when the manager opens and handed to every place that probes or classifies an
// address (the commands, the clipboard, the command line, the synchronisation queue), so that
// they all agree on what a site page is.
#pragma once

#include "core/adds/probe.hpp"
#include "core/media/records.hpp"

#include <memory>

namespace zorv_core::manager {
class SiteProbeHost;
}

namespace zorv_core::adds {

// The program's test of video-site pages (the known-site table of the build).
SiteTest site_test();

// The probes for the manager behind `host`. They hold it weakly: a probe that starts after the
// manager is gone answers with a sentence instead of keeping it alive.
MediaProbes media_probes(std::weak_ptr<manager::SiteProbeHost> host);

// What the add flow keeps of a site page's information: its kind, its JSON, its title and the
// size of the first choice (the first quality, else the first audio entry).
MediaFound site_found(zorv_core::media::records::MediaInfo const& info);

inline constexpr std::string_view ManagerClosed = "the download manager has closed";

}  // namespace zorv_core::adds
