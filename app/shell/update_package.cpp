/*
 * Turns a gzip-compressed tar archive held in memory into an installed program folder, and can
 * undo that. `install` unpacks into a hidden sibling folder through `unpack`, marks the result and
 * swaps it with the program folder. `unpack` inflates the whole archive first, then walks it in
 * 512-byte blocks and writes each file through `write_entry`. `hand_over` and `roll_back` work on
 * the `Installed` record that `install` returns, so they come after it. Between calls the only
 * state is the folders on disk, and errors travel back as text.
 */
#include "app/shell/update_package.hpp"

#include "core/base/text.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/program.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace zorv_lib::update_package {
namespace {

namespace fs = std::filesystem;

// A tar header takes one block, and entry data is padded up to a multiple of it.
constexpr std::size_t Block = 512;
// Far above any real program folder; a package that inflates beyond it is refused rather than
// filling the disk.
constexpr std::size_t MaxUnpacked = std::size_t{2} << 30;

zorv::Unexpected<std::string> refuse(std::string text) { return zorv::unexpected(std::move(text)); }

// Inflates in 64 KiB steps until zlib reports the end of the stream. Each return after a
// successful `inflateInit2` must call `inflateEnd` first, or zlib's internal state leaks.
zorv::Expected<std::string> gunzip(std::string_view packed)
{
    z_stream stream{};
    // 16 + MAX_WBITS: a gzip wrapper, not a bare zlib stream.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return refuse("the package cannot be decompressed");
    std::string out;
    std::array<char, 64 * 1024> buffer{};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            inflateEnd(&stream);
            return refuse("the package is not a gzip archive or is damaged");
        }
        // `avail_out` is the room zlib left unused: with 1000 of 65536 bytes left, the step
        // produced 64536.
        out.append(buffer.data(), buffer.size() - stream.avail_out);
        // Checked after every step, so `out` passes the limit by at most one buffer.
        if (out.size() > MaxUnpacked) {
            inflateEnd(&stream);
            return refuse("the package unpacks to more than 2 GiB");
        }
        // The input is used up and the buffer still has room, yet the stream has not ended, so
        // another call could bring nothing. A full buffer is different: zlib may hold more output
        // for the next call.
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            inflateEnd(&stream);
            return refuse("the package is cut short");
        }
    }
    inflateEnd(&stream);
    return out;
}

// A NUL-terminated field of a tar header.
std::string_view field(std::string_view header, std::size_t at, std::size_t length)
{
    // A field that fills its whole width has no NUL; `find` then gives npos and the full text is
    // kept.
    auto text = header.substr(at, length);
    return text.substr(0, text.find('\0'));
}

// A number field: octal digits (space or NUL ended), or GNU's base-256 form for large sizes.
std::optional<std::uint64_t> number_field(std::string_view header, std::size_t at, std::size_t length)
{
    // A blank field reads as 0, not as an error; `nullopt` stands for an overflow or a character
    // that is not an octal digit.
    auto const text = header.substr(at, length);
    std::uint64_t value = 0;
    if (!text.empty() && (static_cast<unsigned char>(text[0]) & 0x80U) != 0) {
        // The bytes after the first are read big-endian, so a tail of 0x01 0x00 gives 256. The
        // test on the top byte comes before the shift that would push its bits out.
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (value >> 56 != 0) return std::nullopt;
            value = (value << 8) | static_cast<unsigned char>(text[i]);
        }
        return value;
    }
    bool digits = false;
    for (char const c : text) {
        if (c == ' ' && !digits) continue;
        if (c == '\0' || c == ' ') break;
        // Testing the top four bits before multiplying by 8 keeps `value` from wrapping. As an
        // example, the digits 755 give 7 * 64 + 5 * 8 + 5 = 493.
        if (c < '0' || c > '7' || value >> 60 != 0) return std::nullopt;
        value = value * 8 + static_cast<std::uint64_t>(c - '0');
        digits = true;
    }
    return value;
}

