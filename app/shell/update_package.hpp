// The program's update package on Linux and its install.
//
// A package is a gzip-compressed tar archive of the program folder (the folder that holds the
// `zorv` executable), its entries named relative to that folder: regular files and folders only.
// An install unpacks it into a new folder beside the program folder and then swaps the two names
// in one step, so the program folder is at every moment either the old program or the new one;
// a failure before the swap leaves the running program as it was. Only a folder that an earlier
// package made (it holds the mark file `.zorv-package`) is replaced: a copy installed another way
// (a distribution package, a build folder) is never touched.
#pragma once

#include "platform/expected.hpp"

#include <filesystem>
#include <string_view>

namespace zorv_lib::update_package {

// The file that marks a program folder as one made from a package; it holds the version.
inline constexpr std::string_view MarkFile = ".zorv-package";
// The executable a package must carry at its top.
inline constexpr std::string_view ProgramName = "zorv";

// Unpacks the package's bytes into `folder`, which must exist and be empty. Refuses absolute
// names, names that climb out with "..", links and special files.
zorv::Expected<void> unpack(std::string_view package, std::filesystem::path const& folder);

// Puts the package in place of `program_folder` and marks the new folder with `version`; answers
// the new executable's path. The old program's files go once the swap is done (the running
// process keeps the ones it has open).
zorv::Expected<std::filesystem::path> install(std::string_view package, std::filesystem::path const& program_folder,
                                              std::string_view version);

}  // namespace zorv_lib::update_package
