// The manager as the code above it is handed it: one narrow face per concern. Each face shares
// the manager's ownership, so whoever holds one keeps the manager alive and reaches no more of it
// than that face. The whole manager stays with whoever opened it.
//
//   auto faces = manager::faces_of(opened.manager);
//   commands::Context context;  context.use_faces(faces);
#pragma once

#include "core/manager/download_source.hpp"

#include <memory>

namespace zorv_core::clock {
class Clock;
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
namespace zorv_core::store {
class NamedTexts;
class SegmentReader;
}  // namespace zorv_core::store

namespace zorv_core::manager {

class BrowserRegistry;
class DownloadReads;
class Downloads;
class EventSink;
class Manager;
class PlayerSession;
class Runs;
class Session;
class SettingsInForce;

struct Faces {
    // The settings, the events, the clock and the runtime, for the code that puts the program
    // together; the others are handed the one piece they use, below.
    std::shared_ptr<Session> session;
    // Where events to the front end go, the settings in force, and the manager's clock.
    std::shared_ptr<EventSink const> events;
    std::shared_ptr<SettingsInForce const> settings_in_force;
    std::shared_ptr<clock::Clock const> clock;
    // The downloads as their readers see them.
    std::shared_ptr<DownloadReads const> downloads;
    // The downloads with their record updates, for the few that change a record in place.
    std::shared_ptr<Downloads> records;
    // The player's calls: its downloads, their live feeds and saved ranges.
    std::shared_ptr<PlayerSession> player;
    // The store's named texts (the one-time hints, the resume list) and the saved byte ranges.
    std::shared_ptr<store::NamedTexts> texts;
    std::shared_ptr<store::SegmentReader> segments;
    // Starting, pausing, editing and deleting downloads.
    std::shared_ptr<Runs> runs;
    // What a download's source is opened with: the HTTP clients, the credential store and the
    // proxy scripts' loader. Points into the manager; valid as long as any face is held.
    SourceContext sources{};
    // The browser connections.
    std::shared_ptr<BrowserRegistry> browsers;
    // The yt-dlp operations' host: its data folder, settings, store and HTTP clients.
    std::shared_ptr<media::tools::ToolHost> tools;
    // The site grabber's runs.
    std::shared_ptr<grabber_task::GrabberRuns> grabber;
    // The settings in force and their save path; none for a manager that was not loaded.
    settings::Snapshot* settings = nullptr;
};

// The faces of `manager`; all empty for a null one.
Faces faces_of(std::shared_ptr<Manager> const& manager);

}  // namespace zorv_core::manager
