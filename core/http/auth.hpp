// Logins for HTTP downloads: Basic (RFC 7617) and Digest (RFC 7616: MD5, MD5-sess, SHA-256,
// SHA-256-sess, qop "auth"). Nothing is sent before a server asks: the first 401 answer says
// which scheme the following requests use.
//
// One `HttpAuth` serves all connections of a download at once: the challenge sits behind a
// short lock, digests are computed outside it, and the nonce count is atomic so that
// concurrent requests carry distinct, increasing nc values.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv_core::http {

struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::string algorithm = "MD5";  // as the server wrote it
    std::optional<std::string> opaque;
    std::optional<std::string> qop;  // the chosen quality of protection
    bool operator==(DigestChallenge const&) const = default;
};

struct AuthNone {
    bool operator==(AuthNone const&) const = default;
};
struct AuthBasic {
    bool operator==(AuthBasic const&) const = default;
};
using AuthScheme = std::variant<AuthNone, AuthBasic, DigestChallenge>;

class HttpAuth {
public:
    // Makes the client nonce of each Digest request; by default 16 hex digits of random bytes.
    using CnonceSource = std::function<std::string()>;

    HttpAuth(std::string user, std::string password, CnonceSource cnonce = {});

    // Records the best challenge among the www-authenticate values of a 401 answer (Digest
    // wins over Basic; of several Digest challenges the last counts). True when sending again
    // with the new state can help; false when nothing usable was offered, the user name is
    // empty, or the server repeats what already failed (Basic again, or the same nonce).
    bool on_unauthorized(std::vector<std::string_view> const& www_authenticate);

    // The authorization header value for a request, or nothing (no challenge seen yet, or a
    // value that could not be sent).
    std::optional<std::string> authorization(std::string_view method, std::string_view url);

    AuthScheme scheme() const;
    std::string const& user() const { return user_; }

private:
    std::string const user_;
    std::string const password_;
    CnonceSource cnonce_;
    mutable std::mutex mutex_;  // guards scheme_
    AuthScheme scheme_;
    std::atomic<std::uint32_t> nonce_count_{0};
};

// The digest of `text` in lower-case hex: SHA-256 when the upper-cased algorithm name begins
// with "SHA-256", else MD5.
std::string digest_hash(std::string_view algorithm, std::string_view text);

// Standard Base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace zorv_core::http
