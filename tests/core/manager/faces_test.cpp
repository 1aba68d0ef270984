// The faces the code above the manager is handed: each one alone keeps the manager alive, and
// once the last is dropped nothing else does (a face that only pointed into the manager would
// dangle; one that the manager held back would keep it forever).
#include "core/manager/faces.hpp"

#include "core/grabber/runs.hpp"
#include "core/manager/browsers.hpp"
#include "core/manager/grabber_task.hpp"
#include "core/manager/lists.hpp"
#include "core/manager/manager_core.hpp"
#include "core/manager/player_session.hpp"
#include "core/manager/queue_host.hpp"
#include "core/manager/runs.hpp"
#include "core/manager/session.hpp"
#include "core/manager/site_probe_host.hpp"
#include "core/media/tools.hpp"
#include "core/store/store.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace {

namespace manager = zorv_core::manager;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;

// One face taken from the rest, and a use of it once the manager's own owner is gone.
struct KeptFace {
    char const* name;
    void (*keep)(manager::Faces const& from, manager::Faces& kept);
    void (*use)(manager::Faces const& kept);
};

constexpr std::array<KeptFace, 23> Kept{{
    {"session", [](manager::Faces const& from, manager::Faces& kept) { kept.session = from.session; },
     [](manager::Faces const& kept) { EXPECT_FALSE(kept.session->settings().language.empty()); }},
    {"events", [](manager::Faces const& from, manager::Faces& kept) { kept.events = from.events; },
     [](manager::Faces const& kept) { kept.events->send(manager::ManagerEvent::QueuesChanged{}); }},
    {"settings in force",
     [](manager::Faces const& from, manager::Faces& kept) { kept.settings_in_force = from.settings_in_force; },
     [](manager::Faces const& kept) { EXPECT_FALSE(kept.settings_in_force->settings().language.empty()); }},
    {"clock", [](manager::Faces const& from, manager::Faces& kept) { kept.clock = from.clock; },
     [](manager::Faces const& kept) { EXPECT_GT(kept.clock->unix_ms(), 0); }},
    {"downloads", [](manager::Faces const& from, manager::Faces& kept) { kept.downloads = from.downloads; },
     [](manager::Faces const& kept) { EXPECT_EQ(kept.downloads->running_count(), 0u); }},
    {"records", [](manager::Faces const& from, manager::Faces& kept) { kept.records = from.records; },
     [](manager::Faces const& kept) { EXPECT_TRUE(kept.records->list_rows().empty()); }},
    {"player", [](manager::Faces const& from, manager::Faces& kept) { kept.player = from.player; },
     [](manager::Faces const& kept) { EXPECT_FALSE(kept.player->with_entry(1, [](auto const&) {})); }},
    {"texts", [](manager::Faces const& from, manager::Faces& kept) { kept.texts = from.texts; },
     [](manager::Faces const& kept) {
         EXPECT_TRUE(kept.texts->kv_set("kept", "1"));
         EXPECT_EQ(kept.texts->kv_get("kept"), "1");
     }},
    {"segments", [](manager::Faces const& from, manager::Faces& kept) { kept.segments = from.segments; },
     [](manager::Faces const& kept) { EXPECT_TRUE(kept.segments->load_segments(1).empty()); }},
    {"runs", [](manager::Faces const& from, manager::Faces& kept) { kept.runs = from.runs; },
     [](manager::Faces const& kept) { EXPECT_FALSE(kept.runs->paused()); }},
    {"run control", [](manager::Faces const& from, manager::Faces& kept) { kept.run_control = from.run_control; },
     [](manager::Faces const& kept) { EXPECT_TRUE(kept.run_control->may_start_work().has_value()); }},
    {"edits", [](manager::Faces const& from, manager::Faces& kept) { kept.edits = from.edits; },
     [](manager::Faces const& kept) { EXPECT_FALSE(kept.edits->update_download(1, {}).has_value()); }},
    {"browsers", [](manager::Faces const& from, manager::Faces& kept) { kept.browsers = from.browsers; },
     [](manager::Faces const& kept) { EXPECT_TRUE(kept.browsers->connected().empty()); }},
    {"tools", [](manager::Faces const& from, manager::Faces& kept) { kept.tools = from.tools; },
     [](manager::Faces const& kept) { EXPECT_FALSE(kept.tools->settings().language.empty()); }},
    {"grabber", [](manager::Faces const& from, manager::Faces& kept) { kept.grabber = from.grabber; },
     [](manager::Faces const& kept) { EXPECT_EQ(kept.grabber->state_json(1), nullptr); }},
    {"store", [](manager::Faces const& from, manager::Faces& kept) { kept.store = from.store; },
     [](manager::Faces const& kept) { EXPECT_TRUE(kept.store->load_downloads().empty()); }},
    {"sources", [](manager::Faces const& from, manager::Faces& kept) { kept.sources = from.sources; },
     [](manager::Faces const& kept) { EXPECT_FALSE(kept.sources->credentials->get("login:1").has_value()); }},
    {"config push", [](manager::Faces const& from, manager::Faces& kept) { kept.config_push = from.config_push; },
     [](manager::Faces const& kept) { kept.config_push->push_config(settings::Settings::defaults()); }},
    {"language", [](manager::Faces const& from, manager::Faces& kept) { kept.language = from.language; },
     [](manager::Faces const& kept) { kept.language->apply_language("de"); }},
    {"grabber registry",
     [](manager::Faces const& from, manager::Faces& kept) { kept.grabber_registry = from.grabber_registry; },
     [](manager::Faces const& kept) { EXPECT_EQ(kept.grabber_registry->state_json(1), nullptr); }},
    {"lists", [](manager::Faces const& from, manager::Faces& kept) { kept.lists = from.lists; },
     [](manager::Faces const& kept) { EXPECT_FALSE(kept.lists->watched(1)); }},
    // The host hands out shares of the manager of its own, which must keep it as the host does.
    {"queue host", [](manager::Faces const& from, manager::Faces& kept) { kept.queue_host = from.queue_host; },
     [](manager::Faces const& kept) {
         auto host = kept.queue_host->shared_host();
         EXPECT_EQ(host.get(), kept.queue_host.get());
         EXPECT_FALSE(kept.queue_host->settings_in_force()->settings().language.empty());
         EXPECT_EQ(kept.queue_host->shared_downloads()->running_count(), 0u);
         auto const probes = kept.queue_host->site_probe_host().lock();
         ASSERT_NE(probes, nullptr);
         EXPECT_FALSE(probes->settings().language.empty());
     }},
    {"site probes", [](manager::Faces const& from, manager::Faces& kept) { kept.site_probes = from.site_probes; },
     [](manager::Faces const& kept) { EXPECT_NE(kept.site_probes->sources().credentials, nullptr); }},
}};

TEST(ManagerFaces, eachFaceAloneKeepsTheManagerUntilItIsDropped)
{
    for (auto const& face : Kept) {
        SCOPED_TRACE(face.name);
        zorv::test::TempFolder const temp;
        auto db = store::Store::open(temp / "zorv.db");
        ASSERT_TRUE(db.has_value());
        auto owner =
            std::make_shared<manager::ManagerCore>(std::move(*db), [] { return settings::Settings::defaults(); });
        std::weak_ptr<manager::ManagerCore> const watched = owner;

        manager::Faces kept;
        face.keep(manager::faces_of(owner), kept);
        owner.reset();
        ASSERT_FALSE(watched.expired());
        face.use(kept);

        kept = {};
        EXPECT_TRUE(watched.expired());
    }
}

}  // namespace
