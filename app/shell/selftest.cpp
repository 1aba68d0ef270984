#include "app/shell/selftest.hpp"

#include "core/base/text.hpp"
#include "platform/files.hpp"

#include <cstdlib>
#include <system_error>

namespace zorv_lib::selftest {

std::optional<std::string> mode()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program changes its environment.
    char const* value = std::getenv(Variable);
    if (value == nullptr || !zorv_core::text::is_valid_utf8(value)) return std::nullopt;
    return std::string{value};
}

std::string folder(std::string_view value)
{
    while (true) {
        auto const amp = value.find('&');
        auto const piece = value.substr(0, amp);
        if (piece.starts_with("dir=")) return std::string{piece.substr(4)};
        if (amp == std::string_view::npos) return DefaultFolder;
        value.remove_prefix(amp + 1);
    }
}

zorv::Expected<void> make_folder(std::filesystem::path const& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // Each existing part of the path is looked at without following it: a link planted by
    // another user in a shared folder would send our files where that user wants them.
    fs::path walked;
    for (auto const& part : path) {
        walked /= part;
        auto const status = fs::symlink_status(walked, error);
        if (error && error != std::errc::no_such_file_or_directory) return zorv::unexpected(error.message());
        error.clear();
        if (fs::is_symlink(status) && walked != walked.root_path() && walked.parent_path() != walked.root_path()) {
            return zorv::unexpected(walked.string() + " is a symbolic link");
        }
        if (!fs::exists(status)) {
            if (!fs::create_directory(walked, error) && error) return zorv::unexpected(error.message());
            fs::permissions(walked, fs::perms::owner_all, fs::perm_options::replace, error);
            error.clear();
        } else if (!fs::is_directory(status)) {
            return zorv::unexpected(walked.string() + " is not a folder");
        }
    }
    // The folder itself may have been made by another user before us, or left open to others.
    if (path.empty()) return {};
    return zorv_platform::check_private_folder(path);
}

std::string route(std::string_view value) { return "selftest?" + std::string{value}; }

}  // namespace zorv_lib::selftest
