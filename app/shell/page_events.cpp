/*
 * Lists the page events as names with payload shapes, each shape derived from the event's own
 * type, so the two cannot drift apart.
 */
#include "app/shell/page_events.hpp"

namespace zorv_lib::shell {

namespace {

template <class P>
PageEventEntry entry(PageEvent<P> const& event)
{
    return {event.name, commands::detail::answer_of<P>()};
}

}  // namespace

std::vector<PageEventEntry> page_events()
{
    using namespace page_event;
    // Nothing links this list to the header's constants: a new event must be added here too.
    return {entry(DownloadsChanged),
            entry(QueuesChanged),
            entry(SettingsChanged),
            entry(IntegrationChanged),
            entry(WhenDoneCountdown),
            entry(Toast),
            entry(Menu),
            entry(GrabberChanged),
            entry(ServiceLockChanged),
            entry(UpdateAvailable),
            entry(UpdateProgress),
            entry(ToolProgress),
            entry(WakeTimerRefused),
            entry(ReleaseRequest),
            entry(PlayerClosing)};
}

}  // namespace zorv_lib::shell
