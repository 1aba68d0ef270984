/*
 * Hashes the bytes in one OpenSSL call and writes the digest out as text.
 */
#include "tests/support/sha256.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace zorv::test {

std::string sha256(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits per byte keep leading zeros: 10 becomes "0a", and the whole digest 64
        // characters.
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

}  // namespace zorv::test
