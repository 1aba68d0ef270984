// The sentences this program makes about a failed request, read back as a code and its
// arguments, so that a window can say them in the user's language; the English sentence stays
// beside them for logs and for any sentence without a code.
//
//   auto words = http::error_words("HTTP 404 Not Found");   // {"httpStatus", {status 404, reason "Not Found"}}
//   auto none = http::error_words("disk full");             // nullopt: shown as it is
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core::http {

struct ErrorWords {
    std::string code;
    std::vector<std::pair<std::string, std::string>> args;  // in the order the sentence names them

    bool operator==(ErrorWords const&) const = default;
};

// Codes: "httpStatus" {status, reason}; "connectionRefused", "connectionTimedOut",
// "networkUnreachable", "hostUnreachable", "connectionReset" {host, port} (a connection that
// failed, with the place it went); "hostNotFound" {host}; "noData" {seconds} (a stalled answer);
// and, without arguments, the breaks libcurl and the transfer name by a fixed sentence:
// "partialFile" (the answer ended before the file did), "receiveFailed", "sendFailed",
// "gotNothing" (an empty answer), "timedOut" (no answer in time), "badCertificate"; and the disk's
// "diskFull" {needed, margin, free} (in MB), "diskWrite" {error, reason, system} (a write or a
// flush of the partial file) and "diskCreate" {path, error, reason, system} (its creation): `error`
// is the system's reason as it said it, `reason` what it means where a user can put it right
// ("noSpace", "quota", "noPermission", "readOnly", "nameTooLong", "noSuchFolder"; empty for any
// other) and `system` the system's name of the error's number ("EIO"; its number when it has no
// name; empty when the reason carries no number).
//
// Bounds: the text is read once, left to right; a text longer than 4096 bytes has no code.
std::optional<ErrorWords> error_words(std::string_view text);

}  // namespace zorv_core::http
