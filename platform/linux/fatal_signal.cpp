#include "platform/fatal_signal.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <vector>

#include <unistd.h>

namespace zorv_platform {
namespace {

std::atomic<FatalSignalHandler> installed{nullptr};
std::atomic<bool> handling{false};

void on_signal(int signal)
{
    // A second fault while the first is handled (or in another thread) goes straight to the
    // default action, which SA_RESETHAND has put back.
    if (!handling.exchange(true)) {
        if (auto handler = installed.load()) handler(signal);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

void on_fatal_signal(FatalSignalHandler handler)
{
    installed = handler;
    // An overflowed stack has no room for the handler: give the main thread another one.
    static std::vector<char> alternate(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
    stack_t stack{};
    stack.ss_sp = alternate.data();
    stack.ss_size = alternate.size();
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int const signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::sigaction(signal, &action, nullptr);
}

}  // namespace zorv_platform
