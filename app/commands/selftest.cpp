// The commands that only the self-test page uses: a script run in another window, a planted
// leftover partial file for the leftover-file finder, and the final report.
#include "app/commands/dispatcher.hpp"

#include "core/base/text.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_lib::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SelftestVariable = "ZORV_SELFTEST";
constexpr std::string_view DefaultFolder = "/tmp/zorv-selftest";
constexpr std::size_t PlantedSize = 65536;

// The self-test mode's value, when the mode is on.
std::optional<std::string> selftest_value(zorv_platform::Environment const& environment)
{
    auto value = environment.variable(SelftestVariable);
    if (!value || !zorv_core::text::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// The folder of the first "dir=" part of the value, else the default folder.
fs::path selftest_folder(std::string_view value)
{
    while (true) {
        auto const amp = value.find('&');
        auto const part = value.substr(0, amp);
        if (part.size() >= 4 && part.starts_with("dir=")) return fs::path{std::string{part.substr(4)}};
        if (amp == std::string_view::npos) break;
        value.remove_prefix(amp + 1);
    }
    return fs::path{std::string{DefaultFolder}};
}

bool bad_name(std::string_view name)
{
    return name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
           name.find('\\') != std::string_view::npos;
}

// Creates the folder and the missing ones above it, private to the user; a folder that is a
// symbolic link, or one that another user made or may enter, is refused, since /tmp is shared
// with other users who could plant one.
zorv::Expected<void> make_private_folder(fs::path const& folder)
{
    if (auto made = zorv_platform::create_private_folder(folder); !made) return made;
    std::error_code error;
    auto const status = fs::symlink_status(folder, error);
    if (error) return zorv::unexpected(zorv_platform::os_error_text(error.value()));
    if (fs::is_symlink(status)) return zorv::unexpected(zorv_platform::os_error_text(ELOOP));
    return zorv_platform::check_private_folder(folder);
}

// Writes the whole text to the file, creating or replacing it. The text goes to a new file that
// is renamed over the old one, so a symbolic link planted at the name is replaced, not followed.
zorv::Expected<void> write_whole(fs::path const& path, std::string_view bytes)
{
    return zorv_platform::write_file_atomically(path, bytes);
}

// Writes an object with the named keys first, in that order, then the others in byte order.
void write_ordered(json::Writer& out, json::Value const& object, std::span<std::string_view const> first,
                   std::function<void(json::Writer&, std::string_view, json::Value const&)> const& member)
{
    out.begin_object();
    for (auto const name : first) {
        if (auto found = object.find(std::string{name}); found != object.end()) {
            out.key(name);
            member(out, name, *found);
        }
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (std::find(first.begin(), first.end(), it.key()) != first.end()) continue;
        out.key(it.key());
        member(out, it.key(), it.value());
    }
    out.end_object();
}

// The report reads as its record is laid out: the counts before the results, each result's name
// first; the page's "skipped" count and marks come after the fields they extend. Anything that is
// not a report is written as it came.
std::string report_text(json::Value const& report)
{
    static constexpr std::string_view ReportKeys[] = {"when", "passed", "failed", "results", "skipped"};
    static constexpr std::string_view ResultKeys[] = {"name", "ok", "detail", "ms", "skipped"};
    std::string text;
    json::Writer out{text, "  "};
    if (!report.is_object()) {
        out.value(report);
        return text;
    }
    auto plain = [](json::Writer& w, std::string_view, json::Value const& v) { w.value(v); };
    auto result = [&](json::Writer& w, json::Value const& v) {
        if (v.is_object()) {
            write_ordered(w, v, ResultKeys, plain);
        } else {
            w.value(v);
        }
    };
    write_ordered(out, report, ReportKeys, [&](json::Writer& w, std::string_view name, json::Value const& v) {
        if (name != "results" || !v.is_array()) {
            w.value(v);
            return;
        }
        w.begin_array();
        for (auto const& each : v) result(w, each);
        w.end_array();
    });
    return text;
}

struct EvalArgs {
    std::string label;
    std::string script;
};
constexpr auto json_record(json::Tag<EvalArgs>)
{
    using A = EvalArgs;
    return json::record<A>("EvalArgs", json::field<&A::label>("label"), json::field<&A::script>("js"));
}

struct PlantArgs {
    std::string name;
};
constexpr auto json_record(json::Tag<PlantArgs>)
{
    return json::record<PlantArgs>("PlantArgs", json::field<&PlantArgs::name>("name"));
}

struct ReportArgs {
    json::Box report;
};
constexpr auto json_record(json::Tag<ReportArgs>)
{
    return json::record<ReportArgs>("ReportArgs", json::field<&ReportArgs::report>("report"));
}

}  // namespace

void register_selftest_commands(Table& table)
{
    table.plain("selftest_eval",
                [](Call const&, EvalArgs const& a, zorv_platform::Environment const& environment,
                   Desktop& desktop) -> zorv::Expected<void> {
                    if (!selftest_value(environment)) return fail("self-test only");
                    if (!desktop.eval_in_window(a.label, a.script)) return fail("no such window");
                    return null_answer();
                });

    table.blocking("selftest_plant_orphan",
                   [](Call const&, PlantArgs const& a,
                      zorv_platform::Environment const& environment) -> zorv::Expected<std::string> {
                       auto const& name = a.name;
                       auto const value = selftest_value(environment);
                       if (!value) return fail("self-test only");
                       auto const folder = selftest_folder(*value);
                       if (bad_name(name)) return fail("bad name " + name);
                       // An empty "dir=" names the current folder, which exists.
                       if (!folder.empty()) {
                           if (auto made = make_private_folder(folder); !made) return fail(made.error());
                       }
                       auto const file = folder / (name + ".zorvpart");
                       std::string const zeros(PlantedSize, '\0');
                       if (auto written = write_whole(file, zeros); !written) return fail(written.error());
                       return answer(file.string());
                   });

    table.blocking("selftest_report",
                   [](Call const&, ReportArgs const& a, ProgramFacts const& program) -> zorv::Expected<std::string> {
                       auto const& folder = program.data_dir;
                       if (folder.empty()) return fail("the data folder is not known");
                       auto const file = folder / "selftest.json";
                       if (auto written = write_whole(file, report_text(*a.report)); !written)
                           return fail(written.error());
                       return answer(file.string());
                   });
}

}  // namespace zorv_lib::commands
