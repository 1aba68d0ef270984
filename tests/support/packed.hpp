// Bytes packed the way a server compresses an answer, for tests of its unpacking.
#pragma once

#include <string>
#include <string_view>

namespace zorv::test {

// `bytes` packed by zlib: a gzip stream (the default), a zlib stream or raw deflate, as the
// window bits say (15 + 16, 15, -15).
std::string packed(std::string_view bytes, int window = 15 + 16);

}  // namespace zorv::test
