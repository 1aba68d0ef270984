// The manager's faces: one adapter per interface, each holding the core and answering that
// interface's calls from it, and nothing else. The core owns them; `faces_of` hands them out
// sharing the core's ownership.
#include "core/manager/faces.hpp"

#include "core/manager/grabber_task.hpp"
#include "core/manager/manager_core.hpp"
#include "core/manager/player_session.hpp"
#include "core/manager/queue_host.hpp"
#include "core/manager/queue_room.hpp"
#include "core/manager/session.hpp"
#include "core/manager/site_probe_host.hpp"
#include "core/manager/tool_host.hpp"
#include "core/pac/load.hpp"

namespace zorv_core::manager {

// Being nested in `ManagerCore`, the faces have a member's access to it, so they can read
// `global_limiter_` and `adapters_` directly. No face has state of its own: each holds one
// reference to the core, so two faces asked for the same thing, such as the settings, get it from
// the same place.
struct ManagerCore::Adapters {
    // The session's own facts: the settings in force, the events, the clock, the runtime.
    class SessionFace final : public Session {
    public:
        // A plain reference, not a `shared_ptr`: the core owns this object, and a counted pointer
        // back to it would form a cycle that keeps both alive for good.
        explicit SessionFace(ManagerCore& core) : core_{core} {}
        settings::Settings settings() const override { return core_.settings(); }
        void send(ManagerEvent event) const override { core_.send(std::move(event)); }
        clock::Clock& clock() const override { return core_.clock(); }
        rt::RuntimeHandle runtime() const override { return core_.runtime(); }

    private:
        // Constness does not pass through a reference member, which is why the const methods above
        // can still send through a core they hold as non-const.
        ManagerCore& core_;
    };

    // Gathers what a player needs from three parts of the core: marks, live feeds and entries from
    // the downloads, saved ranges from the store, and the ready notice through the event channel.
    class PlayerFace final : public PlayerSession {
    public:
        explicit PlayerFace(ManagerCore& core) : core_{core} {}
        std::optional<Watching> mark_for_watching(std::uint64_t id) override
        {
            return core_.downloads().mark_for_watching(id);
        }
        std::shared_ptr<engine::LiveFeed> live_feed(std::uint64_t id) const override
        {
            return core_.downloads().live_feed(id);
        }
        std::shared_ptr<engine::LiveFeed> end_player_use(std::uint64_t id) override
        {
            return core_.downloads().end_player_use(id);
        }
        std::vector<store::SavedSegment> saved_ranges(std::uint64_t id) override
        {
            // The ranges are read from the store, not from the live feed. Ids are unsigned here
            // and signed in this call: 7 stays 7, and every id up to 9223372036854775807 keeps its
            // value, while a larger one would turn negative.
            return core_.store().load_segments(static_cast<std::int64_t>(id));
        }
        settings::Settings settings() const override { return core_.settings(); }
        clock::Clock& clock() const override { return core_.clock(); }
        rt::RuntimeHandle runtime() const override { return core_.runtime(); }
        void ready_to_play(std::uint64_t id) const override { core_.send(ManagerEvent::ReadyToPlay{id}); }

    private:
        // Private here, so it is reached through the `PlayerSession` interface and not on the face
        // itself. The result is whatever `with_entry` returns.
        bool visit_entry(std::uint64_t id, EntryCall<DownloadEntry const> call) const override
        {
            // The lambda passes the entry on as const, so the player can read a download but not
            // change it through this path. It captures `call` by reference, so it must not be kept
            // beyond this call.
            return core_.downloads().with_entry(id, [&](DownloadEntry const& entry) { call(entry); });
        }
        void visit_entries(EntryCall<DownloadEntry const> call) const override
        {
            core_.downloads().for_each_entry([&](DownloadEntry const& entry) { call(entry); });
        }

        ManagerCore& core_;
    };

