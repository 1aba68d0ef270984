// The settings commands: a copy of the options, replacing them whole or in part, the defaults,
// and a file copy both ways. The settings service does the installing (passwords to the
// credential store, normalising, saving, announcing); these rows only build the record.
#include "app/commands/dispatcher.hpp"

#include "core/settings/settings.hpp"
#include "core/settings/settings_service.hpp"

#include <filesystem>

namespace zorv_lib::commands {

namespace settings = zorv_core::settings;

namespace {

// The settings in force, or the sentence that they are not there yet.
zorv::Expected<settings::Snapshot*> snapshot_of(Call const& call)
{
    auto* snapshot = call.ctx().settings_snapshot();
    if (snapshot == nullptr) return zorv::unexpected(std::string{ManagerMissing});
    return snapshot;
}

Answer answer_settings(zorv::Expected<settings::Settings> const& stored)
{
    if (!stored) return fail(stored.error());
    return std::string{settings::write_settings_json(*stored)};
}

}  // namespace

void register_settings_commands(Table& table)
{
    table.plain("get_settings", [](Call const& call) -> Answer {
        auto snapshot = snapshot_of(call);
        if (!snapshot) return fail(snapshot.error());
        return answer_settings(settings::current(**snapshot));
    });

    table.plain("save_settings", [](Call const& call) -> Answer {
        auto given = call.args.required<settings::Settings>("settings");
        if (!given) return fail(given.error());
        auto snapshot = snapshot_of(call);
        if (!snapshot) return fail(snapshot.error());
        return answer_settings(settings::apply_settings(**snapshot, std::move(*given)));
    });

    table.plain("patch_settings", [](Call const& call) -> Answer {
        auto patch = call.args.required<json::Value>("patch");
        if (!patch) return fail(patch.error());
        auto snapshot = snapshot_of(call);
        if (!snapshot) return fail(snapshot.error());
        return answer_settings(settings::patch_settings(**snapshot, *patch));
    });

    table.plain("reset_settings", [](Call const& call) -> Answer {
        auto snapshot = snapshot_of(call);
        if (!snapshot) return fail(snapshot.error());
        return answer_settings(settings::apply_settings(**snapshot, settings::Settings::defaults()));
    });

    table.plain("export_settings", [](Call const& call) -> Answer {
        auto path = call.args.required<std::string>("path");
        if (!path) return fail(path.error());
        auto snapshot = snapshot_of(call);
        if (!snapshot) return fail(snapshot.error());
        if (auto written = settings::export_settings(**snapshot, std::filesystem::path{*path}); !written) {
            return fail(written.error());
        }
        return null_answer();
    });

    table.plain("import_settings", [](Call const& call) -> Answer {
        auto path = call.args.required<std::string>("path");
        if (!path) return fail(path.error());
        auto snapshot = snapshot_of(call);
        if (!snapshot) return fail(snapshot.error());
        return answer_settings(settings::import_settings(**snapshot, std::filesystem::path{*path}));
    });
}

}  // namespace zorv_lib::commands
