// Digests for tests that compare downloaded bytes with what was served without printing both.
#pragma once

#include <string>
#include <string_view>

namespace zorv::test {

// The SHA-256 of `bytes` in lowercase hex.
std::string sha256(std::string_view bytes);

}  // namespace zorv::test
