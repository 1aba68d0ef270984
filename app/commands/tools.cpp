// The commands about yt-dlp: its status, and the install and update of the program's own copy.
// Each awaits one operation of core/media/tools.hpp on the manager's tool host; the install and the
// update answer the status taken afterwards, or the sentence of what failed.
#include "app/commands/dispatcher.hpp"

#include "core/media/tools.hpp"

namespace zorv_lib::commands {

namespace {

namespace tools = zorv_core::media::tools;
using SharedHost = std::shared_ptr<tools::ToolHost>;

}  // namespace

void register_tool_commands(Table& table)
{
    table.async("tool_status", [](Call, NoArgs, SharedHost host) -> rt::Task<zorv::Expected<tools::ToolStatus>> {
        auto status = co_await tools::ytdlp_status(std::move(host));
        co_return answer(status);
    });

    table.async("install_tool", [](Call, NoArgs, SharedHost host) -> rt::Task<zorv::Expected<tools::ToolStatus>> {
        auto status = co_await tools::install_ytdlp(std::move(host));
        if (!status) co_return fail(std::move(status.error()));
        co_return answer(*status);
    });

    table.async("update_tool", [](Call, NoArgs, SharedHost host) -> rt::Task<zorv::Expected<tools::ToolStatus>> {
        auto status = co_await tools::update_ytdlp(std::move(host));
        if (!status) co_return fail(std::move(status.error()));
        co_return answer(*status);
    });
}

}  // namespace zorv_lib::commands
