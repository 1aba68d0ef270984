/*
 * Finds a front-end file in the embedded table and expands its brotli content into a new string.
 */
#include "app/shell/web_files.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace zorv_lib::web_files {

std::optional<std::string> get(std::string_view key) { return get(files(), key); }

std::optional<std::string> get(std::span<EmbeddedFile const> table, std::string_view key)
{
    // The binary search relies on the table being sorted by key; an unsorted table could hide
    // files that are there.
    auto const found = std::lower_bound(table.begin(), table.end(), key,
                                        [](EmbeddedFile const& file, std::string_view k) { return file.key < k; });
    if (found == table.end() || found->key != key) return std::nullopt;
    std::string content(found->size, '\0');
    std::size_t size = content.size();
    auto const result = BrotliDecoderDecompress(found->packed.size(), found->packed.data(), &size,
                                                reinterpret_cast<uint8_t*>(content.data()));
    // `size` now holds the bytes written, so content shorter than recorded is refused too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != found->size) return std::nullopt;
    return content;
}

}  // namespace zorv_lib::web_files
