// What the usage reports say about the computer, read once per process.
//
// The report's keys come from a desktop world of one operating-system family with editions, and
// the receiving service accepts only its forms: `os_version` dotted decimal numbers, `os_release`
// a half-year release name, `os_edition` one of a few edition words. On Linux they carry: `os`
// "linux", `os_version` the leading dotted number of the kernel release (what uname -r prints,
// read from /proc/sys/kernel/osrelease), `arch` the processor the program was built for; there is
// no release name or edition, so those two stay absent. Nothing there names the user or the
// machine.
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

// The facts from the text of /proc/sys/kernel/osrelease ("6.1.0-18-amd64" gives "6.1.0"); none
// when it does not begin with a dotted decimal number or its major version is 0.
std::optional<SystemFacts> facts_from(std::string_view kernel_release);

// The process's facts: read at the first call (others wait for it), then copied.
std::optional<SystemFacts> system_facts();

// The architecture this program was built for: "x86_64", "aarch64", ...
std::string_view build_arch();

}  // namespace zorv_core::stats
