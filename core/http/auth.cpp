/*
 * Answers HTTP 401 responses with Basic or Digest credentials. `on_unauthorized` reads the
 * server's challenges, keeps the one it picks in `scheme_`, and tells the caller whether another
 * attempt makes sense; `authorization` then builds the header value for each request from that
 * stored state. Before a challenge has been accepted, `authorization` has nothing to send and
 * returns none. The mutex guards `scheme_`, and the nonce count restarts with each stored Digest
 * challenge. The free functions parse challenge parameters, hash with OpenSSL and quote values for
 * the header.
 */
#include "core/http/auth.hpp"

#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/http/headers.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <unordered_map>

namespace zorv_core::http {

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Lower case matters beyond looks: `authorization` feeds these hex strings into further hashes, so
// a change of case would change the final response. The byte 0xAF becomes "af".
std::string hex(unsigned char const* bytes, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// 16 hex digits from 8 bytes of the system's random source.
std::string random_cnonce() { return text::random_hex(8); }

// True when the value holds only printable ASCII and tabs; an empty value passes. The cast to
// unsigned keeps bytes from 0x80 up from turning negative where char is signed.
bool plain_visible(std::string_view value)
{
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (!((b >= 0x20 && b <= 0x7E) || b == '\t')) return false;
    }
    return true;
}

bool is_token_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Every match of ([a-zA-Z0-9_-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^,\s]+)), left to right, as
// (lower-cased name, value); a later name replaces an earlier one. A quoted value loses its
// backslash escapes: the digests are computed over the value itself, and `quoted_value` escapes it
// again on the way out.
std::vector<std::pair<std::string, std::string>> digest_params(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> params;
    // Tries the pattern at exactly `p` and returns the position after the match, or 0 for none. A
    // match consumes at least a name, "=" and a value character or quotes, so its end is never 0.
    auto match_at = [&](std::size_t p, std::string& name, std::string& value) -> std::size_t {
        std::size_t i = p;
        while (i < text.size() && is_token_char(text[i])) ++i;
        if (i == p) return 0;
        name = text::ascii_lower(text.substr(p, i - p));
        while (i < text.size() && is_space(text[i])) ++i;
        if (i >= text.size() || text[i] != '=') return 0;
        ++i;
        while (i < text.size() && is_space(text[i])) ++i;
        if (i < text.size() && text[i] == '"') {
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != '"') {
                if (text[j] == '\\') {
                    // The pattern's "." takes no newline, and a backslash at the end has nothing
                    // to escape. Both leave the quoted form unmatched, so the value is read as a
                    // bare one below.
                    if (j + 1 >= text.size() || text[j + 1] == '\n') break;
                    j += 2;
                } else {
                    ++j;
                }
            }
            if (j < text.size() && text[j] == '"') {
                value.clear();
                for (std::size_t k = i + 1; k < j; ++k) {
                    // The scan above stepped over escapes in pairs, so the character after a
                    // backslash lies before `j`; a\"b yields a"b.
                    if (text[k] == '\\') ++k;
                    value += text[k];
                }
                return j + 1;
            }
        }
        // Also reached when a quote is never closed: nonce="abc gives the value "abc with its
        // opening quote kept.
        std::size_t j = i;
        while (j < text.size() && text[j] != ',' && !is_space(text[j])) ++j;
        if (j == i) return 0;
        value = std::string{text.substr(i, j - i)};
        return j;
    };
    // Where each name sits in `params`: a challenge may hold many thousands of parameters.
    std::unordered_map<std::string, std::size_t> index;
    std::size_t p = 0;
    while (p < text.size()) {
        std::string name;
        std::string value;
        if (std::size_t end = match_at(p, name, value)) {
            // `try_emplace` copies `name` into the index, which leaves it intact for the move into
            // `params`. The size passed is the position the new entry is about to take.
            auto [at, added] = index.try_emplace(name, params.size());
            if (added) {
                params.emplace_back(std::move(name), std::move(value));
            } else {
                params[at->second].second = std::move(value);
            }
            p = end;
        } else {
            ++p;
        }
    }
    return params;
}

