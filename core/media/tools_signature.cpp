// The check of the yt-dlp release's checksum list against the detached OpenPGP signature the
// project publishes beside it. Only what that signature is needs reading: one version 4 signature
// packet of a binary document, RSA with SHA-256, SHA-384 or SHA-512, checked against the one RSA
// key pinned in the build. Everything else is refused.
#include "core/media/tools.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace zorv_core::media::tools {

namespace {

// A reader over bytes that never reads past their end.
class SignatureBytes {
public:
    // The reader keeps a view and copies nothing, so the bytes behind it must outlive the reader
    // and the pieces it hands out.
    explicit SignatureBytes(std::string_view bytes) : bytes_{bytes} {}

    std::size_t left() const { return bytes_.size() - at_; }
    std::size_t at() const { return at_; }
    // Reads a big-endian number of up to four bytes, the most the 32-bit result can hold: the
    // bytes 01 02 give 258. A refused read leaves the position where it was, so callers may issue
    // several reads in a row and test the results together afterwards.
    std::optional<std::uint32_t> number(std::size_t size)
    {
        if (size > 4 || left() < size) return std::nullopt;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes_[at_ + i]);
        at_ += size;
        return value;
    }
    std::optional<std::string_view> take(std::size_t size)
    {
        // Comparing against what is left, instead of adding `size` to the position, keeps a huge
        // length from wrapping around.
        if (left() < size) return std::nullopt;
        auto const piece = bytes_.substr(at_, size);
        at_ += size;
        return piece;
    }
    // A multiprecision integer: its bit count in two bytes, then its bytes, leading zeros removed.
    std::optional<std::string_view> integer()
    {
        // The count is in bits and is rounded up to whole bytes: 2041 to 2048 bits all take 256
        // bytes, 2040 take 255. A count of zero is refused.
        auto const bits = number(2);
        if (!bits || *bits == 0) return std::nullopt;
        auto value = take((*bits + 7) / 8);
        while (value && !value->empty() && value->front() == '\0') value->remove_prefix(1);
        // A value made of zero bytes alone ends up empty here and is refused, so callers get at
        // least one byte and a nonzero first byte.
        if (!value || value->empty()) return std::nullopt;
        return value;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// Both numbers are big-endian views into the key packet, which has to stay alive as long as this
// struct is used.
struct SignatureKey {
    std::string_view modulus;
    std::string_view exponent;
};

zorv::Expected<SignatureKey> signature_key_packet(std::string_view packet)
{
    // Expects the body of a version 4 public key packet without its packet header: version,
    // creation time, algorithm, then modulus and exponent.
    SignatureBytes in{packet};
    auto const version = in.number(1);
    // The creation time has to be present to keep the later fields aligned; its value plays no
    // part in the check.
    auto const created = in.number(4);
    auto const algorithm = in.number(1);
    if (!version || *version != 4 || !created || !algorithm) return zorv::unexpected(std::string{"not a key"});
    // In OpenPGP 1 is RSA for signing and encryption and 3 is RSA for signing alone; 2, encryption
    // alone, cannot verify anything and is refused with the rest.
    if (*algorithm != 1 && *algorithm != 3) return zorv::unexpected(std::string{"not an RSA key"});
    auto const modulus = in.integer();
    auto const exponent = in.integer();
    // Bytes left after the exponent mean that the packet was cut or joined wrongly, so the key is
    // refused as a whole.
    if (!modulus || !exponent || in.left() != 0) return zorv::unexpected(std::string{"a damaged RSA key"});
    // integer() has already removed leading zeros, so a short modulus cannot reach 256 bytes by
    // being padded.
    if (modulus->size() < 256) return zorv::unexpected(std::string{"an RSA key shorter than 2048 bits"});
    return SignatureKey{.modulus = *modulus, .exponent = *exponent};
}

// The body of the one packet in `bytes`, when it is a signature packet and nothing follows it.
zorv::Expected<std::string_view> signature_packet(std::string_view bytes)
{
    SignatureBytes in{bytes};
    // Every OpenPGP packet starts with the high bit set. An ASCII-armored signature starts with
    // "-" (0x2D), has that bit clear and is refused here: the binary form is expected.
    auto const head = in.number(1);
    if (!head || (*head & 0x80U) == 0) return zorv::unexpected(std::string{"it is no OpenPGP packet"});
    std::uint32_t tag = 0;
    std::optional<std::uint32_t> length;
    // This bit tells the newer header format, with six bits of tag and a length of its own
    // encoding, from the older one, with four bits of tag and the size of the length field in the
    // lowest two.
    if ((*head & 0x40U) != 0) {
        tag = *head & 0x3FU;
        auto const first = in.number(1);
        if (first && *first < 192) {
            length = *first;
        } else if (first && *first < 224) {
            auto const second = in.number(1);
            // Two-byte lengths continue where one byte ends: 193 followed by 24 gives (1 << 8) +
            // 24 + 192 = 472. First bytes from 224 to 254 announce partial lengths; they match no
            // branch, leave `length` empty and are refused below.
            if (second) length = ((*first - 192) << 8) + *second + 192;
        } else if (first && *first == 255) {
            length = in.number(4);
        }
    } else {
        tag = (*head >> 2) & 0x0FU;
        auto const kind = *head & 0x03U;
        // Kinds 0, 1 and 2 mean a length of 1, 2 or 4 bytes; kind 3 has no length and is refused
        // below. For the head 0x89 the tag is 2 and the kind 1, so two length bytes follow.
        if (kind < 3) length = in.number(std::size_t{1} << kind);
    }
    if (tag != 2) return zorv::unexpected(std::string{"it is no signature"});
    // Demanding an exact fit rules out a second packet behind the first, and it is what lets the
    // take() below be dereferenced without a test.
    if (!length || *length != in.left()) return zorv::unexpected(std::string{"its length does not fit the file"});
    return *in.take(*length);
}

// Maps OpenPGP hash numbers to OpenSSL digests. Null stands for any other number, SHA-1 included,
// and the caller turns it into a refusal. The returned objects belong to OpenSSL and are not
// freed.
EVP_MD const* signature_digest(std::uint32_t algorithm)
{
    switch (algorithm) {
    case 8: return EVP_sha256();
    case 9: return EVP_sha384();
    case 10: return EVP_sha512();
    default: return nullptr;
    }
}

// The subpackets of one area: each well formed, no critical one this reader does not know.
zorv::Expected<void> signature_subpackets(std::string_view area)
{
    SignatureBytes in{area};
    while (in.left() > 0) {
        auto const first = in.number(1);
        std::optional<std::uint32_t> length;
        // Lengths are coded almost as in packet headers, except that there are no partial lengths:
        // first bytes from 192 up to 254 all start a two-byte length.
        if (first && *first < 192) {
            length = *first;
        } else if (first && *first < 255) {
            auto const second = in.number(1);
            if (second) length = ((*first - 192) << 8) + *second + 192;
        } else if (first) {
            length = in.number(4);
        }
        // The length counts the type byte, so zero is malformed; refusing it also guarantees that
        // front() below has a byte to read.
        if (!length || *length == 0) return zorv::unexpected(std::string{"a damaged subpacket"});
        auto const body = in.take(*length);
        if (!body) return zorv::unexpected(std::string{"a damaged subpacket"});
        // The high bit marks the subpacket as critical and the other seven are its type: 0x90 is a
        // critical subpacket of type 16.
        auto const type = static_cast<unsigned char>(body->front());
        bool const critical = (type & 0x80U) != 0;
        auto const kind = type & 0x7FU;
        // Creation time, expiry, issuer, issuer fingerprint: the rest may be ignored unless critical.
        if (critical && kind != 2 && kind != 3 && kind != 16 && kind != 33) {
            return zorv::unexpected(fmt::format("a critical subpacket of type {}", kind));
        }
    }
    return {};
}

// The deleters from here on pair each OpenSSL type with its own free function, so the early
// returns below release whatever was made so far.
struct SignatureFreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct SignatureFreeKeyContext {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct SignatureFreeNumber {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
struct SignatureFreeBuilder {
    void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
};
struct SignatureFreeParams {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct SignatureFreeDigest {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Builds an OpenSSL public key from the two numbers; null when any step fails. The result owns its
// data and does not depend on the views in `key`.
std::unique_ptr<EVP_PKEY, SignatureFreeKey> signature_rsa_key(SignatureKey const& key)
{
    auto const* n_bytes = reinterpret_cast<unsigned char const*>(key.modulus.data());
    auto const* e_bytes = reinterpret_cast<unsigned char const*>(key.exponent.data());
    // BN_bin2bn reads big-endian bytes, the order OpenPGP stores them in, and allocates the number
    // when its last argument is null.
    std::unique_ptr<BIGNUM, SignatureFreeNumber> n{BN_bin2bn(n_bytes, static_cast<int>(key.modulus.size()), nullptr)};
    std::unique_ptr<BIGNUM, SignatureFreeNumber> e{BN_bin2bn(e_bytes, static_cast<int>(key.exponent.size()), nullptr)};
    std::unique_ptr<OSSL_PARAM_BLD, SignatureFreeBuilder> builder{OSSL_PARAM_BLD_new()};
    if (!n || !e || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return nullptr;
    }
    // The builder refers to `n` and `e` instead of copying them when they are pushed, so both must
    // live until this call has produced the parameters.
    std::unique_ptr<OSSL_PARAM, SignatureFreeParams> params{OSSL_PARAM_BLD_to_param(builder.get())};
    std::unique_ptr<EVP_PKEY_CTX, SignatureFreeKeyContext> context{EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
    EVP_PKEY* made = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    // `made` is a bare pointer until this point; wrapping it hands the key to the caller.
    return std::unique_ptr<EVP_PKEY, SignatureFreeKey>{made};
}

}  // namespace

zorv::Expected<void> check_signature(std::string_view data, std::string_view signature, std::string_view key_packet)
{
    // The pinned key is parsed first and reported in its own words, so that a bad build is not
    // mistaken for a bad signature.
    auto const key = signature_key_packet(key_packet);
    if (!key) return zorv::unexpected("the pinned key is " + key.error());
    auto const fail = [](std::string why) { return zorv::unexpected("the signature is refused: " + std::move(why)); };
    if (signature.size() > MaxSignatureBytes) return fail("it is larger than a signature");
    auto const body = signature_packet(signature);
    if (!body) return fail(body.error());

    SignatureBytes in{*body};
    auto const version = in.number(1);
    auto const type = in.number(1);
    auto const key_algorithm = in.number(1);
    auto const hash_algorithm = in.number(1);
    // These fields take 1 + 1 + 1 + 1 + 2 = 6 bytes, and the hashed subpackets start right behind
    // them.
    auto const hashed_length = in.number(2);
    if (!version || *version != 4 || !type || !key_algorithm || !hash_algorithm || !hashed_length) {
        return fail("it is no version 4 signature");
    }
    // Type 0 is a signature over a binary document, which is why the data is hashed as it is,
    // without any line ending conversion.
    if (*type != 0) return fail("it does not sign a file");
    if (*key_algorithm != 1 && *key_algorithm != 3) return fail("it is no RSA signature");
    auto const* md = signature_digest(*hash_algorithm);
    if (md == nullptr) return fail(fmt::format("its hash algorithm {} is not accepted", *hash_algorithm));
    auto const hashed = in.take(*hashed_length);
    if (!hashed) return fail("it is cut short");
    // Must be read before the unhashed area is taken, since the signed part of the body ends here.
    // With 29 bytes of hashed subpackets it is 6 + 29 = 35.
    auto const hashed_end = in.at();
    auto const unhashed_length = in.number(2);
    auto const unhashed = unhashed_length ? in.take(*unhashed_length) : std::nullopt;
    // The first two bytes of the digest, stored in clear and compared below before the RSA step.
    auto const left16 = in.take(2);
    auto const value = in.integer();
    if (!unhashed || !left16 || !value || in.left() != 0) return fail("it is cut short or too long");
    if (auto checked = signature_subpackets(*hashed); !checked) return fail(checked.error());
    // The unhashed area is not covered by the signature; it still has to be well formed and free
    // of unknown critical subpackets.
    if (auto checked = signature_subpackets(*unhashed); !checked) return fail(checked.error());

    // What was signed: the file, the signature's own fields up to its hashed subpackets, and a
    // trailer that gives their length.
    std::unique_ptr<EVP_MD_CTX, SignatureFreeDigest> digest_context{EVP_MD_CTX_new()};
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    // For `hashed_end` = 35 the trailer is 04 FF 00 00 00 23: the version, a fixed byte and the
    // length as four big-endian bytes.
    std::array<unsigned char, 6> trailer{4,
                                         0xFF,
                                         static_cast<unsigned char>(hashed_end >> 24),
                                         static_cast<unsigned char>(hashed_end >> 16),
                                         static_cast<unsigned char>(hashed_end >> 8),
                                         static_cast<unsigned char>(hashed_end)};
    // The order of the three updates is part of the OpenPGP format: data, signature fields,
    // trailer. Any other order gives a digest that no genuine signature matches.
    if (!digest_context || EVP_DigestInit_ex(digest_context.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(digest_context.get(), data.data(), data.size()) != 1 ||
        EVP_DigestUpdate(digest_context.get(), body->data(), hashed_end) != 1 ||
        EVP_DigestUpdate(digest_context.get(), trailer.data(), trailer.size()) != 1 ||
        EVP_DigestFinal_ex(digest_context.get(), digest.data(), &digest_size) != 1) {
        return fail("the file cannot be hashed");
    }
    // A cheap early mismatch test. Agreement here proves nothing by itself; the RSA verification
    // below decides.
    if (static_cast<unsigned char>((*left16)[0]) != digest[0] ||
        static_cast<unsigned char>((*left16)[1]) != digest[1]) {
        return fail("it does not match the file");
    }

    auto const public_key = signature_rsa_key(*key);
    if (!public_key) return fail("the pinned key cannot be used");
    auto const size = static_cast<std::size_t>(EVP_PKEY_get_size(public_key.get()));
    if (value->size() > size) return fail("it does not match the file");
    // integer() dropped leading zeros, but the RSA check wants a signature exactly as long as the
    // modulus. A 255-byte value under a 256-byte key gets one zero byte in front.
    std::string padded(size - value->size(), '\0');
    padded += *value;
    std::unique_ptr<EVP_PKEY_CTX, SignatureFreeKeyContext> verify{EVP_PKEY_CTX_new(public_key.get(), nullptr)};
    // Naming the digest makes the padding check also require that the signature was made for this
    // same hash algorithm.
    if (!verify || EVP_PKEY_verify_init(verify.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(verify.get(), md) != 1) {
        return fail("RSA signatures cannot be checked");
    }
    auto const* signature_bytes = reinterpret_cast<unsigned char const*>(padded.data());
    // Takes the finished digest, not the data. OpenSSL answers 1 for a match, 0 for a mismatch and
    // a negative number for an error, so anything but 1 is refused.
    if (EVP_PKEY_verify(verify.get(), signature_bytes, padded.size(), digest.data(), digest_size) != 1) {
        return fail("it does not match the file or was not made with the pinned key");
    }
    return {};
}

// Accepts both letter cases: "4a" and "4A" give the byte 0x4A. An odd length or a foreign
// character gives nullopt, while empty input gives an empty string, which signature_key_packet()
// then refuses.
std::optional<std::string> bytes_from_hex(std::string_view hex)
{
    if (hex.size() % 2 != 0) return std::nullopt;
    // -1 marks a character that is no hexadecimal digit; both halves are tested before they are
    // joined, as shifting a negative value would yield a wrong byte.
    auto const digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto const high = digit(hex[i]);
        auto const low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes += static_cast<char>((high << 4) | low);
    }
    return bytes;
}

}  // namespace zorv_core::media::tools
