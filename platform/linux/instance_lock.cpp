// flock() rather than fcntl() record locks: a flock belongs to the open file description, so a
// second open of the file in this same process is refused as another process would be (fcntl
// locks belong to the process and would let it through), and closing some other descriptor of
// the file elsewhere in the program cannot drop it.
#include "platform/instance_lock.hpp"

#include "platform/os_error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace zorv_platform {

zorv::Expected<InstanceLock, LockError> InstanceLock::take(std::filesystem::path const& data_folder)
{
    auto const path = data_folder / InstanceLockFileName;
    int descriptor = -1;
    do {
        descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return zorv::unexpected(LockError{LockFailure::cannot_open, os_error_text(errno)});
    }
    int result = 0;
    do {
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        int const error = errno;
        ::close(descriptor);
        if (error == EWOULDBLOCK) {
            return zorv::unexpected(LockError{LockFailure::already_running, "Zorv is already running"});
        }
        return zorv::unexpected(LockError{LockFailure::cannot_lock, os_error_text(error)});
    }
    return InstanceLock{descriptor};
}

zorv::Expected<InstanceLock, LockError> InstanceLock::take_waiting(std::filesystem::path const& data_folder,
                                                                   LockWaiting const& waiting)
{
    auto lock = take(data_folder);
    for (int attempt = 1; attempt < waiting.attempts; ++attempt) {
        if (lock || lock.error().kind != LockFailure::already_running) {
            break;
        }
        if (waiting.sleep) {
            waiting.sleep(waiting.pause);
        } else {
            std::this_thread::sleep_for(waiting.pause);
        }
        lock = take(data_folder);
    }
    return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : descriptor_{std::exchange(other.descriptor_, -1)} {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock()
{
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

}  // namespace zorv_platform
