/*
 * Turns a program name into the path of a regular file on the disk. For ffmpeg, ffmpeg_path
 * settles the explicit candidate and locate_ffmpeg adds the trailing folders. find_executable then
 * builds one candidate after another and stops at the first that probe_candidate accepts. PATH,
 * HOME and the program's own location are read in SearchPlaces::current alone; the searches take
 * them from the SearchPlaces they are given.
 */
#include "media/tools.hpp"

#include "core/base/util.hpp"
#include "platform/program.hpp"
#include "zorv/build_config.hpp"

#include <cstdlib>
#include <system_error>

namespace zorv_media::tools {

namespace {

constexpr std::string_view FfmpegName = "ffmpeg";

bool is_regular_file_followed(fs::path const& path)
{
    std::error_code error;
    // The error code keeps status from throwing. A missing or unreadable path yields another file
    // type, so the code itself needs no look.
    return fs::status(path, error).type() == fs::file_type::regular;
}

bool is_folder_followed(fs::path const& path)
{
    std::error_code error;
    return fs::status(path, error).type() == fs::file_type::directory;
}

fs::path made_absolute(fs::path const& path)
{
    std::error_code error;
    auto absolute = fs::absolute(path, error);
    return error ? path : absolute;
}

std::optional<std::string> environment_value(char const* name)
{
    char const* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing here sets variables
    if (value == nullptr) return std::nullopt;
    return std::string{value};
}

}  // namespace

std::vector<fs::path> ffmpeg_folders(std::optional<std::string> const& home)
{
    std::vector<fs::path> folders;
    for (std::string_view folder : zorv::build::FfmpegFolders) {
        if (folder.starts_with("~/")) {
            if (!home || home->empty()) continue;
            // Dropping both characters matters: with the slash kept, the right side would be
            // absolute and replace the home. "~/bin" under "/home/u" gives "/home/u/bin".
            folders.push_back(fs::path{*home} / std::string{folder.substr(2)});
        } else {
            folders.emplace_back(std::string{folder});
        }
    }
    return folders;
}

SearchPlaces SearchPlaces::current()
{
    SearchPlaces places;
    auto const program = zorv_platform::executable_path();
    if (!program.empty() && program.has_parent_path()) places.program_folder = program.parent_path();
    places.path_variable = environment_value("PATH");
    // The qualifier is needed because the member of the same name hides the function here.
    places.ffmpeg_folders = tools::ffmpeg_folders(environment_value("HOME"));
    return places;
}

std::optional<fs::path> probe_candidate(std::string_view name, fs::path const& candidate)
{
    if (candidate.empty()) return std::nullopt;
    if (is_regular_file_followed(candidate)) return made_absolute(candidate);
    if (is_folder_followed(candidate)) {
        auto inner = candidate / std::string{name};
        if (is_regular_file_followed(inner)) return made_absolute(inner);
    }
    return std::nullopt;
}

std::optional<fs::path> find_executable(std::string_view name, std::optional<fs::path> const& explicit_path,
                                        std::vector<fs::path> const& leading, std::vector<fs::path> const& trailing,
                                        SearchPlaces const& places)
{
    std::string const file{name};
    if (explicit_path && !explicit_path->empty()) {
        // The one candidate passed without the file name appended, so it may be the program or its
        // folder. A miss is no error: the search goes on and may return a different file.
        if (auto found = probe_candidate(name, *explicit_path)) return found;
    }
    for (auto const& folder : leading) {
        if (auto found = probe_candidate(name, folder / file)) return found;
    }
    if (places.program_folder && !places.program_folder->empty()) {
        auto const& folder = *places.program_folder;
        if (auto found = probe_candidate(name, folder / file)) return found;
        // The root is its own parent, so the comparison ends the climb there. "/opt/app/bin" leads
        // to "/opt/app/Resources".
        if (folder.has_parent_path() && folder.parent_path() != folder) {
            if (auto found = probe_candidate(name, folder.parent_path() / "Resources" / file)) return found;
        }
    }
    if (places.path_variable) {
        std::string_view rest{*places.path_variable};
        while (true) {
            auto const colon = rest.find(':');
            // Without a further colon the count is npos and the entry is all that remains.
            // "/a::/b" gives "/a", an empty entry, then "/b".
            auto const entry = rest.substr(0, colon);
            if (!entry.empty()) {
                if (auto found = probe_candidate(name, fs::path{std::string{entry}} / file)) return found;
            }
            // Must come before the prefix is removed: npos + 1 wraps to 0, and the last entry
            // would repeat forever.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (auto const& folder : trailing) {
        if (auto found = probe_candidate(name, folder / file)) return found;
    }
    return std::nullopt;
}

std::optional<fs::path> locate_ffmpeg(std::optional<fs::path> const& explicit_path, SearchPlaces const& places)
{
    return find_executable(FfmpegName, explicit_path, {}, places.ffmpeg_folders, places);
}

std::optional<fs::path> find_ffmpeg(SearchPlaces const& places)
{
    if (!places.program_folder || places.program_folder->empty()) return std::nullopt;
    auto beside = *places.program_folder / std::string{FfmpegName};
    // Stricter than probe_candidate: a folder of that name is not looked into.
    if (!is_regular_file_followed(beside)) return std::nullopt;
    return made_absolute(beside);
}

std::optional<fs::path> ffmpeg_path(zorv_core::settings::Settings const& settings, SearchPlaces const& places)
{
    // A setting of white space alone counts as unset.
    auto const configured = zorv_core::util::trim_white_space(settings.ffmpeg_path);
    std::optional<fs::path> explicit_path;
    if (!configured.empty())
        explicit_path = fs::path{std::string{configured}};
    else
        explicit_path = find_ffmpeg(places);
    return locate_ffmpeg(explicit_path, places);
}

fs::path ffprobe_beside(fs::path const& ffmpeg) { return ffmpeg.parent_path() / "ffprobe"; }

}  // namespace zorv_media::tools
