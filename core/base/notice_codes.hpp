// The notices that the pages word in the user's language: each has a code and the names of the
// {placeholders} its sentence takes. A sender gives the values in the order of the names, so a
// notice cannot go out with an argument missing or misnamed:
//
//   toast.code = std::string{notice::QuotaReached.code};
//   toast.args = notice::QuotaReached.args({std::to_string(mb), std::to_string(hours)});
//
// `notice::all()` lists every code with its names; the page's table of sentences is checked
// against that list.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core {

template <std::size_t N>
struct NoticeCode {
    std::string_view code;
    std::array<std::string_view, N> names;

    // The arguments by name, `values` in the order of `names`.
    std::map<std::string, std::string> args(std::array<std::string, N> values) const
    {
        std::map<std::string, std::string> out;
        for (std::size_t i = 0; i < N; ++i) out.emplace(std::string{names[i]}, std::move(values[i]));
        return out;
    }
};

// A code and its names, whatever their number.
struct NoticeEntry {
    std::string_view code;
    std::vector<std::string_view> names;
};

namespace notice {

inline constexpr NoticeCode<1> ActionFailed{"actionFailed", {"error"}};
inline constexpr NoticeCode<1> AddressUpdated{"addressUpdated", {"name"}};
inline constexpr NoticeCode<2> LeftToBrowser{"leftToBrowser", {"name", "error"}};
inline constexpr NoticeCode<2> PasswordNotStored{"passwordNotStored", {"target", "error"}};
inline constexpr NoticeCode<2> QuotaReached{"quotaReached", {"mb", "hours"}};
inline constexpr NoticeCode<0> RefreshAddress{"refreshAddress", {}};
inline constexpr NoticeCode<1> SettingsNotSaved{"settingsNotSaved", {"error"}};

template <std::size_t N>
NoticeEntry entry(NoticeCode<N> const& code)
{
    return {code.code, {code.names.begin(), code.names.end()}};
}

// Every code, in the order of their names.
inline std::vector<NoticeEntry> all()
{
    return {entry(ActionFailed), entry(AddressUpdated), entry(LeftToBrowser),   entry(PasswordNotStored),
            entry(QuotaReached), entry(RefreshAddress), entry(SettingsNotSaved)};
}

}  // namespace notice
}  // namespace zorv_core
