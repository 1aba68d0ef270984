// The partial file a download's bytes are written to until it is complete.
#pragma once

#include "platform/expected.hpp"
#include "platform/files.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zorv_core::engine {

// Bytes free for this user on the volume of `path` (the nearest existing folder above it is
// asked); none when there is no such folder or the system cannot tell.
std::optional<std::uint64_t> free_space(std::filesystem::path const& path);

// Kept free on the volume beyond what a download still needs.
inline constexpr std::uint64_t FreeSpaceMargin = 16 * 1'048'576;

// Whether a volume with `free` bytes has room for `needed` more and the margin.
// `needed` comes from the server's claim and may be anything up to 2^64 - 1.
bool room_for(std::uint64_t free, std::uint64_t needed);
// The failure when there is no room: what is needed (its whole MiB plus one), the margin kept free
// and what is free (whole MiB), so that "2 MB needed, 2 MB free" never reads as a contradiction.
std::string no_room_text(std::uint64_t free, std::uint64_t needed);

// The free-space test of the partial files made in one folder: the refusal when the volume has
// no room for `needed` more bytes and the margin, none when it has, or when it cannot tell. An
// answer the volume gave for the same folder less than `AnswerAge` ago, less the bytes of every
// file it let through since, is reused while it still leaves room: many small downloads into one
// folder then ask the volume about once a second, not once each. One that does not leave room
// is never reused: the volume is asked again, so that a refusal always rests on a fresh answer.
class RoomTest {
public:
    using Ask = std::function<std::optional<std::uint64_t>(std::filesystem::path const& folder)>;
    static constexpr std::chrono::seconds AnswerAge{1};

    explicit RoomTest(Ask ask = free_space) : ask_{std::move(ask)} {}

    std::optional<std::string> refusal(std::filesystem::path const& folder, std::uint64_t needed,
                                       std::chrono::steady_clock::time_point now);

    // The one every download uses.
    static RoomTest& shared();

private:
    Ask const ask_;
    std::mutex mutex_;  // guards the answer below
    std::filesystem::path folder_;
    std::uint64_t free_ = 0;
    std::uint64_t promised_ = 0;  // let through since the answer
    std::optional<std::chrono::steady_clock::time_point> asked_;
};

// Opens (creating the folders and the file as needed) the partial file for reading and writing,
// emptied first when `truncate` is set, and sized to `size` when that is known. Refuses a link or
// anything else that is not a regular file at `path`, so that bytes never land outside the folder.
zorv::Expected<zorv_platform::File> open_part_file(std::filesystem::path const& path, std::optional<std::uint64_t> size,
                                                   bool truncate);

}  // namespace zorv_core::engine
