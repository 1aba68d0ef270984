/*
 * Takes an exclusive lock on a file without waiting and returns it as a LockFile, which owns the
 * open descriptor. The lock lives as long as that descriptor, so a move passes it on and
 * destruction gives it up.
 */
#include "platform/single_instance.hpp"

#include "platform/linux/os_error.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zorv_platform {

LockFile::LockFile(LockFile&& other) noexcept : descriptor_{std::exchange(other.descriptor_, -1)} {}

LockFile& LockFile::operator=(LockFile&& other) noexcept
{
    if (this != &other) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

LockFile::~LockFile()
{
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

zorv::Expected<LockFile, LockError> lock_file(std::filesystem::path const& path)
{
    // Close-on-exec matters here: a flock lock belongs to the open file, so a started program that
    // inherited it would keep the lock held.
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return zorv::unexpected(LockError{LockFailure::open_failed, os_error_text(errno)});
    }
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved first, because close may overwrite errno.
        int const error = errno;
        ::close(fd);
        auto const kind = error == EWOULDBLOCK ? LockFailure::held : LockFailure::lock_failed;
        return zorv::unexpected(LockError{kind, os_error_text(error)});
    }
    return LockFile{fd};
}

}  // namespace zorv_platform
