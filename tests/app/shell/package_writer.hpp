// Update packages made by the tests: a gzip-compressed tar archive written here, entry by entry,
// so that a test can also write the entries a package must never hold.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv_lib::update_package {

struct TarEntry {
    std::string name;
    std::string body{};
    char type = '0';  // '0' file, '5' folder, '2' symbolic link
    unsigned mode = 0644;
    std::string link{};
};

// Builds one 512-byte ustar header. The length written is `size`, not that of entry.body, so a
// caller can state a length that the data does not have.
inline std::string tar_header(TarEntry const& entry, std::size_t size)
{
    std::string header(512, '\0');
    // Overwrites in place; the header keeps its 512 bytes as long as the text ends inside it.
    auto const put = [&](std::size_t at, std::string const& text) { header.replace(at, text.size(), text); };
    // The width includes the closing zero byte: octal(0644, 8) gives the seven digits "0000644",
    // and the zero is already in the header.
    auto const octal = [](unsigned long long value, int width) {
        std::vector<char> buffer(static_cast<std::size_t>(width) + 1);
        std::snprintf(buffer.data(), buffer.size(), "%0*llo", width - 1, value);
        return std::string{buffer.data()};
    };
    // A name has 100 bytes here and is cut beyond that.
    put(0, entry.name.substr(0, 100));
    put(100, octal(entry.mode, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(size, 12));
    put(136, octal(1700000000, 12));
    // The checksum is taken with its own field filled with spaces, so these go in before the sum
    // is made and its six digits replace them afterwards.
    put(148, std::string(8, ' '));
    header[156] = entry.type;
    put(157, entry.link.substr(0, 100));
    put(257, std::string{"ustar"} + std::string(1, '\0'));
    put(263, "00");
    unsigned sum = 0;
    for (char const c : header) sum += static_cast<unsigned char>(c);
    put(148, octal(sum, 7));
    header[155] = ' ';
    return header;
}

// The archive of `entries`, ending as tar archives end (two empty blocks).
inline std::string tar(std::vector<TarEntry> const& entries)
{
    std::string out;
    for (auto const& entry : entries) {
        out += tar_header(entry, entry.body.size());
        out += entry.body;
        // The outer remainder keeps a full block from gaining an empty one: 5 bytes get 507 zeros,
        // 512 bytes get none.
        out.append((512 - entry.body.size() % 512) % 512, '\0');
    }
    out.append(1024, '\0');
    return out;
}

inline std::string gzip(std::string const& data)
{
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // Room for the worst case, so that the single deflate call below can finish the stream without
    // a loop.
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

inline std::string package(std::vector<TarEntry> const& entries) { return gzip(tar(entries)); }

}  // namespace zorv_lib::update_package
