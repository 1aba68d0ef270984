// The manager as the code above it is handed it: one narrow face per concern, each an adapter
// that the manager owns and that shares the manager's ownership, so whoever holds one keeps the
// manager alive and reaches no more of it than that face.
//
// The two places that put the program together take the bundle and hand each neighbour the faces
// it calls: core/opening for the core, app/shell/application.cpp (with app/lib.cpp) for the
// program. Nobody else is handed the bundle; the command rows get their faces one by one.
//
//   auto opened = co_await opening::open(options);
//   commands::Registry registry;  registry.put_each(opened->faces);
#pragma once

#include "core/manager/download_source.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace zorv_core::clock {
class Clock;
}
namespace zorv_core::credentials {
class CredentialStore;
}
namespace zorv_core::grabber::runs {
class Registry;
}
namespace zorv_core::grabber_task {
class GrabberRuns;
}
namespace zorv_core::media::tools {
class ToolHost;
}
namespace zorv_core::settings {
class Snapshot;
}
namespace zorv_core::stats {
class Stats;
}
namespace zorv_core::store {
class NamedTexts;
class SegmentReader;
class Store;
}  // namespace zorv_core::store

namespace zorv_core::manager {

class BrowserRegistry;
class ConfigPush;
class DownloadEdits;
class DownloadReads;
class Downloads;
class EventSink;
class InterfaceLanguage;
class ListWatch;
class ManagerCore;
class PlayerSession;
class QueueHost;
class RunControl;
class Runs;
class Session;
class SettingsInForce;
class SiteProbeHost;

// What the manager was loaded with: the version, the data folder (both empty for a manager that
// was not loaded) and the file-transfer service whose share links are resolved first.
struct LoadedFacts {
    std::string version;
    std::filesystem::path data_dir;
    std::string transfer_domain;
};

// Each member has a type of its own, so that a registry can file the faces by type.
struct Faces {
    // The settings, the events, the clock and the runtime, for the code that puts the program
    // together; the others are handed the one piece they use, below.
    std::shared_ptr<Session> session;
    // Where events to the front end go, the settings in force, and the manager's clock.
    std::shared_ptr<EventSink const> events;
    std::shared_ptr<SettingsInForce const> settings_in_force;
    std::shared_ptr<clock::Clock> clock;
    // The downloads as their readers see them.
    std::shared_ptr<DownloadReads const> downloads;
    // The downloads with their record updates, for the few that change a record in place.
    std::shared_ptr<Downloads> records;
    // The player's calls: its downloads, their live feeds and saved ranges.
    std::shared_ptr<PlayerSession> player;
    // The store whole, for who writes rows (the intake), and its named texts (the one-time hints,
    // the resume lists, the service status) and saved byte ranges, for who only reads those.
    std::shared_ptr<store::Store> store;
    std::shared_ptr<store::NamedTexts> texts;
    std::shared_ptr<store::SegmentReader> segments;
    // Starting, pausing, editing and deleting downloads: all of it, and each concern alone (the
    // starts and stops with whether work may start, and the edits of records and their files).
    std::shared_ptr<Runs> runs;
    std::shared_ptr<RunControl> run_control;
    std::shared_ptr<DownloadEdits> edits;
    // What a download's source is opened with: the HTTP clients, the credential store and the
    // proxy scripts' loader.
    std::shared_ptr<SourceContext const> sources;
    std::shared_ptr<credentials::CredentialStore> credentials;
    // The browser connections, and the push of the extensions' configuration through them.
    std::shared_ptr<BrowserRegistry> browsers;
    std::shared_ptr<ConfigPush> config_push;
    // The interface language in use: recorded with the statistics and pushed to the browsers.
    std::shared_ptr<InterfaceLanguage> language;
    // The usage statistics; none for a manager that was not loaded.
    std::shared_ptr<stats::Stats> stats;
    // The yt-dlp operations' host: its data folder, settings, store and HTTP clients.
    std::shared_ptr<media::tools::ToolHost> tools;
    // The site grabber's runs as their window starts, stops and reads them, and their registry
    // as the service lock stops them all.
    std::shared_ptr<grabber_task::GrabberRuns> grabber;
    std::shared_ptr<grabber::runs::Registry> grabber_registry;
    // The downloads added together from one link list.
    std::shared_ptr<ListWatch> lists;
    // The queues' host, and what a video-site page's probe reads.
    std::shared_ptr<QueueHost> queue_host;
    std::shared_ptr<SiteProbeHost> site_probes;
    // The settings in force and their save path; none for a manager that was not loaded.
    std::shared_ptr<settings::Snapshot> settings;
    std::shared_ptr<LoadedFacts const> loaded;
};

// The faces of `core`; all empty for a null one.
Faces faces_of(std::shared_ptr<ManagerCore> const& core);

}  // namespace zorv_core::manager
