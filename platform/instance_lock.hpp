// The lock that keeps a second Zorv from opening the same data folder.
//
// The lock is an exclusive advisory lock on the file `zorv.lock` in the data folder, held for as
// long as the InstanceLock object lives (normally the life of the process) and given up by the
// system when the process ends, however it ends. The file's contents are never read or written.
// Children started by the program do not inherit it.
//
//   auto lock = InstanceLock::take(data_folder);
//   if (!lock && lock.error().kind == LockFailure::already_running) { return refuse(lock.error()); }
#pragma once

#include "platform/expected.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zorv_platform {

inline constexpr std::string_view InstanceLockFileName = "zorv.lock";

enum class LockFailure {
    already_running,  // another holder has the lock: "Zorv is already running"
    cannot_open,      // the lock file cannot be opened or created; the message is the system's text
    cannot_lock,      // the file is open but the lock call failed for another reason
};

struct LockError {
    LockFailure kind = LockFailure::cannot_lock;
    std::string message{};
};

// How long a start waits for a lock that another process holds: a previous run may still be
// ending (saving its downloads) when the user starts the program again.
struct LockWaiting {
    int attempts = 21;
    std::chrono::milliseconds pause{250};
    // Sleeps between attempts; a test passes one that does not.
    std::function<void(std::chrono::milliseconds)> sleep{};
};

class InstanceLock {
public:
    // Opens (creating it with mode 0600 when missing) the lock file in `data_folder`, which must
    // exist, and takes the lock without waiting. A lock held by another open of the file refuses
    // this one, also within one process.
    static zorv::Expected<InstanceLock, LockError> take(std::filesystem::path const& data_folder);
    // As take(), trying again after each pause while another holder has the lock, up to the
    // number of attempts; the last refusal is the answer. Other failures answer at once.
    static zorv::Expected<InstanceLock, LockError> take_waiting(std::filesystem::path const& data_folder,
                                                                LockWaiting const& waiting = {});

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;  // gives up the lock held before
    InstanceLock(InstanceLock const&) = delete;
    InstanceLock& operator=(InstanceLock const&) = delete;
    // Gives the lock up.
    ~InstanceLock();

private:
    explicit InstanceLock(int descriptor) noexcept : descriptor_{descriptor} {}

    int descriptor_ = -1;
};

}  // namespace zorv_platform