// Names in `params` are lower case, so `name` must be too. An absent parameter gives none, which
// differs from one that is present but empty.
std::optional<std::string> find(std::vector<std::pair<std::string, std::string>> const& params, std::string_view name)
{
    for (auto const& [key, value] : params) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// A quoted-string holding `value`, with its quotes and backslashes escaped. Control characters
// cannot be escaped; the caller's final check refuses a header that holds one.
std::string quoted_value(std::string_view value)
{
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The request target a Digest response covers: the path, and "?" with the query when present.
std::string digest_uri(std::string_view address)
{
    auto parsed = url::parse(address);
    if (!parsed) return "/";
    std::string uri{parsed->pathname()};
    if (uri.empty()) uri = "/";
    if (auto query = parsed->query()) uri += "?" + std::string{*query};
    return uri;
}

}  // namespace

// The prefix test lets "SHA-256-sess" select SHA-256 as well; the "-sess" step itself is done in
// `authorization`.
std::string digest_hash(std::string_view algorithm, std::string_view text)
{
    std::string upper;
    for (char c : algorithm) upper += ascii_upper(c);
    EVP_MD const* md = upper.starts_with("SHA-256") ? EVP_sha256() : EVP_md5();
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &size, md, nullptr);
    return hex(out.data(), size);
}

