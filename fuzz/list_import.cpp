// The list readers of imports and the batch patterns, fed arbitrary bytes; the first byte picks
// the reader: an ef2 list, the JSON export, the body of dropped files (split, each file read, the
// results merged into one pending list) or a batch request and its expansion.
#include "fuzz/fuzz_target.hpp"

#include "core/adds/batch.hpp"
#include "core/adds/importexport.hpp"
#include "core/adds/linkfile.hpp"
#include "core/base/text.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

namespace importexport = zorv_core::importexport;
namespace linkfile = zorv_core::linkfile;
using zorv::fuzz::require;

// Takes the merged list the way the manager does, and remembers what it was given.
class ImportListSink final : public importexport::PendingLinkLists {
public:
    // The id returned is arbitrary here: `check_dropped` asks only whether the import's result
    // carries one, not which.
    std::uint64_t new_import_list(std::vector<linkfile::FoundLink> links, linkfile::RequestDetails) override
    {
        ++lists;
        // Assigned rather than added up, so it describes the latest call alone; `lists` is what
        // reveals a second call.
        given = links.size();
        std::set<std::string> seen;
        for (auto const& link : links) require(seen.insert(link.url).second, "a merged list holds each address once");
        return 41;
    }
    int lists = 0;
    std::size_t given = 0;
};

void check_ef2(std::string_view text)
{
    // There is no refusal to handle: text without items gives an empty sequence and the loop does
    // not run.
    for (auto const& item : importexport::parse_ef2(text)) {
        require(!item.url.empty(), "an ef2 item has an address");
        require(item.url.find('\n') == std::string::npos, "an ef2 value is one line");
    }
}

void check_json_export(std::string_view text)
{
    auto const items = importexport::parse_json_export(text);
    // A refusal is an acceptable answer to arbitrary text, so only accepted items are checked.
    if (!items) return;
    for (auto const& item : *items) {
        require(zorv_core::text::is_valid_utf8(item.url) && zorv_core::text::is_valid_utf8(item.file_name),
                "an exported item's texts are UTF-8");
    }
}

void check_dropped(std::string_view body)
{
    // Decoded here on its own so that the import of the same body further down has a file count to
    // be compared with.
    auto const files = importexport::decode_dropped_files(body);
    if (!files) {
        // The exact sentence is compared, so rewording it in the reader means changing it here
        // too.
        require(files.error() == "the dropped files did not arrive intact", "a damaged drop has one sentence");
        return;
    }
    std::size_t total = 0;
    for (auto const& file : *files) {
        // An empty file is exempt because its view need not point into the body.
        require(file.bytes.empty() || (file.bytes.data() >= body.data() &&
                                       file.bytes.data() + file.bytes.size() <= body.data() + body.size()),
                "a dropped file lies inside the body");
        total += file.bytes.size();
    }
    // Two files of 6 bytes could each lie inside a 10-byte body, but their sum of 12 fails here.
    require(total <= body.size(), "the dropped files do not overlap");

    ImportListSink sink;
    auto const result = importexport::import_dropped(sink, body);
    require(result.has_value(), "an intact drop imports");
    require(result->files == files->size(), "every dropped file is counted");
    // Not an equality, since a file may be read without error and hold no links: one with links,
    // one failed and one without give 1 + 1 <= 3.
    require(result->files_with_links + result->errors.size() <= result->files, "a file either gives links or fails");
    require(result->count <= linkfile::MaxLinks, "no more than MaxLinks links per import");
    require(result->pending_links_id.has_value() == (result->count > 0), "a list is made exactly when links are kept");
    // With a count of 0 the sink must not be called at all, so both its fields keep their initial
    // 0.
    require(sink.lists == (result->count > 0 ? 1 : 0) && sink.given == result->count, "the list holds the count");
}

void check_batch(std::string_view text)
{
    namespace batch = zorv_core::batch;
    auto const request = batch::parse_request(text);
    if (!request) return;
    auto const addresses = batch::expand(*request);
    if (!addresses) {
        require(!addresses.error().empty(), "a refused batch says why");
        return;
    }
    require(!addresses->empty() && addresses->size() <= batch::MaxAddresses, "a batch gives 1 to MaxAddresses");
    auto const star = request->pattern.find('*');
    std::string_view const prefix = std::string_view{request->pattern}.substr(0, star);
    std::string_view const suffix = std::string_view{request->pattern}.substr(star + 1);
    std::set<std::string> seen;
    std::size_t bytes = 0;
    for (auto const& address : *addresses) {
        bytes += address.size();
        // The strict size comparison demands at least one character for the star and keeps prefix
        // and suffix from sharing characters: for "aa*aa", "aaa" starts and ends correctly but 3
        // is not above 4.
        require(
            address.starts_with(prefix) && address.ends_with(suffix) && address.size() > prefix.size() + suffix.size(),
            "an address is the pattern with a value in place of the star");
        require(seen.insert(address).second, "a batch gives each address once");
    }
    // Each address repeats the pattern: its bound keeps the answer within a few MiB.
    require(bytes <= batch::MaxAddresses * (batch::MaxPatternBytes + batch::MaxWidth),
            "a batch's answer stays within its bound");
}

}  // namespace

ZORV_FUZZ_TARGET(list_import)
{
    // The selector byte must exist before `data[0]` is read; a single byte is enough and hands the
    // reader empty text.
    if (data.empty()) return;
    auto const text = zorv::fuzz::text_of(data.subspan(1));
    // The remainder gives every byte value a reader: 6 % 4 is 2, a dropped body.
    switch (data[0] % 4) {
    case 0: check_ef2(text); break;
    case 1: check_json_export(text); break;
    case 2: check_dropped(text); break;
    default: check_batch(text); break;
    }
}