// Sums the header as unsigned bytes, counting the eight checksum bytes as spaces because the sum
// cannot include itself. `header` must be a full block, since the loop indexes it without a bounds
// check.
bool checksum_fits(std::string_view header)
{
    auto const stored = number_field(header, 148, 8);
    if (!stored) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < Block; ++i) {
        sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(header[i]);
    }
    return sum == *stored;
}

// The `path` record of a pax extended header, when it has one.
std::optional<std::string> pax_path(std::string_view records)
{
    // A record reads "length key=value\n", and the length counts the whole record, its own digits
    // included. In "16 path=zorv/ab\n" the space is at 2, so the record text is the 16 - 2 - 2 =
    // 12 characters "path=zorv/ab".
    std::optional<std::string> path;
    while (!records.empty()) {
        auto const space = records.find(' ');
        if (space == std::string_view::npos) break;
        auto const digits = zorv_core::text::parse_digits<std::size_t>(records.substr(0, space));
        if (!digits) return path;
        auto const length = *digits;
        // Keeps `length - space - 2` from wrapping below zero and the record inside the data. A
        // malformed record ends the scan, and a path found before it still counts.
        if (length <= space + 1 || length > records.size()) break;
        auto const record = records.substr(space + 1, length - space - 2);  // without the final "\n"
        if (record.starts_with("path=")) path = std::string{record.substr(5)};
        records.remove_prefix(length);
    }
    return path;
}

// The entry's place below the folder, or none for the folder itself; refuses a name that leaves it.
zorv::Expected<std::optional<fs::path>> place_of(std::string const& name)
{
    if (name.empty() || name.front() == '/') return refuse("the package holds the name \"" + name + "\"");
    fs::path out;
    // Rebuilds the name from its parts: "./lib/a" becomes "lib/a", "lib/" becomes "lib", and "./"
    // leaves nothing, which is the folder itself. Any ".." part is refused, even in "a/../b",
    // which would stay inside.
    for (auto const& part : fs::path{name}) {
        auto const text = part.string();
        if (text.empty() || text == ".") continue;
        if (text == "..") return refuse("the package holds the name \"" + name + "\"");
        out /= part;
    }
    if (out.empty()) return std::optional<fs::path>{};
    return std::optional<fs::path>{out};
}

// Parent folders are made on demand, so the archive need not list a folder before its files. After
// a failure a partly written file can remain; clearing it is left to the caller.
zorv::Expected<void> write_entry(fs::path const& path, std::string_view bytes, std::uint64_t mode)
{
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return refuse(path.parent_path().string() + ": " + error.message());
    auto file = zorv_platform::File::open(path, {.write = true,
                                                 .create = true,
                                                 .exclusive = true,
                                                 .regular_only = true,
                                                 .mode = zorv_platform::PrivateFileMode});
    if (!file) return refuse(path.string() + ": " + file.error());
    if (auto wrote = file->write_all_at(bytes, 0); !wrote) return refuse(path.string() + ": " + wrote.error());
    // Flushing here makes a late write error show up while the old program is still in place.
    if (auto synced = file->sync(); !synced) return refuse(path.string() + ": " + synced.error());
    if (auto closed = file->close(); !closed) return refuse(path.string() + ": " + closed.error());
    // Owner read and write always; execute and the read bits for others as the package says,
    // never write for others.
    auto const perms = static_cast<fs::perms>((mode & 0755U) | 0600U);
    // For example, 0777 becomes 0755 and 0444 becomes 0644; set-user-ID and similar bits are
    // dropped by the mask.
    fs::permissions(path, perms, error);
    if (error) return refuse(path.string() + ": " + error.message());
    return {};
}

void remove_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// A work folder beside the program folder: ".<name>.<what>".
fs::path beside(fs::path const& folder, std::string_view what)
{
    // Appended piece by piece: GCC 12's -O3 reports a false overlap for "." + std::string&&.
    std::string name{"."};
    // For "/opt/zorv" and "update" the result is "/opt/.zorv.update". Sharing the parent folder
    // lets `install` put it in place by renaming instead of copying.
    name += folder.filename().string();
    name += '.';
    name += what;
    return folder.parent_path() / name;
}

