// The service-status readers, fed arbitrary text; the first byte picks the reader: the document
// the server sends, the stored copy read at the opening, or two version texts compared. A
// document's members are within their bounds, what is stored reads back the same, and the
// version order is an order.
#include "fuzz/fuzz_target.hpp"

#include "core/base/json_codecs.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/status/remote_status.hpp"

#include <string>

namespace {

namespace status = zorv_core::status;
using zorv::fuzz::require;

// Counts code points, not bytes: each pass moves on by the length decode_utf8 reports, so the loop
// ends only because that length is at least 1. "é1" is three bytes and counts as 2.
std::size_t status_code_points(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) at += zorv_core::text::decode_utf8(text, at).length;
    return count;
}

// An absent member passes, a present but empty one fails. The limit is in code points, so 200
// two-byte letters (400 bytes) still fit a limit of 200.
void check_text_member(std::optional<std::string> const& text, std::size_t limit)
{
    if (!text) return;
    require(!text->empty() && zorv_core::text::is_valid_utf8(*text), "a document's text is UTF-8, never empty");
    require(status_code_points(*text) <= limit, "a document's text is cut to its length");
}

// Both functions must give the same verdict for a low, a middle and a very high program version,
// whatever minimum the document carries.
void check_locks(status::StatusDoc const& doc)
{
    for (std::string_view const version : {"0.1.0", "1.0", "99999.0.0"}) {
        require(status::needs_lock(doc, version) == status::lock_reason(doc, version).has_value(),
                "a document locks exactly when it has a reason");
    }
}

void check_document(std::string_view bytes)
{
    auto const doc = status::parse_status(bytes);
    if (!doc) return;
    require(bytes.size() <= status::MaxDocumentBytes, "a document is within its size");
    check_text_member(doc->title, 200);
    check_text_member(doc->message, 2000);
    check_text_member(doc->update_url, 2000);
    check_text_member(doc->min_version, 64);
    if (doc->update_url) {
        auto const parsed = zorv_core::url::parse(*doc->update_url);
        require(parsed && (parsed->scheme() == "http" || parsed->scheme() == "https"), "an update address is web");
    }
    require(!doc->min_version || status::parse_version(*doc->min_version).has_value(), "a minimum is a version");
    // An absent interval passes; a present one of 0 or 61 fails.
    require(!doc->check_minutes || (*doc->check_minutes >= 1 && *doc->check_minutes <= 60),
            "the check interval is 1 to 60 minutes");
    check_locks(*doc);

    // What is accepted is stored and read back at the next opening.
    status::PersistedStatus const stored{*doc, 1'700'000'000'000};
    // The moment is fixed and positive, as check_stored demands of a stored copy, and the
    // comparison covers the whole record.
    auto const again = status::read_persisted(zorv_core::json::to_text(stored));
    require(again && *again == stored, "a stored document reads back the same");
}

void check_stored(std::string_view text)
{
    auto const stored = status::read_persisted(text);
    if (!stored) return;
    require(stored->fetched_at > 0, "a stored document has its moment");
    // The input may be spaced or ordered differently from what to_text writes, so the two parsed
    // values are compared, not the texts.
    auto const again = status::read_persisted(zorv_core::json::to_text(*stored));
    require(again && *again == *stored, "a stored document survives a write and a read");
    check_locks(stored->doc);
}

void check_versions(std::string_view text)
{
    auto const split = text.find('\n');
    auto const a = text.substr(0, split);
    // Without a line break b must be empty: npos + 1 wraps to 0, and substr would return the whole
    // text again. "1.2\n1.10" gives "1.2" and "1.10".
    auto const b = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
    // Both answers may be false, as for equal versions; only two true ones break the order.
    require(!(status::version_older(a, b) && status::version_older(b, a)), "no two versions are older than each other");
    require(!status::version_older(a, a), "no version is older than itself");
    if (auto const numbers = status::parse_version(a)) require(!numbers->empty(), "a version has a number");
}

}  // namespace

ZORV_FUZZ_TARGET(remote_status)
{
    // The selector byte is read below, so empty input has to leave first. A single byte still runs
    // a reader, on empty text.
    if (data.empty()) return;
    auto const text = zorv::fuzz::text_of(data.subspan(1));
    // For example, a first byte of 4 leaves 1 and picks check_stored.
    switch (data[0] % 3) {
    case 0: check_document(text); break;
    case 1: check_stored(text); break;
    default: check_versions(text); break;
    }
}
