// The self-test mode's back-end side: while ZORV_SELFTEST is set, set-up opens a window whose page
// runs the program's checks through its own commands and hands back a report. The variable's
// value is a query ("dir=/tmp/st&base=http://127.0.0.1:8765"); the back end reads only `dir`.
#pragma once

#include "platform/expected.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_lib::selftest {

inline constexpr char const* Variable = "ZORV_SELFTEST";
inline constexpr char const* DefaultFolder = "/tmp/zorv-selftest";

// The variable's value; none when it is not set or not valid UTF-8.
std::optional<std::string> mode();

// The self-test folder of a value: the text after "dir=" of the first "&"-piece that begins with
// it, unchanged (no decoding, possibly empty); the default folder without one.
std::string folder(std::string_view value);

// Makes the folder (0700, parents too). /tmp is shared with other users, so a folder that is a
// symbolic link, or a path through one planted in its place, is refused, and so is a folder that
// belongs to another user or that others may enter.
zorv::Expected<void> make_folder(std::filesystem::path const& path);

// The route of the self-test window's page: "selftest?" and the whole value.
std::string route(std::string_view value);

}  // namespace zorv_lib::selftest