    // One object serves three of the handed-out faces: `faces_of` shares it whole as `Runs` and,
    // through base-class pointers, as `RunControl` and `DownloadEdits`. A change to a method here
    // therefore reaches the holders of the narrower faces too.
    class RunsFace final : public Runs {
    public:
        explicit RunsFace(ManagerCore& core) : core_{core} {}
        bool paused() const override { return core_.paused(); }
        void set_paused(bool on) override { core_.set_paused(on); }
        zorv::Expected<void> may_start_work() const override { return core_.may_start_work(); }
        bool shutting_down() const override { return core_.shutting_down(); }
        void set_shutting_down(bool on) override { core_.set_shutting_down(on); }
        // An empty `start_queue` is a start that names no queue. It is passed on still empty, so
        // that the core can tell the two kinds of start apart.
        void start_download(std::uint64_t id, std::optional<std::string> start_queue) override
        {
            core_.start_download(id, std::move(start_queue));
        }
        void start(std::vector<std::uint64_t> const& ids) override { core_.start(ids); }
        void pause(std::vector<std::uint64_t> const& ids) override { core_.pause(ids); }
        void resume_all() override { core_.resume_all(); }
        void stop_all() override { core_.stop_all(); }
        // The core's task is returned as it is, not awaited in a coroutine of this face. No frame
        // is created here, so the running task does not refer to the face; the other
        // task-returning methods do the same.
        rt::Task<bool> all_ended(std::chrono::steady_clock::duration limit) override { return core_.all_ended(limit); }
        void stop_everything() override { core_.stop_everything(); }
        void start_queue(std::string const& id) override { core_.start_queue(id); }
        rt::Task<> stop_and_wait(std::uint64_t id) override { return core_.stop_and_wait(id); }
        zorv::Expected<DownloadInfo> update_download(std::uint64_t id, DownloadPatch const& patch) override
        {
            return core_.update_download(id, patch);
        }
        zorv::Expected<DownloadInfo> move_download(std::uint64_t id, std::string const& new_path) override
        {
            return core_.move_download(id, new_path);
        }
        // The ids are taken by value and moved on, so the caller's own list need not outlive the
        // call while the task is still running.
        rt::Task<> delete_downloads(std::vector<std::uint64_t> ids, bool delete_files) override
        {
            return core_.delete_downloads(std::move(ids), delete_files);
        }
        rt::Task<zorv::Expected<void>> download_again(std::uint64_t id,
                                                      std::chrono::steady_clock::duration stop_limit) override
        {
            return core_.download_again(id, stop_limit);
        }
        rt::Task<std::size_t> delete_completed() override { return core_.delete_completed(); }

    private:
        ManagerCore& core_;
    };

    // The transfer engine's receiver.
    class ProgressFace final : public engine::ProgressSink {
    public:
        explicit ProgressFace(ManagerCore& core) : core_{core} {}
        zorv::Expected<engine::FirstAnswer> apply_first_answer(std::uint64_t id, http_source::OpenAnswer const& answer,
                                                               segments::SegmentTable const& start) override
        {
            // A failure goes back to the engine exactly as the core reported it; nothing is
            // retried or replaced on the way.
            return core_.apply_first_answer(id, answer, start);
        }
        zorv::Expected<void> save_progress(std::uint64_t id, std::optional<std::uint64_t> size,
                                           segments::SegmentTable const& table) override
        {
            return core_.save_progress(id, size, table);
        }
        // Hands out the core's own limiter by reference, not a copy, so all transfers that ask
        // here draw on the same one. The reference is good only while the core lives.
        limiter::Limiter& global_limiter() override { return core_.global_limiter_; }
        void count_traffic(std::uint64_t bytes) override { core_.count_traffic(bytes); }

    private:
        ManagerCore& core_;
    };

    // The free-name test over every download.
    class TargetsFace final : public local_names::DownloadTargets {
    public:
        explicit TargetsFace(ManagerCore const& core) : core_{core} {}
        bool path_in_use(std::uint64_t leave_out, std::filesystem::path const& path) const override
        {
            return core_.path_in_use(leave_out, path);
        }

    private:
        // Held as const, unlike in the other faces: the name test can call only the core's const
        // functions.
        ManagerCore const& core_;
    };

    class ConfigFace final : public ConfigPush {
    public:
        explicit ConfigFace(ManagerCore& core) : core_{core} {}
        void push_config(settings::Settings const& settings) override { core_.push_config(settings); }

    private:
        ManagerCore& core_;
    };

    class LanguageFace final : public InterfaceLanguage {
    public:
        explicit LanguageFace(ManagerCore& core) : core_{core} {}
        // The view is passed on without a copy here, so the text behind `code` must stay valid
        // until the call returns.
        void apply_language(std::string_view code) override { core_.apply_language(code); }

    private:
        ManagerCore& core_;
    };

