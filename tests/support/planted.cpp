/*
 * Builds a fixed table of functions that each create one kind of file-system entry at a path the
 * test chooses.
 */
#include "tests/support/planted.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zorv::test {

namespace fs = std::filesystem;

std::vector<PlantedEntry> const& planted_entries()
{
    // Built on the first call and shared by later ones, so callers can keep the reference for the
    // whole test.
    static std::vector<PlantedEntry> const entries{
        {"link to a file",
         [](fs::path const& at, fs::path const& outside) { fs::create_symlink(outside / "victim", at); }},
        {"link to a folder",
         [](fs::path const& at, fs::path const& outside) { fs::create_directory_symlink(outside, at); }},
        {"dangling link",
         [](fs::path const& at, fs::path const& outside) { fs::create_symlink(outside / "absent", at); }},
        {"FIFO", [](fs::path const& at, fs::path const&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    return entries;
}

}  // namespace zorv::test
