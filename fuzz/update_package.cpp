// The update readers, fed arbitrary bytes; the first byte picks one: the manifest, a signature
// file checked against a key of the target's own, a tar archive (compressed here, as a release
// packs it, and with or without its headers' checksums made right) or the package's bytes as
// they come, and a trusted comment signed here and checked against the claims. An unpacked package never puts anything outside its folder, nor a link or a
// special file inside; a manifest offers only a newer version with its package and signature; a
// signature holds only when its comment claims exactly this package.
#include "fuzz/fuzz_target.hpp"

#include "platform/log.hpp"

#include "app/shell/minisign.hpp"
#include "app/shell/update_package.hpp"
#include "app/shell/updater.hpp"

#include <sodium.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;
namespace minisign = zorv_lib::minisign;
using zorv::fuzz::require;

constexpr std::string_view PackageCurrent = "1.4.2";

void check_manifest(std::string_view text)
{
    namespace updater = zorv_lib::updater;
    auto const read = updater::read_manifest(text, std::string{PackageCurrent});
    if (!read) {
        require(!read.error().empty(), "a refused manifest says why");
        return;
    }
    if (!*read) return;
    auto const& offer = **read;
    require(updater::compare_versions(offer.version, PackageCurrent) == 1, "only a newer version is offered");
    require(updater::compare_versions(PackageCurrent, offer.version) == -1, "the version order is antisymmetric");
    require(!offer.url.empty(), "an offer names its package");
    require(offer.signature.find_first_not_of(" \t\r\n") != std::string::npos, "an offer carries a signature");
    auto const info = updater::update_info(offer);
    require(info.version == offer.version && info.current == PackageCurrent, "the record names both versions");
}

// A key of the target's own, made from a fixed seed so that the saved signatures stay genuine.
struct PackageKey {
    PackageKey()
    {
        require(sodium_init() >= 0, "the signature library starts");
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        seed.fill(7);
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    }

    std::string key_file() const
    {
        std::string const key = "Ed" + std::string(KeyId) +
                                std::string(reinterpret_cast<char const*>(public_key.data()), public_key.size());
        return minisign::base64("untrusted comment: minisign public key\n" + minisign::base64(key) + "\n");
    }

    std::string sign(std::string_view message) const
    {
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<unsigned char const*>(message.data()),
                             message.size(), secret_key.data());
        return {reinterpret_cast<char const*>(sig.data()), sig.size()};
    }

    // The signature file of the package over its hash, with `trusted` as the trusted comment.
    std::string signature_file(std::string_view data, std::string_view trusted) const
    {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<unsigned char const*>(data.data()), data.size(),
                           nullptr, 0);
        auto const sig = sign({reinterpret_cast<char const*>(hash.data()), hash.size()});
        auto const global = sign(sig + std::string{trusted});
        return "untrusted comment: signature\n" + minisign::base64("ED" + std::string(KeyId) + sig) +
               "\ntrusted comment: " + std::string{trusted} + "\n" + minisign::base64(global) + "\n";
    }

    static constexpr std::string_view KeyId{"\x01\x02\x03\x04\x05\x06\x07\x08", 8};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
};

PackageKey const& package_key()
{
    static PackageKey const key;
    return key;
}

constexpr std::string_view SignedData = "the package's bytes";
minisign::Claims const PackageClaims{"zorv-2.0.0-linux-x86_64.tar.gz", "2.0.0", "linux-x86_64"};

void check_signature_file(std::string_view file)
{
    auto const checked = minisign::verify(package_key().key_file(), minisign::base64(file), SignedData, PackageClaims);
    if (!checked) require(!checked.error().empty(), "a refused signature says why");
}