    // The queues' host. The core owns it, so it reaches the core's ownership only through
    // `shared_from_this` when it hands out a face that outlives the call.
    class QueueFace final : public QueueHost {
    public:
        explicit QueueFace(ManagerCore& core) : core_{core} {}
        void enter_queue_room(EntryCall<QueueRoom> call) override
        {
            // The room is built on the stack around the state that `with_state` lends, and both
            // end with the callback. `call` must finish its work inside and keep no reference to
            // the room or to anything it reached through it.
            core_.with_state([&](State& state) {
                QueueRoom room{state};
                call(room);
            });
        }
        void observe(std::shared_ptr<DownloadObserver> observer) override { core_.observe(std::move(observer)); }
        store::LoadedQueues load_queues() override { return core_.store().load_queues(); }
        void save_queues(std::vector<store::QueueRow> const& queues) override { core_.store().save_queues(queues); }
        void save_downloads(std::vector<store::DownloadRecord> const& records) override
        {
            core_.store().save_downloads(records);
        }
        std::shared_ptr<settings::Settings const> shared_settings() const override { return core_.shared_settings(); }
        std::uint64_t sum_within(clock::Clock::duration window) const override { return core_.sum_within(window); }
        std::uint64_t reopened_count() const override { return core_.reopened_count(); }
        bool paused() const override { return core_.paused(); }
        bool shutting_down() const override { return core_.shutting_down(); }
        void set_shutting_down(bool on) override { core_.set_shutting_down(on); }
        void start_download(std::uint64_t id, std::optional<std::string> start_queue) override
        {
            core_.start_download(id, std::move(start_queue));
        }
        void stop_all() override { core_.stop_all(); }
        rt::Task<bool> all_ended(std::chrono::steady_clock::duration limit) override { return core_.all_ended(limit); }
        rt::Task<zorv::Expected<void>> download_again(std::uint64_t id,
                                                      std::chrono::steady_clock::duration limit) override
        {
            return core_.download_again(id, limit);
        }
        // Shares the core's reference count but points at this face. A `shared_ptr` made from
        // `this` alone would start a second count and in the end delete a member of `Adapters`.
        // `shared_from_this` needs a core that a `shared_ptr` already owns; otherwise it throws
        // `std::bad_weak_ptr`.
        std::shared_ptr<QueueHost> shared_host() override { return {core_.shared_from_this(), this}; }
        std::shared_ptr<SettingsInForce const> settings_in_force() override
        {
            // Points at the session face, not at this one, but counts on the same core, so the
            // settings stay readable after the caller has let go of the host.
            return {core_.shared_from_this(), &core_.adapters_->session};
        }
        std::shared_ptr<DownloadReads const> shared_downloads() override
        {
            return shared_reads(core_.shared_from_this());
        }
        SourceContext sources() override { return core_.sources(); }
        std::weak_ptr<SiteProbeHost> site_probe_host() override
        {
            // The `shared_ptr` is a temporary that converts to the weak result and is gone on
            // return. The holder therefore does not keep the core alive: `lock()` gives a face
            // while the core has an owner and null afterwards.
            return std::shared_ptr<SiteProbeHost>{core_.shared_from_this(), &core_.adapters_->site_probes};
        }

    private:
        ManagerCore& core_;
    };

    class SiteProbeFace final : public SiteProbeHost {
    public:
        explicit SiteProbeFace(ManagerCore& core) : core_{core} {}
        std::filesystem::path data_dir() const override { return core_.data_dir(); }
        settings::Settings settings() const override { return core_.settings(); }
        SourceContext sources() override { return core_.sources(); }
        std::shared_ptr<media::tools::ToolHost> tools() override { return tool_host(core_.shared_from_this()); }

    private:
        ManagerCore& core_;
    };

    // Only binds references and calls nothing on the core. `adapters_` is assigned after this
    // constructor returns, so a face that used `core_.adapters_` while being built would not find
    // this object there.
    explicit Adapters(ManagerCore& core)
        : session{core},
          player{core},
          runs{core},
          progress{core},
          targets{core},
          config{core},
          language{core},
          queues{core},
          site_probes{core}
    {
    }

