// The commands about yt-dlp: its status, and the install and update of the program's own copy.
// Each awaits one operation of core/media/tools.hpp on the manager's tool host; the install and the
// update answer the status taken afterwards, or the sentence of what failed.
#include "app/commands/dispatcher.hpp"

#include "core/manager/manager.hpp"
#include "core/manager/tool_host.hpp"
#include "core/media/tools.hpp"

namespace zorv_lib::commands {

namespace {

namespace tools = zorv_core::media::tools;
using zorv_core::manager::Manager;

}  // namespace

void register_tool_commands(Table& table)
{
    table.async("tool_status",
                [](Call, NoArgs, std::shared_ptr<Manager> s) -> rt::Task<zorv::Expected<tools::ToolStatus>> {
                    auto status = co_await tools::ytdlp_status(zorv_core::manager::tool_host(std::move(s)));
                    co_return answer(status);
                });

    table.async("install_tool",
                [](Call, NoArgs, std::shared_ptr<Manager> s) -> rt::Task<zorv::Expected<tools::ToolStatus>> {
                    auto status = co_await tools::install_ytdlp(zorv_core::manager::tool_host(std::move(s)));
                    if (!status) co_return fail(std::move(status.error()));
                    co_return answer(*status);
                });

    table.async("update_tool",
                [](Call, NoArgs, std::shared_ptr<Manager> s) -> rt::Task<zorv::Expected<tools::ToolStatus>> {
                    auto status = co_await tools::update_ytdlp(zorv_core::manager::tool_host(std::move(s)));
                    if (!status) co_return fail(std::move(status.error()));
                    co_return answer(*status);
                });
}

}  // namespace zorv_lib::commands
