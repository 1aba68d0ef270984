/*
 * Turns a grabber project into the JSON text of a project file and back again. Saving settles the
 * target path, builds the text from a copy without password and cookies, and hands both to one
 * atomic write. Loading reads the bytes under a size cap, then parses them and checks that they
 * describe a project before the record is filled. The byte reader reports only the bare reason,
 * and its caller puts the path in front. No state is kept between calls.
 */
#include "core/manager/grabber_task.hpp"

#include "core/base/json.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

namespace zorv_core::grabber_task {

namespace {

namespace fs = std::filesystem;
std::string not_a_project(std::string_view path)
{
    return fmt::format("{} is not a grabber project (no start page)", path);
}

// At most MaxProjectBytes + 1 bytes of a regular file: one byte more than allowed is enough to
// refuse it. A link is followed first, so a project reached through one still loads; a FIFO or a
// device is refused before anything is read from it.
zorv::Expected<std::string> read_project_bytes(std::string_view path)
{
    std::error_code error;
    auto const real = fs::canonical(fs::path{std::string{path}}, error);
    if (error) return zorv::unexpected(zorv_platform::os_error_text(error.value()));
    auto file = zorv_platform::File::open(real, {.regular_only = true});
    if (!file) return zorv::unexpected(std::move(file.error()));
    std::string bytes(MaxProjectBytes + 1, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so `got` serves both as the fill position and
    // as the next file offset until a read of zero marks the end.
    while (got < bytes.size()) {
        auto const room = std::span{reinterpret_cast<std::byte*>(bytes.data()) + got, bytes.size() - got};
        auto const n = file->read_at(room, got);
        if (!n) return zorv::unexpected(n.error());
        if (*n == 0) break;
        got += *n;
    }
    // A file of exactly 1048576 bytes passes; the buffer's extra byte is filled only when the file
    // is longer.
    if (got > MaxProjectBytes) return zorv::unexpected(std::string{"larger than 1 MiB"});
    bytes.resize(got);
    return bytes;
}

}  // namespace

std::string project_path(std::string_view path)
{
    auto const slash = path.rfind('/');
    auto const name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::string{path};
    // The search starts at index 1, so a leading dot is no extension: "/a.b/.site" becomes
    // "/a.b/.site.zorvgrab", while "/a.b/site.txt" stays as it is.
    if (name.find('.', 1) != std::string_view::npos) return std::string{path};
    return fmt::format("{}.{}", path, ProjectExtension);
}

std::string project_file_text(GrabberProject const& project)
{
    auto copy = project;
    copy.password.reset();
    copy.cookies.reset();
    // The project's own keys, indented as the writer does, after the two that name the file.
    auto const body = json::to_pretty_text(copy);
    std::string text = "{\n";
    text +=
        fmt::format("  \"format\": {},\n  \"version\": {},", json::to_text(std::string{ProjectFormat}), ProjectVersion);
    // Skips the body's own opening brace, since `text` already has one; its closing brace ends the
    // whole object.
    text.append(body, 1);
    return text;
}

zorv::Expected<std::string> save_project(std::string_view path, GrabberProject const& project)
{
    auto target = project_path(path);
    auto written = zorv_platform::write_file_atomically(fs::path{target}, project_file_text(project));
    if (!written) return zorv::unexpected(fmt::format("cannot write {}: {}", target, written.error()));
    return target;
}

zorv::Expected<GrabberProject> read_project(std::string_view path, std::string_view bytes)
{
    auto value = json::parse(bytes);
    if (!value) return zorv::unexpected(fmt::format("{} is not a grabber project: {}", path, value.error()));
    if (!value->is_object()) return zorv::unexpected(not_a_project(path));
    // A missing or non-string "format" is let through here, and the start page check below
    // decides.
    if (auto const format = value->find("format"); format != value->end() && format->is_string()) {
        auto const& name = format->get_ref<std::string const&>();
        if (name != ProjectFormat) {
            return zorv::unexpected(fmt::format("{} is a \"{}\" file, not a grabber project", path, name));
        }
    }
    if (auto const start = value->find("startUrl"); start == value->end() || !start->is_string()) {
        return zorv::unexpected(not_a_project(path));
    }
    auto project = json::from_value<GrabberProject>(*value);
    if (!project) return zorv::unexpected(fmt::format("{} is not a grabber project: {}", path, project.error()));
    return std::move(*project);
}

zorv::Expected<GrabberProject> load_project(std::string_view path)
{
    auto bytes = read_project_bytes(path);
    // Only read failures get this prefix; the sentences of `read_project` already name the path.
    if (!bytes) return zorv::unexpected(fmt::format("cannot read {}: {}", path, bytes.error()));
    return read_project(path, *bytes);
}

}  // namespace zorv_core::grabber_task
