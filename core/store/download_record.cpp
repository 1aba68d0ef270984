/*
 * Turns a record into its stored JSON text and back, and detects or strips the cookies and
 * credential headers it holds.
 */
#include "core/store/download_record.hpp"

#include "core/base/json_codecs.hpp"
#include "core/base/text.hpp"

#include <algorithm>
#include <array>

namespace zorv_core::store {

namespace {

bool secret_header(std::pair<std::string, std::string> const& header)
{
    static constexpr std::array<std::string_view, 3> names{"authorization", "proxy-authorization", "cookie"};
    // HTTP header names ignore case, so " Cookie" becomes "cookie" and matches the lower-case
    // list.
    auto const name = text::ascii_lower(text::trim_spaces(header.first));
    return std::ranges::find(names, name) != names.end();
}

}  // namespace

bool holds_request_secrets(DownloadRecord const& record)
{
    return record.cookies.has_value() || std::ranges::any_of(record.headers, secret_header);
}

bool drop_request_secrets(DownloadRecord& record)
{
    // Must be read before the erasing below, after which the answer would be false for any record.
    bool const held = holds_request_secrets(record);
    record.cookies.reset();
    std::erase_if(record.headers, secret_header);
    return held;
}

std::string DownloadRecord::serialize() const { return json::to_text(*this); }

zorv::Expected<DownloadRecord> DownloadRecord::deserialize(std::string_view text)
{
    return json::from_text<DownloadRecord>(text);
}

}  // namespace zorv_core::store
