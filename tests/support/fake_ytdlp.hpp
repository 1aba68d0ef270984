// A stand-in yt-dlp for tests (a python3 script, tests/support/fake_ytdlp.py): it answers as its
// scenario says and records each run (argv, environment, working folder, /proc cmdline, the
// cookie file's text).
//
//   auto fake = zorv::test::FakeYtdlp::make(folder.path());
//   if (!fake) GTEST_SKIP() / FAIL() ...                 // python3 missing: see `missing()`
//   fake->scenario(R"({"info": {"stdout": "{}", "exit": 0}})");
//   run(fake->program());
//   auto calls = fake->calls();                         // one object per run, in order
//   calls[0]["argv"], calls[0]["env"]["PYTHONUTF8"], calls[0]["cookies"]
#pragma once

#include "core/base/json_value.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorv::test {

class FakeYtdlp {
public:
    // Puts the program "yt-dlp" into `folder` (which must exist). None when python3 is not
    // installed.
    static std::optional<FakeYtdlp> make(std::filesystem::path const& folder);

    // The program's absolute path.
    std::filesystem::path program() const { return folder_ / "yt-dlp"; }
    std::filesystem::path const& folder() const { return folder_; }

    // Replaces the scenario (see fake_ytdlp.py for its members).
    void scenario(std::string const& json_text) const;
    // The runs so far, oldest first, without the runs that ask whether the program knows
    // "--no-plugin-dirs" (one before the first run of each program file).
    std::vector<zorv_core::json::Value> calls() const;
    // Those runs alone.
    std::vector<zorv_core::json::Value> option_checks() const;
    // The process id of the sleeping grandchild of the last run that started one.
    std::optional<int> grandchild() const;

private:
    explicit FakeYtdlp(std::filesystem::path folder) : folder_{std::move(folder)} {}
    std::filesystem::path folder_;
};

// Whether any process of the group `group` is still there (kill(-group, 0)).
bool group_alive(int group);
// Whether the process `pid` is still there and not a zombie.
bool process_alive(int pid);

}  // namespace zorv::test
