/*
 * Makes an RSA key and builds OpenPGP packets by hand, using OpenSSL only for the cryptography.
 * The constructor fills the private Key holder, and both key_hex() and sign() read from it.
 * big_endian() and mpi() encode the fields of both results, so a mistake in either spoils the key
 * and the signatures alike. Apart from OpenSSL's digest and signing objects, nothing is kept
 * between calls.
 */
#include "tests/support/openpgp_signer.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace zorv::test {

namespace {

// Takes the bytes from the highest shift down to shift 0: 17 in two bytes gives 00 11 in hex.
// `size` must be at most 4, as a larger shift is undefined for 32 bits, and a value too big for
// `size` loses its high bytes.
std::string big_endian(std::uint32_t value, std::size_t size)
{
    std::string out;
    for (std::size_t i = size; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xFFU);
    return out;
}

// A multiprecision integer: its bit count in two bytes, then its bytes without leading zeros.
std::string mpi(std::string bytes)
{
    while (!bytes.empty() && bytes.front() == '\0') bytes.erase(0, 1);
    // Starts from whole bytes and takes off the zero bits at the top: 01 00 01 is 24 bits less 7,
    // so 17. The first byte is not zero after the stripping above, so the loop ends; a zero number
    // becomes just the count 0.
    std::uint32_t bits = static_cast<std::uint32_t>(bytes.size()) * 8;
    if (!bytes.empty()) {
        for (auto top = static_cast<unsigned char>(bytes.front()); (top & 0x80U) == 0; top <<= 1) --bits;
    }
    return big_endian(bits, 2) + bytes;
}

std::string bignum_bytes(EVP_PKEY* key, char const* name)
{
    BIGNUM* number = nullptr;
    // OpenSSL allocates the number because the pointer is null, so it has to be freed below.
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) throw std::runtime_error("no RSA parameter");
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(number);
    return bytes;
}

}  // namespace

struct OpenPgpSigner::Key {
    EVP_PKEY* key = nullptr;
    ~Key() { EVP_PKEY_free(key); }
};

OpenPgpSigner::OpenPgpSigner() : key_{std::make_unique<Key>()}
{
    key_->key = EVP_RSA_gen(2048);
    if (key_->key == nullptr) throw std::runtime_error("cannot make an RSA key");
}

// Defined here because destroying the unique_ptr needs the complete Key type, which the header
// only declares.
OpenPgpSigner::~OpenPgpSigner() = default;

std::string OpenPgpSigner::key_hex() const
{
    // The fixed creation time is earlier than the one sign() writes, so no signature predates its
    // key.
    auto const body = std::string{"\x04"} + big_endian(1'700'000'000, 4) + "\x01" +
                      mpi(bignum_bytes(key_->key, OSSL_PKEY_PARAM_RSA_N)) +
                      mpi(bignum_bytes(key_->key, OSSL_PKEY_PARAM_RSA_E));
    std::string hex;
    constexpr char const* digits = "0123456789abcdef";
    for (char c : body) {
        hex += digits[(static_cast<unsigned char>(c) >> 4) & 0xFU];
        hex += digits[static_cast<unsigned char>(c) & 0xFU];
    }
    return hex;
}

std::string OpenPgpSigner::sign(std::string_view data) const
{
    // Version 4, a binary document, RSA, SHA-256; the creation time as the hashed subpacket.
    std::string const hashed = std::string{"\x05\x02", 2} + big_endian(1'800'000'000, 4);
    // The explicit length keeps the zero byte, at which a plain literal would end.
    std::string const head = std::string{"\x04\x00\x01\x08", 4} + big_endian(hashed.size(), 2) + hashed;
    // Hashed after the data and the head but left out of the packet. The length it carries is that
    // of the head: 4 + 2 + 6 = 12 bytes.
    std::string const trailer = std::string{"\x04\xFF", 2} + big_endian(static_cast<std::uint32_t>(head.size()), 4);

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    EVP_DigestUpdate(context, data.data(), data.size());
    EVP_DigestUpdate(context, head.data(), head.size());
    EVP_DigestUpdate(context, trailer.data(), trailer.size());
    EVP_DigestFinal_ex(context, digest.data(), &digest_size);
    EVP_MD_CTX_free(context);

    EVP_PKEY_CTX* signing = EVP_PKEY_CTX_new(key_->key, nullptr);
    std::size_t size = 0;
    std::vector<unsigned char> value;
    // The first EVP_PKEY_sign call only reports the room needed, and the second writes the
    // signature and sets its real size. The input is the finished digest, and naming SHA-256 lets
    // the padding record which hash it is.
    bool const made =
        signing != nullptr && EVP_PKEY_sign_init(signing) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(signing, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(signing, EVP_sha256()) == 1 &&
        EVP_PKEY_sign(signing, nullptr, &size, digest.data(), digest_size) == 1 &&
        (value.resize(size), EVP_PKEY_sign(signing, value.data(), &size, digest.data(), digest_size) == 1);
    EVP_PKEY_CTX_free(signing);
    if (!made) throw std::runtime_error("cannot sign");

    // The zero length stands for an empty unhashed area, and the first two digest bytes let a
    // reader reject a wrong digest early. With a 256-byte signature the body has 12 + 2 + 2 + 2 +
    // 256 = 274 bytes.
    std::string const body = head + big_endian(0, 2) + std::string(reinterpret_cast<char const*>(digest.data()), 2) +
                             mpi(std::string(reinterpret_cast<char const*>(value.data()), size));
    // An old-format packet header of tag 2 with a two-byte length, as gpg writes it.
    return std::string{"\x89"} + big_endian(static_cast<std::uint32_t>(body.size()), 2) + body;
}

}  // namespace zorv::test
