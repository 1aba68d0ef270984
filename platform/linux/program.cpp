#include "platform/program.hpp"

#include "platform/os_error.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zorv_platform {

std::filesystem::path executable_path()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : path;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

zorv::Expected<void> replace_process(std::filesystem::path const& program, std::vector<std::string> const& args)
{
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto const& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return zorv::unexpected(os_error_text(errno));
}

}  // namespace zorv_platform
