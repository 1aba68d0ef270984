/*
 * Plants an executable script named "yt-dlp" in a folder and exchanges plain files with it there.
 * make() writes the program, scenario() replaces scenario.json, and the queries parse calls.jsonl
 * and grandchild.pid. The object holds nothing but the folder path, so each query reads the disk
 * anew. The two process checks at the end read /proc, as Linux lays it out.
 */
#include "tests/support/fake_ytdlp.hpp"

#include "core/base/json_value.hpp"
#include "tests/support/files.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/test_paths.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>

namespace zorv::test {

namespace fs = std::filesystem;

std::optional<FakeYtdlp> FakeYtdlp::make(fs::path const& folder)
{
    auto const python = find_program("python3", {"/usr/bin/python3"});
    if (!python) {
        return std::nullopt;
    }
    auto script = file_bytes(data_path().parent_path() / "support" / "fake_ytdlp.py");
    // The first line names the interpreter found here, so the program runs as "yt-dlp" itself.
    script.replace(0, script.find('\n'), "#!" + *python);
    auto const program = folder / "yt-dlp";
    write_file(program, script);
    // The file is written without execute bits, so the mode is set here as a whole, to 0750.
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // An absolute path keeps program() valid if the working folder changes later.
    return FakeYtdlp{fs::absolute(folder)};
}

void FakeYtdlp::scenario(std::string const& json_text) const { write_file(folder_ / "scenario.json", json_text); }

namespace {

std::vector<zorv_core::json::Value> fake_runs(fs::path const& log)
{
    std::vector<zorv_core::json::Value> result;
    std::ifstream in{log};
    std::string line;
    while (std::getline(in, line)) {
        // A line that does not parse is dropped. A log that does not exist yet gives an empty
        // list, because the first getline fails.
        if (auto value = zorv_core::json::parse(line)) {
            result.push_back(std::move(*value));
        }
    }
    return result;
}

// The run that asks whether the program knows "--no-plugin-dirs" (made once per program file).
bool option_check(zorv_core::json::Value const& call) { return call["mode"] == "check"; }

}  // namespace

std::vector<zorv_core::json::Value> FakeYtdlp::calls() const
{
    auto runs = fake_runs(folder_ / "calls.jsonl");
    std::erase_if(runs, option_check);
    return runs;
}

std::vector<zorv_core::json::Value> FakeYtdlp::option_checks() const
{
    auto runs = fake_runs(folder_ / "calls.jsonl");
    std::erase_if(runs, [](auto const& call) { return !option_check(call); });
    return runs;
}

std::optional<int> FakeYtdlp::grandchild() const
{
    std::ifstream in{folder_ / "grandchild.pid"};
    int pid = 0;
    // Zero and negative numbers are refused, since kill() would take them for process groups.
    if (in >> pid && pid > 0) {
        return pid;
    }
    return std::nullopt;
}

bool process_alive(int pid)
{
    std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
    std::string text;
    if (!std::getline(stat, text)) {
        return false;
    }
    // The command name stands in parentheses and may hold spaces or parentheses itself, so the
    // state is sought after the last ')': "42 (a) b) Z 1" gives "Z".
    auto const close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) != "Z";
}

bool group_alive(int group)
{
    // A negative number addresses the whole group, and signal 0 only tests for it.
    if (::kill(-group, 0) != 0) {
        return false;
    }
    // Zombies still answer kill(); a group of zombies only waits for its reaper.
    for (auto const& entry : fs::directory_iterator{"/proc"}) {
        auto const name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat{entry.path() / "stat"};
        std::string text;
        // A process may end between the listing and this read.
        if (!std::getline(stat, text)) {
            continue;
        }
        auto const close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        // For "1234 (sh) S 1 1200" this reads state S, parent 1 and group 1200.
        std::istringstream fields{text.substr(close + 2)};
        std::string state;
        int parent = 0;
        int process_group = 0;
        fields >> state >> parent >> process_group;
        if (process_group == group && state != "Z") {
            return true;
        }
    }
    return false;
}

}  // namespace zorv::test
