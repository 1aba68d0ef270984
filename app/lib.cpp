#include "app/lib.hpp"

#include <string_view>

namespace zorv_lib {

namespace {
constexpr std::string_view UninstallFlag = "--report-uninstall";
}  // namespace

Entry choose_entry(std::span<char* const> args)
{
    for (char const* arg : args) {
        if (arg != nullptr && std::string_view{arg} == UninstallFlag) {
            return Entry::UninstallReport;
        }
    }
    return Entry::Application;
}

void run()
{
    // The desktop shell (windows, tray, event pump) is built on top of the manager; until it
    // exists, running the application does nothing.
}

}  // namespace zorv_lib