std::string base64(std::string_view bytes)
{
    // `EVP_EncodeBlock` also writes a terminating NUL, hence the extra byte, which the resize
    // drops. Five input bytes need 4 * ((5 + 2) / 3) = 8 characters, so 9 are reserved and 8
    // remain.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// An empty `cnonce` source falls back to `random_cnonce`; passing one lets the caller determine
// the value that goes into the digests.
HttpAuth::HttpAuth(std::string user, std::string password, CnonceSource cnonce)
    : user_{std::move(user)},
      password_{std::move(password)},
      cnonce_{cnonce ? std::move(cnonce) : CnonceSource{random_cnonce}}
{
}

// Returns a copy made under the lock, so `authorization` can work on one consistent challenge
// while another thread stores a new one.
AuthScheme HttpAuth::scheme() const
{
    std::lock_guard lock{mutex_};
    return scheme_;
}

// Returns true when the stored state changed in a way that makes a new attempt worthwhile. Digest
// wins over Basic in whatever order the values come, and of several usable Digest values the last
// is kept. Without a user name, or without a usable challenge, it returns false and leaves
// `scheme_` as it was.
bool HttpAuth::on_unauthorized(std::vector<std::string_view> const& www_authenticate)
{
    if (user_.empty()) return false;
    std::optional<AuthScheme> found;
    for (std::string_view value : www_authenticate) {
        if (!plain_visible(value)) continue;
        std::string const copy = text::ascii_lower(value);
        // The scheme is the first word: "Digestive nonce=1" names another scheme.
        auto const scheme_is = [&copy](std::string_view name) {
            return copy.starts_with(name) && (copy.size() == name.size() || is_space(copy[name.size()]));
        };
        if (scheme_is("digest")) {
            // Parameters come from the original value, not the lower-cased copy, because the
            // nonce, realm and opaque must keep their case. The 6 is the length of "digest".
            auto params = digest_params(value.substr(6));
            auto nonce = find(params, "nonce");
            if (!nonce) continue;
            DigestChallenge challenge;
            challenge.nonce = *nonce;
            challenge.realm = find(params, "realm").value_or("");
            if (auto qop = find(params, "qop")) {
                // "auth" is chosen wherever it stands in the list: "auth-int, auth" gives "auth".
                // The loop body runs at least once, so `first` is set when it is read below.
                std::optional<std::string> first;
                bool auth = false;
                std::string_view rest = *qop;
                for (;;) {
                    auto comma = rest.find(',');
                    std::string_view part = text::trim_spaces(rest.substr(0, comma));
                    if (!first) first = std::string{part};
                    auth = auth || part == "auth";
                    if (comma == std::string_view::npos) break;
                    rest.remove_prefix(comma + 1);
                }
                challenge.qop = auth ? std::string{"auth"} : *first;
            }
            challenge.opaque = find(params, "opaque");
            challenge.algorithm = find(params, "algorithm").value_or("MD5");
            found = std::move(challenge);
        } else if (scheme_is("basic") && !found) {
            found = AuthBasic{};
        }
    }
    if (!found) return false;

    std::lock_guard lock{mutex_};
    if (std::holds_alternative<AuthBasic>(*found)) {
        // Basic sends the same credentials each time, so a second Basic challenge in a row means
        // they were refused.
        bool const again = !std::holds_alternative<AuthBasic>(scheme_);
        scheme_ = AuthBasic{};
        return again;
    }
    auto const& challenge = std::get<DigestChallenge>(*found);
    auto const* before = std::get_if<DigestChallenge>(&scheme_);
    // Worked out before `scheme_` is assigned, since `before` points into it. A repeated nonce
    // gives false; a new nonce, or a change from Basic, gives true.
    bool const again = !(before && before->nonce == challenge.nonce);
    scheme_ = *found;
    nonce_count_ = 0;
    return again;
}

// Each Digest call uses up one nonce count, so the header belongs to a single request and must be
// built anew for the next, with that request's own method and address.
std::optional<std::string> HttpAuth::authorization(std::string_view method, std::string_view url)
{
    AuthScheme state = scheme();
    std::string header;
    if (std::holds_alternative<AuthNone>(state)) return std::nullopt;
    if (std::holds_alternative<AuthBasic>(state)) {
        header = "Basic " + base64(user_ + ":" + password_);
    } else {
        auto const& c = std::get<DigestChallenge>(state);
        std::string const uri = digest_uri(url);
        std::uint32_t const count = ++nonce_count_;
        char nc[9];
        // Eight hex digits and the NUL fill the nine bytes: a count of 10 gives "0000000a".
        std::snprintf(nc, sizeof nc, "%08x", count);
        // Drawn once per header: the hashes and the cnonce parameter must carry the same value, or
        // the server computes a different response.
        std::string const cnonce = cnonce_();
        auto h = [&](std::string const& text) { return digest_hash(c.algorithm, text); };
        std::string ha1 = h(user_ + ":" + c.realm + ":" + password_);
        if (text::ascii_lower(c.algorithm).ends_with("-sess")) ha1 = h(ha1 + ":" + c.nonce + ":" + cnonce);
        std::string const ha2 = h(std::string{method} + ":" + uri);
        // Without a qop the shorter form is hashed, and the header then leaves out qop, nc and
        // cnonce.
        std::string const response = c.qop ? h(ha1 + ":" + c.nonce + ":" + nc + ":" + cnonce + ":" + *c.qop + ":" + ha2)
                                           : h(ha1 + ":" + c.nonce + ":" + ha2);
        // The algorithm and the qop go out bare: anything but a token there would end the
        // parameter early and let the server's text add parameters of its own.
        if (!valid_header_name(c.algorithm) || (c.qop && !valid_header_name(*c.qop))) return std::nullopt;
        header = "Digest username=" + quoted_value(user_) + ", realm=" + quoted_value(c.realm) +
                 ", nonce=" + quoted_value(c.nonce) + ", uri=" + quoted_value(uri) + ", algorithm=" + c.algorithm +
                 ", response=\"" + response + "\"";
        if (c.qop) header += ", qop=" + *c.qop + ", nc=" + nc + ", cnonce=" + quoted_value(cnonce);
        if (c.opaque) header += ", opaque=" + quoted_value(*c.opaque);
    }
    if (!valid_header_value(header)) return std::nullopt;
    return header;
}

}  // namespace zorv_core::http