// How many tab-separated fields of `comment` say `key:value`, and whether one says `key:` with
// another value.
bool claims_exactly(std::string_view comment, std::string_view key, std::string_view value)
{
    int named = 0;
    bool same = false;
    while (true) {
        auto const end = comment.find('\t');
        auto const field = comment.substr(0, end);
        if (field.starts_with(key) && field.size() > key.size() && field[key.size()] == ':') {
            ++named;
            same = field.substr(key.size() + 1) == value;
        }
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    return named == 1 && same;
}

void check_signed_comment(std::string_view comment)
{
    // A comment is one line of the signature file.
    if (comment.find_first_of("\r\n") != std::string_view::npos) return;
    auto const file = package_key().signature_file(SignedData, comment);
    auto const checked = minisign::verify(package_key().key_file(), minisign::base64(file), SignedData, PackageClaims);
    bool const claims = claims_exactly(comment, "file", PackageClaims.file) &&
                        claims_exactly(comment, "version", PackageClaims.version) &&
                        claims_exactly(comment, "platform", PackageClaims.platform);
    require(checked.has_value() == claims, "a genuine signature holds exactly when it claims this package");
    auto const other = minisign::verify(package_key().key_file(), minisign::base64(file), "other bytes", PackageClaims);
    require(!other.has_value(), "a signature holds for its own package only");
}

std::string gzip_of(std::string_view bytes)
{
    z_stream stream{};
    require(deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK, "gzip starts");
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    require(deflate(&stream, Z_FINISH) == Z_STREAM_END, "gzip packs the archive");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Gives each header of a tar archive the checksum it needs, so that the mutations reach the
// entries rather than stop at the first damaged header. Sizes are read as the reader reads
// them: octal, or base-256 when the first byte says so.
std::string with_checksums(std::string archive)
{
    std::size_t at = 0;
    while (archive.size() - at >= 512) {
        auto* header = archive.data() + at;
        if (std::all_of(header, header + 512, [](char c) { return c == '\0'; })) break;
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < 512; ++i) {
            sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(header[i]);
        }
        std::snprintf(header + 148, 8, "%06o", static_cast<unsigned>(sum & 0777777));
        header[155] = ' ';
        std::uint64_t size = 0;
        if ((static_cast<unsigned char>(header[124]) & 0x80U) != 0) {
            for (std::size_t i = 125; i < 136; ++i) size = (size << 8) | static_cast<unsigned char>(header[i]);
        } else {
            for (std::size_t i = 124; i < 136 && header[i] >= '0' && header[i] <= '7'; ++i) {
                size = size * 8 + static_cast<std::uint64_t>(header[i] - '0');
            }
        }
        auto const blocks = (size + 511) / 512;
        if (blocks > (archive.size() - at - 512) / 512) break;
        at += 512 + static_cast<std::size_t>(blocks) * 512;
    }
    return archive;
}

// The folder each run unpacks into, in a box of its own: after the run the box must hold the
// folder and nothing else.
// The box goes when the program ends.
struct UnpackBox {
    UnpackBox()
    {
        std::error_code ignored;
        fs::path const base = fs::is_directory("/dev/shm", ignored) ? fs::path{"/dev/shm"} : fs::temp_directory_path();
        path = base / ("zorv-fuzz-unpack-" + std::to_string(::getpid()));
        fs::remove_all(path, ignored);
        fs::create_directories(path);
    }
    ~UnpackBox()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    UnpackBox(UnpackBox const&) = delete;
    UnpackBox& operator=(UnpackBox const&) = delete;

    fs::path path;
};

fs::path const& unpack_box()
{
    static UnpackBox const box;
    return box.path;
}

void check_inside(fs::path const& folder)
{
    std::error_code error;
    for (fs::recursive_directory_iterator it{folder, fs::directory_options::none, error}, end; !error && it != end;
         it.increment(error)) {
        auto const status = it->symlink_status();
        require(fs::is_regular_file(status) || fs::is_directory(status), "a package unpacks files and folders only");
        if (fs::is_regular_file(status)) {
            require((status.permissions() & fs::perms::others_write) == fs::perms::none,
                    "no unpacked file is writable by others");
        }
    }
    require(!error, "the unpacked folder can be walked");
}

void check_unpack(std::string_view package)
{
    auto const& box = unpack_box();
    auto const folder = box / "unpacked";
    std::error_code error;
    fs::create_directory(folder, error);
    require(!error, "the unpack folder is made");
    auto const unpacked = zorv_lib::update_package::unpack(package, folder);
    if (!unpacked) require(!unpacked.error().empty(), "a refused package says why");
    check_inside(folder);
    std::size_t entries = 0;
    for (auto const& entry : fs::directory_iterator{box}) {
        ++entries;
        require(entry.path() == folder, "nothing is written beside the unpack folder");
    }
    require(entries == 1, "the unpack folder stays");
    fs::remove_all(folder, error);
    require(!error, "the unpack folder goes");
}

}  // namespace

ZORV_FUZZ_TARGET(update_package)
{
    // The readers log what they refuse; millions of inputs would bury a finding in those lines.
    static bool const quiet = (zorv::log::set_filter(zorv::log::Filter::parse("off")), true);
    static_cast<void>(quiet);
    if (data.empty()) return;
    auto const rest = zorv::fuzz::text_of(data.subspan(1));
    switch (data[0] % 6) {
    case 0: check_manifest(rest); break;
    case 1: check_signature_file(rest); break;
    case 2: check_unpack(gzip_of(rest)); break;
    case 3: check_unpack(rest); break;
    case 4: check_signed_comment(rest); break;
    default: check_unpack(gzip_of(with_checksums(std::string{rest}))); break;
    }
}
