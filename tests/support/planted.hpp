// What someone who may write to a download folder can leave at a path the program is about to
// create: code that opens or names that path must neither follow these entries nor write into
// them. A table for tests that run one case per entry.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace zorv::test {

struct PlantedEntry {
    char const* name;
    // Plants the entry at `at`; `outside` is an existing folder beside the download folder, and
    // the links point into it ("victim", or the absent "absent").
    std::function<void(std::filesystem::path const& at, std::filesystem::path const& outside)> plant;
};

// A link to a file, a link to a folder, a dangling link and a FIFO.
std::vector<PlantedEntry> const& planted_entries();

}  // namespace zorv::test
