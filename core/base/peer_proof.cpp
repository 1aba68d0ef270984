/*
 * Builds and checks the one-line JSON messages of the handshake. The host sends `prove_line` with
 * a nonce from `new_nonce`; the program extracts it with `nonce_of` and replies with `proof_line`;
 * the host passes what it has received to `judge_answer`, again after each read while that says
 * incomplete. Nothing is kept between calls, so the host must hold its nonce until the answer is
 * judged. Both sides get the proof from `proof_for`, keyed over the nonce's hex text, not its
 * decoded bytes.
 */
#include "core/base/peer_proof.hpp"

#include "core/base/json_value.hpp"
#include "core/base/text.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

namespace zorv_core::proof {

namespace {

bool is_lower_hex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string new_nonce() { return text::random_hex(32); }

std::string proof_for(std::string_view token, std::string_view nonce)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
         reinterpret_cast<unsigned char const*>(nonce.data()), nonce.size(), digest.data(), &size);
    static constexpr char Digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    // High half first, so byte 0xA7 gives "a7"; the 32 bytes of SHA-256 make 64 digits.
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(Digits[digest[i] >> 4]);
        out.push_back(Digits[digest[i] & 0x0F]);
    }
    return out;
}

std::string prove_line(std::string_view nonce)
{
    json::Value const line = {{"nonce", nonce}, {"type", "prove"}};
    return json::dump(line) + "\n";
}

std::string proof_line(std::string_view token, std::string_view nonce)
{
    json::Value const line = {{"proof", proof_for(token, nonce)}, {"type", "prove"}};
    return json::dump(line) + "\n";
}

std::string nonce_of(std::string_view line)
{
    auto const value = json::parse(line);
    if (!value || !value->is_object()) return {};
    auto const type = value->find("type");
    auto const nonce = value->find("nonce");
    if (type == value->end() || !type->is_string() || type->get_ref<std::string const&>() != "prove") return {};
    if (nonce == value->end() || !nonce->is_string()) return {};
    auto const& text = nonce->get_ref<std::string const&>();
    if (text.size() != 64 || !is_lower_hex(text)) return {};
    return text;
}

Answer judge_answer(std::string_view received, std::string_view token, std::string_view nonce)
{
    auto const end = received.find('\n');
    if (end == std::string_view::npos) {
        // 4096 bytes without a line feed may still become a valid line, 4097 cannot. The check
        // below sets the same bound once the line feed is there, so the verdict does not depend on
        // how the bytes were split between reads.
        return received.size() > MaxProofLineBytes ? Answer::refused : Answer::incomplete;
    }
    if (end > MaxProofLineBytes) return Answer::refused;
    auto const value = json::parse(received.substr(0, end));
    if (!value || !value->is_object()) return Answer::refused;
    auto const type = value->find("type");
    auto const proof = value->find("proof");
    if (type == value->end() || !type->is_string() || type->get_ref<std::string const&>() != "prove") {
        return Answer::refused;
    }
    if (proof == value->end() || !proof->is_string()) return Answer::refused;
    return same_text(proof->get_ref<std::string const&>(), proof_for(token, nonce)) ? Answer::proven : Answer::refused;
}

bool same_text(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    unsigned difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Differences are gathered instead of returning at the first one, which would let the time
        // taken tell how many leading characters match.
        difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    }
    return difference == 0;
}

}  // namespace zorv_core::proof
