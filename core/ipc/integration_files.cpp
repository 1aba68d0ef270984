// The per-user copy of the shipped extension files: when to copy again, the tree fingerprint
// that tells it cheaply, and the copy itself. Symbolic links are taken as they are, never
// followed: a link in the shipped tree must not pull the folder it points at into the copy.
#include "core/ipc/integration.hpp"

#include "core/base/text.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

namespace zorv_core::integration {

namespace fs = std::filesystem;

namespace {

spdlog::logger& integration_files_log() { return *zorv::log::logger<"zorv_core::integration">(); }

constexpr std::array<std::string_view, 2> ExtensionFolders{"chromium", "firefox"};
constexpr std::string_view ExtensionManifest = "manifest.json";

zorv::Unexpected<std::string> failure(std::error_code const& error)
{
    return zorv::unexpected(zorv_platform::os_error_text(error.value()));
}

// Whether the copy in `copy` must be made again from `shipped`.
bool needs_copy(fs::path const& shipped, fs::path const& copy)
{
    auto const shipped_manifest = read_small_file(shipped / ExtensionManifest, MaxManifestSize, false);
    auto const copied_manifest = read_small_file(copy / ExtensionManifest, MaxManifestSize, false);
    if (shipped_manifest && (!copied_manifest || *copied_manifest != *shipped_manifest)) return true;
    // The manifests agree (or neither reads): the names and sizes of the trees decide, which
    // takes listings only, the usual case at every start.
    std::uint64_t shipped_hash = 7;
    std::uint64_t copied_hash = 7;
    bool const shipped_listed = tree_fingerprint(shipped, shipped_hash).has_value();
    bool const copied_listed = tree_fingerprint(copy, copied_hash).has_value();
    if (shipped_listed != copied_listed) return true;
    return shipped_listed && shipped_hash != copied_hash;
}

}  // namespace

void sync_extension_files(fs::path const& source, fs::path const& destination)
{
    for (auto const name : ExtensionFolders) {
        auto const shipped = source / name;
        auto const copy = destination / name;
        std::error_code error;
        if (!fs::exists(shipped / ExtensionManifest, error)) continue;
        if (!needs_copy(shipped, copy)) continue;
        // What only the old copy holds must go, so the copy starts empty.
        fs::remove_all(copy, error);
        if (auto copied = copy_dir(shipped, copy); !copied) {
            integration_files_log().warn("cannot copy the extension to {}: {}", copy.string(), copied.error());
        }
    }
    std::error_code error;
    auto const package = source / FirefoxPackage;
    if (!fs::exists(package, error)) return;
    fs::create_directories(destination, error);
    // Small, and the browser installs it from there: copied every time, failures silent.
    fs::copy_file(package, destination / FirefoxPackage, fs::copy_options::overwrite_existing, error);
}

zorv::Expected<void> copy_dir(fs::path const& source, fs::path const& target)
{
    std::error_code error;
    fs::create_directories(target, error);
    if (error) return failure(error);
    fs::directory_iterator listing{source, error};
    if (error) return failure(error);
    for (auto it = listing; it != fs::directory_iterator{}; it.increment(error)) {
        auto const& from = it->path();
        auto const to = target / from.filename();
        auto const kind = zorv_platform::entry_status(from);
        if (!kind) return zorv::unexpected(kind.error());
        switch (kind->kind) {
        case zorv_platform::EntryKind::folder:
            if (auto copied = copy_dir(from, to); !copied) return copied;
            break;
        case zorv_platform::EntryKind::link:
            fs::remove(to, error);
            error.clear();
            fs::copy_symlink(from, to, error);
            break;
        default: fs::copy_file(from, to, fs::copy_options::overwrite_existing, error); break;
        }
        if (error) return failure(error);
    }
    if (error) return failure(error);
    return {};
}

zorv::Expected<void> tree_fingerprint(fs::path const& folder, std::uint64_t& hash)
{
    std::error_code error;
    fs::directory_iterator listing{folder, error};
    if (error) return failure(error);
    std::vector<std::pair<std::string, fs::path>> entries;
    // An entry that cannot be read ends the listing; what was listed still counts.
    for (auto it = listing; !error && it != fs::directory_iterator{}; it.increment(error)) {
        entries.emplace_back(text::utf8_lossy(it->path().filename().native()), it->path());
    }
    // Byte order of the names, a prefix first: std::string compares its chars as unsigned.
    std::sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    for (auto const& [name, path] : entries) {
        auto const entry = zorv_platform::entry_status(path);
        if (!entry) continue;  // gone since the listing
        if (entry->kind == zorv_platform::EntryKind::folder) {
            if (auto folded = tree_fingerprint(path, hash); !folded) return folded;
            continue;
        }
        hash = hash * 31 + entry->size;
        for (unsigned char const byte : name) hash = hash * 131 + byte;
    }
    return {};
}

}  // namespace zorv_core::integration
