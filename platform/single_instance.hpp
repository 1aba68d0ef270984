// The data folder's lock file: held by the one process that owns the folder, for as long as it
// runs. The lock belongs to the open file, so it ends when the process does, even one killed
// without warning.
#pragma once

#include "platform/expected.hpp"

#include <filesystem>
#include <string>

namespace zorv_platform {

enum class LockFailure {
    held,         // another process holds the lock
    open_failed,  // the file could not be opened or created
    lock_failed,  // the file is open, but the system could not lock it for another reason
};
struct LockError {
    LockFailure kind = LockFailure::lock_failed;
    std::string message{};
};

// An exclusive lock on a file, released when the object goes (or the process ends).
class LockFile {
public:
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(LockFile const&) = delete;
    LockFile& operator=(LockFile const&) = delete;
    ~LockFile();

private:
    friend zorv::Expected<LockFile, LockError> lock_file(std::filesystem::path const& path);
    explicit LockFile(int descriptor) noexcept : descriptor_{descriptor} {}

    int descriptor_ = -1;
};

// Opens `path` (created with mode 0600 when missing, never truncated) and takes an exclusive
// lock on it without waiting.
zorv::Expected<LockFile, LockError> lock_file(std::filesystem::path const& path);

}  // namespace zorv_platform
