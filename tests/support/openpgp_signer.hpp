// A signer for tests of the yt-dlp release check: a fresh RSA key and detached OpenPGP signatures
// made with it, in the form "gpg --detach-sign" writes them.
//
//   zorv::test::OpenPgpSigner signer;
//   source.signing_key = signer.key_hex();                  // what the build would pin
//   server.route("/release/SHA2-256SUMS.sig", ... signer.sign(list) ...);
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zorv::test {

class OpenPgpSigner {
public:
    // Makes an RSA key of 2048 bits.
    OpenPgpSigner();
    ~OpenPgpSigner();
    OpenPgpSigner(OpenPgpSigner const&) = delete;
    OpenPgpSigner& operator=(OpenPgpSigner const&) = delete;

    // The body of the key's version 4 public-key packet, in hexadecimal.
    std::string key_hex() const;
    // One binary signature packet over `data`: version 4, a binary document, SHA-256, with a
    // creation time as its one hashed subpacket.
    std::string sign(std::string_view data) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

}  // namespace zorv::test
