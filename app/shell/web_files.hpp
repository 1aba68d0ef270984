// The front end's files, built into the program. The table is generated when the program is
// built (cmake/embed_web.cpp) from the front end's build output; nothing of the front end is read
// from disk at run time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv_lib::web_files {

struct EmbeddedFile {
    std::string_view key;                   // "/index.html", "/assets/index-abc123.js"
    std::span<unsigned char const> packed;  // brotli-compressed content
    std::size_t size;                       // the content's size
};

// Every file, sorted by key (byte order).
std::span<EmbeddedFile const> files();
// One 'sha256-…' source per script file, sorted.
std::span<std::string_view const> script_hashes();

// The content of the file with exactly this key; nullopt when there is none or it does not
// expand. Expanded anew on each call.
std::optional<std::string> get(std::string_view key);
std::optional<std::string> get(std::span<EmbeddedFile const> table, std::string_view key);

}  // namespace zorv_lib::web_files