auto const& update_package_log() { return zorv::log::logger<"zorv_lib::update_package">(); }

}  // namespace

// On a refusal the entries already written stay in `folder`; `install` passes a folder of its own
// and removes it then.
zorv::Expected<void> unpack(std::string_view package, fs::path const& folder)
{
    auto archive = gunzip(package);
    if (!archive) return zorv::unexpected(archive.error());
    std::string_view rest = *archive;
    std::optional<std::string> long_name;  // from a GNU "L" or pax "x" entry, for the next entry
    bool ended = false;
    while (rest.size() >= Block) {
        auto const header = rest.substr(0, Block);
        rest.remove_prefix(Block);
        // One all-zero block is enough as the end mark. Without it the archive is refused below,
        // which also catches one cut exactly between two entries.
        if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) {
            ended = true;
            break;
        }
        if (!checksum_fits(header)) return refuse("the package is not a tar archive or is damaged");
        auto const size = number_field(header, 124, 12);
        // This bound on `*size` must come before the cast and the rounding below, which could
        // otherwise overflow.
        if (!size || *size > rest.size()) return refuse("the package is cut short");
        auto const data = rest.substr(0, static_cast<std::size_t>(*size));
        // Skips the data with its padding: 1000 bytes take (1000 + 511) / 512 * 512 = 1024. The
        // `min` covers a last entry whose padding is missing.
        rest.remove_prefix(std::min(rest.size(), static_cast<std::size_t>((*size + Block - 1) / Block * Block)));
        char const type = header[156];

        if (type == 'L') {
            long_name = std::string{data.substr(0, data.find('\0'))};
            continue;
        }
        if (type == 'x') {
            if (auto path = pax_path(data)) long_name = std::move(path);
            continue;
        }
        if (type == 'g') continue;

        std::string name;
        if (long_name) {
            name = std::move(*long_name);
            // A long name belongs to one entry only; kept any longer, it would rename the
            // following ones too.
            long_name.reset();
        } else {
            // A name too long for the 100-byte field is split, with its leading folders in the
            // prefix field.
            auto const prefix = field(header, 345, 155);
            name = prefix.empty() ? std::string{field(header, 0, 100)}
                                  : std::string{prefix} + "/" + std::string{field(header, 0, 100)};
        }
        auto place = place_of(name);
        if (!place) return zorv::unexpected(place.error());
        if (type == '5') {
            if (!*place) continue;
            std::error_code error;
            fs::create_directories(folder / **place, error);
            if (error) return refuse((folder / **place).string() + ": " + error.message());
            continue;
        }
        // A NUL type is the older tar mark for a plain file.
        if (type != '0' && type != '\0') {
            // Links could point the next entries outside the folder; devices have no business here.
            return refuse("the package holds \"" + name + "\", which is not a plain file or folder");
        }
        if (!*place) return refuse("the package holds a file without a name");
        auto const mode = number_field(header, 100, 8).value_or(0644);
        if (auto wrote = write_entry(folder / **place, data, mode); !wrote) return wrote;
    }
    if (!ended) return refuse("the package is cut short");
    return {};
}

