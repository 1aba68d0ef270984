// The settings commands: a copy of the options, replacing them whole or in part, the defaults,
// and a file copy both ways. The settings service does the installing (passwords to the
// credential store, normalising, saving, announcing); these rows only hand over the record.
#include "app/commands/arg_records.hpp"
#include "app/commands/dispatcher.hpp"

#include "core/settings/settings.hpp"
#include "core/settings/settings_service.hpp"

#include <filesystem>

namespace zorv_lib::commands {

namespace settings = zorv_core::settings;

namespace {

using settings::Snapshot;

struct SettingsArgs {
    settings::Settings settings;
};
constexpr auto json_record(json::Tag<SettingsArgs>)
{
    return json::record<SettingsArgs>("SettingsArgs", json::field<&SettingsArgs::settings>("settings"));
}

struct PatchArgs {
    json::Box patch;
};
constexpr auto json_record(json::Tag<PatchArgs>)
{
    return json::record<PatchArgs>("PatchArgs", json::field<&PatchArgs::patch>("patch"));
}

}  // namespace

void register_settings_commands(Table& table)
{
    table.plain("get_settings", [](Call const&, NoArgs, Snapshot& snapshot) -> zorv::Expected<settings::Settings> {
        return settings::current(snapshot);
    });

    // Installing saves the file and puts passwords in the credential store, which may wait for
    // its unlock prompt: every row that changes or copies the settings runs on the blocking pool.
    table.blocking("save_settings",
                   [](Call const&, SettingsArgs a, Snapshot& snapshot) -> zorv::Expected<settings::Settings> {
                       return settings::apply_settings(snapshot, std::move(a.settings));
                   });

    table.blocking("patch_settings",
                   [](Call const&, PatchArgs const& a, Snapshot& snapshot) -> zorv::Expected<settings::Settings> {
                       return settings::patch_settings(snapshot, *a.patch);
                   });

    table.blocking("reset_settings", [](Call const&, NoArgs, Snapshot& snapshot) -> zorv::Expected<settings::Settings> {
        return settings::apply_settings(snapshot, settings::Settings::defaults());
    });

    table.blocking("export_settings", [](Call const&, PathArgs const& a, Snapshot& snapshot) -> zorv::Expected<void> {
        if (auto written = settings::export_settings(snapshot, std::filesystem::path{a.path}); !written) {
            return fail(written.error());
        }
        return null_answer();
    });

    table.blocking("import_settings",
                   [](Call const&, PathArgs const& a, Snapshot& snapshot) -> zorv::Expected<settings::Settings> {
                       return settings::import_settings(snapshot, std::filesystem::path{a.path});
                   });
}

}  // namespace zorv_lib::commands
