#include "app/shell/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <optional>
#include <vector>

namespace zorv_lib::minisign {
namespace {

constexpr std::size_t KeyIdSize = 8;

// The decoded bytes of a base64 text, surrounding white space ignored; none when it is not base64.
std::optional<std::string> decode(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r' || text.front() == ' '))
        text.remove_prefix(1);
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The lines of a file's text, without their line ends.
std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The value of `key` in a trusted comment: none when absent, an error when named twice.
zorv::Expected<std::optional<std::string_view>> field_of(std::string_view comment, std::string_view key)
{
    std::optional<std::string_view> found;
    while (true) {
        auto const end = comment.find('\t');
        auto const field = comment.substr(0, end);
        if (auto const colon = field.find(':'); colon != std::string_view::npos && field.substr(0, colon) == key) {
            if (found)
                return zorv::unexpected("the signature's trusted comment names the " + std::string{key} + " twice");
            found = field.substr(colon + 1);
        }
        if (end == std::string_view::npos) return found;
        comment.remove_prefix(end + 1);
    }
}

zorv::Expected<void> check_claims(std::string_view comment, Claims const& expected)
{
    struct Claim {
        std::string_view key;
        std::string_view wanted;
        std::string_view wording;  // how the refusal names what the signature is for
    };
    Claim const claims[] = {
        {"file", expected.file, "the file"},
        {"version", expected.version, "version"},
        {"platform", expected.platform, "the platform"},
    };
    for (auto const& claim : claims) {
        auto const value = field_of(comment, claim.key);
        if (!value) return zorv::unexpected(value.error());
        if (!*value) return zorv::unexpected("the signature's trusted comment names no " + std::string{claim.key});
        if (**value != claim.wanted) {
            return zorv::unexpected(
                fmt::format("the signature is for {} \"{}\", not \"{}\"", claim.wording, **value, claim.wanted));
        }
    }
    return {};
}

}  // namespace

std::string base64(std::string_view bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

zorv::Expected<void> verify(std::string_view public_key, std::string_view signature, std::string_view data,
                            Claims const& expected)
{
    if (sodium_init() < 0) return zorv::unexpected(std::string{"the signature library cannot start"});
    auto const key_file = decode(public_key);
    auto const signature_file = decode(signature);
    if (!key_file || !signature_file) return zorv::unexpected(std::string{"the key or the signature is not base64"});

    // Key file: a comment line, then base64 of "Ed", the key id and the 32-byte key.
    auto const key_lines = lines_of(*key_file);
    if (key_lines.size() < 2) return zorv::unexpected(std::string{"the public key is not a minisign key"});
    auto const key = decode(key_lines[1]);
    if (!key || key->size() != 2 + KeyIdSize + crypto_sign_PUBLICKEYBYTES || !key->starts_with("Ed")) {
        return zorv::unexpected(std::string{"the public key is not a minisign key"});
    }
    auto const* key_bytes = reinterpret_cast<unsigned char const*>(key->data()) + 2 + KeyIdSize;

    // Signature file: a comment line; base64 of the algorithm, the key id and the signature; the
    // trusted comment line; base64 of the signature over the signature and the trusted comment.
    auto const sig_lines = lines_of(*signature_file);
    if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: ")) {
        return zorv::unexpected(std::string{"the signature is not a minisign signature"});
    }
    auto const sig = decode(sig_lines[1]);
    auto const global = decode(sig_lines[3]);
    if (!sig || sig->size() != 2 + KeyIdSize + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES) {
        return zorv::unexpected(std::string{"the signature is not a minisign signature"});
    }
    if (sig->compare(2, KeyIdSize, *key, 2, KeyIdSize) != 0) {
        return zorv::unexpected(std::string{"the package was signed with another key"});
    }
    auto const algorithm = sig->substr(0, 2);
    auto const* sig_bytes = reinterpret_cast<unsigned char const*>(sig->data()) + 2 + KeyIdSize;
    // "ED" signs the BLAKE2b-512 hash of the file, "Ed" (the older form) the file itself.
    std::string signed_part;
    if (algorithm == "ED") {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<unsigned char const*>(data.data()), data.size(),
                           nullptr, 0);
        signed_part.assign(reinterpret_cast<char const*>(hash.data()), hash.size());
    } else if (algorithm == "Ed") {
        signed_part.assign(data);
    } else {
        return zorv::unexpected(std::string{"the signature uses an unknown algorithm"});
    }
    if (crypto_sign_verify_detached(sig_bytes, reinterpret_cast<unsigned char const*>(signed_part.data()),
                                    signed_part.size(), key_bytes) != 0) {
        return zorv::unexpected(std::string{"the package's signature does not match"});
    }
    // The trusted comment is signed together with the signature, so it cannot be swapped.
    std::string const trusted = std::string{sig->substr(2 + KeyIdSize)} + sig_lines[2].substr(17);
    if (crypto_sign_verify_detached(reinterpret_cast<unsigned char const*>(global->data()),
                                    reinterpret_cast<unsigned char const*>(trusted.data()), trusted.size(),
                                    key_bytes) != 0) {
        return zorv::unexpected(std::string{"the signature's trusted comment does not match"});
    }
    // Only now is the comment known to be the signer's words.
    return check_claims(sig_lines[2].substr(17), expected);
}

}  // namespace zorv_lib::minisign