    // Pointers to these members are what the holders of faces have, so the object must stay at one
    // address for as long as a face is in use.
    SessionFace session;
    PlayerFace player;
    RunsFace runs;
    ProgressFace progress;
    TargetsFace targets;
    ConfigFace config;
    LanguageFace language;
    QueueFace queues;
    SiteProbeFace site_probes;
};

// Must run before any accessor below and before `faces_of`, since they dereference `adapters_`. A
// second call would replace the object, and faces already handed out would point into the old one:
// they keep the core alive, not the adapters. `make_shared` also records how to destroy `Adapters`
// here, where the type is complete.
void ManagerCore::make_adapters() { adapters_ = std::make_shared<Adapters>(*this); }

// This and the three accessors after it return bare references that own nothing. A caller that
// needs the face beyond the core's certain lifetime takes a shared one from `faces_of`.
engine::ProgressSink& ManagerCore::progress_sink() { return adapters_->progress; }

local_names::DownloadTargets const& ManagerCore::targets() const { return adapters_->targets; }

PlayerSession& ManagerCore::player_session() { return adapters_->player; }

Session& ManagerCore::session() { return adapters_->session; }

SourceContext ManagerCore::sources()
{
    // The clients and credentials are given as addresses, so a copy of this value does not keep
    // the core alive. Whoever stores one must hold the core beside it, as `faces_of` does.
    return {.clients = &clients(), .credentials = &credentials(), .pac = pac::loader()};
}

Faces faces_of(std::shared_ptr<ManagerCore> const& core)
{
    // A value-initialized bundle: every member is an empty pointer, so a caller can test any face
    // before using it.
    if (!core) return {};
    auto& adapters = *core->adapters_;
    // Each face is an alias of the core's ownership.
    auto share = [&core]<class T>(T* face) { return std::shared_ptr<T>{core, face}; };
    // May be null, and is tested below before it is shared. Aliasing a null pointer would give a
    // `shared_ptr` that reads as null yet still counts as an owner of the core, keeping it alive
    // unseen.
    auto* snapshot = core->settings_snapshot();
    // The sources point into the core: the value is held beside a share of it.
    struct Held {
        // Declared before `sources` because members are destroyed in reverse order: the pointers
        // go first, while the core they point into is still held.
        std::shared_ptr<ManagerCore> core;
        SourceContext sources;
    };
    // The `sources` face below aliases this block, so its count covers the context and the core
    // together: when its last copy goes, the context is destroyed and then this share of the core
    // is released.
    auto const held = std::make_shared<Held>(Held{core, core->sources()});
    // The designated initializers must follow the order in which `Faces` declares its members.
    // Each cast to a base picks the type that `share` deduces. Any one face made by `share` keeps
    // the whole core alive after the bundle is gone, so the last one released, on whatever thread,
    // runs the core's destructor. `loaded` is different: it holds copies of its values and does
    // not hold the core.
    return Faces{
        .session = share(&adapters.session),
        .events = share(static_cast<EventSink const*>(&adapters.session)),
        .settings_in_force = share(static_cast<SettingsInForce const*>(&adapters.session)),
        .clock = share(&core->clock()),
        .downloads = share(static_cast<DownloadReads const*>(&core->downloads())),
        .records = share(&core->downloads()),
        .player = share(static_cast<PlayerSession*>(&adapters.player)),
        .store = share(&core->store()),
        .texts = share(static_cast<store::NamedTexts*>(&core->store())),
        .segments = share(static_cast<store::SegmentReader*>(&core->store())),
        .runs = share(static_cast<Runs*>(&adapters.runs)),
        .run_control = share(static_cast<RunControl*>(&adapters.runs)),
        .edits = share(static_cast<DownloadEdits*>(&adapters.runs)),
        .sources = std::shared_ptr<SourceContext const>{held, &held->sources},
        .credentials = core->shared_credentials(),
        .browsers = share(&core->browsers()),
        .config_push = share(static_cast<ConfigPush*>(&adapters.config)),
        .language = share(static_cast<InterfaceLanguage*>(&adapters.language)),
        .stats = core->stats(),
        .tools = tool_host(core),
        .grabber = grabber_task::grabber_runs(core),
        .grabber_registry = share(&core->grabber_runs()),
        .lists = share(&core->lists()),
        .queue_host = share(static_cast<QueueHost*>(&adapters.queues)),
        .site_probes = share(static_cast<SiteProbeHost*>(&adapters.site_probes)),
        .settings = snapshot == nullptr ? nullptr : share(snapshot),
        .loaded = std::make_shared<LoadedFacts const>(LoadedFacts{
            .version = core->version(), .data_dir = core->data_dir(), .transfer_domain = core->transfer_domain()}),
    };
}

}  // namespace zorv_core::manager
