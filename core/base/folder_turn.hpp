// One name change at a time per folder: creating a file or renaming one into a folder takes the
// folder's lock in the kernel, and threads that wait there spin on the processor while the holder
// searches the folder. Waiting for their turn here, they sleep instead.
//
//   {
//       folder_turn::Turn const turn{path.parent_path()};
//       ... create or rename inside that folder ...
//   }
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>

namespace zorv_core::folder_turn {

// The turns are a fixed set of locks chosen by the folder's path: two folders may share one,
// which only makes them wait for each other, and nothing grows with the folders seen.
inline constexpr std::size_t Turns = 64;

class Turn {
public:
    explicit Turn(std::filesystem::path const& folder);
    Turn(Turn const&) = delete;
    Turn& operator=(Turn const&) = delete;

private:
    std::lock_guard<std::mutex> hold_;
};

// Which of the `Turns` locks `folder` takes (for tests).
std::size_t turn_of(std::filesystem::path const& folder);

}  // namespace zorv_core::folder_turn
