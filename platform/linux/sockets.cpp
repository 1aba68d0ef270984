/*
 * Wraps the socket and descriptor calls and scans the process's own descriptor table. Descriptors
 * made here are close-on-exec from birth, which leaves no gap in which another thread's exec could
 * pass them on. Failures come back as system text or, from accept_connection, as a negative errno.
 */
#include "platform/sockets.hpp"

#include "platform/os_error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace zorv_platform {

zorv::Expected<int> duplicate_socket(int descriptor)
{
    int const copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return zorv::unexpected(os_error_text(errno));
    }
    return copy;
}

zorv::Expected<int> open_socket(int family, int type, int protocol)
{
    int const descriptor = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (descriptor < 0) {
        return zorv::unexpected(os_error_text(errno));
    }
    return descriptor;
}

std::vector<int> descriptors_kept_across_exec()
{
    std::vector<int> kept;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return kept;
    // The listing includes the descriptor that reads it.
    int const own = ::dirfd(folder);
    while (dirent const* entry = ::readdir(folder)) {
        int descriptor = -1;
        char const* name = entry->d_name;
        auto const [end, failure] = std::from_chars(name, name + std::strlen(name), descriptor);
        // Skips "." and "..", which are not numbers, and the standard streams 0 to 2.
        if (failure != std::errc{} || *end != '\0' || descriptor <= 2 || descriptor == own) continue;
        int const flags = ::fcntl(descriptor, F_GETFD);
        // A descriptor closed since the listing gives -1 and is left out.
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) kept.push_back(descriptor);
    }
    ::closedir(folder);
    std::sort(kept.begin(), kept.end());
    return kept;
}

int accept_connection(int listener) noexcept
{
    int const descriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // With no connection waiting on a non-blocking listener, EAGAIN (11) is returned as -11.
    return descriptor >= 0 ? descriptor : -errno;
}

void set_close_on_exec(int descriptor) noexcept
{
    int const flags = ::fcntl(descriptor, F_GETFD);
    if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

void close_descriptor(int descriptor) noexcept { ::close(descriptor); }

}  // namespace zorv_platform
