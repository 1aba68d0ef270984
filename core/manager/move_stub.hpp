// Stand-in for the finishing steps until their module is in: a finished partial file is only
// renamed into place (its folder made first). Copying across file systems, the file time, the
// internet-origin mark and the antivirus scan come with the finishing module, which replaces
// this header's one caller in download_task.cpp.
#pragma once

#include "platform/expected.hpp"

#include <filesystem>
#include <system_error>

namespace zorv_core::manager {

// Moves `from` to `to`, creating `to`'s folder; the system's error text on failure.
inline zorv::Expected<void> move_into_place(std::filesystem::path const& from, std::filesystem::path const& to)
{
    std::error_code ec;
    if (to.has_parent_path()) {
        std::filesystem::create_directories(to.parent_path(), ec);
        if (ec) {
            return zorv::unexpected(ec.message());
        }
    }
    std::filesystem::rename(from, to, ec);
    if (ec) {
        return zorv::unexpected(ec.message());
    }
    return {};
}

}  // namespace zorv_core::manager
