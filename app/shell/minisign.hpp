// Checking an update package against its minisign signature (Ed25519). The key and the signature
// come as the updater's manifest carries them: the base64 text of the whole key file and of the
// whole signature file.
#pragma once

#include "platform/expected.hpp"

#include <string>
#include <string_view>

namespace zorv_lib::minisign {

// Succeeds when `signature` is a signature of `data` by `public_key`, its trusted comment
// included; otherwise the reason.
zorv::Expected<void> verify(std::string_view public_key, std::string_view signature, std::string_view data);

// The base64 text (standard alphabet, padded) of `bytes`; used for key and signature files.
std::string base64(std::string_view bytes);

}  // namespace zorv_lib::minisign