zorv::Expected<Installed> install(std::string_view package, fs::path const& program_folder, std::string_view version)
{
    auto const fail = [](std::string const& why) { return refuse("cannot install the update: " + why); };
    std::error_code error;
    // Runs before anything on disk is touched, so a folder without the mark is left exactly as it
    // was.
    if (program_folder.empty() || !fs::is_regular_file(program_folder / MarkFile, error)) {
        return fail("this copy of Zorv was not installed from an update package; update it the way it was installed");
    }
    auto const fresh = beside(program_folder, "update");
    auto const old = beside(program_folder, "old");
    auto const previous = beside(program_folder, "previous");

    // Leftovers of an install that was interrupted go first.
    for (auto const& leftover : {fresh, old, previous}) remove_quietly(leftover);
    // `create_directory` answers false without an error when the folder is already there, for
    // instance because the cleanup above could not remove it.
    if (!fs::create_directory(fresh, error) || error) {
        return fail(fresh.string() + ": " + (error ? error.message() : "exists"));
    }
    fs::permissions(fresh, static_cast<fs::perms>(0755), error);

    auto const abandon = [&](std::string const& why) {
        remove_quietly(fresh);
        return fail(why);
    };
    if (auto unpacked = unpack(package, fresh); !unpacked) return abandon(unpacked.error());
    auto const program = fresh / ProgramName;
    // `symlink_status` does not follow links, so only a real file passes as the program.
    if (!fs::is_regular_file(fs::symlink_status(program, error))) {
        return abandon("the package holds no program file \"" + std::string{ProgramName} + "\"");
    }
    fs::permissions(program, static_cast<fs::perms>(0755), error);
    // The mark goes in before the swap; without it the next update would refuse this folder.
    if (auto marked = zorv_platform::write_file_atomically(fresh / MarkFile, std::string{version} + "\n"); !marked) {
        return abandon(marked.error());
    }

    // The paths describe the state after the swap, hence `program` lies in `program_folder` and
    // not in `fresh`.
    Installed installed{.program_folder = program_folder,
                        .program = program_folder / ProgramName,
                        .previous = previous,
                        .version = std::string{version}};
    // The swap: one step where the file system allows it, else two renames with a way back.
    if (auto swapped = zorv_platform::exchange_paths(fresh, program_folder); swapped) {
        // `fresh` now holds the previous program; under its own name it cannot be taken for a
        // half-unpacked package.
        fs::rename(fresh, previous, error);
        // The swap has already succeeded, so a failed rename is no failure of the install; the
        // record just points to where the old program really is.
        if (error) installed.previous = fresh;
    } else {
        fs::rename(program_folder, previous, error);
        if (error) return abandon(program_folder.string() + ": " + error.message());
        fs::rename(fresh, program_folder, error);
        if (error) {
            std::error_code back;
            // Puts the old program back under its name, since at this point the program folder
            // does not exist.
            fs::rename(previous, program_folder, back);
            return abandon(program_folder.string() + ": " + error.message());
        }
    }
    return installed;
}

zorv::Expected<void> roll_back(Installed const& installed)
{
    auto const& folder = installed.program_folder;
    auto const fail = [](std::string const& why) { return refuse("cannot put the previous program back: " + why); };
    std::error_code error;
    if (!fs::is_directory(installed.previous, error)) return fail(installed.previous.string() + " is gone");
    // After the exchange the two names have traded contents, so `previous` is the folder to
    // delete.
    if (zorv_platform::exchange_paths(installed.previous, folder)) {
        remove_quietly(installed.previous);  // now the new program
        return {};
    }
    auto const failed = beside(folder, "failed");
    // A leftover folder with files in it would make the rename below fail.
    remove_quietly(failed);
    fs::rename(folder, failed, error);
    if (error) return fail(folder.string() + ": " + error.message());
    fs::rename(installed.previous, folder, error);
    if (error) {
        std::error_code back;
        fs::rename(failed, folder, back);
        return fail(folder.string() + ": " + error.message());
    }
    remove_quietly(failed);
    return {};
}

zorv::Expected<void> hand_over(Installed const& installed, std::chrono::milliseconds limit)
{
    update_package_log()->info("updater: starting Zorv {}", installed.version);
    auto started = zorv_platform::start_and_await_report(installed.program, {installed.program.string()}, limit);
    if (started) {
        update_package_log()->info("updater: Zorv {} reported in; the previous program is removed", installed.version);
        // Only after the report may the old program go, because `roll_back` depends on that
        // folder.
        remove_quietly(installed.previous);
        return {};
    }
    // Both outcomes return an error, as the new program did not start; the text also carries the
    // rollback's own failure if there was one.
    if (auto back = roll_back(installed); !back) {
        update_package_log()->error("updater: Zorv {} failed to start ({}), and {}", installed.version, started.error(),
                                    back.error());
        return zorv::unexpected(started.error() + "; " + back.error());
    }
    update_package_log()->error("updater: Zorv {} failed to start ({}); the previous program is back in place",
                                installed.version, started.error());
    return zorv::unexpected(started.error());
}

}  // namespace zorv_lib::update_package
