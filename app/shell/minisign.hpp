// Checking an update package against its minisign signature (Ed25519). The key and the signature
// come as the updater's manifest carries them: the base64 text of the whole key file and of the
// whole signature file.
#pragma once

#include "platform/expected.hpp"

#include <string>
#include <string_view>

namespace zorv_lib::minisign {

// What a package's signature vouches for. A genuine signature alone would let anyone who can
// change the manifest offer an older release, or another platform's build, under the name of a
// new one; so the trusted comment (signed with the file) must name the file, its version and its
// platform, as tab-separated `key:value` fields:
//   timestamp:1767225600\tfile:zorv-2.1.0-linux-x86_64.tar.gz\tversion:2.1.0\tplatform:linux-x86_64
// Other fields (minisign's `timestamp`, `hashed`) are allowed and ignored; each of the three
// must appear exactly once.
struct Claims {
    std::string file;
    std::string version;
    std::string platform;
};

// Succeeds when `signature` is a signature of `data` by `public_key`, its trusted comment
// included, and that comment says exactly what `expected` says; otherwise the reason.
zorv::Expected<void> verify(std::string_view public_key, std::string_view signature, std::string_view data,
                            Claims const& expected);

// The base64 text (standard alphabet, padded) of `bytes`; used for key and signature files.
std::string base64(std::string_view bytes);

}  // namespace zorv_lib::minisign
