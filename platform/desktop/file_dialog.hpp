// The desktop's file and folder choosers, and opening an address with the user's default handler.
//
//   desktop::FileDialog dialog{desktop::FileDialog::Kind::open_folder, "Choose a folder"};
//   desktop::choose_files(window, dialog, [](std::vector<std::string> paths) { ... });
//
// Main thread only.
#pragma once

#include "platform/expected.hpp"

#include <functional>
#include <string>
#include <vector>

namespace zorv_platform::desktop {

class WebWindow;

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" for any file
};

struct FileDialog {
    enum class Kind { open_file, open_files, open_folder, open_folders, save_file };
    Kind kind = Kind::open_file;
    std::string title;
    std::vector<FileFilter> filters{};
    // A folder to start in, or for the save chooser a file (its folder and its name).
    std::string default_path{};
};

// Whether a filter stands for programs: its only extension is "exe", in any case. Such a filter
// keeps its name and passes the files `is_program_file` accepts, since programs here carry no
// extension.
bool names_programs(FileFilter const& filter);
// A regular file (after following links) that the user may execute.
bool is_program_file(std::string const& path);

// Shows the chooser over `parent` (may be null) without blocking and calls `done` once with the
// chosen paths: none when the user cancelled, one for the single choosers.
void choose_files(WebWindow* parent, FileDialog const& dialog, std::function<void(std::vector<std::string>)> done);

// Opens `address` with the program the desktop has for its scheme. Which addresses may be opened
// is the caller's business.
zorv::Expected<void> open_address(WebWindow* parent, std::string const& address);

}  // namespace zorv_platform::desktop
