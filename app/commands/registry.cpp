// What a registry starts with: a do-nothing object for each face that a program run may lack or
// that is there only once the manager is open, where the rows that read it answer as if nothing
// were there rather than refusing.
#include "app/commands/registry.hpp"

#include "app/commands/faces.hpp"
#include "core/adds/pending_tables.hpp"
#include "core/adds/probe.hpp"
#include "core/manager/browsers.hpp"
#include "core/manager/grabber_task.hpp"
#include "core/manager/settings_in_force.hpp"
#include "platform/folders.hpp"
#include "platform/opener.hpp"

namespace zorv_lib::commands {

namespace {

// No windows: nothing shows, nothing plays, nothing is on the clipboard.
class NoDesktop final : public Desktop {
public:
    void quit_app(bool, bool) override {}
    bool tray_present() override { return false; }
    void release_main_window() override {}
    void main_question(bool) override {}
    zorv::Expected<void> open_window(std::string const&, std::optional<std::uint64_t>) override
    {
        return zorv::unexpected(std::string{"no windows can be shown"});
    }
    zorv::Expected<void> close_window(std::string const&) override { return {}; }
    bool eval_in_window(std::string const&, std::string const&) override { return false; }
    void set_ui_language(std::string const&) override {}
    std::optional<std::string> clipboard_text() override { return std::nullopt; }
    void play_sound(std::string const&, std::optional<std::string> const&) override {}
};

// Before the manager is open the settings in force are the defaults.
class DefaultSettings final : public zorv_core::manager::SettingsInForce {
public:
    zorv_core::settings::Settings settings() const override { return zorv_core::settings::Settings::defaults(); }
};

// Before the manager is open no grabber run exists, and none can start.
class NoGrabberRuns final : public zorv_core::grabber_task::GrabberRuns {
public:
    rt::Task<zorv::Expected<std::uint64_t>> start(zorv_core::grabber_task::GrabberProject) override
    {
        co_return zorv::unexpected(std::string{ManagerMissing});
    }
    void stop(std::uint64_t) override {}
    std::shared_ptr<std::string const> state_json(std::uint64_t) const override { return nullptr; }
};

// A face that lives for the whole process, shared without an owner.
template <class T>
std::shared_ptr<T> lasting(T& face)
{
    return {std::shared_ptr<T>{}, &face};
}

}  // namespace

Registry::Registry()
{
    put(std::shared_ptr<Desktop>{std::make_shared<NoDesktop>()});
    put(std::make_shared<MainThread const>());
    put(std::make_shared<UpdaterSlots>());
    put(std::make_shared<ServiceStatus const>());
    put(std::make_shared<ProgramFacts const>());
    put(lasting(zorv_platform::Environment::process()));
    put(lasting(zorv_platform::system_opener()));
    put(std::make_shared<zorv_core::adds::MediaProbes const>());
    put(std::shared_ptr<zorv_core::manager::SettingsInForce const>{std::make_shared<DefaultSettings>()});
    // Empty tables: cancelling a pending addition or list that is not there is no failure.
    put(std::make_shared<zorv_core::adds::PendingTables>());
    put(std::make_shared<zorv_core::manager::BrowserRegistry>());
    put(std::shared_ptr<zorv_core::grabber_task::GrabberRuns>{std::make_shared<NoGrabberRuns>()});
}

}  // namespace zorv_lib::commands
