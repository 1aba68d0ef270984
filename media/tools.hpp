// Finding the outside programs on the disk: one rule for a single candidate, one search order
// over candidates, and the ffmpeg search that the joins, the remux runs and the commands share.
//
//   auto ffmpeg = tools::ffmpeg_path(settings);           // the setting, beside us, PATH, ...
//   if (!ffmpeg) return fail("ffmpeg was not found");
//   auto ffprobe = tools::ffprobe_beside(*ffmpeg);        // not searched: its absence shows when run
//
// Every operation queries the file system and blocks: call it from the blocking pool or another
// thread that may block, never from a runtime worker. Nothing here fails: a place that cannot be
// read counts as empty, and every path found is absolute, so a child is never started by a bare or
// relative name (the spawn would look such a name up after changing its working folder).
#pragma once

#include "core/settings/settings.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_media::tools {

namespace fs = std::filesystem;

// The places a search reads from this process; tests hand their own.
struct SearchPlaces {
    // The folder of the running program; none skips the program folder and `../Resources`.
    std::optional<fs::path> program_folder{};
    // The value of PATH; none (unset) skips the PATH step.
    std::optional<std::string> path_variable{};
    // The folders looked at after PATH for ffmpeg, in order (the build's list, with "~/" resolved).
    std::vector<fs::path> ffmpeg_folders{};

    // This process's places: its executable's folder, PATH, and the build's ffmpeg folders under
    // the current HOME.
    static SearchPlaces current();
};

// The build's ffmpeg folders with a leading "~/" replaced by `home`; those entries drop out when
// `home` is none or empty.
std::vector<fs::path> ffmpeg_folders(std::optional<std::string> const& home);

// The candidate itself when it is a regular file (links followed), else `<candidate>/<name>` when
// the candidate is a folder and that is a regular file, else none. One level only.
std::optional<fs::path> probe_candidate(std::string_view name, fs::path const& candidate);

// The first candidate accepted, in this order: the explicit path (when not empty), each leading
// folder, the program folder, `<program folder>/../Resources`, each PATH entry (split at ":",
// empty entries skipped: POSIX would read them as the working folder), each trailing folder.
std::optional<fs::path> find_executable(std::string_view name, std::optional<fs::path> const& explicit_path,
                                        std::vector<fs::path> const& leading, std::vector<fs::path> const& trailing,
                                        SearchPlaces const& places);

// ffmpeg by the order above, with no leading folders and the places' ffmpeg folders as trailing.
std::optional<fs::path> locate_ffmpeg(std::optional<fs::path> const& explicit_path,
                                      SearchPlaces const& places = SearchPlaces::current());

// "ffmpeg" in the program folder when it is a regular file there.
std::optional<fs::path> find_ffmpeg(SearchPlaces const& places = SearchPlaces::current());

// The ffmpeg to use: the setting `ffmpegPath` trimmed, when not empty, else the one beside the
// program, as the explicit path of `locate_ffmpeg`.
std::optional<fs::path> ffmpeg_path(zorv_core::settings::Settings const& settings,
                                    SearchPlaces const& places = SearchPlaces::current());

// "ffprobe" in the folder of `ffmpeg`.
fs::path ffprobe_beside(fs::path const& ffmpeg);

}  // namespace zorv_media::tools
