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

Answer answer_settings(zorv::Expected<settings::Settings> const& stored)
{
    if (!stored) return fail(stored.error());
    return std::string{settings::write_settings_json(*stored)};
}

}  // namespace

void register_settings_commands(Table& table)
{
    table.plain<settings::Settings>("get_settings", [](Call const&, NoArgs, Snapshot& snapshot) -> Answer {
        return answer_settings(settings::current(snapshot));
    });

    // Installing saves the file and puts passwords in the credential store, which may wait for
    // its unlock prompt: every row that changes or copies the settings runs on the blocking pool.
    table.blocking<settings::Settings>("save_settings", [](Call const&, SettingsArgs a, Snapshot& snapshot) -> Answer {
        return answer_settings(settings::apply_settings(snapshot, std::move(a.settings)));
    });

    table.blocking<settings::Settings>("patch_settings",
                                       [](Call const&, PatchArgs const& a, Snapshot& snapshot) -> Answer {
                                           return answer_settings(settings::patch_settings(snapshot, *a.patch));
                                       });

    table.blocking<settings::Settings>("reset_settings", [](Call const&, NoArgs, Snapshot& snapshot) -> Answer {
        return answer_settings(settings::apply_settings(snapshot, settings::Settings::defaults()));
    });

    table.blocking<void>("export_settings", [](Call const&, PathArgs const& a, Snapshot& snapshot) -> Answer {
        if (auto written = settings::export_settings(snapshot, std::filesystem::path{a.path}); !written) {
            return fail(written.error());
        }
        return null_answer();
    });

    table.blocking<settings::Settings>(
        "import_settings", [](Call const&, PathArgs const& a, Snapshot& snapshot) -> Answer {
            return answer_settings(settings::import_settings(snapshot, std::filesystem::path{a.path}));
        });
}

}  // namespace zorv_lib::commands
