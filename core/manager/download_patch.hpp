// The changes an edit of a download may carry. Every member is optional: a missing one leaves the
// field alone. For the fields that may be cleared (referrer, user, password, speed limit) the inner
// optional tells a clearing (empty) from a new value.
//
// As JSON it is an object of the eleven keys below, or an array of exactly eleven values in that
// order. A key given as null keeps its field for the plain keys and clears it for the four
// clearable ones; a password given as null is read as such, and the edit keeps the stored one.
//
//   auto patch = json::from_text<manager::DownloadPatch>(R"({"referer": null, "maxConnections": 4})");
#pragma once

#include "core/base/json_record.hpp"
#include "core/store/download_record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zorv_core::manager {

struct DownloadPatch {
    std::optional<std::string> url;
    std::optional<std::string> description;
    std::optional<std::string> category;  // a category's id; ignored when no category has it
    std::optional<std::string> file_name;
    std::optional<std::string> save_dir;
    std::optional<std::optional<std::string>> referer;
    std::optional<std::optional<std::string>> user;
    std::optional<std::optional<std::string>> password;
    std::optional<std::optional<std::uint64_t>> speed_limit;  // KiB per second; 0 clears it like null
    std::optional<std::uint32_t> max_connections;             // 0 gives 1, above 32 gives 32
    std::optional<store::CompletionOptions> completion;

    bool operator==(DownloadPatch const&) const = default;
};

}  // namespace zorv_core::manager

namespace zorv_core::json {

// Its own codec: the array form must hold exactly eleven values, and four keys tell null from a
// missing key. Defined in download_patch.cpp.
template <>
struct Codec<manager::DownloadPatch> {
    static std::string expecting();
    static bool read(Reader& r, manager::DownloadPatch& out);
    static bool from_value(Value const& v, manager::DownloadPatch& out, std::string& err);
    static void write(Writer& w, manager::DownloadPatch const& v);
    static Value to_value(manager::DownloadPatch const& v);
};

}  // namespace zorv_core::json
