// The reader's side of a download's live media: finding the feed of a download, the HLS
// playlists generated over its tracks, and the file that holds one output of a video-page download
// while the tool writes it.
//
// Every function reads copies: the feed's locks are held only while a field is copied, so a
// download task writing its feed is never held up by a reader formatting a playlist or listing a
// folder.
#pragma once

#include "core/engine/download_run.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::manager {
class PlayerSession;
}

namespace zorv_core::play {

class PlayServer;

// The download's live media: its running task's feed, else the feed a finished run handed to its
// open play session, else none. The manager's lock and the session table's lock are taken one after
// the other, never together.
std::shared_ptr<engine::LiveFeed> live_feed(manager::PlayerSession& session, PlayServer const& server,
                                            std::uint64_t download_id);

// ",CODECS=\"a,b\"" for a list of codecs; empty when there is no list (a track without codecs
// leaves the whole attribute out rather than naming half of the media).
std::string codecs_attribute(std::optional<std::vector<std::string>> const& codecs);

// The master playlist over the first video and the first audio track (other tracks are left out):
// version 7, one stream line, and an audio group when both are there. Line feeds end every line.
std::string master_playlist(std::vector<engine::StreamTrack> const& tracks);

// The VOD media playlist of one track: every segment of the plan, downloaded or not, under relative
// names "<kind>/<n>" (n counts every segment, initialisation segments included), ending with
// EXT-X-ENDLIST also while the download runs.
std::string media_playlist(engine::StreamTrack const& track);

// The file that holds one output of a video-page download right now.
struct SiteOutput {
    std::optional<std::uint64_t> size;  // the expected size the tool reported
    std::filesystem::path path;
    bool finished = false;
};

// The current file of the first output of `kind` ("video" or "audio"): a finished file is
// preferred to one still written under ".part"; the tool's fragment and ".ytdl" files never count;
// with separate video and audio outputs the name must carry ".f<format id>.". A single output with
// no file found falls back to the download's finished file. Lists the folder with no lock held.
std::optional<SiteOutput> site_output_file(engine::LiveFeed const& feed, std::string_view kind);

}  // namespace zorv_core::play
