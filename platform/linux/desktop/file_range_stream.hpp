// A GIO input stream over one byte range of a file, for response bodies that stay in their file.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>

namespace zorv_platform::desktop {

// Opens `path` and gives a stream of `length` bytes from `offset`, read from the file as the
// reader asks (each read at most what it asks for). A file that ends before the range does is a
// read error, not a short body. Null with `error` set when the file cannot be opened.
GInputStream* file_range_stream(std::filesystem::path const& path, std::uint64_t offset, std::uint64_t length,
                                GError** error);

}  // namespace zorv_platform::desktop
