/*
 * Builds the readable text of a SourceError; two kinds have fixed wording that ignores the
 * message.
 */
#include "core/http_source.hpp"

#include <fmt/format.h>

namespace zorv_core::http_source {

std::string SourceError::text() const
{
    switch (kind) {
    // The cast drops fractions, so a wait of 2.9 s reads as 2 s.
    case Kind::RetryAfter:
        return fmt::format("{} (retry after {} s)", message,
                           std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    case Kind::NotResumable:
        return "the server does not support resuming";
    case Kind::AlreadyComplete:
        return "range already complete";
    case Kind::Retryable:
    case Kind::Permanent:
    case Kind::Changed:
        break;
    }
    return message;
}

}  // namespace zorv_core::http_source
