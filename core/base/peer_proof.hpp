// The proof that the program listening on the browser channel's port is the Zorv that wrote
// `ipc.json`, asked for before the token is sent. Another local user can listen on a port that a
// Zorv which has quit left behind in the file; only the real program knows the token, so it alone
// can answer a fresh nonce with HMAC-SHA256(token, nonce).
//
//   host    -> program  {"nonce":"<64 hex>","type":"prove"}
//   program -> host     {"proof":"<64 hex>","type":"prove"}
//   host    -> program  {"token":"…","type":"auth"}   (only once the proof holds)
//
// A peer that starts with the auth line is served as before; the program answers a prove line
// only as the first line of a connection.
//
// Bounds: the program's answer is read up to MaxProofLineBytes; texts are compared in constant
// time over their whole length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv_core::proof {

// The answer is one short line; anything longer is not it.
inline constexpr std::size_t MaxProofLineBytes = 4096;

// 32 random bytes as 64 lower-case hex digits.
std::string new_nonce();

// HMAC-SHA256 with the token's text as key over the nonce's text, as 64 lower-case hex digits.
std::string proof_for(std::string_view token, std::string_view nonce);

// The host's first line, with its line feed.
std::string prove_line(std::string_view nonce);

// The program's answer to a nonce, with its line feed.
std::string proof_line(std::string_view token, std::string_view nonce);

// The nonce of a prove line (without its line feed): a JSON object with `type` "prove" and
// `nonce` a text of 64 lower-case hex digits; empty for anything else.
std::string nonce_of(std::string_view line);

// What the bytes received so far after the prove line say.
enum class Answer {
    incomplete,  // no line feed yet, within the bound: read on
    proven,      // the first line is a proof line with the right HMAC
    refused,     // anything else: another line, a wrong proof, a line over the bound
};
Answer judge_answer(std::string_view received, std::string_view token, std::string_view nonce);

// Whether two texts are equal, compared over their whole length when they are equally long.
bool same_text(std::string_view a, std::string_view b);

}  // namespace zorv_core::proof
