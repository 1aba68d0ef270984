// What the usage reports say about the computer, read once per process.
//
// The report's keys come from a desktop world of one operating-system family with editions; on
// Linux they carry: `os` "linux", `os_version` the kernel release (what uname -r prints, read from
// /proc/sys/kernel/osrelease), `os_release` the distribution's VERSION_ID and `os_edition` its
// ID (both from /etc/os-release), `arch` the processor the program was built for. Nothing there
// names the user or the machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::stats {

struct SystemFacts {
    std::string os_version{};
    std::optional<std::string> os_release{};
    std::string os = "linux";
    std::string arch{};
    std::optional<std::string> os_edition{};
    bool operator==(SystemFacts const&) const = default;
};

// The facts from the texts of /etc/os-release and /proc/sys/kernel/osrelease; none when the
// kernel release is empty or unusable. Values that are not short plain words are left out.
std::optional<SystemFacts> facts_from(std::string_view os_release_text, std::string_view kernel_release);

// The process's facts: read at the first call (others wait for it), then copied.
std::optional<SystemFacts> system_facts();

// The architecture this program was built for: "x86_64", "aarch64", ...
std::string_view build_arch();

}  // namespace zorv_core::stats
