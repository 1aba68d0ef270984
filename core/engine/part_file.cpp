#include "core/engine/part_file.hpp"

#include "core/base/folder_turn.hpp"
#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace zorv_core::engine {

std::optional<std::uint64_t> free_space(std::filesystem::path const& path)
{
    auto free = zorv_platform::free_space(path);
    return free ? std::optional{*free} : std::nullopt;
}

bool room_for(std::uint64_t free, std::uint64_t needed) { return free >= needed && free - needed >= FreeSpaceMargin; }

std::string no_room_text(std::uint64_t free, std::uint64_t needed)
{
    constexpr std::uint64_t MiB = 1'048'576;
    // The whole megabytes of the needed bytes and one more, so that a part of a megabyte still
    // counts (and a whole number of them reads one over); the free ones round down.
    auto const needed_mb = needed / MiB + 1;
    return fmt::format("not enough disk space: {} MB needed and {} MB kept free, {} MB free", needed_mb,
                       FreeSpaceMargin / MiB, free / MiB);
}

std::optional<std::string> RoomTest::refusal(std::filesystem::path const& folder, std::uint64_t needed,
                                             std::chrono::steady_clock::time_point now)
{
    {
        std::lock_guard lock{mutex_};
        if (asked_ && now - *asked_ < AnswerAge && folder == folder_ && free_ >= promised_ &&
            room_for(free_ - promised_, needed)) {
            promised_ += needed;
            return std::nullopt;
        }
    }
    // Asked with no lock held: a volume may take its time to answer.
    auto const free = ask_(folder);
    std::lock_guard lock{mutex_};
    if (!free) {
        asked_.reset();
        return std::nullopt;
    }
    folder_ = folder;
    free_ = *free;
    asked_ = now;
    if (!room_for(*free, needed)) {
        promised_ = 0;
        return no_room_text(*free, needed);
    }
    promised_ = needed;
    return std::nullopt;
}

RoomTest& RoomTest::shared()
{
    static RoomTest test;
    return test;
}

zorv::Expected<zorv_platform::File> open_part_file(std::filesystem::path const& path, std::optional<std::uint64_t> size,
                                                   bool truncate)
{
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            // With its number, as every other file failure says it, so that a window words it.
            return zorv::unexpected(zorv_platform::os_error_text(ec.value()));
        }
    }
    auto file = [&] {
        // Many small downloads start in one folder at once: their creates take turns.
        folder_turn::Turn const turn{path.parent_path()};
        return zorv_platform::File::open(path,
                                         {.write = true, .create = true, .truncate = truncate, .regular_only = true});
    }();
    if (!file) {
        return file;
    }
    if (size) {
        // An emptied file is known to be empty; only a kept one is measured.
        auto current = truncate ? zorv::Expected<std::uint64_t>{0} : file->size();
        if (!current) {
            return zorv::unexpected(std::move(current).error());
        }
        // A file of the full size from the start: later writes never extend it, and the holes
        // take no disk space until they are written.
        if (*current != *size) {
            if (auto sized = file->set_size(*size); !sized) {
                return zorv::unexpected(std::move(sized).error());
            }
        }
    }
    return file;
}

}  // namespace zorv_core::engine
