#include "platform/sockets.hpp"

#include "platform/os_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zorv_platform {

zorv::Expected<int> duplicate_socket(int descriptor)
{
    int const copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return zorv::unexpected(os_error_text(errno));
    }
    return copy;
}

void close_descriptor(int descriptor) noexcept { ::close(descriptor); }

}  // namespace zorv_platform
