// What the store's opening and its backups take from the outside world: the clock that names a
// set-aside file and the day of a backup, and the file operations, so that tests can fix the
// instant and the day or make a move fail.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

namespace zorv_core::clock {
// Declared here alone: the store's headers stay free of the runtime that the clock's waits need.
class Clock;
}  // namespace zorv_core::clock

namespace zorv_core::store {

struct Environment {
    using FileOperation =
        std::function<std::error_code(std::filesystem::path const& from, std::filesystem::path const& to)>;

    // Its wall time names a set-aside database ("zorv.broken-<ms>") and, as a local date, the
    // day's backup.
    std::shared_ptr<clock::Clock> clock;
    // Moves a file; the error, or an empty code on success.
    FileOperation rename;
    // Copies a file over whatever is at `to`; the error, or an empty code on success.
    FileOperation copy;

    // The real file operations on `clock`; none: the computer's.
    static Environment system(std::shared_ptr<clock::Clock> clock = nullptr);
};

}  // namespace zorv_core::store
