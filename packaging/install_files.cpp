// Writes the installed files that come from the program's own tables, so that they never drift
// from what the program does:
//
//   zorv-install-files man <output> <version> <date>
//       the manual page zorv(1), from the same table as `zorv --help`
//   zorv-install-files host-manifests <host program> <firefox add-on id> <chromium out> <firefox out>
//       the browsers' host manifests naming the installed host, as the program writes them
#include "app/help_table.hpp"
#include "core/base/json_value.hpp"
#include "core/ipc/integration.hpp"

#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

namespace {

bool write(char const* path, std::string const& text)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << text;
    out.flush();
    if (!out) std::fprintf(stderr, "zorv-install-files: cannot write %s\n", path);
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv)
{
    auto const args = std::span<char* const>(argv, static_cast<std::size_t>(argc));
    std::string_view const mode = args.size() > 1 ? args[1] : "";
    if (mode == "man" && args.size() == 5) {
        return write(args[2], zorv_lib::help_table::man_page(args[3], args[4])) ? 0 : 1;
    }
    if (mode == "host-manifests" && args.size() == 6) {
        namespace integration = zorv_core::integration;
        namespace json = zorv_core::json;
        std::filesystem::path const host = args[2];
        bool const chromium = write(args[4], json::dump_pretty(integration::host_manifest(host, false, args[3]), "  "));
        bool const firefox = write(args[5], json::dump_pretty(integration::host_manifest(host, true, args[3]), "  "));
        return chromium && firefox ? 0 : 1;
    }
    std::fputs(
        "usage: zorv-install-files man <output> <version> <date>\n"
        "       zorv-install-files host-manifests <host> <firefox id> <chromium out> <firefox out>\n",
        stderr);
    return 2;
}
