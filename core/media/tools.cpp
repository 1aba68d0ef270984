/*
 * Turns a tool name into the path of a regular file on disk, by trying candidate places in a fixed
 * order until one is accepted. SearchPlaces carries what is read from the process and its
 * environment, so the searches below work on that snapshot instead of reading it themselves. The
 * ffmpeg and yt-dlp lookups differ only in the explicit path and the folder lists they hand to the
 * shared search. For yt-dlp, a shipped copy may first be placed in the data folder's bin, and this
 * has to happen before the search so that the new copy can be found.
 */
#include "core/media/tools.hpp"

#include "core/base/text.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/program.hpp"
#include "zorv/build_config.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <system_error>

namespace zorv_core::media::tools {

namespace {

constexpr std::string_view FfmpegName = "ffmpeg";

// The status call follows links, so a link to a regular file counts. With an error code it does
// not throw: a missing or unreadable path yields another file type, and the answer is false.
bool is_regular_file_followed(fs::path const& path)
{
    std::error_code error;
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
    // When the working folder cannot be read, the path goes back as it was given.
    return error ? path : absolute;
}

// An unset variable gives none, while one set to nothing gives an empty string; callers tell the
// two apart. The value is copied because the environment's own storage may change later.
std::optional<std::string> environment_value(char const* name)
{
    char const* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing here sets variables
    if (value == nullptr) return std::nullopt;
    return std::string{value};
}

// A build list of folders with a leading "~/" made into the home folder; those entries drop out
// without one.
std::vector<fs::path> folders_under_home(std::span<char const* const> list, std::optional<std::string> const& home)
{
    std::vector<fs::path> folders;
    for (std::string_view folder : list) {
        if (folder.starts_with("~/")) {
            if (!home || home->empty()) continue;
            // Both characters of "~/" must go: a remainder that began with "/" would be absolute,
            // and joining it would discard the home folder. With home "/home/u", "~/bin" becomes
            // "/home/u/bin".
            folders.push_back(fs::path{*home} / std::string{folder.substr(2)});
        } else {
            folders.emplace_back(std::string{folder});
        }
    }
    return folders;
}

// The path's components without empty ones and ".", so that "a//b/" and "a/b" compare equal.
std::vector<fs::path> solid_components(fs::path const& path)
{
    std::vector<fs::path> parts;
    for (auto const& part : path) {
        // A trailing separator shows up as an empty last component, which is why empty parts are
        // skipped. A ".." is kept as it stands, since nothing here is resolved against the disk.
        if (part.empty() || part == ".") continue;
        parts.push_back(part);
    }
    return parts;
}

}  // namespace

std::vector<fs::path> ffmpeg_folders(std::optional<std::string> const& home)
{
    return folders_under_home(zorv::build::FfmpegFolders, home);
}

std::vector<fs::path> ytdlp_folders(std::optional<std::string> const& home)
{
    return folders_under_home(zorv::build::YtdlpFolders, home);
}

SearchPlaces SearchPlaces::current()
{
    SearchPlaces places;
    auto const program = zorv_platform::executable_path();
    if (!program.empty() && program.has_parent_path()) places.program_folder = program.parent_path();
    places.path_variable = environment_value("PATH");
    auto const home = environment_value("HOME");
    // The namespace must be spelled out: inside this struct the plain name finds the field of the
    // same name, which hides the function.
    places.ffmpeg_folders = tools::ffmpeg_folders(home);
    places.ytdlp_folders = tools::ytdlp_folders(home);
    return places;
}

std::optional<fs::path> probe_candidate(std::string_view name, fs::path const& candidate)
{
    if (candidate.empty()) return std::nullopt;
    if (is_regular_file_followed(candidate)) return made_absolute(candidate);
    if (is_folder_followed(candidate)) {
        // Callers that search a folder already append the name, so this step also accepts a tool
        // in a folder of its own name: searching "/opt" for ffmpeg tries "/opt/ffmpeg", then
        // "/opt/ffmpeg/ffmpeg".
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
        // An explicit path that leads to no file is passed over silently, and the search goes on
        // with the folders.
        if (auto found = probe_candidate(name, *explicit_path)) return found;
    }
    for (auto const& folder : leading) {
        if (auto found = probe_candidate(name, folder / file)) return found;
    }
    if (places.program_folder && !places.program_folder->empty()) {
        auto const& folder = *places.program_folder;
        if (auto found = probe_candidate(name, folder / file)) return found;
        // The parent of the root is the root itself, so this test ends the step there. From
        // "/a/MacOS" the candidate is "/a/Resources/<name>".
        if (folder.has_parent_path() && folder.parent_path() != folder) {
            if (auto found = probe_candidate(name, folder.parent_path() / "Resources" / file)) return found;
        }
    }
    if (places.path_variable) {
        std::string_view rest{*places.path_variable};
        // The test for a missing colon comes after the probe so that the last entry is tried too.
        // For "/a::/b" the entries are "/a", an empty one that is skipped, and "/b", after which
        // no colon is left and the loop ends.
        while (true) {
            auto const colon = rest.find(':');
            auto const entry = rest.substr(0, colon);
            if (!entry.empty()) {
                if (auto found = probe_candidate(name, fs::path{std::string{entry}} / file)) return found;
            }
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
    if (!is_regular_file_followed(beside)) return std::nullopt;
    return made_absolute(beside);
}

std::optional<fs::path> ffmpeg_path(zorv_core::settings::Settings const& settings, SearchPlaces const& places)
{
    auto const configured = zorv_core::text::trim_white_space(settings.ffmpeg_path);
    std::optional<fs::path> explicit_path;
    if (!configured.empty())
        explicit_path = fs::path{std::string{configured}};
    else
        explicit_path = find_ffmpeg(places);
    // With no setting and nothing beside the program, the explicit path is none and the search
    // simply starts at its folder steps.
    return locate_ffmpeg(explicit_path, places);
}

fs::path ffprobe_beside(fs::path const& ffmpeg) { return ffmpeg.parent_path() / "ffprobe"; }

std::optional<fs::path> locate_ytdlp(std::optional<fs::path> const& explicit_path,
                                     std::optional<fs::path> const& extra_folder, SearchPlaces const& places)
{
    std::vector<fs::path> leading;
    // As a leading folder it comes before the program folder and PATH, so a copy kept there wins
    // over a shipped or system one.
    if (extra_folder && !extra_folder->empty()) leading.push_back(*extra_folder);
    return find_executable(YtdlpName, explicit_path, leading, places.ytdlp_folders, places);
}

fs::path bin_dir(fs::path const& data_dir) { return data_dir / "bin"; }

fs::path managed_ytdlp(fs::path const& data_dir) { return bin_dir(data_dir) / std::string{YtdlpName}; }

bool is_managed(fs::path const& data_dir, fs::path const& tool)
{
    auto const parts = solid_components(tool);
    if (parts.size() < 2) return false;
    auto const folder = solid_components(bin_dir(data_dir));
    // Exactly one component more than the folder means a direct child; it also keeps the
    // comparison below within the range of both lists. For data folder "/d", the folder has three
    // parts ("/", "d", "bin") and "/d/bin//yt-dlp" has four, so it matches, whereas
    // "/d/bin/x/yt-dlp" has five.
    if (parts.size() != folder.size() + 1) return false;
    // Absolute and relative paths never match: the root is a component of its own.
    return std::equal(folder.begin(), folder.end(), parts.begin());
}

}  // namespace zorv_core::media::tools

namespace zorv_core::media::site_task {

namespace {

namespace fs = std::filesystem;

spdlog::logger& tools_seed_log() { return *zorv::log::logger<"zorv_core::media::site_task">(); }

// Copies a yt-dlp shipped beside the program into `bin` under a temporary name and renames it
// into place, so that the program may keep it up to date from there. A failure leaves no
// temporary and no other trace: the shipped copy is then found where it is.
void seed_managed_copy(fs::path const& data_dir, tools::SearchPlaces const& places)
{
    if (!places.program_folder || places.program_folder->empty()) return;
    auto const& folder = *places.program_folder;
    std::string const file{tools::YtdlpName};
    std::optional<fs::path> source;
    for (auto const& candidate : {folder / file, folder.parent_path() / "Resources" / file}) {
        std::error_code error;
        if (fs::status(candidate, error).type() == fs::file_type::regular) {
            source = candidate;
            break;
        }
    }
    if (!source) return;

    auto const target = tools::managed_ytdlp(data_dir);
    // The temporary sits in the same folder as the target, so the rename stays within one file
    // system and a half-written copy never appears under the final name.
    auto const seed = tools::bin_dir(data_dir) / (file + ".seed");
    std::error_code error;
    fs::create_directories(tools::bin_dir(data_dir), error);
    // Overwriting lets a temporary left by an interrupted run be replaced. From here each step
    // runs only while the error is clear, so the first failure skips the rest and reaches the
    // cleanup.
    if (!error) fs::copy_file(*source, seed, fs::copy_options::overwrite_existing, error);
    // The copy must run whatever mode the shipped file had.
    if (!error)
        fs::permissions(seed,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        fs::perm_options::replace, error);
    if (!error) fs::rename(seed, target, error);
    if (error) {
        // The removal gets its own error code; sharing the first one would overwrite the cause
        // that the warning reports.
        std::error_code ignored;
        fs::remove(seed, ignored);
        tools_seed_log().warn("yt-dlp: cannot copy the bundled {} to {}: {}; using it where it is", source->string(),
                              target.string(), zorv_platform::os_error_text(error.value()));
        return;
    }
    tools_seed_log().info("yt-dlp: copied the bundled {} to {} (kept up to date from there)", source->string(),
                          target.string());
}

}  // namespace

std::optional<fs::path> ensure_ytdlp(fs::path const& data_dir, zorv_core::settings::Settings const& settings,
                                     tools::SearchPlaces const& places)
{
    auto const configured = zorv_core::text::trim_white_space(settings.ytdlp_path);
    std::optional<fs::path> explicit_path;
    if (!configured.empty()) {
        explicit_path = fs::path{std::string{configured}};
    } else if (std::error_code error;
               fs::status(tools::managed_ytdlp(data_dir), error).type() != fs::file_type::regular) {
        // Reached only when the setting is blank and no regular file is at the managed path, so a
        // copy that has since been updated is not replaced by the shipped one. The outcome is not
        // checked, because the search below looks at the disk afresh.
        seed_managed_copy(data_dir, places);
    }
    return tools::locate_ytdlp(explicit_path, tools::bin_dir(data_dir), places);
}

}  // namespace zorv_core::media::site_task
