// Whole files as bytes, for tests that compare what is on disk or plant a file's contents.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zorv::test {

// The file's bytes; empty when it cannot be read (the comparison that follows then fails).
std::string file_bytes(std::filesystem::path const& path);

// Replaces the file's contents with `bytes`, creating it and its folders when missing.
void write_file(std::filesystem::path const& path, std::string_view bytes);

}  // namespace zorv::test
