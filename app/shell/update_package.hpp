// The program's update package on Linux and its install.
//
// A package is a gzip-compressed tar archive of the program folder (the folder that holds the
// `zorv` executable), its entries named relative to that folder: regular files and folders only.
// An install unpacks it into a new folder beside the program folder and then swaps the two names
// in one step, so the program folder is at every moment either the old program or the new one;
// a failure before the swap leaves the running program as it was. The previous program stays
// beside the folder until the new one has started and reported in; a new program that cannot
// start or dies before that is swapped back out. Only a folder that an earlier
// package made (it holds the mark file `.zorv-package`) is replaced: a copy installed another way
// (a distribution package, a build folder) is never touched.
#pragma once

#include "platform/expected.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorv_lib::update_package {

// The file that marks a program folder as one made from a package; it holds the version.
inline constexpr std::string_view MarkFile = ".zorv-package";
// The executable a package must carry at its top.
inline constexpr std::string_view ProgramName = "zorv";

// Unpacks the package's bytes into `folder`, which must exist and be empty. Refuses absolute
// names, names that climb out with "..", links and special files.
zorv::Expected<void> unpack(std::string_view package, std::filesystem::path const& folder);

// How long a new program may take to report in: its start includes waiting for the data folder,
// opening the database and showing its window, on a slow and busy computer too.
inline constexpr std::chrono::milliseconds ReportLimit{120'000};

// A package put in place, with the previous program kept beside it.
struct Installed {
    std::filesystem::path program_folder;
    std::filesystem::path program;   // the new executable, in the program folder
    std::filesystem::path previous;  // the folder that now holds the previous program
    std::string version;
};

// Puts the package in place of `program_folder` and marks the new folder with `version`. The
// previous program's folder is kept (the running process keeps the files it has open anyway).
zorv::Expected<Installed> install(std::string_view package, std::filesystem::path const& program_folder,
                                  std::string_view version);

// Puts the previous program back into the program folder; the new program's files go.
zorv::Expected<void> roll_back(Installed const& installed);

// Starts the new program and waits, at most `limit`, until it reports in after its start-up;
// then the previous program's folder goes. When it cannot be started or fails before it reports
// in, the previous program is put back and the reason is answered: the caller starts the
// program folder's program again, which is then the previous one.
zorv::Expected<void> hand_over(Installed const& installed, std::chrono::milliseconds limit = ReportLimit);

}  // namespace zorv_lib::update_package
