// The reader that turns a failed request's sentence back into a code and its values, fed arbitrary
// text: the sentence may carry what a server sent (an HTTP reason phrase, a host name). Whatever it
// reads, it answers only its known codes with the values their sentences name, the values come
// from the text itself (but for what a disk error's number means and the system's name of it),
// and a text past its bound has no code.
#include "fuzz/fuzz_target.hpp"

#include "core/http/error_words.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zorv::fuzz::require;

struct Known {
    std::string_view code;
    std::vector<std::string_view> names;
};

std::vector<Known> const& codes()
{
    static std::vector<Known> const known{
        {"httpStatus", {"status", "reason"}},
        {"connectionRefused", {"host", "port"}},
        {"connectionTimedOut", {"host", "port"}},
        {"networkUnreachable", {"host", "port"}},
        {"hostUnreachable", {"host", "port"}},
        {"connectionReset", {"host", "port"}},
        {"hostNotFound", {"host"}},
        {"noData", {"seconds"}},
        {"partialFile", {}},
        {"receiveFailed", {}},
        {"sendFailed", {}},
        {"gotNothing", {}},
        {"timedOut", {}},
        {"badCertificate", {}},
        {"diskFull", {"needed", "margin", "free"}},
        {"diskWrite", {"error", "reason", "system"}},
        {"diskCreate", {"path", "error", "reason", "system"}},
    };
    return known;
}

constexpr std::array<std::string_view, 7> DiskReasons{"",         "noSpace",     "quota",       "noPermission",
                                                      "readOnly", "nameTooLong", "noSuchFolder"};

}  // namespace

ZORV_FUZZ_TARGET(error_words)
{
    auto const text = zorv::fuzz::text_of(data);
    auto const words = zorv_core::http::error_words(text);
    if (!words) return;
    require(text.size() <= 4096, "a text past the bound has no code");
    Known const* known = nullptr;
    for (auto const& k : codes()) {
        if (k.code == words->code) known = &k;
    }
    require(known != nullptr, "the code is one of the known ones");
    require(words->args.size() == known->names.size(), "the code has all its values");
    bool const disk = words->code == "diskWrite" || words->code == "diskCreate";
    std::size_t at = 0;
    for (auto const& [name, value] : words->args) {
        require(known->names[at] == name, "the values come in the code's order");
        if (disk && name == "reason") {
            require(std::find(DiskReasons.begin(), DiskReasons.end(), value) != DiskReasons.end(),
                    "a disk reason is one of the known ones");
        } else if (disk && name == "system") {
            // The system's name of the number the text gives, or the number: a short word.
            require(value.size() <= 32, "the system's code is short");
        } else if (name != "seconds") {
            // The seconds of a stalled answer are worked out from its milliseconds; every other
            // value is a piece of the text.
            require(text.find(value) != std::string_view::npos, "a value is part of the text");
        }
        ++at;
    }
}
