// A minisign key pair made by the test itself, and key and signature files written as minisign
// writes them, for the signature check and the updater's tests.
#pragma once

#include "app/shell/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

namespace zorv_lib::updater {

// A trusted comment as the release signs a package: the file, its version and its platform.
inline std::string release_comment(std::string const& file, std::string const& version, std::string const& platform)
{
    // Tabs separate the fields and nothing is escaped, so a tab inside a value would read as the
    // start of another field.
    return "timestamp:1767225600\tfile:" + file + "\tversion:" + version + "\tplatform:" + platform;
}

// Each instance makes its own key pair but carries the same key id. A signature from one Signer
// therefore names the key of another and still fails against it, unless a test changes key_id.
struct Signer {
    Signer()
    {
        // libsodium must be initialised before its other calls. Repeating this is fine: it returns
        // 1 when already done and -1 on failure.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key.data(), secret_key.data());
        key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    }

    std::string key_file() const
    {
        // 42 bytes: the two letters, 8 of key id and 32 of public key. They are encoded for the
        // second line, and then the whole file is encoded again, so a reader has to decode twice.
        std::string key = "Ed" + std::string(key_id.begin(), key_id.end()) +
                          std::string(reinterpret_cast<char const*>(public_key.data()), public_key.size());
        return minisign::base64("untrusted comment: minisign public key\n" + minisign::base64(key) + "\n");
    }

    std::string sign(std::string const& data, bool prehashed, std::string const& trusted = "timestamp:1") const
    {
        std::string message = data;
        // A prehashed signature covers the 64-byte BLAKE2b hash instead of the data itself.
        if (prehashed) {
            std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
            crypto_generichash(hash.data(), hash.size(), reinterpret_cast<unsigned char const*>(data.data()),
                               data.size(), nullptr, 0);
            message.assign(reinterpret_cast<char const*>(hash.data()), hash.size());
        }
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<unsigned char const*>(message.data()),
                             message.size(), secret_key.data());
        std::string const sig_text(reinterpret_cast<char const*>(sig.data()), sig.size());
        // The second signature covers the first one followed by the trusted comment, which ties
        // the two together: changing the comment, or moving it to another signature, breaks it.
        std::string const global_message = sig_text + trusted;
        std::array<unsigned char, crypto_sign_BYTES> global{};
        crypto_sign_detached(global.data(), nullptr, reinterpret_cast<unsigned char const*>(global_message.data()),
                             global_message.size(), secret_key.data());
        // "ED" tells the reader to hash the data first, "Ed" to check it as it is.
        std::string const line =
            std::string{prehashed ? "ED" : "Ed"} + std::string(key_id.begin(), key_id.end()) + sig_text;
        return minisign::base64(
            "untrusted comment: signature\n" + minisign::base64(line) + "\ntrusted comment: " + trusted + "\n" +
            minisign::base64(std::string(reinterpret_cast<char const*>(global.data()), global.size())) + "\n");
    }

    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
    std::array<char, 8> key_id{};
};

}  // namespace zorv_lib::updater
