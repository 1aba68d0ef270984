// Socket descriptors beyond what Asio offers.
#pragma once

#include "platform/expected.hpp"

namespace zorv_platform {

// A second descriptor of the same open socket (close-on-exec), so that two owners can each hold
// one: what one sends or shuts down is the connection's, and the connection closes once both
// descriptors are closed. Fails with the system's text.
zorv::Expected<int> duplicate_socket(int descriptor);
// Closes a descriptor that nothing else owns; errors are of no use to the caller and ignored.
void close_descriptor(int descriptor) noexcept;

}  // namespace zorv_platform
