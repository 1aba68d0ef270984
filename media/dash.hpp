// DASH manifests, and the one rule every stream reader resolves its addresses by.
#pragma once

#include "core/base/url.hpp"
#include "media/records.hpp"

#include <string_view>

namespace zorv_media::dash {

// `address` (white space around it dropped) against `base`; an absolute address replaces the base.
// Only http and https come out: a manifest or playlist is outside data, and a `file:`, `ftp:` or
// `data:` address in it must never be fetched. Fails with Parse "bad URL {address}: ...", the
// address as it was passed in.
records::MediaResult<zorv_core::url::Url> resolve_url(zorv_core::url::Url const& base, std::string_view address);

}  // namespace zorv_media::dash
