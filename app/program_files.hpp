// The files the program ships beside its executable, found from the executable's own folder in
// either of the two layouts one binary runs in:
//
//   folder copy (the build folder, an unpacked package)   installed copy (cmake --install, .deb)
//     <folder>/zorv                                         <prefix>/bin/zorv
//     <folder>/zorv-host                                    <prefix>/libexec/zorv/zorv-host
//     <folder>/extension/chromium/manifest.json             <prefix>/share/zorv/extension/...
//     <folder>/icons/hicolor/...                            <prefix>/share/icons/hicolor/...
//
// A copy is installed when the host is not beside the program but in the installed host folder.
// An installed copy belongs to the package manager, which updates it and registers its link
// scheme through the installed desktop entry; a folder copy does both itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zorv_lib {

struct ProgramFiles {
    bool installed = false;
    std::optional<std::filesystem::path> host_program;      // none when neither layout has it
    std::optional<std::filesystem::path> extension_source;  // holds chromium/manifest.json
    std::filesystem::path icon_theme;                       // the folder holding hicolor/
    // The CMake build folder the program runs from (a folder copy holding "CMakeCache.txt"),
    // where a missing host is built rather than installed again; none for any other copy.
    std::optional<std::filesystem::path> build_folder;
};

// Looks at the files only; never fails. The installed folders are the build's settings
// (InstalledHostFolder and the others), relative to `program_folder`.
ProgramFiles find_program_files(std::filesystem::path const& program_folder);

// What a folder copy holds beside the program for the program's own use, relative to its
// folder: the host it registers with the browsers, the extension it copies for the user (both
// folders and the packed add-on) and the icons of its windows and tray. The program's build
// step makes every one of them, so that building `zorv` alone gives a program whose browser
// set-up works (ProgramFilesTest holds the build to this list).
std::vector<std::filesystem::path> folder_copy_files();

// The update key the updater gets: the build's key for a folder copy, none for an installed copy,
// which the package manager updates (so the updater answers that it cannot update).
std::string_view update_key(ProgramFiles const& files, std::string_view build_key);

}  // namespace zorv_lib
