#include "core/base/folder_turn.hpp"

#include <array>

namespace zorv_core::folder_turn {

namespace {

std::mutex& lock_for(std::filesystem::path const& folder)
{
    static std::array<std::mutex, Turns> locks;
    return locks[turn_of(folder)];
}

}  // namespace

std::size_t turn_of(std::filesystem::path const& folder)
{
    // The lexical form, links not followed: a folder reached by two names only sleeps less.
    auto normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();  // "a/b/"
    return std::filesystem::hash_value(normal) % Turns;
}

Turn::Turn(std::filesystem::path const& folder) : hold_{lock_for(folder)} {}

}  // namespace zorv_core::folder_turn
