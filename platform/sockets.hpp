// Socket descriptors beyond what Asio offers.
#pragma once

#include "platform/expected.hpp"

#include <vector>

namespace zorv_platform {

// A second descriptor of the same open socket (close-on-exec), so that two owners can each hold
// one: what one sends or shuts down is the connection's, and the connection closes once both
// descriptors are closed. Fails with the system's text.
zorv::Expected<int> duplicate_socket(int descriptor);
// A new socket that is close-on-exec from its creation: a program started meanwhile, by us or by a
// library (the web views start their own processes), never holds a copy of it. Without that copy
// a connection we drop is closed for its peer too. Arguments as for socket(2).
zorv::Expected<int> open_socket(int family, int type, int protocol);
// The descriptors above the standard streams that a program started now would inherit (those
// without close-on-exec), in ascending order.
std::vector<int> descriptors_kept_across_exec();
// Takes one waiting connection off a listening socket, non-blocking and close-on-exec from its
// creation. The descriptor, or minus the system's error number (-EAGAIN when none is waiting).
int accept_connection(int listener) noexcept;
// Marks a descriptor that a library opened without it close-on-exec.
void set_close_on_exec(int descriptor) noexcept;
// Closes a descriptor that nothing else owns; errors are of no use to the caller and ignored.
void close_descriptor(int descriptor) noexcept;

}  // namespace zorv_platform
