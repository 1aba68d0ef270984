// The reader that turns a failed request's sentence back into a code and its values, fed arbitrary
// text: the sentence may carry what a server sent (an HTTP reason phrase, a host name). Whatever it
// reads, it answers only its known codes with the values their sentences name, the values come
// from the text itself, and a text past its bound has no code.
#include "fuzz/fuzz_target.hpp"

#include "core/http/error_words.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zorv::fuzz::require;

struct Known {
    std::string_view code;
    std::array<std::string_view, 2> names;
};

struct Known3 {
    std::string_view code;
    std::array<std::string_view, 3> names;
};

constexpr std::array<Known, 15> Codes{{
    {"httpStatus", {"status", "reason"}},
    {"connectionRefused", {"host", "port"}},
    {"connectionTimedOut", {"host", "port"}},
    {"networkUnreachable", {"host", "port"}},
    {"hostUnreachable", {"host", "port"}},
    {"connectionReset", {"host", "port"}},
    {"hostNotFound", {"host", ""}},
    {"noData", {"seconds", ""}},
    {"partialFile", {"", ""}},
    {"receiveFailed", {"", ""}},
    {"sendFailed", {"", ""}},
    {"gotNothing", {"", ""}},
    {"timedOut", {"", ""}},
    {"badCertificate", {"", ""}},
    {"diskWrite", {"error", ""}},
}};

constexpr Known3 DiskFull{"diskFull", {"needed", "margin", "free"}};

}  // namespace

ZORV_FUZZ_TARGET(error_words)
{
    auto const text = zorv::fuzz::text_of(data);
    auto const words = zorv_core::http::error_words(text);
    if (!words) return;
    require(text.size() <= 4096, "a text past the bound has no code");
    std::vector<std::string_view> names;
    for (auto const& k : Codes) {
        if (k.code == words->code) names.assign(k.names.begin(), k.names.end());
    }
    if (words->code == DiskFull.code) names.assign(DiskFull.names.begin(), DiskFull.names.end());
    require(!names.empty(), "the code is one of the known ones");
    std::size_t at = 0;
    for (auto const& [name, value] : words->args) {
        require(at < names.size() && names[at] == name, "the values come in the code's order");
        // The seconds of a stalled answer are worked out from its milliseconds; every other value
        // is a piece of the text.
        if (name != "seconds") require(text.find(value) != std::string_view::npos, "a value is part of the text");
        ++at;
    }
}
