/*
 * Gathers one usage report from a snapshot of the statistics state and the system's facts, and
 * writes it as JSON. `build_payload` fills the optional parts according to the event and `to_json`
 * leaves out those that are unset, so the event decides which keys appear. `build_payload` does
 * not set `crash`, but `to_json` writes it when present. The snapshot is only read; no counter is
 * reset here.
 */
#include "core/reports/usage_payload.hpp"

#include "core/base/json_codecs.hpp"
#include "core/settings/settings_service.hpp"
#include "core/stats/errors.hpp"

namespace zorv_core::stats {

std::string_view log_name(StatsEvent event)
{
    switch (event) {
    case StatsEvent::first_run: return "FirstRun";
    case StatsEvent::daily: return "Daily";
    case StatsEvent::uninstall: return "Uninstall";
    case StatsEvent::crash: return "Crash";
    case StatsEvent::alive: return "Alive";
    }
    // Reached only by a value outside the enumerators; with no `default` above, compilers can warn
    // when a new event lacks a name.
    return "Alive";
}

UsagePayload build_payload(StatsState const& snapshot, StatsEvent event, std::string version, SystemFacts const& facts,
                           std::string_view lang)
{
    UsagePayload payload;
    payload.id = snapshot.id;
    payload.event = event;
    if (event == StatsEvent::first_run) {
        payload.origin = snapshot.origin == Origin::fresh ? "new" : "existing";
    }
    payload.app = std::move(version);
    payload.os = facts.os;
    payload.os_version = facts.os_version;
    payload.os_release = facts.os_release;
    payload.os_edition = facts.os_edition;
    payload.arch = facts.arch;
    auto const supported = settings::supported_language(lang);
    // An unsupported language is reported as "en", so the raw setting never enters the payload.
    payload.lang = supported ? std::string{*supported} : "en";
    if (event == StatsEvent::daily) {
        auto const& counters = snapshot.counters;
        // Only whether the browser connected is reported, not how often.
        payload.browser_integration = counters.browser_connects != 0;
        payload.downloads = DownloadTotals{.completed = counters.completed, .failed = counters.failed};
        std::map<std::string, std::uint64_t> errors;
        for (auto const& [category, count] : counters.errors) {
            // The limit counts accepted entries, so zero counts and unknown categories skipped
            // below take up no place. Once it is reached, later categories are dropped.
            if (errors.size() == MaxErrorEntries) break;
            if (count == 0 || !is_error_category(category)) continue;
            errors.emplace(category, std::min(count, MaxErrorCount));
        }
        // With nothing to report the field stays unset, and the JSON then has no "errors" key
        // instead of an empty object.
        if (!errors.empty()) payload.errors = std::move(errors);
    }
    return payload;
}

std::string to_json(UsagePayload const& payload)
{
    std::string out;
    json::Writer w{out};
    auto const text = [&](std::string_view key, std::string_view value) {
        w.key(key);
        w.string(value);
    };
    w.begin_object();
    w.key("v");
    w.number(std::uint64_t{payload.v});
    text("id", payload.id);
    // The enumerator's value is the index into the names, so both must keep the same order. These
    // are the names sent, not those of `log_name`.
    text("event", json_names(StatsEvent{})[static_cast<std::size_t>(payload.event)]);
    if (payload.origin) text("origin", *payload.origin);
    text("app", payload.app);
    text("os", payload.os);
    text("os_version", payload.os_version);
    if (payload.os_release) text("os_release", *payload.os_release);
    if (payload.os_edition) text("os_edition", *payload.os_edition);
    text("arch", payload.arch);
    text("lang", payload.lang);
    if (payload.browser_integration) {
        w.key("browser_integration");
        w.boolean(*payload.browser_integration);
    }
    if (payload.downloads) {
        w.key("downloads");
        w.begin_object();
        w.key("completed");
        w.number(payload.downloads->completed);
        w.key("failed");
        w.number(payload.downloads->failed);
        w.end_object();
    }
    if (payload.errors) {
        w.key("errors");
        w.begin_object();
        for (auto const& [category, count] : *payload.errors) {
            w.key(category);
            w.number(count);
        }
        w.end_object();
    }
    if (payload.crash) {
        w.key("crash");
        // Uses the same codec type as the crash inside a pending file, so a change to the fields
        // in `json_record` changes both formats.
        json::Codec<crash::Crash>::write(w, *payload.crash);
    }
    w.end_object();
    return out;
}

}  // namespace zorv_core::stats
